// StandbyBrowsers: browsers started ahead of need, so that a render finds
// its browser already running instead of waiting for one to start.
//
// A keeper (one thread, owned and joined here) keeps Options::count
// browsers ready. Each is launched as a render's browser is (the
// service-wide configuration's launch options, a temporary directory of
// its own, its page attached and its domains enabled) and waits until one
// render takes it (Take); the render ends it with itself
// (render_browser.h), so a browser never serves a second render. As soon as
// one is taken the keeper starts its replacement, off the render's path. A
// render that finds none ready starts its own, as without standby.
//
// Admission: before it starts a browser, the keeper asks the admission
// (the server's limiter) for exactly the decision a request arriving then
// would get, without counting as a running request; the browser holds the
// memory reservation that comes with it. When the admission refuses (memory
// is short), nothing is started and the keeper asks again after
// Options::refusedRetry. The memory tracker samples each standby browser's
// process tree every Options::sampleInterval, so its reservation shrinks as
// it takes memory; its idle peak is folded into no figure (its whole tree
// counts in the peak of the render that takes it). A render that takes one
// gives its reservation back: the request's own now covers the browser.
//
// Health: a standby browser that dies (its connection closes) or hangs (it
// does not answer a check within Options::checkTimeout; checks come every
// Options::checkInterval, and Take makes one more before it hands a browser
// out) is removed, ended and replaced; so is one older than Options::maxAge,
// so that no browser lives for days. A launch that fails is logged (WARN
// "failed to start a standby browser") and tried again after a pause that
// doubles from Options::refusedRetry up to kMaxLaunchRetry.
//
// End: when life ends (the server's run scope: shut-down begins) or the
// object goes, every standby browser is asked to end at once and none is
// started again, before the renders in flight are drained; the keeper ends
// them (each within Options::teardownLimit). If the program dies, SIGKILL
// included, the guard of each browser ends it (cdp/browser_process.h).
//
// browser_instances_standby counts the standby browsers that wait for a
// render (from the moment their page is attached until they are taken or
// ended): Options::count when idle.
//
// Bounds: at most Options::count (at most config::kMaxStandby) browsers
// beside the renders' own, one keeper thread, one sampling task of the
// tracker per standby browser. Locks are never held across a launch, a
// browser round trip or an end.
//
// Thread-safe: Take may be called from any number of request tasks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "config/browser_config.h"
#include "metrics/catalogue.h"
#include "service/memory_reservation.h"
#include "service/process_stat.h"
#include "service/render_browser.h"

namespace pixtrand::service {

// The longest pause between two failed launches.
inline constexpr base::Duration kMaxLaunchRetry = std::chrono::minutes(1);

class StandbyBrowsers {
 public:
  struct Options {
    int count = 1;
    base::Duration maxAge = std::chrono::minutes(10);
    base::Duration checkInterval = std::chrono::seconds(10);
    base::Duration checkTimeout = std::chrono::seconds(5);
    // Take's own check: a healthy waiting browser answers in milliseconds.
    base::Duration takeTimeout = std::chrono::seconds(2);
    // After a refusal of the admission; the first pause after a failed
    // launch.
    base::Duration refusedRetry = std::chrono::seconds(1);
    // How long a launch (until its page is attached) may take.
    base::Duration launchLimit = std::chrono::seconds(30);
    base::Duration sampleInterval = std::chrono::seconds(1);
    base::Duration teardownLimit = cdp::kTeardownLimit;
  };

  // Starts the keeper. cfg is the service-wide configuration (not
  // namespaced); admission, processes (may be null: no sampling) and
  // metrics are shared; the pool's own log lines get standby=true.
  StandbyBrowsers(const config::BrowserConfig& cfg, std::shared_ptr<BrowserAdmission> admission,
                  std::shared_ptr<ProcessStatService> processes,
                  std::shared_ptr<metrics::ProgramMetrics> metrics, const base::log::Logger& log,
                  Options opts, const base::Context& life);
  // Ends every standby browser and joins the keeper.
  ~StandbyBrowsers();
  StandbyBrowsers(const StandbyBrowsers&) = delete;
  StandbyBrowsers& operator=(const StandbyBrowsers&) = delete;

  // A waiting browser that answered its check just now, or none (none
  // ready, or the end has begun). ctx bounds the check.
  std::optional<StartedBrowser> Take(const base::Context& ctx);

  // Browsers waiting to be taken now, and their process ids.
  size_t Ready() const;
  std::vector<pid_t> Pids() const;

 private:
  struct Entry;

  void keep();
  // One browser admitted, started and sampled; or none: refused says
  // whether the admission refused (otherwise the failure is logged).
  std::unique_ptr<Entry> start(bool& refused);
  // Takes the entries to end out of the pool: those handed back by Take,
  // and those that died, hung (checked when a check is due, outside the
  // lock) or grew old. Called with mu_ held through lock.
  std::vector<std::unique_ptr<Entry>> collectUnfit(std::unique_lock<std::mutex>& lock);
  // Whether the session's page answers within timeout (and ctx).
  static bool answers(const base::Context& ctx, const cdp::BrowserSession& session, base::Duration timeout);
  void end(std::unique_ptr<Entry> e);
  void stop() noexcept;
  void wake() noexcept;

  const config::BrowserConfig cfg_;
  const std::shared_ptr<BrowserAdmission> admission_;
  const std::shared_ptr<ProcessStatService> processes_;
  const std::shared_ptr<metrics::ProgramMetrics> metrics_;
  const base::log::Logger log_;         // standby=true: the pool's own lines
  const base::log::Logger browserLog_;  // the browsers' driver, as a render's
  const Options opts_;
  // Ends at stop(): launches in progress and waits end with it.
  const base::CancelScope scope_ = base::WithCancel(base::Context::Background());

  mutable std::mutex mu_;  // guards what follows; never held across a wait
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Entry>> ready_;
  std::vector<std::unique_ptr<Entry>> unfit_;  // handed back by Take, for the keeper to end
  size_t starting_ = 0;
  base::TimePoint nextCheck_{};
  bool stopping_ = false;
  bool woken_ = false;

  std::optional<base::DoneCallback> onLifeEnd_;
  std::jthread keeper_;  // last: started once the members it uses exist
};

}  // namespace pixtrand::service
