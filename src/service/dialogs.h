// The answers to the JavaScript dialogs a page opens. A page that calls
// alert(), confirm() or prompt(), or asks to confirm that it is left
// (beforeunload), stops until someone answers; in a render nobody would, and
// the page would hold the render until its time limit. So every dialog is
// answered at once, at any point of a render or a CSV capture: an alert is
// accepted; a confirm, a prompt and a beforeunload are dismissed (confirm()
// gives false, prompt() null, and the page is not left). The page then goes
// on as it stands.
//
// Each answer is logged at INFO ("answered a JavaScript dialog", with the
// dialog's kind and whether it was accepted; never its text, which may hold
// the page's data) and recorded as the event "JavaScript dialog answered" of
// the render's span. A page that opens dialogs in a loop is answered every
// time, but only its first kMaxReportedDialogs are logged and recorded, and
// one further line says that the rest are not.
//
// answerDialogs registers the listener on the render's page (before the
// page loads, so no dialog is missed); it runs on the driver's task and
// never waits for the browser: the answers are sent to the page from a
// ContinuationPool of their own (one thread while dialogs come, none for a
// page that opens none; a page shows one dialog at a time). An answer the
// browser refuses (the dialog went with its document) changes nothing; an
// answer that could not be sent at all fails the render with its error
// (render_fault.h), as does an exception escaping the listener or a job.
//
// The returned object is owned by the render and stopped (or destroyed)
// before the render ends; thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "service/render_page.h"

namespace pixtrand::service {

inline constexpr size_t kMaxReportedDialogs = 20;

// Whether a dialog of this kind ("alert", "confirm", "prompt",
// "beforeunload") is accepted: only an alert, which has nothing to decline.
bool acceptsDialog(std::string_view kind);

class DialogAnswers {
 public:
  struct State;
  explicit DialogAnswers(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~DialogAnswers();
  DialogAnswers(const DialogAnswers&) = delete;
  DialogAnswers& operator=(const DialogAnswers&) = delete;

  // Ends the answers in progress and joins their thread.
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

// See above. ctx is the render's scope, whose span is the render's span;
// page.fault (if any) is told of failures. log: the service's logger.
std::unique_ptr<DialogAnswers> answerDialogs(const base::Context& ctx, const RenderPage& page,
                                             const base::log::Logger& log);

}  // namespace pixtrand::service
