// Browser: the driver's live connection to one browser process.
//
// It owns the transport (Conn) and multiplexes it: commands from many
// callers go out through one queue and are written by the writer task;
// the reader task reads every message and handles it at once: a reply goes
// straight to the command waiting for it (and to the listeners), a message
// of an attached session to its Target, which updates its page model there
// and then, and a browser-level event to the browser's listeners. Nothing
// the reader task does waits for another task of the driver, so a reply
// gets through whatever the backlog of events.
//
// Tasks: the reader and the writer, owned by the Browser, started by
// NewBrowser and joined by Stop() (which the owner's end operation calls)
// or by the destructor. They run until the scope given to NewBrowser ends
// or the connection is lost, and follow that scope without holding it (nor
// the values it carries, such as the cdp::Context that owns this Browser).
// LostConnection() ends once, when the reader task stops. The session table
// refers to Targets without owning them.
//
// An exception escaping a task (a listener function's included) is logged
// through errf ("unexpected failure in the connection's reader task: ...")
// and ends the connection as a lost one would; it never ends the process.
//
// Thread-safe. Listener functions run on the reader task and must return
// quickly; they must not wait for a reply or call Stop().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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

class Browser final : public Executor {
 public:
  // The largest incoming message the transport accepts (see Conn).
  static constexpr size_t kMaxMessageSize = Conn::kMaxMessageSize;

  // Connects to the DevTools endpoint address (the dial is limited to
  // 10 s) and starts the tasks, which live until ctx ends or the
  // connection is lost. Fails with "could not dial %q: %w".
  static base::Result<std::shared_ptr<Browser>> NewBrowser(const base::Context& ctx, std::string_view address,
                                                           const std::vector<BrowserOption>& options = {});
  // The same with the dial bounded by dial (and 10 s) and the tasks by
  // life: a connection that outlives the request it was opened for.
  static base::Result<std::shared_ptr<Browser>> Connect(const base::Context& dial, const base::Context& life,
                                                        std::string_view address,
                                                        const std::vector<BrowserOption>& options = {});
  // Stops and joins the tasks; commands of surviving targets then fail with
  // "channel closed". Not on the reader task (from a listener function).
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
  // Whether the tasks still run.
  bool Running() const { return !main_.ctx.Done(); }

  // Ends the tasks (as the end of the scope does), waits for them and
  // drops the listeners. Not from a listener function.
  void Stop();

  // Registers a browser-level listener (ListenBrowser) and appends
  // listeners registered before the browser existed.
  void AddListener(const base::Context& ctx, ListenerFunc fn) { listeners_.Add(ctx, std::move(fn)); }
  void AddListeners(std::vector<CancelableListener> pending) { listeners_.AddAll(std::move(pending)); }

  // Creates the Target for an attached session and registers it with the
  // reader task; when this returns, messages of the session reach it, and
  // the pending listeners (moved onto the target first) see them all.
  // Fails with "empty target ID", "empty session ID" or ctx's error.
  base::Result<std::shared_ptr<Target>> newExecutorForTarget(const base::Context& ctx,
                                                             std::string_view targetId,
                                                             std::string_view sessionId,
                                                             std::vector<CancelableListener> pending = {});

  // The browser's operating-system process id and profile directory,
  // recorded by the launcher (0 and "" until then).
  int Process() const { return pid_.load(); }
  void SetProcess(int pid) { pid_.store(pid); }
  std::string UserDataDir() const;
  void SetUserDataDir(std::string dir);

 private:
  friend BrowserOption WithBrowserLogf(LogFunc f);
  friend BrowserOption WithBrowserErrorf(LogFunc f);
  friend BrowserOption WithBrowserDebugf(LogFunc f);

  Browser();
  void read();
  void write();
  void taskFailed(std::string_view task, std::string_view what);
  void handle(std::shared_ptr<const CdpMessage> msg);
  std::shared_ptr<Target> sessionTarget(const std::string& sessionId);

  const base::Duration dialTimeout_ = std::chrono::seconds(10);
  std::shared_ptr<BrowserLink> link_;
  ListenerList listeners_;
  std::unique_ptr<Transport> conn_;
  LogFunc logf_, errf_, dbgf_;
  std::atomic<int> pid_{0};
  mutable std::mutex mu_;  // guards userDataDir_
  std::string userDataDir_;

  std::mutex sessionsMu_;  // guards sessions_
  std::unordered_map<std::string, std::weak_ptr<Target>> sessions_;

  base::CancelScope main_;  // the tasks' scope: NewBrowser's scope, or lost
  std::unique_ptr<base::DoneCallback> mainLink_;
  std::optional<base::DoneCallback> closeOnEnd_;  // the end of main_ ends a waiting read
  base::CancelScope lost_;
  std::mutex stopMu_;  // serialises Stop()
  std::jthread readerTask_;
  std::jthread writerTask_;
};

}  // namespace pixtrand::cdp
