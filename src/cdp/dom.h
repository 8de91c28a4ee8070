// The DOM mirror: the node tree of the current frame's document, with a
// table from node id to node (page::Frame::Nodes), kept up to date by the
// DOM events the browser sends (the handler is Target::domEvent, run on the
// browser's reader task).
//
// Lock order: the frame's lock is held while node locks are taken; a node's
// lock (write) is released before the node is walked; walk holds a node's
// lock (read) while it takes its direct descendants' locks (write) one at a
// time. The functions here take no frame lock: the caller holds it.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "cdp/proto/dom.h"

namespace pixtrand::cdp {

using NodeTable = std::unordered_map<dom::NodeID, std::shared_ptr<dom::Node>>;
using NodeList = std::vector<std::shared_ptr<dom::Node>>;

// Registers node and everything below it (children, shadow roots, pseudo
// elements, content document, template content) in nodes, and sets each
// descendant's Parent.
void walk(NodeTable& nodes, const std::shared_ptr<dom::Node>& node);

// Inserts node right after the first node whose id is previousId, or at
// the front when there is none (previousId 0, or not in the list).
NodeList insertNode(NodeList list, dom::NodeID previousId, std::shared_ptr<dom::Node> node);

// Removes the first node whose id is id; the others keep their order.
NodeList removeNode(NodeList list, dom::NodeID id);

}  // namespace pixtrand::cdp
