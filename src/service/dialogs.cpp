#include "service/dialogs.h"

#include <atomic>
#include <string>

#include "cdp/errors.h"
#include "cdp/proto/page.h"
#include "service/continuation_pool.h"
#include "service/render_fault.h"
#include "traces/context.h"

namespace pixtrand::service {

bool acceptsDialog(std::string_view kind) { return kind == "alert"; }

struct DialogAnswers::State {
  base::log::Logger log;
  // Carries only the render's span: the span the answers are recorded on,
  // and the trace of their log lines.
  base::Context renderSpan;
  RenderFault* fault;  // may be null; outlives this state
  std::atomic<size_t> opened{0};
  // Where answers go: the render's page, which outlives this state.
  cdp::Executor& page;
  // Last, so that it stops (joining its thread, which uses the members
  // above) before anything else goes.
  ContinuationPool pool;

  State(const base::Context& ctx, const RenderPage& rp, const base::log::Logger& logger)
      : log(logger),
        renderSpan(traces::ContextWithSpan(base::Context::Background(), traces::SpanFromContext(ctx))),
        fault(rp.fault),
        page(rp.Commands()),
        pool(ctx, [fault = rp.fault, log = log](std::string_view what) {
          reportTaskException(fault, "answer to a JavaScript dialog", log, what);
        }) {}

  void opening(const cdp::page::EventJavascriptDialogOpening& e);
  void answer(const base::Context& ctx, const std::string& kind);
  void fail(base::Error err);
};

void DialogAnswers::State::opening(const cdp::page::EventJavascriptDialogOpening& e) {
  if (pool.Post([this, kind = e.type](const base::Context& ctx) { answer(ctx, kind); })) return;
  // A page shows one dialog at a time, so the queue is never full; a pool
  // that cannot run the answer is a render that cannot go on.
  if (!pool.Stopped()) fail(base::Error::New("failed to answer a JavaScript dialog: no thread to send it"));
}

void DialogAnswers::State::answer(const base::Context& ctx, const std::string& kind) {
  const bool accept = acceptsDialog(kind);
  const base::Status st = cdp::Execute(ctx, page, cdp::page::HandleJavaScriptDialogParams{.accept = accept});
  if (!st) {
    // The browser refuses an answer to a dialog that is gone (its document
    // went); nothing waits any more. Without a reply, or with the render
    // over, there is nobody left to answer.
    if (ctx.Done()) return;
    if (!base::Is(st.error(), cdp::ErrCommandFailed)) {
      return fail(base::Error::Wrap("failed to answer a JavaScript dialog", st.error()));
    }
    log.Debug(renderSpan, "failed to answer a JavaScript dialog", {{"kind", kind}, {"error", st.error()}});
    return;
  }
  const size_t n = opened.fetch_add(1) + 1;
  if (n <= kMaxReportedDialogs) {
    log.Info(renderSpan, "answered a JavaScript dialog", {{"kind", kind}, {"accepted", accept}});
    traces::SpanFromContext(renderSpan)
        ->AddEvent("JavaScript dialog answered", {{"kind", kind}, {"accepted", accept}});
  } else if (n == kMaxReportedDialogs + 1) {
    log.Info(renderSpan, "the page keeps opening JavaScript dialogs; they are answered without a log line",
             {{"answered", static_cast<int64_t>(n)}});
  }
}

void DialogAnswers::State::fail(base::Error err) {
  log.Error(renderSpan, "failed to answer a JavaScript dialog", {{"error", err}});
  if (fault) fault->Report(std::move(err));
}

DialogAnswers::~DialogAnswers() { Stop(); }

void DialogAnswers::Stop() { state_->pool.Stop(); }

std::unique_ptr<DialogAnswers> answerDialogs(const base::Context& ctx, const RenderPage& page,
                                             const base::log::Logger& log) {
  auto state = std::make_shared<DialogAnswers::State>(ctx, page, log);
  page.target.AddListener(ctx, [state](const cdp::Incoming& in) {
    if (const auto* e = in.As<cdp::page::EventJavascriptDialogOpening>()) {
      guardRenderTask(state->fault, "JavaScript dialog listener", state->log, [&] { state->opening(*e); });
    }
  });
  return std::make_unique<DialogAnswers>(std::move(state));
}

}  // namespace pixtrand::service
