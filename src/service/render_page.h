// RenderPage: what the parts of one render that follow its page work with,
// besides their scope: the page itself (to listen to its events and send it
// commands) and the render's fault (where a failure beside the actions
// goes, render_fault.h).
// The render builds it for its attached page; both outlive every action
// and listener of the render. A plain pair of references; not owned.
#pragma once

#include "cdp/target.h"
#include "service/render_fault.h"

namespace pixtrand::service {

struct RenderPage {
  cdp::Target& target;
  RenderFault* fault = nullptr;  // none: failures are only logged
  // Where the parts that answer the page (continuations, dialog answers)
  // send their commands: the target itself, unless a test scripts them.
  cdp::Executor* commands = nullptr;

  cdp::Executor& Commands() const { return commands != nullptr ? *commands : target; }
};

}  // namespace pixtrand::service
