/*
 * Turns launch settings into a running, connected browser with one attached page, and takes all of
 * it down again. Launch prepares profile, arguments and environment, starts the process, reads the
 * address it prints and connects; AttachPage then finds the page's target id, registers the target
 * and enables its domains, after which Run can hand the page to actions as their executor. Members
 * shared between threads are copied or moved under mu_, and the commands, waits and stops work on
 * those local references after the lock is released. The first Close does the work, and later
 * calls wait for its result.
 */
#include "cdp/browser_session.h"

#include <algorithm>
#include <cstdlib>

#include "base/defer.h"
#include "base/notification.h"
#include "base/temp_dir.h"
#include "cdp/executor.h"
#include "cdp/proto/enable.h"
#include "cdp/proto/network.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/proto/target.h"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace pixtrand::cdp {

namespace {

// The child's environment: ours, then extra entries replacing ours by name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // environ can itself be null, for example after clearenv(), hence the test of e before it is
  // followed.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    // Without a '=' find gives npos and the whole entry counts as the name. With ours PATH=/bin
    // and TMPDIR=/tmp, an extra TMPDIR=/p erases the second and leaves PATH=/bin, TMPDIR=/p.
    // Entries added earlier are erased too, so of two extras with one name the later wins.
    const std::string key = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& have) { return have.substr(0, have.find('=')) == key; });
    env.push_back(entry);
  }
  return env;
}

// Starts the browser with its arguments, environment and profile.
base::Result<std::unique_ptr<BrowserProcess>> startBrowser(const LaunchSettings& s,
                                                           std::vector<std::string> args,
                                                           base::TempDir profile) {
  // Chromium keeps its own temporary files (the process-singleton socket
  // directory, shared-memory files with --disable-dev-shm-usage) in TMPDIR
  // and removes them only when it shuts down cleanly, which a killed browser
  // never does. With a temporary profile they go into the profile, so they
  // are removed with it, unless the caller sets TMPDIR itself.
  std::vector<std::string> extraEnv = s.initEnv;
  // The '=' belongs to the prefix, so a variable such as TMPDIR_OLD does not count as the caller's
  // choice.
  const bool callerTmp = std::any_of(s.initEnv.begin(), s.initEnv.end(),
                                     [](const std::string& e) { return e.starts_with("TMPDIR="); });
  // The path is read before the profile is moved into the plan below. It is empty when the
  // switches name a profile, and TMPDIR is then left as it was.
  if (!profile.path().empty() && !callerTmp) extraEnv.push_back("TMPDIR=" + profile.path());
  // With no extra entries env stays unset and the browser inherits our environment unchanged. The
  // mere presence of LAMBDA_TASK_ROOT, whatever its value, turns the parent-death signal off.
  return BrowserProcess::Start({
      .path = s.execPath,
      .args = std::move(args),
      .env = extraEnv.empty() ? std::nullopt : std::optional(childEnv(extraEnv)),
      .profile = std::move(profile),
      .removeAfterExit = s.removeAfterExit,
      .stopGrace = s.stopGrace,
      .deathSignal = std::getenv("LAMBDA_TASK_ROOT") == nullptr,
      .nice = s.nice,
  });
}

template <class P>
base::Status enableStep(const base::Context& ctx, Executor& ex, const P& params) {
  if (auto st = Execute(ctx, ex, params); !st) {
    // The protocol name is put in front so the message tells which step failed, while the original
    // error stays attached as the cause.
    return base::Fail(base::Error::WithCause(
        "unable to execute " + std::string(P::kName) + ": " + st.error().Message(), st.error()));
  }
  return base::Ok();
}

// Failures of the first two commands are returned as they are; the later steps go through
// enableStep, which names the command.
base::Status enableDomains(const base::Context& ctx, Target& target) {
  if (auto st = Execute(ctx, target, runtime::EnableParams{}); !st) return st;
  runtime::EvaluateParams self;
  self.expression = "self";
  self.allowUnsafeEvalBlockedByCSP = true;
  auto res = Execute(ctx, target, self);
  if (!res) return std::unexpected(res.error());
  // The class name of the global object tells the kinds apart: a page gives "Window", a dedicated
  // worker "DedicatedWorkerGlobalScope", which contains the searched text. This must be settled
  // before the page-only steps below.
  target.SetIsWorker(res->result.className.find("WorkerGlobalScope") != std::string::npos);

  if (auto st = enableStep(ctx, target, log::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, network::EnableParams{.reportDirectSocketTraffic = false}); !st)
    return st;
  // A worker has no document, so the page, DOM and CSS domains are not asked of it; it ends up
  // with runtime, log and network.
  if (target.IsWorker()) return base::Ok();
  if (auto st = enableStep(ctx, target, inspector::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, page::EnableParams{.enableFileChooserOpenedEvent = false}); !st)
    return st;
  if (auto st = enableStep(ctx, target, dom::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, css::EnableParams{}); !st) return st;
  if (auto st = enableStep(ctx, target, target::SetDiscoverTargetsParams{.discover = true}); !st) return st;
  // Related targets are attached as they appear and run on without waiting for a debugger. Flat
  // mode lets their messages share this connection, told apart by session id.
  if (auto st = enableStep(
          ctx, target,
          target::SetAutoAttachParams{.autoAttach = true, .waitForDebuggerOnStart = false, .flatten = true});
      !st) {
    return st;
  }
  return enableStep(ctx, target, page::SetLifecycleEventsEnabledParams{.enabled = true});
}

// Loads the page model of a page that may have loaded its top-level frame
// already (no frameNavigated or documentUpdated would tell the target).
base::Status loadPage(const base::Context& ctx, Target& target) {
  if (target.IsWorker()) return base::Ok();
  auto tree = Execute(ctx, target, page::GetFrameTreeParams{});
  if (!tree) return std::unexpected(tree.error());
  // A reply without a frame is not an error: the current frame stays as it was and the document is
  // still loaded.
  if (tree->frameTree && tree->frameTree->frame) target.SetCurrentFrame(tree->frameTree->frame);
  target.documentUpdated(ctx);
  return base::Ok();
}

// The id of the browser's first page, as it announces its targets.
base::Result<std::string> firstPage(const base::Context& ctx, Browser& browser) {
  // Shared with the listener, which runs on another thread and may still hold it after this
  // function has returned.
  auto ids = std::make_shared<base::OneShot<std::string>>();
  auto child = base::WithCancel(ctx);
  base::Defer endChild([&] { child.cancel(); });
  // Registered before discovery is turned on, because the browser announces its existing targets
  // in answer to that command and an announcement sent earlier than the listener would be missed.
  browser.AddListener(child.ctx, [ids, done = child.ctx.StopToken(), end = child.cancel](const Incoming& in) {
    const target::TargetInfo* info = nullptr;
    if (const auto* ev = in.As<target::EventTargetCreated>()) info = &ev->targetInfo;
    if (const auto* ev = in.As<target::EventTargetInfoChanged>()) info = &ev->targetInfo;
    if (info == nullptr || info->type != "page") return;
    // The first page wins: end() stops this scope, so a second page announced just afterwards
    // finds the stop requested and does not set the id again.
    if (!done.stop_requested()) (void)ids->Set(info->targetId);
    end();
  });
  if (auto st = Execute(ctx, browser, target::SetDiscoverTargetsParams{.discover = true}); !st) {
    return std::unexpected(st.error());
  }
  auto id = ids->Wait(ctx);
  // A wait that failed although ctx is still running is reported as a closed channel.
  if (!id) return std::unexpected(ctx.Done() ? ctx.Err() : ErrChannelClosed);
  return *id;
}

}  // namespace

base::Status AttachTarget(const base::Context& ctx, Browser& browser, const std::string& targetId,
                          std::vector<CancelableListener> pending, const base::Context& handling,
                          std::shared_ptr<Target>& attached) {
  auto session = Execute(ctx, browser, target::AttachToTargetParams{.targetId = targetId, .flatten = true});
  if (!session) return std::unexpected(session.error());
  // The pending listeners move onto the target before it is registered, so
  // they see its first message.
  auto t = browser.newExecutorForTarget(ctx, targetId, session->sessionId, std::move(pending));
  if (!t) return std::unexpected(t.error());
  // Handed out before anything below can fail, so the caller keeps the registered target even on
  // an error. Its handling then runs under the scope named handling, not under ctx, and so
  // outlasts the attach.
  attached = *t;
  (*t)->run(handling);
  if (auto st = enableDomains(ctx, **t); !st) return st;
  return loadPage(ctx, **t);
}

base::Status RunOn(const base::Context& ctx, const std::shared_ptr<Target>& page,
                   const std::vector<Action>& actions) {
  // A missing page is reported ahead of an ended scope. An empty action list passes both checks
  // and succeeds.
  if (!page) return std::unexpected(ErrInvalidTarget);
  if (ctx.Done()) return std::unexpected(ctx.Err());
  const base::Context actx = WithExecutor(ctx, std::static_pointer_cast<Executor>(page));
  for (const auto& a : actions) {
    if (auto st = a.Do(actx); !st) return st;
  }
  return base::Ok();
}

base::Result<std::shared_ptr<BrowserSession>> BrowserSession::Launch(const base::Context& start,
                                                                     const LaunchSettings& settings,
                                                                     const std::vector<BrowserOption>& opts) {
  if (start.Done()) return std::unexpected(start.Err());
  // A temporary profile, unless the switches name one.
  base::TempDir profile;
  if (NamedProfile(settings) == nullptr) {
    auto made = base::TempDir::Make("cdp-runner");
    if (!made) return std::unexpected(made.error());
    profile = std::move(*made);
  }
  // Copied here because the profile is moved into the process below, while the session and the
  // connection still need the path.
  const std::string profileDir = profile.path().empty() ? *NamedProfile(settings) : profile.path();
  auto args = LaunchArgs(settings, profileDir);
  if (!args) return std::unexpected(args.error());
  auto process = startBrowser(settings, std::move(*args), std::move(profile));
  if (!process) return std::unexpected(process.error());

  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<BrowserSession> s(new BrowserSession());
  s->pid_ = (*process)->Pid();
  s->userDataDir_ = profileDir;
  s->process_ = std::move(*process);
  // Hung on the background scope rather than on start, so the end of the launch request does not
  // end the connection.
  s->life_ = base::WithCancel(base::Context::Background());
  // From here on a failure ends what was started before it is returned.
  base::Defer closeOnFailure([&] { (void)s->Close(base::Clock::now() + kTeardownLimit); });

  auto addr = s->process_->ReadAddress(start, settings.wsURLReadTimeout);
  if (!addr) return std::unexpected(addr.error());
  // Two scopes: start bounds the connecting, life_ the connection that results.
  auto browser = Browser::Connect(start, s->life_.ctx, *addr, opts);
  if (!browser) return std::unexpected(browser.error());
  (*browser)->SetProcess(static_cast<int>(s->pid_));
  (*browser)->SetUserDataDir(profileDir);
  // Kept as a copy, so the loss can still be observed after Close has given up browser_.
  s->lost_ = (*browser)->LostConnection();
  {
    std::lock_guard lock(s->mu_);
    s->browser_ = std::move(*browser);
  }
  closeOnFailure.Dismiss();
  return s;
}

// After a finished Close this takes the path for later callers and returns at once.
BrowserSession::~BrowserSession() { (void)Close(base::Clock::now() + kTeardownLimit); }

std::shared_ptr<cdp::Browser> BrowserSession::Browser() const {
  // The returned reference keeps the object alive for the caller even if Close drops the member a
  // moment later.
  std::lock_guard lock(mu_);
  return browser_;
}

std::shared_ptr<cdp::Target> BrowserSession::Page() const {
  std::lock_guard lock(mu_);
  return page_;
}

base::Status BrowserSession::AttachPage(const base::Context& start, std::vector<CancelableListener> pending) {
  std::shared_ptr<cdp::Browser> browser;
  std::string targetId;
  {
    std::lock_guard lock(mu_);
    if (page_) return base::Ok();
    browser = browser_;
    targetId = targetID_;
    // Listeners queued by ListenTarget go ahead of those passed in, which keeps them in order of
    // registration.
    pending.insert(pending.begin(), std::make_move_iterator(pendingPage_.begin()),
                   std::make_move_iterator(pendingPage_.end()));
    pendingPage_.clear();
  }
  if (!browser) return std::unexpected(ErrChannelClosed);
  // An id kept from an earlier attach that failed is used again, without a new search.
  if (targetId.empty()) {
    // The browser has just started with its single blank page.
    auto first = firstPage(start, *browser);
    if (!first) return std::unexpected(first.error());
    targetId = *first;
    std::lock_guard lock(mu_);
    targetID_ = targetId;
  }
  // Declared before the lock taken below, so if Close has begun and the page is not kept, this
  // reference is dropped after mu_ is free again.
  std::shared_ptr<Target> page;
  const base::Status st = AttachTarget(start, *browser, targetId, std::move(pending), life_.ctx, page);
  std::lock_guard lock(mu_);
  // A page registered whose domains failed to enable is kept: a later Run
  // goes on with it.
  if (page && !closing_) page_ = std::move(page);
  return st;
}

base::Status BrowserSession::Run(const base::Context& ctx, const std::vector<Action>& actions) const {
  return RunOn(ctx, Page(), actions);
}

void BrowserSession::ListenTarget(const base::Context& ctx, ListenerFunc fn) {
  std::shared_ptr<Target> page;
  {
    std::lock_guard lock(mu_);
    page = page_;
    // Looking for the page and queueing happen under one lock, so AttachPage cannot collect the
    // queue between the two.
    if (!page) {
      pendingPage_.emplace_back(ctx, std::move(fn));
      return;
    }
  }
  page->AddListener(ctx, std::move(fn));
}

void BrowserSession::Kill() noexcept {
  // Read without mu_, since Launch sets process_ before anyone else has the session.
  if (process_) process_->Kill();
}

bool BrowserSession::Close(base::TimePoint deadline) {
  std::shared_ptr<cdp::Browser> browser;
  std::shared_ptr<Target> page;
  std::vector<CancelableListener> pending;
  {
    std::unique_lock lock(mu_);
    // A later caller waits for the first within its own deadline. If the first has 10 s and this
    // one 1 s, this one returns false after 1 s while the first goes on.
    if (closing_) {
      lock.unlock();
      if (!closed_.Wait(base::Context::Background(), deadline)) return false;
      lock.lock();
      return cleanedUp_;
    }
    closing_ = true;
    // Moved out so that stopping and destroying happen without mu_; from here on Browser() and
    // Page() return null, and AttachPage stores no new page.
    browser = std::move(browser_);
    page = std::move(page_);
    pending.swap(pendingPage_);
  }
  // The browser is asked to end first, so that its connection ends with it.
  Kill();
  if (page) page->Stop();
  if (browser) browser->Stop();
  if (life_.cancel) life_.cancel();
  page.reset();
  browser.reset();
  pending.clear();
  const bool gone = !process_ || process_->Close(deadline);
  {
    std::lock_guard lock(mu_);
    // Written before the notification, so a caller woken by it reads the final result.
    cleanedUp_ = gone;
  }
  closed_.Notify();
  return gone;
}

}  // namespace pixtrand::cdp
