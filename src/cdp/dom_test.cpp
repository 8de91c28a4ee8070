/*
 * Checks the list helpers and the tree walk on small hand-built trees, without a browser or a
 * Target. The node helper builds a tree from ids and ids flattens a list back, so that
 * expectations read as plain id sequences.
 */
#include "cdp/dom.h"

#include <gtest/gtest.h>

#include <vector>

namespace pixtrand::cdp {
namespace {

std::shared_ptr<dom::Node> node(dom::NodeID id, NodeList children = {}) {
  auto n = std::make_shared<dom::Node>();
  n->nodeId = id;
  n->children = std::move(children);
  return n;
}

std::vector<dom::NodeID> ids(const NodeList& list) {
  std::vector<dom::NodeID> out;
  for (const auto& n : list) out.push_back(n->nodeId);
  return out;
}

TEST(DOMTest, InsertNode) {
  const struct {
    dom::NodeID previous;
    std::vector<dom::NodeID> want;
  } cases[] = {
      {0, {9, 1, 2, 3}},   // no previous node: first
      {1, {1, 9, 2, 3}},   // right after the previous node
      {3, {1, 2, 3, 9}},   // after the last: appended
      {42, {9, 1, 2, 3}},  // previous node not in the list: first
  };
  for (const auto& c : cases) {
    const NodeList got = insertNode({node(1), node(2), node(3)}, c.previous, node(9));
    EXPECT_EQ(ids(got), c.want) << c.previous;
  }
}

TEST(DOMTest, RemoveNode) {
  EXPECT_EQ(ids(removeNode({node(1), node(2), node(3)}, 2)), (std::vector<dom::NodeID>{1, 3}));
  // With a repeated id the first match goes and the second stays.
  EXPECT_EQ(ids(removeNode({node(1), node(2), node(2)}, 2)), (std::vector<dom::NodeID>{1, 2}));
  // An id that is not in the list leaves it unchanged.
  EXPECT_EQ(ids(removeNode({node(1), node(2)}, 7)), (std::vector<dom::NodeID>{1, 2}));
}

TEST(DOMTest, WalkRegistersEverythingBelowAndSetsParents) {
  // Ids 1 to 8 cover each kind of link that walk follows, with nested nodes below a child (3) and
  // below the content document (7).
  auto root = node(1, {node(2, {node(3)})});
  root->shadowRoots = {node(4)};
  root->pseudoElements = {node(5)};
  root->contentDocument = node(6, {node(7)});
  root->templateContent = node(8);

  NodeTable nodes;
  walk(nodes, root);
  for (dom::NodeID id = 1; id <= 8; ++id) EXPECT_TRUE(nodes.contains(id)) << id;
  EXPECT_EQ(nodes.size(), 8u);
  EXPECT_EQ(nodes[3]->Parent.lock(), nodes[2]);
  EXPECT_EQ(nodes[2]->Parent.lock(), root);
  EXPECT_EQ(nodes[7]->Parent.lock(), nodes[6]);
  EXPECT_EQ(nodes[8]->Parent.lock(), root);
  // walk sets Parent on descendants, so the node it starts from keeps its own, here none.
  EXPECT_EQ(root->Parent.lock(), nullptr);
}

}  // namespace
}  // namespace pixtrand::cdp
