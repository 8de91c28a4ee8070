// DOM domain: the node record of the document mirror, and the commands and
// events the driver uses.
//
// Node is the protocol's node object plus two members kept by the driver:
// Parent and the node's lock `mu`, which guards every other member once the
// node is in a mirror (see cdp/dom.h for the lock order).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cdp/json.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp::dom {

using NodeID = int64_t;
using BackendNodeID = int64_t;

// A lightweight reference to a node: kind, name and backend id, with no children or attributes.
// NodeID and BackendNodeID are separate numberings behind the same int64_t, so the compiler
// accepts one in place of the other; this record carries the backend kind, and the ids in the
// commands and events below are NodeIDs.
struct BackendNode {
  int64_t nodeType = 0;
  std::string nodeName;
  BackendNodeID backendNodeId = 0;

  template <class V>
  void Fields(V& v) {
    v("nodeType", nodeType, json::Required);
    v("nodeName", nodeName, json::Required);
    v("backendNodeId", backendNodeId, json::Required);
  }
};

// Owns its subtree through shared_ptr and points back up through the weak Parent, so a parent and
// its child do not keep each other alive. The shared_mutex member makes the type neither copyable
// nor movable, which is why trees, replies and events hand nodes around by pointer.
struct Node {
  NodeID nodeId = 0;
  // The number as it came over the wire, 0 when the message has none. It is independent of the
  // Parent link: setting one does not update the other.
  NodeID parentId = 0;
  BackendNodeID backendNodeId = 0;
  int64_t nodeType = 0;
  std::string nodeName;
  std::string localName;
  std::string nodeValue;
  // Not the same as children.size(). The browser may report a count without sending the nodes:
  // childNodeCount 3 with empty children means three children that have not been delivered yet.
  int64_t childNodeCount = 0;
  std::vector<std::shared_ptr<Node>> children;
  // A flat list with names at even positions and values at odd ones. {"id", "main", "class", "id"}
  // holds two attributes, so a search has to step by two, or the value "id" at position 3 would be
  // taken for a name.
  std::vector<std::string> attributes;  // name, value, name, value, ...
  std::string documentURL;
  std::string baseURL;
  std::string publicId;
  std::string systemId;
  std::string internalSubset;
  std::string xmlVersion;
  std::string name;
  std::string value;
  std::string pseudoType;
  std::string pseudoIdentifier;
  std::string shadowRootType;
  std::string frameId;
  // Set on frame owner elements, null elsewhere. The embedded document, the shadow roots, the
  // template content and the pseudo-elements hang off members of their own and not off children,
  // so a walk that follows children alone does not reach them.
  std::shared_ptr<Node> contentDocument;
  std::vector<std::shared_ptr<Node>> shadowRoots;
  std::shared_ptr<Node> templateContent;
  std::vector<std::shared_ptr<Node>> pseudoElements;
  // References by backend id, not owned nodes; resolving one takes a lookup by backendNodeId.
  std::vector<BackendNode> distributedNodes;
  bool isSVG = false;
  std::string compatibilityMode;
  // Null when the node is not assigned to a slot. Like distributedNodes, it refers to a node and
  // does not own a part of the tree.
  std::shared_ptr<BackendNode> assignedSlot;
  bool isScrollable = false;

  // Kept by the driver.
  std::weak_ptr<Node> Parent;
  // Mutable so that a reader holding a const Node can still take the lock.
  mutable std::shared_mutex mu;

  // The value of the attribute name, or "" when the node has none.
  std::string AttributeValue(std::string_view attr) const;

  // Visits the protocol's members by reference, which lets a visitor read or fill them, and
  // descends into child nodes through their own Fields. Parent and mu are left out: they are not
  // protocol data, and following Parent would lead from child to parent and back again without
  // end. No lock is taken here, so for a node already in a mirror the caller must hold mu.
  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("parentId", parentId);
    v("backendNodeId", backendNodeId, json::Required);
    v("nodeType", nodeType, json::Required);
    v("nodeName", nodeName, json::Required);
    v("localName", localName, json::Required);
    v("nodeValue", nodeValue, json::Required);
    v("childNodeCount", childNodeCount);
    v("children", children);
    v("attributes", attributes);
    v("documentURL", documentURL);
    v("baseURL", baseURL);
    v("publicId", publicId);
    v("systemId", systemId);
    v("internalSubset", internalSubset);
    v("xmlVersion", xmlVersion);
    v("name", name);
    v("value", value);
    v("pseudoType", pseudoType);
    v("pseudoIdentifier", pseudoIdentifier);
    v("shadowRootType", shadowRootType);
    v("frameId", frameId);
    v("contentDocument", contentDocument);
    v("shadowRoots", shadowRoots);
    v("templateContent", templateContent);
    v("pseudoElements", pseudoElements);
    v("distributedNodes", distributedNodes);
    v("isSVG", isSVG);
    v("compatibilityMode", compatibilityMode);
    v("assignedSlot", assignedSlot);
    v("isScrollable", isScrollable);
  }
};

// --- commands ---

struct EnableParams {
  static constexpr std::string_view kMethod = "DOM.enable";
  static constexpr std::string_view kName = "dom::EnableParams";
  // A string and not a flag because the protocol defines an enumeration here: "none" or "all".
  std::string includeWhitespace;

  template <class V>
  void Fields(V& v) {
    v("includeWhitespace", includeWhitespace);
  }
};

// The root is shared and not held by value, since a Node cannot be moved out of the reply. It
// starts as null, so check it before use.
struct GetDocumentReturns {
  std::shared_ptr<Node> root;

  template <class V>
  void Fields(V& v) {
    v("root", root);
  }
};

// The nested Returns type ties the command to the record its reply is decoded into. Commands
// without reply data, such as DiscardSearchResultsParams, do not declare one.
struct GetDocumentParams {
  static constexpr std::string_view kMethod = "DOM.getDocument";
  static constexpr std::string_view kName = "dom::GetDocumentParams";
  using Returns = GetDocumentReturns;
  // Optional because 0 would otherwise be indistinguishable from "not given"; -1 asks for the
  // entire subtree.
  std::optional<int64_t> depth;  // absent: the browser's default depth
  // Whether to go through iframes and shadow roots as well when collecting the subtree.
  bool pierce = false;

  template <class V>
  void Fields(V& v) {
    v("depth", depth);
    v("pierce", pierce);
  }
};

struct QuerySelectorReturns {
  // 0 means that nothing matched. A selector without a match is a successful reply, not an error,
  // so callers have to test for 0.
  NodeID nodeId = 0;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId);
  }
};

struct QuerySelectorParams {
  static constexpr std::string_view kMethod = "DOM.querySelector";
  static constexpr std::string_view kName = "dom::QuerySelectorParams";
  using Returns = QuerySelectorReturns;
  // The node whose descendants are searched; pass the document root's id to search the whole
  // document.
  NodeID nodeId = 0;
  std::string selector;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("selector", selector, json::Required);
  }
};

// The matches themselves are not in this reply. searchId names the result set kept by the browser,
// and resultCount gives the range that GetSearchResultsParams may ask for.
struct PerformSearchReturns {
  std::string searchId;
  int64_t resultCount = 0;

  template <class V>
  void Fields(V& v) {
    v("searchId", searchId);
    v("resultCount", resultCount);
  }
};

// First step of a three-step exchange: run the search, fetch node ids with GetSearchResultsParams,
// then release the result set with DiscardSearchResultsParams. The query may be plain text, a CSS
// selector or an XPath expression.
struct PerformSearchParams {
  static constexpr std::string_view kMethod = "DOM.performSearch";
  static constexpr std::string_view kName = "dom::PerformSearchParams";
  using Returns = PerformSearchReturns;
  std::string query;
  bool includeUserAgentShadowDOM = false;

  template <class V>
  void Fields(V& v) {
    v("query", query, json::Required);
    v("includeUserAgentShadowDOM", includeUserAgentShadowDOM);
  }
};

struct GetSearchResultsReturns {
  std::vector<NodeID> nodeIds;

  template <class V>
  void Fields(V& v) {
    v("nodeIds", nodeIds);
  }
};

// Fetches a slice of a search's matches, with toIndex exclusive: for resultCount 5, the range 0 to
// 5 returns all five and 2 to 4 returns the third and fourth. The browser refuses an empty range,
// so a resultCount of 0 should end the exchange before this step.
struct GetSearchResultsParams {
  static constexpr std::string_view kMethod = "DOM.getSearchResults";
  static constexpr std::string_view kName = "dom::GetSearchResultsParams";
  using Returns = GetSearchResultsReturns;
  std::string searchId;
  int64_t fromIndex = 0;
  int64_t toIndex = 0;

  template <class V>
  void Fields(V& v) {
    v("searchId", searchId, json::Required);
    v("fromIndex", fromIndex, json::Required);
    v("toIndex", toIndex, json::Required);
  }
};

// Ends the search session; searchId cannot be used for GetSearchResultsParams afterwards.
struct DiscardSearchResultsParams {
  static constexpr std::string_view kMethod = "DOM.discardSearchResults";
  static constexpr std::string_view kName = "dom::DiscardSearchResultsParams";
  std::string searchId;

  template <class V>
  void Fields(V& v) {
    v("searchId", searchId, json::Required);
  }
};

// --- events ---

struct EventDocumentUpdated final : EventOf<EventDocumentUpdated> {
  static constexpr std::string_view kMethod = "DOM.documentUpdated";
  static constexpr std::string_view kName = "dom::EventDocumentUpdated";

  // There is nothing to decode: the arrival of the event is the information. Node ids handed out
  // before it are no longer valid, and the document has to be requested again.
  template <class V>
  void Fields(V&) {}
};

// Delivers a list of children for parentId, typically after they were requested, and not a single
// change. Each entry may bring a subtree of its own.
struct EventSetChildNodes final : EventOf<EventSetChildNodes> {
  static constexpr std::string_view kMethod = "DOM.setChildNodes";
  static constexpr std::string_view kName = "dom::EventSetChildNodes";
  NodeID parentId = 0;
  std::vector<std::shared_ptr<Node>> nodes;

  template <class V>
  void Fields(V& v) {
    v("parentId", parentId, json::Required);
    v("nodes", nodes, json::Required);
  }
};

struct EventChildNodeInserted final : EventOf<EventChildNodeInserted> {
  static constexpr std::string_view kMethod = "DOM.childNodeInserted";
  static constexpr std::string_view kName = "dom::EventChildNodeInserted";
  NodeID parentNodeId = 0;
  // The sibling after which the node goes, or 0 when it becomes the first child. With children 11
  // and 12, a previousNodeId of 11 places the new node between them, and 0 places it before 11.
  NodeID previousNodeId = 0;
  std::shared_ptr<Node> node;

  template <class V>
  void Fields(V& v) {
    v("parentNodeId", parentNodeId, json::Required);
    v("previousNodeId", previousNodeId, json::Required);
    v("node", node, json::Required);
  }
};

// Names the parent as well as the node, so the entry can be found in one child list without
// searching the tree.
struct EventChildNodeRemoved final : EventOf<EventChildNodeRemoved> {
  static constexpr std::string_view kMethod = "DOM.childNodeRemoved";
  static constexpr std::string_view kName = "dom::EventChildNodeRemoved";
  NodeID parentNodeId = 0;
  NodeID nodeId = 0;

  template <class V>
  void Fields(V& v) {
    v("parentNodeId", parentNodeId, json::Required);
    v("nodeId", nodeId, json::Required);
  }
};

// Brings a new number but no nodes; it concerns Node::childNodeCount and says nothing about which
// children changed.
struct EventChildNodeCountUpdated final : EventOf<EventChildNodeCountUpdated> {
  static constexpr std::string_view kMethod = "DOM.childNodeCountUpdated";
  static constexpr std::string_view kName = "dom::EventChildNodeCountUpdated";
  NodeID nodeId = 0;
  int64_t childNodeCount = 0;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("childNodeCount", childNodeCount, json::Required);
  }
};

// Also sent for an attribute the element did not have before, so whoever applies it must be ready
// to append a name and value pair, not just to replace a value.
struct EventAttributeModified final : EventOf<EventAttributeModified> {
  static constexpr std::string_view kMethod = "DOM.attributeModified";
  static constexpr std::string_view kName = "dom::EventAttributeModified";
  NodeID nodeId = 0;
  std::string name;
  std::string value;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("name", name, json::Required);
    v("value", value, json::Required);
  }
};

// Carries the name alone. In Node::attributes an attribute takes two neighbouring entries, and
// both have to go to keep the names at even positions.
struct EventAttributeRemoved final : EventOf<EventAttributeRemoved> {
  static constexpr std::string_view kMethod = "DOM.attributeRemoved";
  static constexpr std::string_view kName = "dom::EventAttributeRemoved";
  NodeID nodeId = 0;
  std::string name;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("name", name, json::Required);
  }
};

struct EventCharacterDataModified final : EventOf<EventCharacterDataModified> {
  static constexpr std::string_view kMethod = "DOM.characterDataModified";
  static constexpr std::string_view kName = "dom::EventCharacterDataModified";
  NodeID nodeId = 0;
  // The new text in full, not a difference; it corresponds to Node::nodeValue.
  std::string characterData;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("characterData", characterData, json::Required);
  }
};

// The root belongs in the host's shadowRoots, not among its children, which is why it has an event
// separate from EventChildNodeInserted.
struct EventShadowRootPushed final : EventOf<EventShadowRootPushed> {
  static constexpr std::string_view kMethod = "DOM.shadowRootPushed";
  static constexpr std::string_view kName = "dom::EventShadowRootPushed";
  NodeID hostId = 0;
  std::shared_ptr<Node> root;

  template <class V>
  void Fields(V& v) {
    v("hostId", hostId, json::Required);
    v("root", root, json::Required);
  }
};

// Counterpart of EventShadowRootPushed. The root is given by id, since the receiver was already
// sent the node.
struct EventShadowRootPopped final : EventOf<EventShadowRootPopped> {
  static constexpr std::string_view kMethod = "DOM.shadowRootPopped";
  static constexpr std::string_view kName = "dom::EventShadowRootPopped";
  NodeID hostId = 0;
  NodeID rootId = 0;

  template <class V>
  void Fields(V& v) {
    v("hostId", hostId, json::Required);
    v("rootId", rootId, json::Required);
  }
};

// The node belongs in the parent's pseudoElements, apart from the ordinary children.
struct EventPseudoElementAdded final : EventOf<EventPseudoElementAdded> {
  static constexpr std::string_view kMethod = "DOM.pseudoElementAdded";
  static constexpr std::string_view kName = "dom::EventPseudoElementAdded";
  NodeID parentId = 0;
  std::shared_ptr<Node> pseudoElement;

  template <class V>
  void Fields(V& v) {
    v("parentId", parentId, json::Required);
    v("pseudoElement", pseudoElement, json::Required);
  }
};

struct EventPseudoElementRemoved final : EventOf<EventPseudoElementRemoved> {
  static constexpr std::string_view kMethod = "DOM.pseudoElementRemoved";
  static constexpr std::string_view kName = "dom::EventPseudoElementRemoved";
  NodeID parentId = 0;
  NodeID pseudoElementId = 0;

  template <class V>
  void Fields(V& v) {
    v("parentId", parentId, json::Required);
    v("pseudoElementId", pseudoElementId, json::Required);
  }
};

// Mixes both numberings: insertionPointId is a NodeID, while the entries of distributedNodes carry
// backend ids.
struct EventDistributedNodesUpdated final : EventOf<EventDistributedNodesUpdated> {
  static constexpr std::string_view kMethod = "DOM.distributedNodesUpdated";
  static constexpr std::string_view kName = "dom::EventDistributedNodesUpdated";
  NodeID insertionPointId = 0;
  std::vector<BackendNode> distributedNodes;

  template <class V>
  void Fields(V& v) {
    v("insertionPointId", insertionPointId, json::Required);
    v("distributedNodes", distributedNodes, json::Required);
  }
};

// Tells which elements have a stale style attribute but not the new value, which has to be read
// from the browser again.
struct EventInlineStyleInvalidated final : EventOf<EventInlineStyleInvalidated> {
  static constexpr std::string_view kMethod = "DOM.inlineStyleInvalidated";
  static constexpr std::string_view kName = "dom::EventInlineStyleInvalidated";
  std::vector<NodeID> nodeIds;

  template <class V>
  void Fields(V& v) {
    v("nodeIds", nodeIds, json::Required);
  }
};

struct EventScrollableFlagUpdated final : EventOf<EventScrollableFlagUpdated> {
  static constexpr std::string_view kMethod = "DOM.scrollableFlagUpdated";
  static constexpr std::string_view kName = "dom::EventScrollableFlagUpdated";
  NodeID nodeId = 0;
  // The new state and not a toggle; false means that the node stopped being scrollable.
  bool isScrollable = false;

  template <class V>
  void Fields(V& v) {
    v("nodeId", nodeId, json::Required);
    v("isScrollable", isScrollable, json::Required);
  }
};

struct EventTopLayerElementsUpdated final : EventOf<EventTopLayerElementsUpdated> {
  static constexpr std::string_view kMethod = "DOM.topLayerElementsUpdated";
  static constexpr std::string_view kName = "dom::EventTopLayerElementsUpdated";

  // Carries no data; the elements now in the top layer have to be asked for separately.
  template <class V>
  void Fields(V&) {}
};

}  // namespace pixtrand::cdp::dom
