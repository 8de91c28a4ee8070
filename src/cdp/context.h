// Browsing contexts: the driver's entry point.
//
// Callers hold a scope (base::Context) that carries a cdp::Context.
// NewContext makes one; Run executes actions in it, allocating the browser
// through the context's Allocator on first use and creating and attaching a
// page target on first use; ending the scope (its end operation) tears it
// all down:
//
//   auto [ctx, end] = cdp::NewContext(parent);
//   base::Defer stop([&] { end(); });
//   if (auto st = cdp::Run(ctx, cdp::Navigate(url)); !st) ...
//
// A cdp::Context is used by one caller at a time (Run calls and the end
// operation follow one another) and runs no task of its own: the end
// operation closes a page opened in a shared browser (bounded by 1 s of its
// own), stops and releases the context's Target and, for a browser the
// context started, the Browser (joining its tasks) and the browser process
// (which has exited and whose profile is gone when it returns). Both
// members are empty afterwards; Run in an ended scope fails with the
// scope's error. Usage errors (a listener registration without a context,
// WithBrowserOption on a shared browser) throw std::logic_error.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "cdp/browser.h"
#include "cdp/errors.h"
#include "cdp/listener.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

// Anything that can provide a browser for a browsing context.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // Starts a browser and returns its connection; ctx must carry the
  // cdp::Context of the first Run.
  virtual base::Result<std::shared_ptr<Browser>> Allocate(const base::Context& ctx,
                                                          const std::vector<BrowserOption>& opts) = 0;
  // Blocks until every browser it started has exited and been cleaned up.
  virtual void Wait() = 0;
};

// The driver's fixed-error type: its text is the error text. The fixed
// errors themselves are the sentinels in cdp/errors.h.
using Error = base::Error;

// Something to do in a page: Do(scope) returns an error. Any object with a
// `base::Status Do(const base::Context&) const` member converts to an Action.
class Action {
 public:
  using Func = std::function<base::Status(const base::Context&)>;

  Action() = default;
  template <class A>
  requires(!std::same_as<std::remove_cvref_t<A>, Action> &&
           requires(const A& a, const base::Context& c) {
             { a.Do(c) } -> std::same_as<base::Status>;
           }) Action(A a)  // NOLINT: implicit by design
      : fn_([a = std::move(a)](const base::Context& c) { return a.Do(c); }) {}

  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  friend Action ActionFunc(Func f);
  explicit Action(Func f, int) : fn_(std::move(f)) {}
  Func fn_;
};

// An action made of a plain function.
Action ActionFunc(Action::Func f);

// A list of actions that is itself an action: runs them in order and
// returns the first error, skipping the rest.
class Tasks {
 public:
  Tasks() = default;
  Tasks(std::initializer_list<Action> actions) : actions_(actions) {}
  explicit Tasks(std::vector<Action> actions) : actions_(std::move(actions)) {}
  void push_back(Action a) { actions_.push_back(std::move(a)); }
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  std::vector<Action> actions_;
};

// The browsing context stored in a scope.
class Context {
 public:
  std::shared_ptr<cdp::Allocator> Allocator;
  std::shared_ptr<cdp::Browser> Browser;
  std::shared_ptr<cdp::Target> Target;

  std::string targetID;
  std::vector<cancelableListener> browserListeners;
  std::vector<cancelableListener> targetListeners;
  std::vector<BrowserOption> browserOpts;
  base::CancelFunc cancel;
  bool first = true;
  // Allocation token queue (capacity 1): present only when this context
  // starts its own browser. The launcher takes the token when it starts the
  // browser and closes the queue once the process is gone.
  std::shared_ptr<base::Channel<int>> allocated;
  // Set by the allocator that started this context's browser: ends the
  // browser process, waits until it is gone and removes its profile. The
  // end operation calls it once the Browser is stopped.
  std::function<void()> releaseBrowser;

  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Whether the end operation has closed the context (0) or not (1).
  int closedTarget() const;

 private:
  friend struct ContextAccess;
  std::mutex endMu_;       // serialises end operations
  mutable std::mutex mu_;  // guards closed_, and Browser and Target while they are replaced
  int closed_ = 1;
  bool ended_ = false;  // guarded by endMu_
};

using ContextOption = std::function<void(Context&)>;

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
  // its browser process has exited and its profile is gone (own browser),
  // and its Target (and own Browser) are stopped and released.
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
// A child of parent carrying c (used by NewContext and NewExecAllocator).
base::Context WithDriverContext(const base::Context& parent, std::shared_ptr<Context> c);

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
