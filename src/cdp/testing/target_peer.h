// TargetTestPeer: the parts of a Target's page model that only tests read
// (the frame table and the execution contexts by frame). Header-only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cdp/target.h"

namespace pixtrand::cdp {

struct TargetTestPeer {
  static std::shared_ptr<page::Frame> FrameByID(const Target& t, const std::string& id) {
    return t.frameByID(id);
  }
  static std::optional<runtime::ExecutionContextID> ExecutionContextFor(const Target& t,
                                                                        const std::string& frameId) {
    return t.executionContextFor(frameId);
  }
};

}  // namespace pixtrand::cdp
