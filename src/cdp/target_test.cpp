/*
 * Exercises Target end to end: a real Browser connects to a scripted FakePeer, which plays the
 * browser's side by sending JSON events and replies. Each test sends events, calls sync() to wait
 * until they have been handled, then inspects the model through Target's public calls or
 * TargetTestPeer. Errors logged by the code land in errs, so an empty sink is itself a check that
 * nothing unexpected was reported.
 */
#include "cdp/target.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>

#include "cdp/actions.h"
#include "cdp/browser.h"
#include "cdp/testing/fake_peer.h"
#include "cdp/testing/log_sink.h"
#include "cdp/testing/target_peer.h"

namespace pixtrand::cdp {
namespace {

using testing::Eventually;
using testing::FakePeer;
using testing::LogSink;

constexpr const char* kSession = "S1";

// An empty parent leaves parentId out altogether, which is what makes pageEvent() treat the frame
// as top-level.
std::string frameJSON(const std::string& id, const std::string& parent = "") {
  std::string out = R"({"id":")" + id + R"(","loaderId":"L","url":"http://x/","securityOrigin":"x",)" +
                    R"("mimeType":"text/html")";
  if (!parent.empty()) out += R"(,"parentId":")" + parent + "\"";
  return out + "}";
}

// children and attrs are raw JSON fragments without their brackets, so calls can be nested and
// joined with ",". attrs is a flat list of names and values, as in "class","a","id","b". One
// number serves as both nodeId and backendNodeId.
std::string nodeJSON(int id, const std::string& name, const std::string& children = "",
                     const std::string& attrs = "") {
  std::string out = "{\"nodeId\":" + std::to_string(id) + ",\"backendNodeId\":" + std::to_string(id) +
                    ",\"nodeType\":1,\"nodeName\":\"" + name + "\",\"localName\":\"\",\"nodeValue\":\"\"";
  if (!children.empty()) out += ",\"children\":[" + children + "]";
  if (!attrs.empty()) out += ",\"attributes\":[" + attrs + "]";
  return out + "}";
}

// Gives each test its own peer, connection and target "T1" on session "S1". No frame, document or
// execution context exists yet when a test body starts.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope = base::WithCancel(base::Context::Background());
    auto b = Browser::NewBrowser(scope.ctx, peer.URL(), {WithBrowserErrorf(errs.Func())});
    ASSERT_TRUE(b) << b.error().Message();
    browser = *b;
    peer.WaitConnected();
    auto t = browser->newExecutorForTarget(scope.ctx, "T1", kSession);
    ASSERT_TRUE(t);
    target = *t;
    // Ties the handling to the fixture's scope, so the cancel in TearDown() ends it.
    target->run(scope.ctx);
  }
  // The scope is cancelled first, so handling has ended before the target and the browser are let
  // go.
  void TearDown() override {
    scope.cancel();
    target.reset();
    browser.reset();
  }

  void event(const std::string& method, const std::string& params) { peer.Event(method, params, kSession); }

  // Sends a marker event after everything sent so far and waits until the
  // event task has handled it, and so everything before it.
  void sync() {
    // The id is new on each call; a repeated one would be found at once and prove nothing.
    // frameOp() creates a record for an unknown frame, so the marker's appearance in the model
    // shows that it was handled. These marker frames stay in the model and do not touch the
    // current frame.
    const std::string id = "marker" + std::to_string(++markers);
    event("Page.frameStartedLoading", R"({"frameId":")" + id + "\"}");
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(Eventually([&] { return TargetTestPeer::FrameByID(*target, id) != nullptr; }));
  }

  // Navigates the top-level frame F and answers the document refresh with root.
  void loadDocument(const std::string& root) {
    // The navigation has to come first: a refresh needs a record for cur_, and before it cur_ is
    // "T1", which has none.
    event("Page.frameNavigated", R"({"frame":)" + frameJSON("F") + R"(,"type":"Navigation"})");
    event("DOM.documentUpdated", "{}");
    const auto cmd = peer.ReadCommand();
    ASSERT_EQ(cmd.at("method").as_string(), "DOM.getDocument");
    ASSERT_EQ(cmd.at("sessionId").as_string(), kSession);
    ASSERT_EQ(boost::json::serialize(cmd.at("params")), R"({"pierce":false})");
    // The reply must carry the command's own id, since that is how it finds the refresh that waits
    // for it.
    peer.Reply(cmd.at("id").as_int64(), R"({"root":)" + root + "}", kSession);
    // The reply is applied in its place among the messages, so once the marker is seen the tree is
    // in the mirror.
    sync();
  }

  // Looks in the current frame's map alone. The pointer is copied out under the frame's lock, so
  // callers take the node's lock with the frame's already released.
  std::shared_ptr<dom::Node> node(dom::NodeID id) {
    auto f = TargetTestPeer::FrameByID(*target, target->CurrentFrameID());
    if (!f) return nullptr;
    std::shared_lock lock(f->mu);
    const auto it = f->Nodes.find(id);
    return it == f->Nodes.end() ? nullptr : it->second;
  }

  // An unknown node gives an empty list, just as a node without children does.
  std::vector<dom::NodeID> children(dom::NodeID id) {
    std::vector<dom::NodeID> out;
    auto n = node(id);
    if (!n) return out;
    std::shared_lock lock(n->mu);
    for (const auto& c : n->children) out.push_back(c->nodeId);
    return out;
  }

  std::vector<std::string> attributes(dom::NodeID id) {
    auto n = node(id);
    if (!n) return {};
    std::shared_lock lock(n->mu);
    return n->attributes;
  }

  FakePeer peer;
  LogSink errs;
  base::CancelScope scope;
  std::shared_ptr<Browser> browser;
  std::shared_ptr<Target> target;
  int markers = 0;
};

// Follows frame "C" through attach, navigation, loading and detach, and checks that navigations
// without a parent move the current frame.
TEST_F(TargetTest, FramesFollowTheirEvents) {
  EXPECT_EQ(target->CurrentFrameID(), "T1");

  // The parent "F" is not known yet; the attach still creates a record for "C" and keeps the
  // parent's id.
  event("Page.frameAttached", R"({"frameId":"C","parentFrameId":"F"})");
  sync();
  auto child = TargetTestPeer::FrameByID(*target, "C");
  ASSERT_TRUE(child);
  {
    std::shared_lock lock(child->mu);
    EXPECT_EQ(child->id, "C");
    EXPECT_EQ(child->parentId, "F");
    EXPECT_EQ(child->State, page::kFrameAttached);
    EXPECT_EQ(child->url, "");
  }

  event("Page.frameNavigated", R"({"frame":)" + frameJSON("F") + R"(,"type":"Navigation"})");
  event("Page.frameNavigated", R"({"frame":)" + frameJSON("C", "F") + R"(,"type":"Navigation"})");
  sync();
  EXPECT_EQ(target->CurrentFrameID(), "F");  // the child did not become current
  child = TargetTestPeer::FrameByID(*target, "C");
  EXPECT_EQ(child->url, "http://x/");  // the navigated record replaced the bare one

  event("Page.frameStartedLoading", R"({"frameId":"C"})");
  sync();
  // The attached bit from before is gone, because the navigation put a fresh record in place of
  // the old one.
  EXPECT_EQ(TargetTestPeer::FrameByID(*target, "C")->State, page::kFrameLoading);
  // Attaching adds its bit to the loading one, and the stop then clears loading alone, which
  // leaves exactly kFrameAttached.
  event("Page.frameAttached", R"({"frameId":"C","parentFrameId":"F"})");
  event("Page.frameStoppedLoading", R"({"frameId":"C"})");
  sync();
  EXPECT_EQ(TargetTestPeer::FrameByID(*target, "C")->State, page::kFrameAttached);
  event("Page.frameDetached", R"({"frameId":"C","reason":"remove"})");
  sync();
  // The record outlives the detach, so it can still be looked up.
  EXPECT_EQ(TargetTestPeer::FrameByID(*target, "C")->State, 0);
  EXPECT_EQ(TargetTestPeer::FrameByID(*target, "C")->parentId, "");

  // A second frame without a parent takes over as the current one.
  event("Page.frameNavigated", R"({"frame":)" + frameJSON("G") + R"(,"type":"Navigation"})");
  sync();
  EXPECT_EQ(target->CurrentFrameID(), "G");
  EXPECT_TRUE(errs.Lines().empty());
}

TEST_F(TargetTest, ExecutionContextsFollowTheirEvents) {
  // aux is inserted as raw JSON, so a test can pass any shape, malformed members included.
  auto created = [](int id, const std::string& aux) {
    return R"({"context":{"id":)" + std::to_string(id) + R"(,"origin":"","name":"","uniqueId":"u)" +
           std::to_string(id) + R"(","auxData":)" + aux + "}}";
  };
  // Both contexts name frame "F", the second through a key in other letter case. The later one
  // replaces the earlier, so "F" maps to 2.
  event("Runtime.executionContextCreated", created(1, R"({"isDefault":true,"frameId":"F"})"));
  event("Runtime.executionContextCreated", created(2, R"({"type":"isolated","FRAMEID":"F"})"));
  sync();
  EXPECT_EQ(TargetTestPeer::ExecutionContextFor(*target, "F"), 2);
  // Context 1 is no longer in the map, so destroying it must leave 2 alone.
  event("Runtime.executionContextDestroyed", R"({"executionContextId":1})");
  sync();
  EXPECT_EQ(TargetTestPeer::ExecutionContextFor(*target, "F"), 2);
  event("Runtime.executionContextDestroyed", R"({"executionContextId":2})");
  sync();
  EXPECT_EQ(TargetTestPeer::ExecutionContextFor(*target, "F"), std::nullopt);

  // A number where a string is expected is reported and the context is not recorded. The message
  // is compared by its prefix, so the rest of the JSON error may vary.
  event("Runtime.executionContextCreated", created(3, R"({"frameId":5})"));
  sync();
  ASSERT_EQ(errs.Lines().size(), 1u);
  EXPECT_TRUE(errs.Lines()[0].starts_with(
      R"(could not decode executionContextCreated auxData "{\"frameId\":5}": json: cannot unmarshal number)"))
      << errs.Lines()[0];
}

TEST_F(TargetTest, EnsureFrameNeedsFrameDocumentAndContext) {
  // Adds the parts one at a time: first nothing is known, then frame and document, then the
  // context as well.
  EXPECT_FALSE(target->ensureFrame());
  loadDocument(nodeJSON(1, "#document"));
  EXPECT_FALSE(target->ensureFrame());  // no execution context yet
  event("Runtime.executionContextCreated",
        R"({"context":{"id":7,"origin":"","name":"","uniqueId":"u","auxData":{"frameId":"F"}}})");
  sync();
  auto state = target->ensureFrame();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frame->id, "F");
  EXPECT_EQ(state->root->nodeId, 1);
  EXPECT_EQ(state->executionContextId, 7);

  // Clearing the contexts leaves the frame and its document, so the missing context alone makes
  // the result empty.
  event("Runtime.executionContextsCleared", "{}");
  sync();
  EXPECT_FALSE(target->ensureFrame());
}

TEST_F(TargetTest, UnknownEventsAreDroppedSilentlyAndListenersSeeTheRest) {
  std::vector<std::string> seen;
  std::mutex mu;
  // The function runs on the browser's reader task while the test thread reads the vector later,
  // hence the mutex.
  target->AddListener(scope.ctx, [&](const Incoming& in) {
    std::lock_guard lock(mu);
    seen.push_back(in.event ? std::string(in.event->Method()) : "reply");
  });
  // "Foo.bar" cannot be decoded, so not even listeners see it. The Network event decodes and
  // reaches them, though the page model has no handler for its domain.
  event("Foo.bar", "{}");
  event("Network.loadingFinished", R"({"requestId":"r","timestamp":1,"encodedDataLength":10})");
  sync();
  EXPECT_TRUE(errs.Lines().empty());
  std::lock_guard lock(mu);
  // The second entry is the marker of sync(). Listeners run before the model changes, so it is
  // already recorded when sync() returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"Network.loadingFinished", "Page.frameStartedLoading"}));
}

TEST_F(TargetTest, DocumentUpdatedWithoutTopLevelFrameIsLogged) {
  // cur_ is still "T1" without a record, so no command is sent and the log line is the sole sign
  // of the event.
  event("DOM.documentUpdated", "{}");
  ASSERT_TRUE(errs.WaitFor("received DOM.documentUpdated when there's no top-level frame"));
}

TEST_F(TargetTest, DocumentRefreshFailureIsLoggedAndLeavesNoDocument) {
  event("Page.frameNavigated", R"({"frame":)" + frameJSON("F") + R"(,"type":"Navigation"})");
  event("DOM.documentUpdated", "{}");
  const auto cmd = peer.ReadCommand();
  peer.WriteText("{\"id\":" + std::to_string(cmd.at("id").as_int64()) +
                 R"(,"sessionId":"S1","error":{"code":-32000,"message":"gone"}})");
  ASSERT_TRUE(errs.WaitFor("could not retrieve document root for F: gone (-32000)"));
  // The line is logged after Root has been set, so having waited for it is enough here.
  EXPECT_EQ(TargetTestPeer::FrameByID(*target, "F")->Root, nullptr);
}

// Runs one tree through the DOM events in sequence; later steps build on the nodes that earlier
// ones leave behind.
TEST_F(TargetTest, DOMMirrorFollowsTheEvents) {
  loadDocument(nodeJSON(1, "#document", nodeJSON(2, "HTML")));
  EXPECT_TRUE(node(2));

  // setChildNodes of a node makes its subtree findable.
  event("DOM.setChildNodes", R"({"parentId":2,"nodes":[)" + nodeJSON(3, "HEAD") + "," +
                                 nodeJSON(4, "BODY", nodeJSON(5, "P") + "," + nodeJSON(6, "P"),
                                          R"("class","a","id","b","class","c")") +
                                 "]}");
  sync();
  EXPECT_EQ(children(2), (std::vector<dom::NodeID>{3, 4}));
  ASSERT_TRUE(node(6));
  // A child refers to its parent weakly, so it has to be locked to compare it.
  EXPECT_EQ(node(6)->Parent.lock(), node(4));

  // Inserting first, appending, and inserting a node with its own children.
  event("DOM.childNodeInserted", R"({"parentNodeId":4,"previousNodeId":0,"node":)" + nodeJSON(10, "A") + "}");
  event("DOM.childNodeInserted", R"({"parentNodeId":4,"previousNodeId":6,"node":)" +
                                     nodeJSON(11, "DIV", nodeJSON(12, "SPAN", nodeJSON(13, "#text"))) + "}");
  sync();
  EXPECT_EQ(children(4), (std::vector<dom::NodeID>{10, 5, 6, 11}));
  EXPECT_TRUE(node(12));
  EXPECT_TRUE(node(13));

  // Removing a node forgets its own id only.
  event("DOM.childNodeRemoved", R"({"parentNodeId":4,"nodeId":11})");
  sync();
  EXPECT_EQ(children(4), (std::vector<dom::NodeID>{10, 5, 6}));
  EXPECT_FALSE(node(11));
  EXPECT_TRUE(node(12));

  // Attributes: change in place, append, remove every pair with the name.
  event("DOM.attributeModified", R"({"nodeId":4,"name":"id","value":"z"})");
  event("DOM.attributeModified", R"({"nodeId":4,"name":"title","value":"t"})");
  sync();
  EXPECT_EQ(attributes(4), (std::vector<std::string>{"class", "a", "id", "z", "class", "c", "title", "t"}));
  event("DOM.attributeRemoved", R"({"nodeId":4,"name":"class"})");
  sync();
  EXPECT_EQ(attributes(4), (std::vector<std::string>{"id", "z", "title", "t"}));

  event("DOM.childNodeCountUpdated", R"({"nodeId":4,"childNodeCount":9})");
  // Node 13 left the tree together with 11 but is still in the map, so the change reaches it.
  event("DOM.characterDataModified", R"({"nodeId":13,"characterData":"hello"})");
  event("DOM.shadowRootPushed",
        R"({"hostId":5,"root":)" + nodeJSON(20, "#shadow", nodeJSON(21, "SLOT")) + "}");
  event("DOM.pseudoElementAdded", R"({"parentId":6,"pseudoElement":)" + nodeJSON(30, "::before") + "}");
  sync();
  // The count is taken from the event and need not match the child list, which holds three nodes
  // here.
  EXPECT_EQ(node(4)->childNodeCount, 9);
  EXPECT_EQ(node(13)->nodeValue, "hello");
  EXPECT_TRUE(node(21));
  EXPECT_TRUE(node(30));
  // Popping the shadow root unlinks it from host 5 and forgets id 20, while its child 21 stays
  // findable, as with removed children.
  event("DOM.shadowRootPopped", R"({"hostId":5,"rootId":20})");
  event("DOM.pseudoElementRemoved", R"({"parentId":6,"pseudoElementId":30})");
  sync();
  EXPECT_FALSE(node(20));
  EXPECT_TRUE(node(21));
  EXPECT_FALSE(node(30));
  EXPECT_TRUE(node(5)->shadowRoots.empty());

  // Events for nodes the mirror does not have change nothing and log nothing.
  event("DOM.attributeModified", R"({"nodeId":99,"name":"x","value":"y"})");
  event("DOM.childNodeInserted",
        R"({"parentNodeId":99,"previousNodeId":0,"node":)" + nodeJSON(98, "B") + "}");
  // Node 4 is known, but the parent named here is not, so the removal must leave it in place.
  event("DOM.childNodeRemoved", R"({"parentNodeId":99,"nodeId":4})");
  event("DOM.inlineStyleInvalidated", R"({"nodeIds":[]})");
  sync();
  EXPECT_FALSE(node(98));
  EXPECT_TRUE(node(4));
  // front() is evaluated when the check fails, so an empty list is no problem.
  EXPECT_TRUE(errs.Lines().empty()) << errs.Lines().front();

  // This comes last because it logs on purpose, and the check above needs an empty sink.
  event("DOM.topLayerElementsUpdated", "{}");
  ASSERT_TRUE(errs.WaitFor("unhandled node event dom::EventTopLayerElementsUpdated"));
}

// A burst of page events while a document refresh and a command wait for
// their replies: the replies get through whatever the backlog.
TEST_F(TargetTest, RepliesGetThroughAFloodOfEvents) {
  constexpr int kEvents = 50000;
  event("Page.frameNavigated", R"({"frame":)" + frameJSON("F") + R"(,"type":"Navigation"})");
  event("DOM.documentUpdated", "{}");
  // Read before the background script starts, so that the next command the script reads is the
  // evaluate.
  const auto getDocument = peer.ReadCommand();
  ASSERT_EQ(getDocument.at("method").as_string(), "DOM.getDocument");

  // The limit turns a reply that never gets through into a failed test instead of a hang.
  auto [limited, cancel] = base::WithTimeout(scope.ctx, std::chrono::seconds(60));
  base::Result<runtime::EvaluateReturns> evaluated = base::Fail("not run");
  std::jthread caller([&, ctx = limited] {
    runtime::EvaluateParams p;
    p.expression = "1+1";
    p.returnByValue = true;
    evaluated = cdp::Execute(ctx, *target, p);
  });
  // Every domain the page model handles, for frames and nodes it knows and
  // ones it does not, then the two replies.
  peer.RunInBackground([&](FakePeer& p) {
    const auto evaluate = p.ReadCommand();
    if (evaluate.at("method").as_string() != "Runtime.evaluate") throw std::runtime_error("not the evaluate");
    const std::string node = nodeJSON(100, "IFRAME");
    for (int i = 0; i < kEvents; ++i) {
      // 600 is a multiple of 5, so a given frame id meets the same case on every round: C0 is
      // attached each time, C1 detached, C4 given a context. Each case gets 10000 of the 50000
      // events.
      const std::string frame = "C" + std::to_string(i % 600);
      switch (i % 5) {
        case 0:
          p.Event("Page.frameAttached", R"({"frameId":")" + frame + R"(","parentFrameId":"F"})", kSession);
          break;
        case 1:
          p.Event("Page.frameDetached", R"({"frameId":")" + frame + R"(","reason":"remove"})", kSession);
          break;
        case 2:
          // The refresh emptied the mirror and its reply comes after the flood, so parent 1 is not
          // in it while these events are handled.
          p.Event("DOM.childNodeInserted", R"({"parentNodeId":1,"previousNodeId":0,"node":)" + node + "}",
                  kSession);
          break;
        case 3: p.Event("DOM.childNodeRemoved", R"({"parentNodeId":1,"nodeId":100})", kSession); break;
        case 4:
          p.Event("Runtime.executionContextCreated",
                  R"({"context":{"id":)" + std::to_string(i) +
                      R"(,"origin":"","name":"","uniqueId":"u","auxData":{"frameId":")" + frame + R"("}}})",
                  kSession);
          break;
      }
    }
    // The document reply goes first; as messages are handled in order, the tree is in place by the
    // time the evaluate returns to the caller.
    p.Reply(getDocument.at("id").as_int64(), R"({"root":)" + nodeJSON(1, "#document") + "}", kSession);
    p.Reply(evaluate.at("id").as_int64(), R"({"result":{"type":"number","value":2}})", kSession);
  });
  // Joining first makes it sound to read evaluated on this thread.
  caller.join();
  ASSERT_TRUE(evaluated) << evaluated.error().Message();
  peer.Join();
  EXPECT_EQ(evaluated->result.value.text(), "2");
  // The flood gave contexts to the "C" frames alone, so "F" needs its own before ensureFrame() can
  // succeed.
  event("Runtime.executionContextCreated",
        R"({"context":{"id":7,"origin":"","name":"","uniqueId":"u","auxData":{"frameId":"F"}}})");
  sync();
  auto state = target->ensureFrame();
  ASSERT_TRUE(state) << "the refreshed document is in the mirror";
  EXPECT_EQ(state->root->nodeId, 1);
  EXPECT_TRUE(errs.Lines().empty()) << errs.Lines().front();
}

// A page that does not answer the document refresh (its script spins):
// a query waits only as long as its own scope.
TEST_F(TargetTest, AQueryEndsWithItsScopeWhileTheDocumentRefreshWaits) {
  event("Page.frameNavigated", R"({"frame":)" + frameJSON("F") + R"(,"type":"Navigation"})");
  // Frame and context are both known, so the missing document is the one thing that keeps the
  // query waiting.
  event("Runtime.executionContextCreated",
        R"({"context":{"id":7,"origin":"","name":"","uniqueId":"u","auxData":{"frameId":"F"}}})");
  event("DOM.documentUpdated", "{}");
  const auto getDocument = peer.ReadCommand();
  ASSERT_EQ(getDocument.at("method").as_string(), "DOM.getDocument");  // never answered

  auto query = std::async(std::launch::async, [&] {
    auto [limited, cancel] =
        base::WithTimeout(WithExecutor(scope.ctx, target), std::chrono::milliseconds(300));
    return WaitReady("body", ByQuery).Do(limited);
  });
  const bool ended = query.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The future of std::async blocks in its destructor until the task ends, so a query that is
  // stuck has to be released before the ASSERT below leaves the test.
  if (!ended) scope.cancel();  // lets it go
  ASSERT_TRUE(ended) << "the query outlived its scope";
  const base::Status st = query.get();
  ASSERT_FALSE(st);
  // DeadlineExceeded, not Canceled, shows that the query's own 300 ms limit ended it and not the
  // fixture's scope.
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded)) << st.error().Message();
}

TEST_F(TargetTest, CommandsCarryTheSessionAndRepliesComeBackThroughIt) {
  base::Status st;
  json::RawMessage result;
  {
    // The thread is joined at the end of this block, so st and result are complete when they are
    // read below.
    std::jthread t([&] { st = target->Execute(scope.ctx, "Runtime.enable", {}, result); });
    const auto cmd = peer.ReadCommand();
    // This is the first command on the connection, hence id 1. No params were given, and the
    // message has no such member at all.
    EXPECT_EQ(boost::json::serialize(cmd), R"({"id":1,"sessionId":"S1","method":"Runtime.enable"})");
    peer.Reply(1, R"({"ok":1})", kSession);
  }
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result.text(), R"({"ok":1})");
}

}  // namespace
}  // namespace pixtrand::cdp
