#include "cdp/context.h"

#include <stdexcept>

#include "cdp/allocator.h"
#include "cdp/proto/target.h"

namespace pixtrand::cdp {

namespace {

// Only the address matters: it is a key that no other code can produce by accident.
const char kContextKey = 0;

base::Context withDriverContext(const base::Context& parent, std::shared_ptr<Context> c) {
  return base::WithValue(parent, &kContextKey, std::move(c));
}

// Closes the page a context opened in a browser it shares, under a scope of
// its own of 1 s (the context's has ended). Errors are dropped.
void closeSharedPage(Browser& browser, const Target& target) {
  if (!browser.Running()) return;  // nothing would answer
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  // Both commands share the one second. The session goes first, while its page still exists.
  if (!target.SessionID.empty()) {
    (void)Execute(ctx, browser, target::DetachFromTargetParams{.sessionId = target.SessionID});
  }
  if (!target.TargetID.empty()) {
    (void)Execute(ctx, browser, target::CloseTargetParams{.targetId = target.TargetID});
  }
  cancel();
}

}  // namespace

// The driver's view of a Context's private state.
struct ContextAccess {
  static void end(Context& c);
  static base::Status allocate(const base::Context& ctx, Context& c);
  static base::Status attach(const base::Context& ctx, Context& c);
  static void addBrowserOptions(Context& c, const std::vector<BrowserOption>& opts);
  // Made by NewContext (not by NewExecAllocator alone).
  static bool usable(const Context& c) { return c.cancel_ && c.Allocator(); }
  static void listen(const base::Context& ctx, Context& c, bool page, ListenerFunc fn);
};

Context::~Context() {
  if (cancel_) cancel_();
}

std::shared_ptr<cdp::Allocator> Context::Allocator() const {
  std::lock_guard lock(mu_);
  return allocator_;
}

std::shared_ptr<cdp::Browser> Context::Browser() const {
  std::lock_guard lock(mu_);
  return browser_;
}

std::shared_ptr<cdp::Target> Context::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

// The end operation, on the caller's thread: ends the scope, closes a
// shared browser's page, stops and releases the Target, and closes the
// session of an own browser (bounded by kTeardownLimit). A second caller
// waits for the first, as long as a teardown may take.
void ContextAccess::end(Context& c) {
  c.cancel_();
  if (c.ending_.exchange(true)) {
    (void)c.ended_.Wait(base::Context::Background(), base::Clock::now() + kTeardownLimit);
    return;
  }
  std::shared_ptr<BrowserSession> session;
  std::shared_ptr<cdp::Browser> browser;
  std::shared_ptr<cdp::Target> target;
  {
    std::lock_guard lock(c.mu_);
    session = std::move(c.session_);
    browser = std::move(c.browser_);
    target = std::move(c.target_);
  }
  c.killOnEnd_.reset();
  c.onLost_.reset();
  if (!c.first_ && browser && target) closeSharedPage(*browser, *target);
  c.browserListeners_.clear();
  c.targetListeners_.clear();
  if (target && !session) target->Stop();  // a page of a shared browser; a session stops its own
  target.reset();
  browser.reset();
  if (session) (void)session->Close(base::Clock::now() + kTeardownLimit);
  c.ended_.Notify();
}

void ContextAccess::addBrowserOptions(Context& c, const std::vector<BrowserOption>& opts) {
  if (c.browser_) throw std::logic_error("WithBrowserOption can only be used when allocating a new browser");
  c.browserOpts_.insert(c.browserOpts_.end(), opts.begin(), opts.end());
}

ContextOption WithBrowserOption(std::vector<BrowserOption> opts) {
  return [opts = std::move(opts)](Context& c) { ContextAccess::addBrowserOptions(c, opts); };
}

// Null if neither ctx nor its parents carry a driver context.
std::shared_ptr<Context> FromContext(const base::Context& ctx) {
  const auto* c = ctx.Get<std::shared_ptr<Context>>(&kContextKey);
  return c ? *c : nullptr;
}

ContextScope NewContext(const base::Context& parent, const std::vector<ContextOption>& opts) {
  auto scope = base::WithCancel(parent);
  auto c = std::make_shared<Context>();
  c->cancel_ = scope.cancel;
  if (auto p = FromContext(parent)) {
    c->allocator_ = p->Allocator();
    c->browser_ = p->Browser();
    c->first_ = !c->browser_;
  }
  try {
    for (const auto& o : opts) o(*c);
  } catch (...) {
    scope.cancel();
    throw;
  }
  if (!c->allocator_) c->allocator_ = std::make_shared<ExecAllocator>(DefaultLaunchOptions());
  base::Context ctx = withDriverContext(scope.ctx, c);
  return ContextScope{ctx, [c] { ContextAccess::end(*c); }};
}

ContextScope NewExecAllocator(const base::Context& parent, const std::vector<ExecAllocatorOption>& opts) {
  auto alloc = std::make_shared<ExecAllocator>(opts);
  auto scope = base::WithCancel(parent);
  auto c = std::make_shared<Context>();
  c->allocator_ = alloc;
  base::Context ctx = withDriverContext(scope.ctx, c);
  return ContextScope{ctx, [cancel = scope.cancel, alloc] {
                        cancel();
                        alloc->Wait();
                      }};
}

base::Status Cancel(const base::Context& ctx) {
  auto c = FromContext(ctx);
  if (!c || !ContextAccess::usable(*c)) return std::unexpected(ErrInvalidContext);
  ContextAccess::end(*c);
  return base::Ok();
}

// The first Run's browser: a session of the context's own, tied to its
// scope (which ends it) and ending the scope when its connection is lost.
base::Status ContextAccess::allocate(const base::Context& ctx, Context& c) {
  auto session = c.allocator_->Allocate(ctx, c.browserOpts_);
  if (!session) return std::unexpected(session.error());
  auto browser = (*session)->Browser();
  {
    std::lock_guard lock(c.mu_);
    c.session_ = *session;
    c.browser_ = browser;
  }
  c.killOnEnd_.emplace(ctx, [s = session->get()] { s->Kill(); });
  c.onLost_.emplace((*session)->LostConnection(), c.cancel_);
  if (browser) browser->AddListeners(std::move(c.browserListeners_));
  c.browserListeners_.clear();
  return base::Ok();
}

// The page: the own browser's blank page, or a new page in a shared
// browser (whose handling ends with this context's scope).
base::Status ContextAccess::attach(const base::Context& ctx, Context& c) {
  std::shared_ptr<cdp::Target> page;
  base::Status st = base::Ok();
  if (c.first_) {
    std::shared_ptr<BrowserSession> session;
    {
      std::lock_guard lock(c.mu_);
      session = c.session_;
    }
    if (!session) return std::unexpected(ErrInvalidContext);
    st = session->AttachPage(ctx, std::move(c.targetListeners_));
    page = session->Page();
  } else {
    auto browser = c.Browser();
    if (c.targetID_.empty()) {
      auto created = Execute(ctx, *browser, target::CreateTargetParams{.url = "about:blank"});
      if (!created) return std::unexpected(created.error());
      c.targetID_ = created->targetId;
    }
    st = AttachTarget(ctx, *browser, c.targetID_, std::move(c.targetListeners_), ctx, page);
  }
  c.targetListeners_.clear();
  std::lock_guard lock(c.mu_);
  c.target_ = page;
  return st;
}

base::Status Run(const base::Context& ctx, const std::vector<Action>& actions) {
  auto c = FromContext(ctx);
  if (!c || !ContextAccess::usable(*c)) return std::unexpected(ErrInvalidContext);
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (!c->Browser()) {
    if (auto st = ContextAccess::allocate(ctx, *c); !st) return st;
  }
  if (!c->Target()) {
    if (auto st = ContextAccess::attach(ctx, *c); !st) return st;
  }
  return RunOn(ctx, c->Target(), actions);
}

// A listener on the browser or the page, or pending until it exists.
void ContextAccess::listen(const base::Context& ctx, Context& c, bool page, ListenerFunc fn) {
  if (page) {
    if (auto target = c.Target()) return target->AddListener(ctx, std::move(fn));
    c.targetListeners_.emplace_back(ctx, std::move(fn));
  } else {
    if (auto browser = c.Browser()) return browser->AddListener(ctx, std::move(fn));
    c.browserListeners_.emplace_back(ctx, std::move(fn));
  }
}

void ListenBrowser(const base::Context& ctx, ListenerFunc fn) {
  auto c = FromContext(ctx);
  if (!c) throw std::logic_error("invalid context");
  ContextAccess::listen(ctx, *c, false, std::move(fn));
}

void ListenTarget(const base::Context& ctx, ListenerFunc fn) {
  auto c = FromContext(ctx);
  if (!c) throw std::logic_error("invalid context");
  ContextAccess::listen(ctx, *c, true, std::move(fn));
}

}  // namespace pixtrand::cdp
