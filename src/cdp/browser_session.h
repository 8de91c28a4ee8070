// BrowserSession: the one owner of one browser: its process (with its
// guard, profile and the directories to remove with it, see
// browser_process.h), its DevTools connection (Browser) and its page
// (Target).
//
//   auto session = cdp::BrowserSession::Launch(start, settings, {cdp::WithBrowserErrorf(errf)});
//   if (!session) return session.error();
//   if (auto st = (*session)->AttachPage(start); !st) return st.error();
//   auto st = (*session)->Run(ctx, {cdp::Navigate(url)});
//   (*session)->Close(base::Clock::now() + cdp::kTeardownLimit);
//
// Launch starts the browser, reads the address of its DevTools endpoint
// from its output and connects; AttachPage attaches the browser's own blank
// page and enables the protocol domains. The scope given to either bounds
// that step only: when it ends first, the step fails with its error (a
// failed Launch has ended what it started when it returns). The session's
// own life is not a request's: it lasts until Close, or until the
// connection is lost (LostConnection), after which commands fail and only
// Close is left to do. So a session can be made ahead of the request it
// will serve.
//
// Close(deadline) ends everything, every wait bounded by the deadline: the
// page's handling and the connection's tasks stop, then the process ends
// as BrowserProcess::Close says (a browser that is not gone by the
// deadline is logged with its process id and left to its guard). Close
// holds no lock across a wait, and releases the Browser and Target it
// held. Kill only signals the browser to end; it is what a scope-end
// callback may call.
//
// Thread-safe. Run, AttachPage and the listener registrations are for the
// session's one user at a time; Kill and Close may come from any thread
// (not from a listener function).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "cdp/action.h"
#include "cdp/browser.h"
#include "cdp/browser_process.h"
#include "cdp/launch_settings.h"
#include "cdp/listener.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

class BrowserSession {
 public:
  static base::Result<std::shared_ptr<BrowserSession>> Launch(const base::Context& start,
                                                              const LaunchSettings& settings,
                                                              const std::vector<BrowserOption>& opts = {});
  // Closes within kTeardownLimit, unless Close ran.
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Attaches to the browser's first page (its blank page) and enables the
  // domains; pending listeners are on the page before its first message.
  // Once only; errors: the attach's, "unable to execute %T: %w" for an
  // enabling command, start's error.
  base::Status AttachPage(const base::Context& start, std::vector<CancelableListener> pending = {});

  // The connection and the page (null before AttachPage, and after Close).
  std::shared_ptr<cdp::Browser> Browser() const;
  std::shared_ptr<cdp::Target> Page() const;
  // The browser's process id and profile directory.
  pid_t Pid() const { return pid_; }
  const std::string& UserDataDir() const { return userDataDir_; }
  // Ends, once, when the connection is gone.
  base::Context LostConnection() const { return lost_; }

  // Runs the actions in order on the page (the action scope, a child of
  // ctx, carries the page as the command executor); the first failure
  // stops them. ErrInvalidTarget before AttachPage or after Close.
  base::Status Run(const base::Context& ctx, const std::vector<Action>& actions) const;
  // Registers fn for every event and reply of the page until ctx ends
  // (before AttachPage: from the page's first message on).
  void ListenTarget(const base::Context& ctx, ListenerFunc fn);

  // Asks the browser to end; returns at once. No-throw, no-block.
  void Kill() noexcept;
  // Ends the session (see above). True when the browser is gone and
  // cleaned up by the deadline.
  bool Close(base::TimePoint deadline);
  // Whether a Close has finished.
  bool Closed() const { return closed_.HasBeenNotified(); }

 private:
  BrowserSession() = default;

  // Set by Launch, then only read.
  std::unique_ptr<BrowserProcess> process_;
  pid_t pid_ = 0;
  std::string userDataDir_;
  base::Context lost_;
  base::CancelScope life_;  // the connection's tasks and the page's handling

  mutable std::mutex mu_;  // guards what follows; never held across a wait
  std::shared_ptr<cdp::Browser> browser_;
  std::shared_ptr<cdp::Target> page_;
  std::vector<CancelableListener> pendingPage_;
  std::string targetID_;  // the page found, once known (an attach that failed is tried again)
  bool closing_ = false;
  bool cleanedUp_ = false;  // set before closed_
  base::Notification closed_;
};

// Runs the actions in order on page (see BrowserSession::Run).
base::Status RunOn(const base::Context& ctx, const std::shared_ptr<Target>& page,
                   const std::vector<Action>& actions);

// Attaches to the target targetId of browser, enables its domains and
// loads its page model. attached is set to the target as soon as it is
// registered (also when enabling fails afterwards); its handling ends with
// handling (or at its stop), and the pending listeners are on it before its
// first message. Used for a session's page and for a page opened in a
// shared browser.
base::Status AttachTarget(const base::Context& ctx, Browser& browser, const std::string& targetId,
                          std::vector<CancelableListener> pending, const base::Context& handling,
                          std::shared_ptr<Target>& attached);

}  // namespace pixtrand::cdp
