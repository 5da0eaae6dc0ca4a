// A request's head as the browser view reads it: served, or refused with 400 and the reason
// --verbose prints.
#include "outputs/web_head.h"

#include <string>

#include <gtest/gtest.h>

namespace pixrelay::view::web {
namespace {

namespace http = boost::beast::http;

// Far longer than any head below, so no refusal here is due to length.
constexpr std::size_t LIMIT = 8 * 1024;

TEST(ParseHead, ServesAPlainGet) {
  const std::string head =
      "GET /live?token=abc HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n\r\n";
  const auto parsed = parse_head(head, LIMIT);
  ASSERT_TRUE(parsed) << parsed.error().why;
  // `used` covers the head through its closing blank line, which is where any further bytes of the
  // connection would begin.
  EXPECT_EQ(parsed->used, head.size());
  EXPECT_EQ(parsed->request.method(), http::verb::get);
  EXPECT_EQ(parsed->request.target(), "/live?token=abc");
  EXPECT_EQ(parsed->request[http::field::host], "127.0.0.1:8080");
  EXPECT_EQ(parsed->request[http::field::upgrade], "websocket");
  EXPECT_TRUE(parsed->request.keep_alive());
}

TEST(ParseHead, RefusesWhatAProxyAndThisServerCouldReadApart) {
  struct Case {
    const char* name;
    std::string head;
    std::string why;  // empty: only its start is known (the parser's own words follow)
  };
  // In HTTP/1.1 a header line that starts with a space or a tab continues the line before it,
  // hence two ways to fold. The body case has a Content-Length of 5 and no bytes after the blank
  // line: the announcement alone is enough to be refused.
  const Case cases[] = {
      {"a folded line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n 2\r\n\r\n",
       "malformed request: a folded header line"},
      {"a folded line after a tab", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\tX-A: 1\r\n\r\n",
       "malformed request: a folded header line"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\n\r\n",
       "malformed request: more than one Host"},
      {"a Transfer-Encoding",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "malformed request: a Transfer-Encoding"},
      {"a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", ""},
      {"not HTTP", "HELLO THERE\r\n\r\n", ""},
      {"a bad field name", "GET / HTTP/1.1\r\nHo st: 127.0.0.1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_head(c.head, LIMIT);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, http::status::bad_request);
    // The parser's wording belongs to the library, so only the prefix is compared, and the length
    // shows that some reason follows it.
    if (c.why.empty()) {
      EXPECT_TRUE(parsed.error().why.starts_with("malformed request: ")) << parsed.error().why;
      EXPECT_GT(parsed.error().why.size(), std::string("malformed request: ").size());
    } else {
      EXPECT_EQ(parsed.error().why, c.why);
    }
  }
}

}  // namespace
}  // namespace pixrelay::view::web
