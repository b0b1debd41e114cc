/*
 * Pins down what the request head parser and its helpers promise: which inputs are complete,
 * unfinished, invalid or too large, and what header and query lookups return. The tests feed
 * literal texts with no socket involved, so each stands by itself.
 */
#include "viz/http/request.hpp"

#include <gtest/gtest.h>

namespace ovix::viz::http {
namespace {

TEST(ParseRequestHead, ReadsRequestLineAndHeaders) {
  const auto r = parse_request_head(
      "GET /viewer/index%2Ehtml?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5\r\nX-A:  v \r\n\r\nrest", 1024);
  ASSERT_EQ(r.status, ParseStatus::Complete);
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.target, "/viewer/index%2Ehtml?x=1");  // escapes are not decoded
  EXPECT_EQ(r.request.path(), "/viewer/index%2Ehtml");
  EXPECT_EQ(r.request.query(), "x=1");
  EXPECT_EQ(r.request.header("host"), "127.0.0.1:5");
  EXPECT_EQ(r.request.header("X-A"), "v");
  // 39 bytes of request line, 19 of Host, 10 of X-A and 2 for the empty line, line ends included.
  // The trailing "rest" is not counted, so a caller that erases head_size bytes keeps what follows
  // the head.
  EXPECT_EQ(r.head_size, 70u);
}

TEST(ParseRequestHead, TableOfOutcomes) {
  struct Case {
    const char* input;
    ParseStatus status;
  };
  const Case cases[] = {
      {"", ParseStatus::Incomplete},
      {"GET / HTTP/1.1\r\nHost: a", ParseStatus::Incomplete},
      {"FOO / HTTP/1.1\r\n\r\n", ParseStatus::Complete},  // any method token parses
      {"GET / HTTP/1.0\r\n\r\n", ParseStatus::Complete},
      {"\x16\x03\x01\x02\x00", ParseStatus::Invalid},  // a TLS hello
      {"GET / HTTP/2.0\r\n\r\n", ParseStatus::Invalid},
      {"GET /\r\n\r\n", ParseStatus::Invalid},
      {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
      {"G(T / HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", ParseStatus::Invalid},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseStatus::Invalid},
      {"GET / HTTP/1.1\r\nX: a\x01"
       "b\r\n\r\n",
       ParseStatus::Invalid},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
  };
  // The input is a C string, so the view given to the parser ends at the first zero byte: the row
  // starting with \x16 passes four bytes, not five.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request_head(c.input, 1024).status, c.status) << c.input;
  }
}

TEST(ParseRequestHead, HeadsOverTheLimitAreTooLarge) {
  // 119 bytes without a final empty line. Past the limit of 64 the answer must be TooLarge, not
  // Incomplete, or a caller would go on reading.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a');
  EXPECT_EQ(parse_request_head(head, 64).status, ParseStatus::TooLarge);
  EXPECT_EQ(parse_request_head(head + "\r\n\r\n", 64).status, ParseStatus::TooLarge);
  EXPECT_EQ(parse_request_head(head + "\r\n\r\n", 1024).status, ParseStatus::Complete);
}

TEST(ParseRequestHead, RepeatedHeadersAreNotASingleValue) {
  const auto r = parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 1024);
  std::size_t count = 0;
  EXPECT_FALSE(r.request.header("Host", &count));
  EXPECT_EQ(count, 2u);
}

TEST(QueryParameter, FindsExactNamesWithoutDecoding) {
  EXPECT_EQ(query_parameter("theme=dark&token=ab%20", "token"), "ab%20");
  EXPECT_EQ(query_parameter("xtoken=1&token=2", "token"), "2");
  // A name without "=" is present with an empty value, which is not the same as absent.
  EXPECT_EQ(query_parameter("token", "token"), "");
  EXPECT_FALSE(query_parameter("tokens=1", "token"));
  EXPECT_FALSE(query_parameter("", "token"));
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace ovix::viz::http
