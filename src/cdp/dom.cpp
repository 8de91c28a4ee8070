/*
 * Maintains an in-memory mirror of the current frame's DOM: a tree of shared nodes plus the
 * frame's Nodes table, which finds them by id. Target::domEvent takes one event, looks up the node
 * it concerns, edits that node and, where a subtree was added, calls walk to index it and set the
 * parent links. Locks are taken from the outside in: the frame's mutex for the whole event, then
 * the mutex of a node. walk locks the nodes it visits, so the handler must have released its node
 * by then.
 */
#include "cdp/dom.h"

#include <mutex>

#include "cdp/proto/page.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

// attributes is a flat list of name, value, name, value, so the step is two and a last name
// without a value is never matched. A missing attribute and an empty one both give "". Takes no
// lock, while domEvent changes the list under mu.
std::string dom::Node::AttributeValue(std::string_view attr) const {
  for (size_t i = 0; i + 1 < attributes.size(); i += 2) {
    if (attributes[i] == attr) return attributes[i + 1];
  }
  return "";
}

namespace {

// Links child to parent, then indexes its subtree. The exclusive lock must end before walk, which
// locks the same mutex again and would deadlock. A null child is skipped, so walk can pass
// optional members unchecked.
void adopt(NodeTable& nodes, const std::shared_ptr<dom::Node>& parent,
           const std::shared_ptr<dom::Node>& child) {
  if (!child) return;
  {
    std::unique_lock lock(child->mu);
    child->Parent = parent;
  }
  walk(nodes, child);
}

}  // namespace

// Recurses through adopt and keeps a shared lock on each node along the path while its descendants
// are visited. The caller must hold whatever guards the table, and no lock on node. An entry with
// the same id is replaced.
void walk(NodeTable& nodes, const std::shared_ptr<dom::Node>& node) {
  if (!node) return;
  std::shared_lock lock(node->mu);
  nodes[node->nodeId] = node;
  for (const auto& child : node->children) adopt(nodes, node, child);
  for (const auto& child : node->shadowRoots) adopt(nodes, node, child);
  for (const auto& child : node->pseudoElements) adopt(nodes, node, child);
  adopt(nodes, node, node->contentDocument);
  adopt(nodes, node, node->templateContent);
}

// Places node right after the sibling previousId, or at the front when no sibling has that id.
// With ids 4 and 6, inserting 5 after 4 gives 4, 5, 6; with an unknown previousId it gives 5, 4,
// 6.
NodeList insertNode(NodeList list, dom::NodeID previousId, std::shared_ptr<dom::Node> node) {
  auto it = list.begin();
  for (; it != list.end(); ++it) {
    if ((*it)->nodeId == previousId) break;
  }
  if (it == list.end()) {
    list.insert(list.begin(), std::move(node));
  } else {
    list.insert(it + 1, std::move(node));
  }
  return list;
}

// Removes the first match only and stops there, as erase invalidates the iterator. An unknown id
// leaves the list as it was.
NodeList removeNode(NodeList list, dom::NodeID id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->nodeId == id) {
      list.erase(it);
      break;
    }
  }
  return list;
}

// The DOM handler: keeps the current frame's mirror in step with the DOM
// events, in arrival order. Runs on the browser's reader task.
void Target::domEvent(Event& ev) {
  // A replaced document makes the mirror obsolete as a whole, so it is refreshed instead of
  // edited, before any lock is taken here.
  if (ev.As<dom::EventDocumentUpdated>()) {
    (void)refresh(handlingScope(), nullptr);
    return;
  }
  if (ev.As<dom::EventTopLayerElementsUpdated>()) {
    Logf(errf_, "unhandled node event {}", ev.TypeName());
    return;
  }

  std::shared_ptr<page::Frame> frame;
  {
    // frameMu_ covers only the lookup; the copied pointer keeps the frame alive afterwards.
    std::shared_lock lock(frameMu_);
    const auto it = frames_.find(cur_);
    if (it != frames_.end()) frame = it->second;
  }
  if (!frame) return;  // no document to change yet

  std::unique_lock frameLock(frame->mu);
  NodeTable& nodes = frame->Nodes;
  // Gives null for an id the mirror doesn't hold, and the branches below then drop the event.
  auto find = [&](dom::NodeID id) -> std::shared_ptr<dom::Node> {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second;
  };

  if (auto* e = ev.As<dom::EventSetChildNodes>()) {
    auto n = find(e->parentId);
    if (!n) return;
    {
      std::unique_lock lock(n->mu);
      n->children = e->nodes;
    }
    // Starting at n, not at the new children, lets walk set their Parent; n itself is merely
    // stored again under its own id.
    walk(nodes, n);
  } else if (auto* e = ev.As<dom::EventChildNodeInserted>()) {
    auto n = find(e->parentNodeId);
    if (!n || !e->node) return;
    {
      std::unique_lock lock(n->mu);
      // The list is moved out and the result moved back, all under the lock, so no reader that
      // locks the node sees it empty.
      n->children = insertNode(std::move(n->children), e->previousNodeId, e->node);
    }
    walk(nodes, n);
  } else if (auto* e = ev.As<dom::EventChildNodeRemoved>()) {
    auto n = find(e->parentNodeId);
    if (!n) return;
    {
      std::unique_lock lock(n->mu);
      n->children = removeNode(std::move(n->children), e->nodeId);
    }
    nodes.erase(e->nodeId);
  } else if (auto* e = ev.As<dom::EventChildNodeCountUpdated>()) {
    auto n = find(e->nodeId);
    if (!n) return;
    std::unique_lock lock(n->mu);
    n->childNodeCount = e->childNodeCount;
  } else if (auto* e = ev.As<dom::EventAttributeModified>()) {
    auto n = find(e->nodeId);
    if (!n) return;
    std::unique_lock lock(n->mu);
    auto& attrs = n->attributes;
    // Overwrites the value in place, or else appends a name and a value together, which keeps the
    // list in pairs.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
      if (attrs[i] == e->name) {
        attrs[i + 1] = e->value;
        return;
      }
    }
    attrs.push_back(e->name);
    attrs.push_back(e->value);
  } else if (auto* e = ev.As<dom::EventAttributeRemoved>()) {
    auto n = find(e->nodeId);
    if (!n) return;
    std::unique_lock lock(n->mu);
    // Copies pair by pair and compares names only, so a value equal to the name survives: removing
    // "class" from id, class, class, b leaves id, class.
    std::vector<std::string> kept;
    kept.reserve(n->attributes.size());
    for (size_t i = 0; i + 1 < n->attributes.size(); i += 2) {
      if (n->attributes[i] == e->name) continue;
      kept.push_back(std::move(n->attributes[i]));
      kept.push_back(std::move(n->attributes[i + 1]));
    }
    n->attributes = std::move(kept);
  } else if (auto* e = ev.As<dom::EventCharacterDataModified>()) {
    auto n = find(e->nodeId);
    if (!n) return;
    std::unique_lock lock(n->mu);
    // The text of a character-data node is its nodeValue; `value` is kept
    // in step as well.
    n->nodeValue = e->characterData;
    n->value = e->characterData;
  } else if (auto* e = ev.As<dom::EventShadowRootPushed>()) {
    auto n = find(e->hostId);
    if (!n || !e->root) return;
    {
      std::unique_lock lock(n->mu);
      n->shadowRoots.push_back(e->root);
    }
    walk(nodes, n);
  } else if (auto* e = ev.As<dom::EventShadowRootPopped>()) {
    auto n = find(e->hostId);
    if (!n) return;
    {
      std::unique_lock lock(n->mu);
      n->shadowRoots = removeNode(std::move(n->shadowRoots), e->rootId);
    }
    nodes.erase(e->rootId);
  } else if (auto* e = ev.As<dom::EventPseudoElementAdded>()) {
    auto n = find(e->parentId);
    if (!n || !e->pseudoElement) return;
    {
      std::unique_lock lock(n->mu);
      n->pseudoElements.push_back(e->pseudoElement);
    }
    walk(nodes, n);
  } else if (auto* e = ev.As<dom::EventPseudoElementRemoved>()) {
    auto n = find(e->parentId);
    if (!n) return;
    {
      std::unique_lock lock(n->mu);
      n->pseudoElements = removeNode(std::move(n->pseudoElements), e->pseudoElementId);
    }
    nodes.erase(e->pseudoElementId);
  } else if (auto* e = ev.As<dom::EventDistributedNodesUpdated>()) {
    auto n = find(e->insertionPointId);
    if (!n) return;
    std::unique_lock lock(n->mu);
    n->distributedNodes = e->distributedNodes;
  } else if (ev.As<dom::EventInlineStyleInvalidated>() || ev.As<dom::EventScrollableFlagUpdated>()) {
    // Nothing in the mirror depends on them.
  } else {
    // Releases the frame first, so that the log function doesn't run under its lock.
    frameLock.unlock();
    Logf(errf_, "unhandled node event {}", ev.TypeName());
  }
}

}  // namespace pixtrand::cdp
