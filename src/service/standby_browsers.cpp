/*
 * Keeps a queue of running browsers filled from one background thread and hands them out to
 * callers on other threads. keep() works in rounds: collectUnfit() picks the entries to end, end()
 * closes them, start() launches one browser when the queue is short, and otherwise the thread
 * sleeps on cv_. Take() moves an entry out of ready_, so that it alone owns it, then returns its
 * browser, puts it back or leaves it in unfit_ for the keeper. Flags change under mu_ before cv_
 * is notified, and stop() must precede the join.
 */
#include "service/standby_browsers.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/defer.h"
#include "base/guard.h"
#include "cdp/executor.h"
#include "cdp/proto/runtime.h"
#include "service/browser_loggers.h"
#include "service/launch_options.h"

namespace pixtrand::service {

// One standby browser with what keeps it: its admission's reservation, the
// tracker's sampling of it, and the watch of its connection. Counted in
// browser_instances_standby from the moment it waits for a render until it
// goes (taken or ended). Never destroyed with mu_ held: its connection's
// watch may be waking the keeper at that moment.
struct StandbyBrowsers::Entry {
  explicit Entry(metrics::Gauge& gauge) : gauge(gauge) {}
  // The connection watch goes first, so it cannot wake the keeper for an entry half destroyed. The
  // members then go in reverse order, the reservation before the browser.
  ~Entry() {
    onLost.reset();
    if (sampling.cancel) sampling.cancel();
    if (counted) gauge.Dec();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Entries whose launch failed are never counted, so their destructor leaves the gauge alone. A
  // second call changes nothing.
  void Count() {
    if (!counted) gauge.Inc();
    counted = true;
  }

  metrics::Gauge& gauge;
  bool counted = false;
  StartedBrowser browser;
  MemoryReservation reservation;
  base::CancelScope sampling;
  // Set once the launch has succeeded, so the launch itself does not use up maxAge.
  base::TimePoint started;
  // Empty until there is a session whose connection can be watched.
  std::optional<base::DoneCallback> onLost;
};

StandbyBrowsers::StandbyBrowsers(const config::BrowserConfig& cfg,
                                 std::shared_ptr<BrowserAdmission> admission,
                                 std::shared_ptr<ProcessStatService> processes,
                                 std::shared_ptr<metrics::ProgramMetrics> metrics,
                                 const base::log::Logger& log, Options opts, const base::Context& life)
    : cfg_(cfg.DeepClone()),
      admission_(std::move(admission)),
      processes_(std::move(processes)),
      metrics_(std::move(metrics)),
      log_(log.With({{"standby", true}})),
      browserLog_(log),
      opts_(opts) {
  // Registered before the keeper starts. If stop() runs before the keeper's first round, keep()
  // finds stopping_ set and goes straight to its final clean-up.
  onLifeEnd_.emplace(life, [this] { stop(); });
  keeper_ = std::jthread([this] {
    // What is left when the keeper ends unexpectedly goes with the object.
    (void)base::Guard([&] { keep(); }, [&](std::string_view what) {
      log_.Error("standby browsers stopped by an unexpected failure", {{"err", std::string(what)}});
    });
  });
}

StandbyBrowsers::~StandbyBrowsers() {
  // The life callback calls stop() on this object, so it is removed before anything else is torn
  // down. The join needs stop() first, or keep() would never leave its loop.
  onLifeEnd_.reset();
  stop();
  keeper_.join();
}

void StandbyBrowsers::wake() noexcept {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a wake arriving between the keeper's test of the flag and its sleep is
    // not lost.
    woken_ = true;
  }
  cv_.notify_all();
}

// May run twice, at the end of life and again in the destructor. It only kills; the entries stay
// in ready_ until the keeper closes them and frees their directories.
void StandbyBrowsers::stop() noexcept {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    woken_ = true;
    // Asked to end at once; the keeper waits for them.
    for (const auto& e : ready_) e->browser.session->Kill();
  }
  cv_.notify_all();
  scope_.cancel();  // a launch in progress ends too
}

size_t StandbyBrowsers::Ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

std::vector<pid_t> StandbyBrowsers::Pids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> pids;
  for (const auto& e : ready_) pids.push_back(e->browser.session->Pid());
  return pids;
}

bool StandbyBrowsers::answers(const base::Context& ctx, const cdp::BrowserSession& session,
                              base::Duration timeout) {
  const std::shared_ptr<cdp::Target> page = session.Page();
  if (!page || session.LostConnection().Done()) return false;
  const base::CancelScope check = base::WithTimeout(ctx, timeout);
  // Evaluating a constant needs a full round trip through the page, so a process that is alive but
  // frozen fails by timeout.
  const auto res = cdp::Execute(check.ctx, *page, cdp::runtime::EvaluateParams{.expression = "1"});
  check.cancel();
  return res.has_value() && !res->exceptionDetails;
}

void StandbyBrowsers::end(std::unique_ptr<Entry> e) {
  if (!e) return;
  const pid_t pid = e->browser.session->Pid();
  if (!e->browser.session->Close(base::Clock::now() + opts_.teardownLimit)) {
    log_.Warn("standby browser did not end in time", {{"pid", static_cast<int64_t>(pid)}});
  }
  e.reset();  // then its directory goes
}

// Each pass takes the oldest browser and costs at most takeTimeout if it hangs. With two waiting
// and the first frozen, the default limit gives about 2 s lost, then the second is tried.
std::optional<StartedBrowser> StandbyBrowsers::Take(const base::Context& ctx) {
  for (;;) {
    std::unique_ptr<Entry> e;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || ready_.empty()) return std::nullopt;
      e = std::move(ready_.front());
      ready_.pop_front();
      woken_ = true;  // a replacement, at once
    }
    cv_.notify_all();
    if (answers(ctx, *e->browser.session, opts_.takeTimeout)) {
      StartedBrowser b = std::move(e->browser);
      // The browser has been moved out, so destroying the entry only stops the watch and the
      // sampling, releases the reservation and lowers the gauge.
      e.reset();  // its reservation and sampling go: the render's take over
      return b;
    }
    // A failed check proves nothing about the browser once the caller's own context has ended, so
    // this case must be told apart before the browser is condemned.
    if (ctx.Done()) {
      // The render's scope ended during the check, not the browser: it
      // waits on for the next render.
      std::lock_guard lock(mu_);
      if (stopping_) {
        unfit_.push_back(std::move(e));
      } else {
        // Back at the front, because it is still the oldest. Its entry was never destroyed, so the
        // gauge and the reservation have not changed.
        ready_.push_front(std::move(e));
      }
      return std::nullopt;
    }
    log_.Warn(ctx, "standby browser did not answer; ending it",
              {{"pid", static_cast<int64_t>(e->browser.session->Pid())}});
    {
      std::lock_guard lock(mu_);
      unfit_.push_back(std::move(e));  // the keeper ends it
    }
    cv_.notify_all();
  }
}

// Called without mu_, since a launch may take up to launchLimit. A null result with refused false
// means the directory or the launch failed, which the keeper answers with a growing pause.
std::unique_ptr<StandbyBrowsers::Entry> StandbyBrowsers::start(bool& refused) {
  refused = false;
  const base::Context& ctx = scope_.ctx;
  // Without an admission this default stands: every start is accepted and no reservation is held.
  BrowserAdmission::Grant grant{.accepted = true, .reason = {}, .reservation = {}};
  if (admission_) grant = admission_->AdmitBrowser(ctx);
  if (!grant.accepted) {
    refused = true;
    log_.Debug("standby browser not started: the admission refused", {{"reason", grant.reason}});
    return nullptr;
  }
  auto dir = renderDirectory();
  if (!dir) {
    log_.Warn("failed to start a standby browser", {{"err", dir.error().Message()}});
    return nullptr;
  }
  // No request yet: no trace, the service's own time zone.
  const LaunchInputs inputs = RequestLaunchInputs(base::Context::Background(), cfg_);
  const std::vector<cdp::ExecAllocatorOption> launch = LaunchOptions(dir->path(), cfg_, inputs);
  auto logScope = std::make_shared<BrowserLogScope>(base::Context::Background());
  auto e = std::make_unique<Entry>(metrics_->browser_instances_standby);
  const base::CancelScope limit = base::WithTimeout(ctx, opts_.launchLimit);
  auto session = LaunchBrowser(limit.ctx, launch, browserLoggers(logScope, browserLog_), opts_.teardownLimit);
  limit.cancel();
  if (!session) {
    // A launch cut short by stop() is expected, so it is not logged as a failure.
    if (!ctx.Done()) log_.Warn("failed to start a standby browser", {{"err", session.error().Message()}});
    return nullptr;
  }
  const pid_t pid = (*session)->Pid();
  e->browser = StartedBrowser{.dir = std::move(*dir),
                              .session = std::move(*session),
                              .log = std::move(logScope),
                              .timeZone = LaunchTimeZone(inputs),
                              .windowSize = LaunchWindowSize(launch)};
  e->reservation = std::move(grant.reservation);
  e->started = base::Clock::now();
  // wake() locks mu_, so this must not be registered with mu_ held.
  e->onLost.emplace(e->browser.session->LostConnection(), [this] { wake(); });
  if (processes_) {
    // Derived from the pool's scope, so sampling ends at stop() as well as with the entry.
    e->sampling = base::WithCancel(ctx);
    processes_->TrackProcess(
        e->sampling.ctx, static_cast<int32_t>(pid),
        {.foldPeak = false, .interval = opts_.sampleInterval, .reservation = e->reservation.share()});
  }
  log_.Debug("standby browser started", {{"pid", static_cast<int64_t>(pid)}});
  return e;
}

std::vector<std::unique_ptr<StandbyBrowsers::Entry>> StandbyBrowsers::collectUnfit(
    std::unique_lock<std::mutex>& lock) {
  std::vector<std::unique_ptr<Entry>> unfit;
  unfit.swap(unfit_);
  // Loss and age are looked at in every round, as they need no round trip; only the page checks
  // further down wait for nextCheck_.
  const base::TimePoint now = base::Clock::now();
  for (auto it = ready_.begin(); it != ready_.end();) {
    const Entry& e = **it;
    const bool lost = e.browser.session->LostConnection().Done();
    if (lost || now - e.started >= opts_.maxAge) {
      log_.Debug(lost ? "standby browser lost; replacing it" : "standby browser grew old; replacing it",
                 {{"pid", static_cast<int64_t>(e.browser.session->Pid())}});
      unfit.push_back(std::move(*it));
      it = ready_.erase(it);
    } else {
      ++it;
    }
  }
  if (now < nextCheck_) return unfit;
  nextCheck_ = now + opts_.checkInterval;
  // The checks go outside the lock, on shared handles of the sessions: a
  // render may take one meanwhile (and check it once more).
  std::vector<std::shared_ptr<cdp::BrowserSession>> sessions;
  for (const auto& e : ready_) sessions.push_back(e->browser.session);
  lock.unlock();
  std::vector<const cdp::BrowserSession*> hung;
  for (const auto& s : sessions) {
    // When the pool's scope ends, checks fail for that reason alone, so such a session is not
    // taken for hung.
    if (!answers(scope_.ctx, *s, opts_.checkTimeout) && !scope_.ctx.Done()) hung.push_back(s.get());
  }
  lock.lock();
  for (const cdp::BrowserSession* s : hung) {
    // Looked up afresh because ready_ may have changed while unlocked. An entry no longer there
    // was taken meanwhile, and Take() judges it itself. The handles in sessions keep these
    // pointers valid.
    const auto it = std::find_if(ready_.begin(), ready_.end(),
                                 [s](const auto& e) { return e->browser.session.get() == s; });
    if (it == ready_.end()) continue;
    log_.Warn("standby browser did not answer; ending it", {{"pid", static_cast<int64_t>(s->Pid())}});
    unfit.push_back(std::move(*it));
    ready_.erase(it);
  }
  return unfit;
}

// Each round does one thing and returns: end the unfit, start one browser, or sleep. The next
// round then decides on fresh state, so a pool short of two browsers starts them one after the
// other.
void StandbyBrowsers::keep() {
  base::TimePoint nextStart = base::Clock::now();
  base::Duration pause = opts_.refusedRetry;  // after the next failed launch
  nextCheck_ = base::Clock::now() + opts_.checkInterval;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // One unexpected failure costs one round, not the standby browsers.
    const bool ok = base::Guard(
        [&] {
          std::vector<std::unique_ptr<Entry>> unfit = collectUnfit(lock);
          if (!unfit.empty()) {
            lock.unlock();
            for (auto& e : unfit) end(std::move(e));
            unfit.clear();
            lock.lock();
            return;
          }
          if (stopping_) return;
          const base::TimePoint now = base::Clock::now();
          const bool short_ = ready_.size() + starting_ < static_cast<size_t>(opts_.count);
          if (short_ && now >= nextStart) {
            ++starting_;
            lock.unlock();
            bool refused = false;
            std::unique_ptr<Entry> e;
            {
              // Runs even if start() throws, so the count is restored and the lock is held again
              // in either case.
              base::Defer back([&] {
                lock.lock();
                --starting_;
              });
              e = start(refused);
            }
            if (e) {
              pause = opts_.refusedRetry;
              // stop() may have run during the launch, when this browser was not yet in ready_ to
              // be killed. It is then closed here instead of being offered.
              if (!stopping_) {
                e->Count();
                ready_.push_back(std::move(e));
              } else {
                lock.unlock();
                end(std::move(e));
                lock.lock();
              }
            } else if (refused) {
              // A refusal waits a fixed time and leaves pause as it was; only failed launches
              // lengthen it.
              nextStart = base::Clock::now() + opts_.refusedRetry;
            } else {
              nextStart = base::Clock::now() + pause;
              // With the default of 1 s, failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 s,
              // as 64 is cut to the limit. A success resets this.
              pause = std::min(pause * 2, kMaxLaunchRetry);
            }
            return;
          }
          // Sleeps until the earliest thing due. With a check due in 8 s and a retry in 1 s, it
          // wakes after 1 s; without a shortage, nextStart is ignored, since it may lie in the
          // past and would make the loop spin.
          base::TimePoint until = nextCheck_;
          if (short_) until = std::min(until, nextStart);
          for (const auto& e : ready_) until = std::min(until, e->started + opts_.maxAge);
          cv_.wait_until(lock, until, [&] { return woken_ || stopping_; });
          woken_ = false;
        },
        [&](std::string_view what) {
          log_.Error("unexpected failure keeping standby browsers", {{"err", std::string(what)}});
        });
    // A failure may be thrown while the lock is released, but the loop condition and the wait
    // below need it held.
    if (!lock.owns_lock()) lock.lock();
    // Waits on stopping_ alone, so a pending wake cannot turn a repeated failure into a busy loop.
    if (!ok) cv_.wait_until(lock, base::Clock::now() + opts_.refusedRetry, [&] { return stopping_; });
  }
  // The end: every standby browser goes, before the renders in flight.
  std::vector<std::unique_ptr<Entry>> all;
  for (auto& e : ready_) all.push_back(std::move(e));
  ready_.clear();
  for (auto& e : unfit_) all.push_back(std::move(e));
  unfit_.clear();
  lock.unlock();
  // Closed one by one with mu_ released, as closing may take up to teardownLimit and destroying an
  // entry may have to wait for a wake() that needs mu_.
  for (auto& e : all) end(std::move(e));
}

}  // namespace pixtrand::service
