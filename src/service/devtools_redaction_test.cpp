/*
 * Compares redacted DevTools messages with the exact text expected, so that a lost member shows up
 * as well as a leaked secret. Further tests cover the length limits for one string and for a whole
 * message, and the quick look that tells a JSON object from other text. The functions keep no
 * state between calls, so the cases do not depend on their order.
 */
#include "service/devtools_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace pixtrand::service {
namespace {

TEST(RedactDevToolsMessage, SecretsAreRedactedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Redaction goes by member names and nesting, not by the method, so params may come first. Below
  // a secret member, arrays and objects pass the secrecy down and numbers turn into the redacted
  // string too, as size 12 and X-Num 5 do; name members stay. The 42 is kept because its value
  // member is not directly in the top-level params. Malformed input yields only a note of its
  // size, so its secret is not echoed.
  const Case cases[] = {
      {.name = "the render key of Network.setCookie",
       .in =
           R"({"id":7,"sessionId":"S","method":"Network.setCookie","params":{"name":"renderKey","value":"s3cr3t","domain":"example.com"}})",
       .want =
           R"({"id":7,"sessionId":"S","method":"Network.setCookie","params":{"name":"renderKey","value":"[redacted]","domain":"example.com"}})"},
      {.name = "params before method, and blanks",
       .in = R"({ "params" : { "value" : "s3cr3t", "name" : "renderKey" }, "method" : "Network.setCookie" })",
       .want = R"({"params":{"value":"[redacted]","name":"renderKey"},"method":"Network.setCookie"})"},
      {.name = "extra headers",
       .in =
           R"({"id":3,"method":"Network.setExtraHTTPHeaders","params":{"headers":{"X-Key":"k1","Authorization":"Bearer t"}}})",
       .want =
           R"({"id":3,"method":"Network.setExtraHTTPHeaders","params":{"headers":{"X-Key":"[redacted]","Authorization":"[redacted]"}}})"},
      {.name = "headers of a continued request, as a list",
       .in =
           R"({"id":9,"method":"Fetch.continueRequest","params":{"requestId":"r1","headers":[{"name":"X-Key","value":"k1"},{"name":"traceparent","value":"00-ab-cd-01"}]}})",
       .want =
           R"({"id":9,"method":"Fetch.continueRequest","params":{"requestId":"r1","headers":[{"name":"X-Key","value":"[redacted]"},{"name":"traceparent","value":"[redacted]"}]}})"},
      {.name = "request headers, cookies and raw header texts the browser reports",
       .in =
           R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"1.2","associatedCookies":[{"blockedReasons":[],"cookie":{"name":"renderKey","value":"s3cr3t","size":12}}],"headers":{"Cookie":"renderKey=s3cr3t","X-Num":5},"headersText":"GET / HTTP/1.1\r\nCookie: renderKey=s3cr3t"}})",
       .want =
           R"({"method":"Network.requestWillBeSentExtraInfo","params":{"requestId":"1.2","associatedCookies":[{"blockedReasons":[],"cookie":{"name":"renderKey","value":"[redacted]","size":"[redacted]"}}],"headers":{"Cookie":"[redacted]","X-Num":"[redacted]"},"headersText":"[redacted]"}})"},
      {.name = "a member name written with escapes is still recognised",
       .in = R"({"params":{"h\u0065aders":{"X-Key":"k1"}}})",
       .want = R"({"params":{"h\u0065aders":{"X-Key":"[redacted]"}}})"},
      {.name = "a value below other members is kept",
       .in = R"({"id":4,"result":{"result":{"type":"number","value":42}}})",
       .want = R"({"id":4,"result":{"result":{"type":"number","value":42}}})"},
      {.name = "escapes, unicode, numbers and literals are kept as written",
       .in = R"({"a":"q\"\\\u00e9","b":[1,-2.5e3,true,false,null],"c":{}})",
       .want = R"({"a":"q\"\\\u00e9","b":[1,-2.5e3,true,false,null],"c":{}})"},
      {.name = "not JSON",
       .in = R"({"params":{"value":"s3cr3t")",
       .want = "[unparsed DevTools message of 27 bytes]"},
      {.name = "trailing text",
       .in = R"({"a":1} {"b":2})",
       .want = "[unparsed DevTools message of 15 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactDevToolsMessage(c.in), c.want);
  }
}

TEST(RedactDevToolsMessage, LongStringsAndMessagesAreCut) {
  const std::string data(3 << 20, 'A');
  // The string has 3 << 20 = 3145728 bytes, over the 1024 that are kept whole, so 64 bytes and a
  // note remain. The members after it must still be written.
  const std::string shot = R"({"id":62,"result":{"data":")" + data + R"("},"sessionId":"S"})";
  EXPECT_EQ(redactDevToolsMessage(shot), R"({"id":62,"result":{"data":")" + std::string(64, 'A') +
                                             R"(...[3145728 bytes]"},"sessionId":"S"})");

  // A cut never splits an escape or a UTF-8 sequence.
  const std::string escaped = std::string(63, 'x') + "\\u00e9" + std::string(2000, 'y');
  // The six-byte escape starts at offset 63 and would run past the cut at 64, so it is dropped
  // whole. The note counts the raw bytes: 63 + 6 + 2000 = 2069.
  EXPECT_EQ(redactDevToolsMessage(R"({"s":")" + escaped + R"("})"),
            R"({"s":")" + std::string(63, 'x') + R"(...[2069 bytes]"})");
  const std::string utf8 = std::string(63, 'x') + "\xc3\xa9" + std::string(2000, 'y');
  // A cut at 64 would fall between the two bytes of the character, so safeCut steps back to 63.
  EXPECT_EQ(redactDevToolsMessage(R"({"s":")" + utf8 + R"("})"),
            R"({"s":")" + std::string(63, 'x') + R"(...[2065 bytes]"})");

  // Many short strings: the whole line is cut, after the secrets went.
  std::string many = R"({"params":{"value":"s3cr3t"},"nodes":[)";
  // Gives 140046 bytes of input made of strings too short to be cut singly, so only the message
  // limit of 65536 applies.
  for (int i = 0; i < 20000; ++i) many += R"("node",)";
  many += R"("last"]})";
  const std::string out = redactDevToolsMessage(many);
  // The note is appended after the cut and takes 28 bytes here, so the line may exceed the limit
  // by that much; 64 leaves room for it.
  EXPECT_LE(out.size(), kMaxLoggedMessage + 64);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(out.ends_with("...[message of " + std::to_string(many.size()) + " bytes]"))
      << out.substr(out.size() - 80);
}

TEST(IsDevToolsMessage, OnlyJSONObjects) {
  EXPECT_TRUE(isDevToolsMessage(R"({"id":1})"));
  // Only the first character that is not blank decides, so an unclosed brace is enough. Empty text
  // has no such character and gives false.
  EXPECT_TRUE(isDevToolsMessage("  \n{"));
  EXPECT_FALSE(isDevToolsMessage("received close frame"));
  EXPECT_FALSE(isDevToolsMessage(""));
}

}  // namespace
}  // namespace pixtrand::service
