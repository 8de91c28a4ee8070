// Browsing contexts: the driver's entry point.
//
// Callers hold a scope (base::Context) that carries a cdp::Context.
// NewContext makes one; Run executes actions in it, allocating the browser
// through the context's Allocator on first use (a BrowserSession, see
// cdp/browser_session.h) and creating and attaching a page target on first
// use; ending the scope (its end operation) tears it all down:
//
//   auto [ctx, end] = cdp::NewContext(parent);
//   base::Defer stop([&] { end(); });
//   if (auto st = cdp::Run(ctx, cdp::Navigate(url)); !st) ...
//
// A cdp::Context is used by one caller at a time (Run calls and the end
// operation follow one another) and runs no task of its own. The end of its
// scope only asks its browser to end (signals). The end operation closes a
// page opened in a shared browser (bounded by 1 s of its own), stops and
// releases the context's Target and, for a browser the context started,
// closes its session within kTeardownLimit: the browser process has exited
// and its profile is gone when it returns, unless the browser would not end
// and was left to its guard (logged with its process id). Both members are
// empty afterwards; Run in an ended scope fails with the scope's error.
// Usage errors (a listener registration without a context,
// WithBrowserOption on a shared browser) throw std::logic_error.
//
// The members are private; their accessors may be called from any thread
// and take a short lock (never held across a wait).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/notification.h"
#include "cdp/action.h"
#include "cdp/browser.h"
#include "cdp/browser_session.h"
#include "cdp/errors.h"
#include "cdp/listener.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

// Anything that can provide a browser for a browsing context.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // Starts a browser and connects to it: a session, its page not yet
  // attached. ctx bounds the start and must carry the cdp::Context of the
  // first Run.
  virtual base::Result<std::shared_ptr<BrowserSession>> Allocate(const base::Context& ctx,
                                                                 const std::vector<BrowserOption>& opts) = 0;
  // Closes every browser it started, and returns once each has exited and
  // been cleaned up (or been left to its guard).
  virtual void Wait() = 0;
};

class Context;
struct ContextScope;
using ContextOption = std::function<void(Context&)>;

// The browsing context stored in a scope.
class Context {
 public:
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::shared_ptr<cdp::Allocator> Allocator() const;
  // Empty until the first Run allocates it (or shared from the parent
  // scope's context), and after the end operation.
  std::shared_ptr<cdp::Browser> Browser() const;
  // Empty until the first Run attaches it, and after the end operation.
  std::shared_ptr<cdp::Target> Target() const;
  // Whether the end operation has finished.
  bool Ended() const { return ended_.HasBeenNotified(); }

 private:
  friend struct ContextAccess;
  friend ContextScope NewContext(const base::Context&, const std::vector<ContextOption>&);
  friend ContextScope NewExecAllocator(const base::Context&, const std::vector<ExecAllocatorOption>&);

  mutable std::mutex mu_;  // guards the four below
  std::shared_ptr<cdp::Allocator> allocator_;
  std::shared_ptr<BrowserSession> session_;  // the browser this context started
  std::shared_ptr<cdp::Browser> browser_;
  std::shared_ptr<cdp::Target> target_;

  // Touched only by the context's one user (Run, NewContext, listener
  // registration, the end operation).
  std::string targetID_;
  std::vector<CancelableListener> browserListeners_;
  std::vector<CancelableListener> targetListeners_;
  std::vector<BrowserOption> browserOpts_;
  base::CancelFunc cancel_;
  bool first_ = true;  // starts its own browser
  std::atomic<bool> ending_{false};
  base::Notification ended_;
  // Last, so they are unregistered before the rest goes: the scope's end
  // asks the own browser to end; a lost connection ends the scope.
  std::optional<base::DoneCallback> killOnEnd_;
  std::optional<base::DoneCallback> onLost_;
};

// Appends browser options for the browser this context allocates. On a
// context that shares its parent's browser NewContext throws
// std::logic_error("WithBrowserOption can only be used when allocating a new browser").
ContextOption WithBrowserOption(std::vector<BrowserOption> opts);
template <class... O>
ContextOption WithBrowserOption(O... opts) {
  return WithBrowserOption(std::vector<BrowserOption>{std::move(opts)...});
}

struct ContextScope {
  base::Context ctx;
  // Ends the scope and returns once its page is closed (shared browser) or
  // its browser's session is closed (own browser), and its Target (and own
  // Browser) are stopped and released.
  std::function<void()> end;
};

[[nodiscard]] ContextScope NewContext(const base::Context& parent,
                                      const std::vector<ContextOption>& opts = {});

// Ends the browsing context carried by ctx as its end operation does, and
// returns once that is done. ErrInvalidContext when ctx carries none made
// by NewContext.
base::Status Cancel(const base::Context& ctx);

// The cdp::Context stored in ctx (the nearest enclosing one), or null.
std::shared_ptr<Context> FromContext(const base::Context& ctx);

// Runs the actions in order in ctx (see the header comment).
[[nodiscard]] base::Status Run(const base::Context& ctx, const std::vector<Action>& actions);
template <class... A>
requires(std::convertible_to<A, Action>&&...) [[nodiscard]] base::Status
    Run(const base::Context& ctx, A&&... actions) {
  return Run(ctx, std::vector<Action>{Action(std::forward<A>(actions))...});
}

// Registers fn for every event (and reply envelope) of the browser or the
// page target until ctx ends. Throws std::logic_error("invalid context")
// when ctx carries no cdp::Context.
void ListenBrowser(const base::Context& ctx, ListenerFunc fn);
void ListenTarget(const base::Context& ctx, ListenerFunc fn);

}  // namespace pixtrand::cdp
