// Browser: the driver's live connection to one browser process.
//
// It owns the transport (Conn) and multiplexes it: commands from many
// callers go out through one queue and are written by the main task;
// replies are matched to their callers by command number; messages of
// attached targets are routed to their Target by session id; browser-level
// events and replies go to the browser's listeners. Two tasks of its own
// run from NewBrowser until the scope given to NewBrowser ends or the
// connection is lost: the main task (sole writer, owns the session table)
// and the reader task (sole reader, dispatches browser-level messages).
// LostConnection() ends once, when the reader task stops.
//
// Ownership: NewBrowser returns a shared_ptr. The main task holds a
// reference until it stops (after joining the reader task), so a Browser
// lives until its scope ends or its connection is lost, and then until the
// last reference goes. The tasks follow their scope without holding it (nor
// the values it carries, such as the cdp::Context that owns this Browser).
// When its tasks stop its listeners are dropped, which ends reference
// cycles through scopes that listeners hold. The session table refers to
// Targets without owning them. stop() ends and joins the tasks, so that the
// owner's last reference destroys the Browser on the owner's thread.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cdp/command.h"
#include "cdp/conn.h"
#include "cdp/executor.h"
#include "cdp/listener.h"
#include "cdp/logf.h"

namespace pixtrand::cdp {

class Browser;
class Target;

using BrowserOption = std::function<void(Browser&)>;

// Information output (default: the process's default logger, level INFO).
BrowserOption WithBrowserLogf(LogFunc f);
// Error output (default: logf with "ERROR: " in front of the format).
BrowserOption WithBrowserErrorf(LogFunc f);
// Debug output, including every raw message in and out (default: none).
BrowserOption WithBrowserDebugf(LogFunc f);

class Browser final : public Executor, public std::enable_shared_from_this<Browser> {
 public:
  static constexpr size_t kTargetQueueCapacity = 1024;

  // Connects to the DevTools endpoint address (the dial is limited to
  // 10 s) and starts the tasks, which live until ctx ends or the
  // connection is lost. Fails with "could not dial %q: %w".
  static base::Result<std::shared_ptr<Browser>> NewBrowser(const base::Context& ctx, std::string_view address,
                                                           const std::vector<BrowserOption>& options = {});
  ~Browser() override;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Runs a browser-level command. "Browser.close" is refused without
  // sending anything: the browser is closed by ending its scope.
  base::Status Execute(const base::Context& ctx, std::string_view method, ParamsRef params,
                       ResultRef result) override;

  // A scope that ends, once, when the reader task stops (the connection is
  // gone, or the browser's scope ended and the transport was closed).
  base::Context LostConnection() const { return lost_.ctx; }

  // Ends the tasks (as the end of the scope does) and waits for them. Not
  // from a listener function.
  void stop();

  // Registers a browser-level listener (ListenBrowser) and appends
  // listeners registered before the browser existed.
  void AddListener(base::Context ctx, ListenerFunc fn) {
    (void)listeners_.Add(std::move(ctx), std::move(fn));
  }
  void AddListeners(std::vector<cancelableListener> pending) { listeners_.AddAll(std::move(pending)); }

  // Creates the Target for an attached session and registers it with the
  // main task; when this returns, messages of the session reach it. Fails
  // with "empty target ID", "empty session ID" or ctx's error.
  base::Result<std::shared_ptr<Target>> newExecutorForTarget(const base::Context& ctx,
                                                             std::string_view targetId,
                                                             std::string_view sessionId);

  // The browser's operating-system process id and profile directory,
  // recorded by the launcher (0 and "" until then).
  int Process() const { return pid_.load(); }
  void SetProcess(int pid) { pid_.store(pid); }
  std::string UserDataDir() const;
  void SetUserDataDir(std::string dir);

  const LogFunc& logf() const { return logf_; }
  const LogFunc& errf() const { return errf_; }
  const LogFunc& dbgf() const { return dbgf_; }

 private:
  friend BrowserOption WithBrowserLogf(LogFunc f);
  friend BrowserOption WithBrowserErrorf(LogFunc f);
  friend BrowserOption WithBrowserDebugf(LogFunc f);

  Browser();
  void run();
  void read();

  const base::Duration dialTimeout_ = std::chrono::seconds(10);
  std::shared_ptr<BrowserLink> link_;
  ListenerList listeners_;
  std::unique_ptr<Transport> conn_;
  LogFunc logf_, errf_, dbgf_;
  std::atomic<int> pid_{0};
  mutable std::mutex mu_;  // guards userDataDir_
  std::string userDataDir_;

  base::CancelScope main_;  // the tasks' scope: NewBrowser's scope, or lost
  std::unique_ptr<base::DoneCallback> mainLink_;
  base::CancelScope lost_;
  std::mutex stopMu_;  // guards joining mainTask_ from stop()
  std::jthread mainTask_;
  std::jthread readerTask_;
};

}  // namespace pixtrand::cdp
