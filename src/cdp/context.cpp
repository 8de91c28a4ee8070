#include "cdp/context.h"

#include <stdexcept>

#include "base/defer.h"
#include "base/notification.h"
#include "cdp/allocator.h"
#include "cdp/proto/enable.h"
#include "cdp/proto/network.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/proto/target.h"

namespace pixtrand::cdp {

namespace {

const char kContextKey = 0;

}  // namespace

// The end operation's view of a Context's private state.
struct ContextAccess {
  static std::mutex& mu(Context& c) { return c.mu_; }
  static void end(Context& c);
};

base::Status Action::Do(const base::Context& ctx) const {
  if (!fn_) return base::Ok();
  return fn_(ctx);
}

Action ActionFunc(Action::Func f) { return Action(std::move(f), 0); }

base::Status Tasks::Do(const base::Context& ctx) const {
  for (const auto& a : actions_) {
    if (auto st = a.Do(ctx); !st) return st;
  }
  return base::Ok();
}

Context::~Context() {
  if (cancel) cancel();
}

int Context::closedTarget() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// Closes the page a context opened in a browser it shares, under a scope of
// its own of 1 s (the context's has ended). Errors are dropped.
void closeSharedPage(Browser& browser, const Target& target) {
  if (!browser.Running()) return;  // nothing would answer
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  if (!target.SessionID.empty()) {
    (void)Execute(ctx, browser, target::DetachFromTargetParams{.sessionId = target.SessionID});
  }
  if (!target.TargetID.empty()) {
    (void)Execute(ctx, browser, target::CloseTargetParams{.targetId = target.TargetID});
  }
  cancel();
}

}  // namespace

// The end operation, on the caller's thread: ends the scope, closes a
// shared browser's page, stops and releases the Target and an own Browser,
// and waits until an own browser process has exited and its profile is gone.
void ContextAccess::end(Context& c) {
  std::lock_guard endLock(c.endMu_);
  c.cancel();
  if (c.ended_) return;
  c.ended_ = true;
  std::shared_ptr<cdp::Browser> browser;
  std::shared_ptr<cdp::Target> target;
  {
    std::lock_guard lock(c.mu_);
    browser = std::move(c.Browser);
    target = std::move(c.Target);
  }
  if (!c.first && browser && target) closeSharedPage(*browser, *target);
  {
    std::lock_guard lock(c.mu_);
    c.closed_ = 0;
  }
  c.browserListeners.clear();
  c.targetListeners.clear();
  if (target) target->stop();
  if (browser && c.allocated) browser->stop();  // a shared browser stays with its owner
  target.reset();
  browser.reset();
  std::function<void()> release = std::move(c.releaseBrowser);
  c.releaseBrowser = nullptr;
  if (release) release();
  if (c.allocated) (void)c.allocated->Recv(base::Context::Background());
}

ContextOption WithBrowserOption(std::vector<BrowserOption> opts) {
  return [opts = std::move(opts)](Context& c) {
    if (c.Browser) throw std::logic_error("WithBrowserOption can only be used when allocating a new browser");
    c.browserOpts.insert(c.browserOpts.end(), opts.begin(), opts.end());
  };
}

base::Context WithDriverContext(const base::Context& parent, std::shared_ptr<Context> c) {
  return base::WithValue(parent, &kContextKey, std::move(c));
}

std::shared_ptr<Context> FromContext(const base::Context& ctx) {
  const auto* c = ctx.Get<std::shared_ptr<Context>>(&kContextKey);
  return c ? *c : nullptr;
}

ContextScope NewContext(const base::Context& parent, const std::vector<ContextOption>& opts) {
  auto scope = base::WithCancel(parent);
  auto c = std::make_shared<Context>();
  c->cancel = scope.cancel;
  c->first = true;
  if (auto p = FromContext(parent)) {
    c->Allocator = p->Allocator;
    c->Browser = p->Browser;
    c->first = !c->Browser;
  }
  if (!c->Browser) {
    c->allocated = std::make_shared<base::Channel<int>>(1);
    (void)c->allocated->TrySend(1);
  }
  try {
    for (const auto& o : opts) o(*c);
  } catch (...) {
    scope.cancel();
    throw;
  }
  if (!c->Allocator) c->Allocator = std::make_shared<ExecAllocator>(DefaultLaunchOptions());
  base::Context ctx = WithDriverContext(scope.ctx, c);
  return ContextScope{ctx, [c] { ContextAccess::end(*c); }};
}

base::Status Cancel(const base::Context& ctx) {
  auto c = FromContext(ctx);
  if (!c || !c->cancel) return std::unexpected(ErrInvalidContext);
  ContextAccess::end(*c);
  return base::Ok();
}

namespace {

template <class P>
base::Status enableStep(const base::Context& ctx, Executor& ex, const P& params) {
  if (auto st = Execute(ctx, ex, params); !st) {
    return base::Fail(base::Error::WithCause(
        "unable to execute " + std::string(P::kName) + ": " + st.error().Message(), st.error()));
  }
  return base::Ok();
}

base::Status attachTarget(const base::Context& ctx, Context& c, const std::string& targetId) {
  auto attached =
      Execute(ctx, *c.Browser, target::AttachToTargetParams{.targetId = targetId, .flatten = true});
  if (!attached) return std::unexpected(attached.error());
  // The pending listeners move onto the target before it is registered, so
  // they see its first message.
  auto t = c.Browser->newExecutorForTarget(ctx, targetId, attached->sessionId, std::move(c.targetListeners));
  c.targetListeners.clear();
  if (!t) return std::unexpected(t.error());
  {
    std::lock_guard lock(ContextAccess::mu(c));
    c.Target = *t;
  }
  Target& target = **t;
  target.run(ctx);

  if (auto st = Execute(ctx, target, runtime::EnableParams{}); !st) return st;
  runtime::EvaluateParams self;
  self.expression = "self";
  self.allowUnsafeEvalBlockedByCSP = true;
  auto res = Execute(ctx, target, self);
  if (!res) return std::unexpected(res.error());
  target.SetIsWorker(res->result.className.find("WorkerGlobalScope") != std::string::npos);

  if (auto st = enableStep(ctx, target, log::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, network::EnableParams{.reportDirectSocketTraffic = false}); !st)
    return st;
  if (target.IsWorker()) return base::Ok();
  if (auto st = enableStep(ctx, target, inspector::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, page::EnableParams{.enableFileChooserOpenedEvent = false}); !st)
    return st;
  if (auto st = enableStep(ctx, target, dom::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, css::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, target::SetDiscoverTargetsParams{.discover = true}); !st) return st;
  if (auto st = enableStep(
          ctx, target,
          target::SetAutoAttachParams{.autoAttach = true, .waitForDebuggerOnStart = false, .flatten = true});
      !st) {
    return st;
  }
  return enableStep(ctx, target, page::SetLifecycleEventsEnabledParams{.enabled = true});
}

// Attaches to targetID and loads the page model of a page that may have
// loaded its top-level frame already (no frameNavigated or documentUpdated
// would tell the target about it).
base::Status attachAndLoad(const base::Context& ctx, Context& c) {
  if (auto st = attachTarget(ctx, c, c.targetID); !st) return st;
  auto& target = *c.Target;
  if (target.IsWorker()) return base::Ok();
  auto tree = Execute(ctx, target, page::GetFrameTreeParams{});
  if (!tree) return std::unexpected(tree.error());
  if (tree->frameTree && tree->frameTree->frame) target.SetCurrentFrame(tree->frameTree->frame);
  target.documentUpdated(ctx);
  return base::Ok();
}

base::Status newTarget(const base::Context& ctx, Context& c) {
  if (!c.targetID.empty()) return attachAndLoad(ctx, c);
  if (c.first) {
    auto ids = std::make_shared<base::OneShot<std::string>>();
    auto child = base::WithCancel(ctx);
    base::Defer endChild([&] { child.cancel(); });
    c.Browser->AddListener(child.ctx, [ids, childCtx = child.ctx, end = child.cancel](const Incoming& in) {
      const target::TargetInfo* info = nullptr;
      if (const auto* ev = in.As<target::EventTargetCreated>()) info = &ev->targetInfo;
      if (const auto* ev = in.As<target::EventTargetInfoChanged>()) info = &ev->targetInfo;
      if (info == nullptr || info->type != "page") return;
      if (!childCtx.Done()) (void)ids->Set(info->targetId);
      end();
    });
    if (auto st = Execute(ctx, *c.Browser, target::SetDiscoverTargetsParams{.discover = true}); !st)
      return st;
    auto id = ids->Wait(ctx);
    if (!id) return std::unexpected(ctx.Err() ? ctx.Err() : ErrChannelClosed);
    c.targetID = *id;
    return attachAndLoad(ctx, c);
  }
  auto created = Execute(ctx, *c.Browser, target::CreateTargetParams{.url = "about:blank"});
  if (!created) return std::unexpected(created.error());
  c.targetID = created->targetId;
  return attachAndLoad(ctx, c);
}

}  // namespace

base::Status Run(const base::Context& ctx, const std::vector<Action>& actions) {
  auto c = FromContext(ctx);
  if (!c || !c->Allocator || !c->cancel) return std::unexpected(ErrInvalidContext);
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (!c->Browser) {
    auto b = c->Allocator->Allocate(ctx, c->browserOpts);
    if (!b) return std::unexpected(b.error());
    {
      std::lock_guard lock(ContextAccess::mu(*c));
      c->Browser = *b;
    }
    (*b)->AddListeners(std::move(c->browserListeners));
    c->browserListeners.clear();
  }
  if (!c->Target) {
    if (auto st = newTarget(ctx, *c); !st) return st;
  }
  const base::Context actx = WithExecutor(ctx, std::static_pointer_cast<Executor>(c->Target));
  for (const auto& a : actions) {
    if (auto st = a.Do(actx); !st) return st;
  }
  return base::Ok();
}

void ListenBrowser(const base::Context& ctx, ListenerFunc fn) {
  auto c = FromContext(ctx);
  if (!c) throw std::logic_error("invalid context");
  if (c->Browser) {
    c->Browser->AddListener(ctx, std::move(fn));
  } else {
    c->browserListeners.emplace_back(ctx, std::move(fn));
  }
}

void ListenTarget(const base::Context& ctx, ListenerFunc fn) {
  auto c = FromContext(ctx);
  if (!c) throw std::logic_error("invalid context");
  if (c->Target) {
    c->Target->AddListener(ctx, std::move(fn));
  } else {
    c->targetListeners.emplace_back(ctx, std::move(fn));
  }
}

}  // namespace pixtrand::cdp
