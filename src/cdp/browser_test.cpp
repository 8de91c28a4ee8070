/*
 * Drives Browser and Target over a websocket against FakePeer, which hands the test each command
 * sent and lets it write replies, events or broken frames by hand. Execute blocks until its reply,
 * so most commands run on a second thread while the test thread plays the browser. Numbering
 * starts at 1 for each connection, which is why tests compare literal ids. To show that something
 * did not happen, a test sends a message and then calls barrier(), whose reply proves that the
 * reader has got past it; errs and logs collect the reported lines.
 */
#include "cdp/browser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/text.h"
#include "cdp/errors.h"
#include "cdp/proto/page.h"
#include "cdp/proto/target.h"
#include "cdp/target.h"
#include "cdp/testing/fake_peer.h"
#include "cdp/testing/log_sink.h"

namespace pixtrand::cdp {
namespace {

// Linux lists one directory entry per thread of the process here, so the count covers threads of
// any origin, the caller's included.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

using testing::FakePeer;
using testing::LogSink;

// Gives every test a fresh peer and connection, with error and log lines kept apart.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { connect({WithBrowserErrorf(errs.Func()), WithBrowserLogf(logs.Func())}); }
  void TearDown() override {
    // The scope ends before the browser reference is dropped, so its tasks are already told to
    // stop.
    scope.cancel();
    browser.reset();
  }

  void connect(std::vector<BrowserOption> opts) {
    scope = base::WithCancel(base::Context::Background());
    auto b = Browser::NewBrowser(scope.ctx, peer.URL(), opts);
    // A failed ASSERT leaves this helper, not the test body that called it.
    ASSERT_TRUE(b) << b.error().Message();
    browser = *b;
    peer.WaitConnected();
  }

  // Runs a browser-level command that the peer answers with {} and returns
  // once its reply was dispatched: every message the peer sent before has
  // then been read.
  void barrier() {
    // The thread is joined when barrier() returns, so the caller goes on only after Execute has
    // received its reply.
    std::jthread t([&] { ASSERT_TRUE(browser->Execute(scope.ctx, "Test.barrier", {}, {})); });
    const auto cmd = peer.ReadCommand();
    ASSERT_EQ(cmd.at("method").as_string(), "Test.barrier");
    peer.Reply(cmd.at("id").as_int64());
  }

  // The peer and the sinks are declared before the browser and so are destroyed after it, which
  // keeps them valid for whatever still writes to them.
  FakePeer peer;
  LogSink errs, logs;
  base::CancelScope scope;
  std::shared_ptr<Browser> browser;
};

TEST_F(BrowserTest, ConcurrentCommandsGetConsecutiveNumbersAndOnlyTheirOwnReplies) {
  json::RawMessage one, two;
  base::Status st1, st2;
  {
    // Both threads join at the closing brace, so the results are read below without a race.
    std::jthread a([&] { st1 = browser->Execute(scope.ctx, "Test.one", {}, one); });
    std::jthread b([&] { st2 = browser->Execute(scope.ctx, "Test.two", {}, two); });
    const auto c1 = peer.ReadCommand();
    const auto c2 = peer.ReadCommand();
    // Compared as a set because either thread may send first: Test.two can be number 1.
    EXPECT_EQ((std::set<int64_t>{c1.at("id").as_int64(), c2.at("id").as_int64()}), (std::set<int64_t>{1, 2}));
    // Replies in the opposite order, each naming the command it answers.
    for (const auto* c : {&c2, &c1}) {
      // The reply carries the method it answers, so a mix-up of the two callers would show in the
      // texts compared below.
      peer.Reply(c->at("id").as_int64(), "{\"for\":\"" + std::string(c->at("method").as_string()) + "\"}");
    }
  }
  ASSERT_TRUE(st1) << st1.error().Message();
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(one.text(), R"({"for":"Test.one"})");
  EXPECT_EQ(two.text(), R"({"for":"Test.two"})");
}

TEST_F(BrowserTest, ALateReplyReachesNobody) {
  auto caller = base::WithCancel(scope.ctx);
  base::Status late;
  {
    std::jthread t([&] { late = browser->Execute(caller.ctx, "Test.slow", {}, {}); });
    // Reading the command before the cancel makes sure it was sent and has used number 1.
    const auto cmd = peer.ReadCommand();
    caller.cancel();
    t.join();
    EXPECT_EQ(late.error(), base::Canceled);
    // Number 1 has no caller any more when this arrives. If it were kept or passed on, the next
    // command could see the stale text.
    peer.Reply(cmd.at("id").as_int64(), R"({"stale":true})");
  }
  json::RawMessage fresh;
  base::Status st;
  {
    std::jthread t([&] { st = browser->Execute(scope.ctx, "Test.next", {}, fresh); });
    const auto cmd = peer.ReadCommand();
    // The abandoned command keeps its number; 1 is not given out again.
    EXPECT_EQ(cmd.at("id").as_int64(), 2);
    peer.Reply(2, R"({"fresh":true})");
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(fresh.text(), R"({"fresh":true})");
}

TEST_F(BrowserTest, ReplyErrorsBecomeErrors) {
  base::Status st;
  {
    std::jthread t([&] { st = browser->Execute(scope.ctx, "Test.fail", {}, {}); });
    const auto cmd = peer.ReadCommand();
    peer.WriteText("{\"id\":" + std::to_string(cmd.at("id").as_int64()) +
                   ",\"error\":{\"code\":-32000,\"message\":\"No target\"}}");
  }
  ASSERT_FALSE(st);
  // The message comes first and the peer's code follows in brackets.
  EXPECT_EQ(st.error().Message(), "No target (-32000)");
}

TEST_F(BrowserTest, CloseCommandsAreRefusedWithoutSending) {
  auto st = browser->Execute(scope.ctx, "Browser.close", {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "to close the browser gracefully, use cdp::Cancel");

  auto t = browser->newExecutorForTarget(scope.ctx, "T1", "S1");
  ASSERT_TRUE(t);
  // The target refuses a different method from the browser, with its own wording.
  st = (*t)->Execute(scope.ctx, "Target.closeTarget", {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "to close the target, cancel its context or use cdp::Cancel");

  // Nothing went out, and no command number was used.
  std::jthread after([&] { (void)browser->Execute(scope.ctx, "Test.after", {}, {}); });
  const auto cmd = peer.ReadCommand();
  EXPECT_EQ(cmd.at("method").as_string(), "Test.after");
  // Number 1 is still free, so neither refused command got as far as taking one.
  EXPECT_EQ(cmd.at("id").as_int64(), 1);
  peer.Reply(1);
}

TEST_F(BrowserTest, NewExecutorForTargetChecksItsIDs) {
  // One id is valid in each call, so the error can come only from the empty one.
  auto a = browser->newExecutorForTarget(scope.ctx, "", "S");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "empty target ID");
  auto b = browser->newExecutorForTarget(scope.ctx, "T", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "empty session ID");
}

TEST_F(BrowserTest, DetachRemovesTheSessionAndLaterMessagesAreDropped) {
  auto t = browser->newExecutorForTarget(scope.ctx, "T1", "S1");
  ASSERT_TRUE(t);
  std::shared_ptr<Target> target = *t;
  // Atomic because listeners run on other threads than the test.
  std::atomic<int> seen{0};
  target->AddListener(scope.ctx, [&](const Incoming& in) {
    if (in.As<page::EventLoadEventFired>()) ++seen;
  });
  std::atomic<int> detached{0};
  browser->AddListener(scope.ctx, [&](const Incoming& in) {
    if (const auto* e = in.As<target::EventDetachedFromTarget>(); e && e->sessionId == "S1") ++detached;
  });
  target->run(scope.ctx);

  peer.Event("Page.loadEventFired", R"({"timestamp":1})", "S1");
  // Proves that the listener works before the detach; otherwise an unchanged count at the end
  // would mean nothing.
  ASSERT_TRUE(testing::Eventually([&] { return seen == 1; }));

  peer.Event("Target.detachedFromTarget", R"({"sessionId":"S1","targetId":"T1"})");
  peer.Event("Page.loadEventFired", R"({"timestamp":2})", "S1");
  barrier();  // the reader task handles messages in order
  EXPECT_EQ(detached, 1);
  // The event with timestamp 2 names S1 after its session was removed, so the count stays at 1.
  EXPECT_EQ(seen, 1);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list. The check also shows that the dropped event is not reported as an error.
  EXPECT_TRUE(errs.Lines().empty()) << errs.Lines().front();
}

TEST_F(BrowserTest, ListenersWhoseScopeEndedAreNotCalledAgain) {
  auto listen = base::WithCancel(scope.ctx);
  std::atomic<int> calls{0};
  browser->AddListener(listen.ctx, [&](const Incoming& in) {
    if (in.As<target::EventTargetCreated>()) ++calls;
  });
  const char* created = R"({"targetInfo":{"targetId":"T","type":"page","title":"","url":"","attached":false,)"
                        R"("canAccessOpener":false}})";
  peer.Event("Target.targetCreated", created);
  // Without this the cancel below could overtake the first event, and the count of 1 would depend
  // on timing.
  barrier();
  EXPECT_EQ(calls, 1);
  listen.cancel();
  peer.Event("Target.targetCreated", created);
  barrier();
  // The second barrier shows that the event was read, so the count is unchanged because the
  // listener was skipped and not because the event is still on its way.
  EXPECT_EQ(calls, 1);
}

TEST_F(BrowserTest, MalformedAndUnknownMessagesAreLogged) {
  peer.WriteFrame(9, true, "");  // a ping reads as an envelope without id and method
  peer.Event("Foo.bar");
  peer.Event("Page.frameStoppedLoading", R"({"frameId":5})");  // does not fit its record
  ASSERT_TRUE(errs.WaitFor("unknown command or event"));
  barrier();
  // The whole list is compared, so the order matters and an extra line fails the test. The barrier
  // also shows that the connection survives all three messages.
  EXPECT_EQ(errs.Lines(),
            (std::vector<std::string>{
                "ignoring malformed incoming message (missing id or method): cdp.CdpMessage{ID:0, "
                "SessionID:\"\", Method:\"\", Params:\"\", Result:\"\", Error:<nil>}",
                "unknown command or event \"Foo.bar\"",
                "json: cannot unmarshal number into string",
            }));
}

TEST_F(BrowserTest, ALostConnectionIsRaisedOnceAndPendingCommandsEndWithTheirScope) {
  // A scope of its own, so the command can be cancelled while the connection's scope stays open.
  auto caller = base::WithCancel(scope.ctx);
  std::atomic<bool> returned{false};
  base::Status st;
  std::jthread t([&] {
    st = browser->Execute(caller.ctx, "Test.pending", {}, {});
    returned = true;
  });
  (void)peer.ReadCommand();
  peer.CloseSocket();
  EXPECT_TRUE(browser->LostConnection().WaitFor(std::chrono::seconds(10)));
  // Checked after the loss was raised and before the cancel: the loss by itself does not release
  // the waiting command.
  EXPECT_FALSE(returned);  // no reply, no time-out of its own
  caller.cancel();         // what the launcher's watcher does
  // Joined here because st is written by that thread and read on the next line.
  t.join();
  EXPECT_EQ(st.error(), base::Canceled);
}

TEST_F(BrowserTest, AJSONSyntaxErrorIsLoggedAndEndsTheConnection) {
  // The websocket message is complete; it is the JSON in it that breaks off.
  peer.WriteText("{\"id\":1,");
  EXPECT_TRUE(browser->LostConnection().WaitFor(std::chrono::seconds(10)));
  // Read without waiting, so this relies on the line being logged before the loss is raised, and
  // on the ending connection adding no second line.
  ASSERT_EQ(errs.Lines().size(), 1u);
  EXPECT_NE(errs.Lines()[0].find("unexpected end of JSON input"), std::string::npos) << errs.Lines()[0];
}

TEST_F(BrowserTest, AMessageAboveTheCeilingIsLoggedAndEndsTheConnection) {
  // Only a header is sent, announcing one byte more than the limit. No payload follows, so the
  // refusal has to come from the announced length.
  peer.WriteFrameHeader(1, true, Browser::kMaxMessageSize + 1);
  EXPECT_TRUE(browser->LostConnection().WaitFor(std::chrono::seconds(10)));
  ASSERT_EQ(errs.Lines().size(), 1u);
  EXPECT_NE(errs.Lines()[0].find("websocket message too large"), std::string::npos) << errs.Lines()[0];
}

// An exception escaping the reader task (here from a listener) ends this
// connection as a lost one, with a line of its own; the process goes on.
TEST_F(BrowserTest, AnExceptionInTheReaderTaskEndsOnlyTheConnection) {
  browser->AddListener(scope.ctx, [](const Incoming& in) {
    if (in.As<target::EventTargetCreated>()) throw std::runtime_error("listener broke");
  });
  peer.Event("Target.targetCreated",
             R"({"targetInfo":{"targetId":"T","type":"page","title":"","url":"","attached":false,)"
             R"("canAccessOpener":false}})");
  EXPECT_TRUE(browser->LostConnection().WaitFor(std::chrono::seconds(10)));
  // Waits for the line, because it may be logged after the loss has been raised.
  ASSERT_TRUE(errs.WaitFor("unexpected failure"));
  EXPECT_EQ(errs.Lines(),
            std::vector<std::string>{"unexpected failure in the connection's reader task: listener broke"});
}

TEST_F(BrowserTest, CommandsGoToTheExecutorTheScopeCarries) {
  // No executor was put into this scope, so the call fails before anything is sent, and the
  // navigation below still gets number 1.
  const auto none = Execute(scope.ctx, page::EnableParams{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrInvalidContext);

  const base::Context withBrowser = WithExecutor(scope.ctx, browser);
  base::Result<page::NavigateReturns> nav;
  {
    std::jthread t([&] {
      page::NavigateParams p;
      p.url = "about:blank";
      nav = Execute(withBrowser, p);
    });
    const auto cmd = peer.ReadCommand();
    // Comparing the whole text also shows that parameters left unset are not sent.
    EXPECT_EQ(boost::json::serialize(cmd),
              R"({"id":1,"method":"Page.navigate","params":{"url":"about:blank"}})");
    peer.Reply(1, R"({"frameId":"F","loaderId":"L","errorText":"net::ERR_ABORTED"})");
  }
  ASSERT_TRUE(nav) << nav.error().Message();
  // A navigation error is part of a successful reply: Execute succeeds, and the caller has to look
  // at errorText itself.
  EXPECT_EQ(nav->errorText, "net::ERR_ABORTED");
}

TEST(BrowserOptionsTest, DefaultErrorOutputIsTheLogOutputWithAPrefix) {
  FakePeer peer;
  LogSink logs;
  auto scope = base::WithCancel(base::Context::Background());
  // No error function is given here, unlike in the fixture, so error lines must arrive at the log
  // function.
  auto b = Browser::NewBrowser(scope.ctx, peer.URL(), {WithBrowserLogf(logs.Func())});
  ASSERT_TRUE(b);
  peer.WaitConnected();
  peer.Event("Foo.bar");
  EXPECT_TRUE(logs.WaitFor("ERROR: unknown command or event \"Foo.bar\""));
  scope.cancel();
}

// The tasks end with their scope but belong to the Browser: Stop(), which
// the owner's end operation calls, joins them and drops the listeners, and
// with them the cycles of objects held by their own listeners.
TEST(BrowserLifetimeTest, StopJoinsTheTasksAndDropsTheListeners) {
  (void)base::WithTimeout(base::Context::Background(), std::chrono::hours(1));  // starts the deadline timer
  // Taken before the peer exists, so the expected difference of two also depends on the peer
  // running no thread of its own.
  const size_t threadsBefore = threadCount();
  FakePeer peer;
  auto scope = base::WithCancel(base::Context::Background());
  // Weak references observe whether the objects are destroyed without keeping them alive.
  std::weak_ptr<Browser> weakBrowser;
  std::weak_ptr<Target> weakTarget;
  {
    auto b = Browser::NewBrowser(scope.ctx, peer.URL());
    ASSERT_TRUE(b);
    std::shared_ptr<Browser> browser = *b;
    peer.WaitConnected();
    EXPECT_EQ(threadCount(), threadsBefore + 2) << "the reader and the writer";
    auto t = browser->newExecutorForTarget(scope.ctx, "T1", "S1");
    ASSERT_TRUE(t);
    std::shared_ptr<Target> target = *t;
    target->run(scope.ctx);
    // Cycles: each object's listener owns the object.
    browser->AddListener(scope.ctx, [browser](const Incoming&) {});
    target->AddListener(scope.ctx, [target](const Incoming&) {});
    weakBrowser = browser;
    weakTarget = target;

    // Ends the tasks but leaves both listener cycles in place; they would keep the objects alive
    // past this block without the two Stop calls.
    scope.cancel();
    EXPECT_TRUE(browser->LostConnection().WaitFor(std::chrono::seconds(10)))
        << "the tasks end with the scope";
    target->Stop();
    browser->Stop();
  }
  // The local references ended with the block, so an object still alive here would be held by a
  // listener that Stop had left behind.
  EXPECT_TRUE(weakBrowser.expired());
  EXPECT_TRUE(weakTarget.expired());
  // Equal counts need threads that were joined, not merely told to end.
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(BrowserOptionsTest, DialFailureNamesTheAddress) {
  std::string url;
  {
    FakePeer closed;  // a port that nobody listens on once the peer is gone
    // The address is copied out before the peer is destroyed at the closing brace, which leaves a
    // well-formed URL with no listener behind it.
    url = closed.URL();
  }
  auto b = Browser::NewBrowser(base::Context::Background(), url);
  ASSERT_FALSE(b);
  // Only the start is compared, since the reason after it comes from the failed connection
  // attempt.
  EXPECT_TRUE(b.error().Message().starts_with("could not dial \"" + url + "\": ")) << b.error().Message();
}

}  // namespace
}  // namespace pixtrand::cdp
