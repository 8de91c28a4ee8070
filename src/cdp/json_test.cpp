/*
 * Checks the JSON codec, the message envelope and the event decoder by comparing exact output
 * text, decoded values and error text. Two local records pass through json::Marshal and
 * json::Unmarshal using the same Fields visitor for both directions; later tests repeat the rules
 * on real protocol records, then on envelopes and events built from them. Expected strings fix the
 * order of members as well as their values, so reordering a Fields visitor breaks them. Each test
 * builds its own values and none depends on another having run.
 */
#include "cdp/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <map>

#include "cdp/errors.h"
#include "cdp/message.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/emulation.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/proto/target.h"

namespace pixtrand::cdp {
namespace {

struct Inner {
  std::string name;
  template <class V>
  void Fields(V& v) {
    v("name", name);
  }
};

struct Sample {
  std::string text;
  std::string must;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  // Unset and zero stay distinct here: an unset margin is left out and 0 is written. The plain
  // ratio has no such distinction, so its 0 is left out.
  std::optional<double> margin;
  std::vector<std::string> list;
  std::shared_ptr<Inner> inner;
  json::RawMessage raw;
  json::Base64 bytes;

  // The order of these calls is the order of members in the encoded text, and each first argument
  // is the exact, case-sensitive name matched when decoding.
  template <class V>
  void Fields(V& v) {
    v("text", text);
    // Required makes an empty value encode as "" instead of being left out. Decoding does not
    // insist on it: input without "must" is still accepted.
    v("must", must, json::Required);
    v("count", count);
    v("ratio", ratio);
    v("flag", flag);
    v("margin", margin);
    v("list", list);
    v("inner", inner);
    v("raw", raw);
    v("bytes", bytes);
  }
};

TEST(JSONTest, EncodingLeavesOutEmptyOptionalMembersButWritesBooleansAndRequiredOnes) {
  Sample s;
  EXPECT_EQ(*json::Marshal(s), R"({"must":"","flag":false})");

  s.text = "t";
  s.count = 3;
  s.ratio = 0.5;
  s.flag = true;
  s.margin = 0;  // an explicit zero is written
  s.list = {"a"};
  // The pointer is set but its name is empty, so the member appears as {}; presence depends on the
  // pointer, not on what it points to.
  s.inner = std::make_shared<Inner>();
  s.raw = json::RawMessage(R"({"k":[1,2]})");
  // Two bytes give three base64 characters and one pad: "hi" becomes aGk=.
  s.bytes.bytes = "hi";
  EXPECT_EQ(*json::Marshal(s),
            R"({"text":"t","must":"","count":3,"ratio":0.5,"flag":true,"margin":0,"list":["a"],"inner":{},)"
            R"("raw":{"k":[1,2]},"bytes":"aGk="})");
}

TEST(JSONTest, EncodingEscapesOnlyWhatJSONRequiresAndReplacesInvalidUTF8) {
  // Every invalid byte becomes its own U+FFFD, so a sequence cut after two bytes gives two. Markup
  // characters and U+2028/U+2029 pass through unescaped. The literal after \xfe is split because b
  // is a hex digit and would be read as part of the escape.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\u2028\u2029 ü €", "\"\u2028\u2029 ü €\""},
      {"a\xff\xfe"
       "b",
       "\"a\uFFFD\uFFFD"
       "b\""},
      {"\xe2\x82", "\"\uFFFD\uFFFD\""},            // truncated sequence: each byte replaced
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    // A fresh string per case, since AppendString adds to what is there. The expected text
    // includes the quotes, which AppendString writes itself.
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONTest, EncodingANumberJSONCannotCarryFails) {
  Sample s;
  // NaN must fail the whole call; it may not be dropped the way a zero ratio is.
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(json::Marshal(s).has_value());
}

TEST(JSONTest, DecodingIgnoresUnknownMembersAndKeepsRawBytes) {
  Sample s;
  // "Text" differs from "text" only in case, so it counts as unknown and is neither stored nor
  // treated as a duplicate. The literal is broken up because a raw string cannot hold the \xff
  // escape.
  ASSERT_TRUE(json::Unmarshal(R"({"unknown":{"deep":[1,{"x":null}]},"Text":"case","text":"exact",)"
                              R"("raw": {"a" : "\u00e9)"
                              "\xff"
                              R"("} ,"count":7,"inner":null,"bytes":"AAEC"})",
                              s));
  EXPECT_EQ(s.text, "exact");
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.raw.text(), "{\"a\" : \"\\u00e9\xff\"}");
  EXPECT_EQ(s.inner, nullptr);
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(s.bytes.bytes, std::string("\x00\x01\x02", 3));
}

TEST(JSONTest, DecodingReplacesInvalidUTF8AndDecodesEscapes) {
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"\"\xff\xfe\"", "\uFFFD\uFFFD"},        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00fc\ud83d\ude00")", "ü😀"},       {R"("\ud83d x")", "\uFFFD x"},  // lone surrogate
      {"\"ok \xc3\xbc \xc3\"", "ok ü \uFFFD"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Reader r(c.json);
    ASSERT_TRUE(r.ReadString(out)) << c.json << ": " << r.err().Message();
    EXPECT_EQ(out, c.want) << c.json;
  }
}

TEST(JSONTest, DecodingFailures) {
  // syntax is true only for malformed text. Well-formed JSON that repeats a name or has the wrong
  // type fails without ErrJSONSyntax. Repeated names are refused inside unknown members too, so
  // skipped values are still checked.
  const struct {
    std::string json;
    bool syntax;
    std::string want;
  } cases[] = {
      {R"({"text":"a","text":"b"})", false, "duplicate member name \"text\""},
      {R"({"unknown":{"x":1,"x":2}})", false, "duplicate member name \"x\""},
      {R"({"inner":{"name":"a","name":"b"}})", false, "duplicate member name \"name\""},
      {R"({"count":"7"})", false, "cannot unmarshal string into integer"},
      {R"({"count":1.5})", false, "cannot unmarshal number 1.5 into integer"},
      {R"({"list":{}})", false, "cannot unmarshal object into array"},
      {R"({"bytes":"***="})", false, "illegal base64 data at input byte 0"},
      {R"({"text":"a")", true, "unexpected end of JSON input"},
      {R"({"text":"a"} x)", true, "after top-level value"},
      {R"({"text":'a'})", true, "invalid character"},
      {"{\"text\":\"a\x01\"}", true, "in string literal"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = json::Unmarshal(c.json, s);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.json << " -> " << st.error().Message();
    // Compared in both directions, so a type error wrongly reported as a syntax error fails the
    // test as well.
    EXPECT_EQ(base::Is(st.error(), ErrJSONSyntax), c.syntax) << c.json;
  }
}

// A page's free-shape value: a repeated member name is no error, and the
// last one wins at every depth; the protocol's rules refuse it.
TEST(JSONTest, GeneralDecodingOfFreeShapeValuesKeepsTheLastRepeatedName) {
  const json::RawMessage text(R"({"a":1,"b":{"x":1,"x":[2]},"a":"last"})");
  boost::json::value v;
  ASSERT_TRUE(json::UnmarshalGeneral(text, v));
  // Object comparison ignores member order, so only the surviving values matter: "last" for a and
  // [2] for the inner x.
  EXPECT_EQ(v, boost::json::parse(R"({"a":"last","b":{"x":[2]}})"));
  boost::json::object obj;
  ASSERT_TRUE(json::UnmarshalGeneral(text, obj));
  EXPECT_EQ(obj.at("a"), "last");
  std::map<std::string, boost::json::value> byName;
  ASSERT_TRUE(json::UnmarshalGeneral(text, byName));
  EXPECT_EQ(byName.at("a"), "last");
  EXPECT_EQ(byName.at("b"), boost::json::parse(R"({"x":[2]})"));

  // The same text is refused by the strict entry point because a is repeated, which shows that the
  // leniency belongs to UnmarshalGeneral alone.
  EXPECT_FALSE(json::Unmarshal(text, v));
}

TEST(JSONTest, NestingIsBounded) {
  const int deep = json::Reader::kMaxDepth + 10;
  // The brackets balance, so depth is the only thing wrong with this text.
  const std::string nested = std::string(deep, '[') + std::string(deep, ']');
  boost::json::value v;
  auto st = json::Unmarshal(nested, v);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("exceeded max depth"), std::string::npos);

  // A deep document of nodes fails cleanly too.
  std::string doc;
  // Each step opens an object and an array, so this document nests about twice as deep as the
  // bracket text.
  for (int i = 0; i < deep; ++i) doc += R"({"nodeId":1,"children":[)";
  doc += "{}";
  for (int i = 0; i < deep; ++i) doc += "]}";
  dom::Node root;
  EXPECT_FALSE(json::Unmarshal(doc, root));
}

TEST(JSONTest, Base64RoundTripsEveryLength) {
  std::string bytes;
  // At the top of each pass bytes holds n bytes, so lengths 0 to 39 cover every padding case. The
  // added values pass 127 from n = 4 (4 * 37 + 11 = 159), which brings in high bytes.
  for (int n = 0; n < 40; ++n) {
    const std::string text = json::EncodeBase64(bytes);
    std::string back;
    ASSERT_TRUE(json::DecodeBase64(text, back)) << text;
    EXPECT_EQ(back, bytes);
    bytes += static_cast<char>(n * 37 + 11);
  }
  std::string out;
  // Missing padding and padding before the end are both refused.
  EXPECT_FALSE(json::DecodeBase64("abc", out));
  EXPECT_FALSE(json::DecodeBase64("ab=c", out));
}

TEST(JSONTest, ProtocolRecordsFollowTheRules) {
  emulation::SetDeviceMetricsOverrideParams p;
  p.width = 800;
  p.height = 600;
  p.deviceScaleFactor = 1;
  // The angle of 0 and the two false booleans must still appear in the output below.
  p.screenOrientation = emulation::ScreenOrientation{"portraitPrimary", 0};
  EXPECT_EQ(*json::Marshal(p),
            R"({"width":800,"height":600,"deviceScaleFactor":1,"mobile":false,"dontSetVisibleSize":false,)"
            R"("screenOrientation":{"type":"portraitPrimary","angle":0}})");

  EXPECT_EQ(*json::Marshal(page::GetFrameTreeParams{}), "{}");
  EXPECT_EQ(*json::Marshal(target::AttachToTargetParams{.targetId = "T", .flatten = true}),
            R"({"targetId":"T","flatten":true})");

  page::PrintToPDFParams pdf;
  pdf.marginTop = 0;
  pdf.paperWidth = 8.2677;
  // marginTop was assigned first but comes after paperWidth, because order follows the record and
  // not the assignments. Its explicit 0 is kept.
  EXPECT_NE(json::Marshal(pdf)->find(R"("paperWidth":8.2677,"marginTop":0,)"), std::string::npos);
}

TEST(MessageTest, EnvelopeEncodingOrderAndOmissions) {
  CdpMessage m;
  m.id = 1;
  m.method = "Page.enable";
  std::string out;
  ASSERT_TRUE(EncodeMessage(m, out));
  EXPECT_EQ(out, "{\"id\":1,\"method\":\"Page.enable\"}\n");

  // Each of these counts as empty params, so the member is left out and the output equals that of
  // a message with no params.
  for (const char* empty : {"{}", "[]", "\"\"", "null"}) {
    m.params = json::RawMessage(empty);
    // EncodeMessage appends, so the text of the previous pass has to go first.
    out.clear();
    ASSERT_TRUE(EncodeMessage(m, out));
    EXPECT_EQ(out, "{\"id\":1,\"method\":\"Page.enable\"}\n") << empty;
  }

  m.sessionId = "S1";
  m.params = json::RawMessage(R"({"url":"about:blank"})");
  out.clear();
  ASSERT_TRUE(EncodeMessage(m, out));
  EXPECT_EQ(
      out,
      "{\"id\":1,\"sessionId\":\"S1\",\"method\":\"Page.enable\",\"params\":{\"url\":\"about:blank\"}}\n");
}

TEST(MessageTest, EnvelopeDecodingAndRendering) {
  CdpMessage m;
  ASSERT_TRUE(DecodeMessage(R"({"id":5,"error":{"code":-32000,"message":"No node"},"extra":1})", nullptr, m));
  EXPECT_EQ(m.id, 5);
  ASSERT_TRUE(m.error);
  const base::Error err = m.error->ToError();
  EXPECT_EQ(err.Message(), "No node (-32000)");
  EXPECT_TRUE(base::Is(err, ErrCommandFailed));
  // The wrap adds an outer layer, which AsCdpError must step past to recover the message and code.
  const auto back = AsCdpError(base::Error::Wrap("failed to query", err));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, "No node");
  EXPECT_EQ(back->code, -32000);

  CdpMessage dup;
  // The repeated-name rule applies to the envelope itself, not only to records inside it.
  EXPECT_FALSE(DecodeMessage(R"({"id":1,"result":{},"result":{}})", nullptr, dup));

  EXPECT_EQ(DescribeMessage(CdpMessage{}),
            "cdp.CdpMessage{ID:0, SessionID:\"\", Method:\"\", Params:\"\", Result:\"\", Error:<nil>}");
}

TEST(EventDecoderTest, KnownAndUnknownMethods) {
  auto ev =
      UnmarshalEvent("Page.frameNavigated",
                     json::RawMessage(R"({"frame":{"id":"F","loaderId":"L","url":"u","securityOrigin":"o",)"
                                      R"("mimeType":"text/html","parentId":"P"},"type":"Navigation"})"));
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto* nav = (*ev)->As<page::EventFrameNavigated>();
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->frame->id, "F");
  EXPECT_EQ(nav->frame->parentId, "P");
  EXPECT_EQ((*ev)->TypeName(), "page::EventFrameNavigated");
  // As checks the actual record type and gives null for any other.
  EXPECT_EQ((*ev)->As<dom::EventSetChildNodes>(), nullptr);

  // This event is accepted even when params are wholly absent.
  auto cleared = UnmarshalEvent("Runtime.executionContextsCleared", json::RawMessage());
  EXPECT_TRUE(cleared);

  auto unknown = UnmarshalEvent("Foo.bar", json::RawMessage("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown command or event \"Foo.bar\"");
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownEvent));

  // A known method still fails when a member has the wrong type, here a string for parentId.
  auto bad = UnmarshalEvent("DOM.setChildNodes", json::RawMessage(R"({"parentId":"x","nodes":[]})"));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace pixtrand::cdp
