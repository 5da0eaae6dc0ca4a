// Who may see the served screen: --serve's address, the token's rules and its comparison, the
// request's target, Host and Origin; and the command line's --serve options.
#include "outputs/web_access.h"

#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"

namespace pixrelay::view {
namespace {

TEST(ServeAddress, ReadsPortsAndNumericAddressesAndSaysWhatIsWrong) {
  struct Case {
    const char* text;
    // nullopt marks an input that must be refused, and only then does the loop look at `said`.
    std::optional<ServeAddress> parsed;
    const char* said;  // a part of the error text, when refused
  };
  // 65535 is the largest 16-bit port and 65536 the first beyond it. The twenty nines do not fit in
  // 64 bits either, yet must get the same "at most 65535" answer rather than wrap round to some
  // valid port. "::1:8080" is refused because it also reads as a complete IPv6 address, so without
  // brackets the port cannot be told from the last group.
  const Case cases[] = {
      {"8080", ServeAddress{"127.0.0.1", 8080}, ""},
      {"0", ServeAddress{"127.0.0.1", 0}, ""},
      {"65535", ServeAddress{"127.0.0.1", 65535}, ""},
      {"0.0.0.0:80", ServeAddress{"0.0.0.0", 80}, ""},
      {"192.168.1.20:8080", ServeAddress{"192.168.1.20", 8080}, ""},
      {"[::1]:8080", ServeAddress{"::1", 8080}, ""},
      {"[::]:8080", ServeAddress{"::", 8080}, ""},
      {"65536", std::nullopt, "at most 65535"},
      {"99999999999999999999", std::nullopt, "at most 65535"},
      {"", std::nullopt, "[ADDR:]PORT"},
      {"-1", std::nullopt, "[ADDR:]PORT"},
      {"0x50", std::nullopt, "[ADDR:]PORT"},
      {"127.0.0.1:", std::nullopt, "[ADDR:]PORT"},
      {"localhost:8080", std::nullopt, "is not an IP address"},
      {"300.1.1.1:8080", std::nullopt, "is not an IP address"},
      {"::1:8080", std::nullopt, "in brackets"},
      {"[::1]8080", std::nullopt, "[IPV6]:PORT"},
      {"[1.2.3.4]:8080", std::nullopt, "not an IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_serve_address(c.text);
    if (c.parsed) {
      // ASSERT rather than EXPECT: the next line dereferences the result, which holds no address
      // after a refusal.
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.said), std::string::npos) << parsed.error();
      // Every refusal repeats the input between double quotes, the empty one included, which has
      // to show up as a bare pair of quotes.
      EXPECT_NE(parsed.error().find(std::string("\"") + c.text + "\""), std::string::npos)
          << "the message does not quote what was given: " << parsed.error();
    }
  }
}

TEST(ServeAddress, LoopbackIsThe127NetworkAndIpv6sOneAddress) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(is_loopback_address(address)) << address;
  }
  for (const char* address : {"0.0.0.0", "::", "192.168.1.20", "128.0.0.1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(is_loopback_address(address)) << address;
  }
}

TEST(Token, MadeTokensAreLongUrlSafeAndDifferent) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = make_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 32u);  // 192 bits in 6 a character
    // A made token has to pass the same check as one given on the command line, so the two rules
    // cannot drift apart.
    EXPECT_EQ(token_error(*token), "") << *token;
    // This alphabet is narrower than the one for given tokens, which may also hold '.' and '~': 64
    // characters, one for each value of 6 bits.
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*token);
  }
  // The set drops duplicates, so one repeated token would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Token, GivenTokensMustBeLongAndUrlSafe) {
  EXPECT_EQ(token_error("abcdefghijklmnopqrstuv"), "");  // 22 characters
  EXPECT_EQ(token_error("A-B_C.D~E-F_G.H~I-J_K.L~"), "");
  // One character below the minimum: 21 where 22 are needed.
  EXPECT_NE(token_error("abcdefghijklmnopqrstu").find("at least 22"), std::string::npos);
  // Each of these has at least 22 characters, so the refusal can only come from the character
  // rule. '&', '%' and '+' have meanings of their own in a query string and would change the token
  // on its way through a URL.
  for (const char* bad :
       {"abcdefghijklmnopqrstuv+", "abcdefghijklmnopqrstuv/", "abcdefghij klmnopqrstuv",
        "abcdefghijklmnopqrstuv&x=1", "abcdefghijklmnopqrstuv%41", "abcdefghijklmnopqrstuvé"}) {
    EXPECT_NE(token_error(bad).find("only letters, digits"), std::string::npos) << bad;
  }
}

TEST(Token, ComparisonIsExact) {
  const std::string token = "Zq3-Vb_9aLmN0pQrStUvWxYz12345678";
  EXPECT_TRUE(same_token(token, token));
  EXPECT_FALSE(same_token("", token));
  // The first 31 of 32 characters: a matching prefix is not enough, and neither is the whole token
  // with something after it, as the next two checks show.
  EXPECT_FALSE(same_token(token.substr(0, 31), token));
  EXPECT_FALSE(same_token(token + "x", token));
  // The added NUL is part of the std::string's length. A comparison that stopped at the first NUL,
  // as C string functions do, would take the two for equal.
  EXPECT_FALSE(same_token(token + std::string(1, '\0'), token));
  for (std::size_t at : {0u, 15u, 31u}) {
    std::string wrong = token;
    // Flips the lowest bit of the first, a middle or the last character, the smallest change there
    // is: at 31 the '8' becomes '9'.
    wrong[at] ^= 1;
    EXPECT_FALSE(same_token(wrong, token)) << at;
  }
}

TEST(RequestTarget, SplitsPathAndFindsTheToken) {
  EXPECT_EQ(split_target("/snapshot.png?token=abc").path, "/snapshot.png");
  EXPECT_EQ(split_target("/snapshot.png?token=abc").query, "token=abc");
  EXPECT_EQ(split_target("/").query, "");
  EXPECT_EQ(split_target("/?").query, "");
  EXPECT_EQ(query_value("token=abc", "token"), "abc");
  EXPECT_EQ(query_value("clean&token=abc&x=1", "token"), "abc");
  // An empty value and no value are different results: "token=" gives an empty string, while
  // "token" without '=' gives nullopt, as an absent name does.
  EXPECT_EQ(query_value("token=", "token"), "");
  // The name must match whole, from the start of a parameter up to its '='; a plain search for
  // "token=" would wrongly find it inside "xtoken=abc".
  EXPECT_EQ(query_value("xtoken=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("token", "token"), std::nullopt);
  EXPECT_EQ(query_value("", "token"), std::nullopt);
}

TEST(RequestHost, OnlyLoopbackNamesAndOwnOrigins) {
  for (const char* host : {"127.0.0.1:8080", "127.0.0.1", "localhost:8080", "LocalHost:1",
                           "[::1]:8080", "127.9.9.9:80"}) {
    EXPECT_TRUE(names_loopback_host(host)) << host;
  }
  for (const char* host : {"", "evil.example:8080", "localhost.evil.example:8080",
                           "192.168.1.2:8080", "[::1", "0.0.0.0:8080", "127.0.0.1.evil.example"}) {
    EXPECT_FALSE(names_loopback_host(host)) << host;
  }
  EXPECT_TRUE(is_own_origin("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(is_own_origin("http://LOCALHOST:8080", "localhost:8080"));
  EXPECT_FALSE(is_own_origin("http://evil.example", "127.0.0.1:8080"));
  EXPECT_FALSE(is_own_origin("http://127.0.0.1:8081", "127.0.0.1:8080"));
  EXPECT_FALSE(is_own_origin("null", "127.0.0.1:8080"));
  // Taking the scheme off leaves an empty string, equal to the empty Host; the two must still not
  // count as a match.
  EXPECT_FALSE(is_own_origin("http://", ""));
  // Through an HTTPS proxy that passes the browser's Host on.
  EXPECT_TRUE(is_own_origin("https://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(is_own_origin("https://screen.example.org", "Screen.Example.org"));
  // The port is part of the comparison: an https origin without one means 443, which is not the
  // 8080 of this Host.
  EXPECT_FALSE(is_own_origin("https://screen.example.org", "screen.example.org:8080"));
  EXPECT_FALSE(is_own_origin("https://screen.example.org:8443", "screen.example.org"));
  EXPECT_FALSE(is_own_origin("https://evil.example", "screen.example.org"));
  EXPECT_FALSE(is_own_origin("https://screen.example.org.evil.example", "screen.example.org"));
  EXPECT_FALSE(is_own_origin("wss://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(is_own_origin("ftp://127.0.0.1:8080", "127.0.0.1:8080"));
  // An origin is scheme, host and port without a path, so even a lone trailing slash makes it no
  // match.
  EXPECT_FALSE(is_own_origin("https://127.0.0.1:8080/", "127.0.0.1:8080"));
}

TEST(PeerGroup, AnIpv4AddressAloneAndAnIpv6OneByItsNetwork) {
  struct Case {
    const char* address;
    const char* group;
  };
  // An IPv6 address is cut to its first 64 bits: the two addresses in 2001:db8:1:2 share a group,
  // while 2001:db8:1:3::1 gets another. An IPv4 address in its ::ffff: form falls into the same
  // group as the plain one, so both spellings of a peer are counted together.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_group(c.address), c.group) << c.address;
}

TEST(Printable, EscapesControlsC1AndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string printed;
  };
  // Some literals are split before "31m" because a \x escape takes every hex digit that follows,
  // and would swallow the 3 and the 1. The text with a NUL is built with its length, 3, as it
  // would otherwise end after the 'a'.
  const Case cases[] = {
      {"evil.example:8080", "evil.example:8080"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // é and € stay as they are
      {"a\x1b[2Jb", R"(a\x1b[2Jb)"},
      {"a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"a\x7f", R"(a\x7f)"},
      {"a\xc2\x9b"
       "31m",
       R"(a\xc2\x9b31m)"},            // CSI, U+009B, as UTF-8
      {"a\xc2\x85", R"(a\xc2\x85)"},  // NEL
      {"a\xc2\xa0", "a\xc2\xa0"},     // U+00A0 is no control
      {"a\x9b"
       "31m",
       R"(a\x9b31m)"},  // CSI as one byte
      {"a\xff\xfe", R"(a\xff\xfe)"},
      {"a\xe2\x82", R"(a\xe2\x82)"},  // cut off
      {"a\\x41", R"(a\\x41)"},        // a backslash cannot fake an escape
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.printed) << c.printed;
}

TEST(RequestHead, FoldedLinesAreFound) {
  // The space inside "b c" is no fold; only a space or tab at the start of a line after the
  // request line is one, and that holds for the first header line too.
  EXPECT_FALSE(has_folded_line("GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n"));
  EXPECT_FALSE(has_folded_line("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"));
  EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"));
  EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\n Host: a\r\n\r\n"));
}

TEST(FrameAncestors, SourcesThatKeepToTheirDirective) {
  for (const char* good : {"*", "'none'", "'self'", "'self' https://course.example.org",
                           "https://*.example.org http://192.168.1.20:8080"}) {
    EXPECT_EQ(frame_ancestors_error(good), "") << good;
  }
  EXPECT_NE(frame_ancestors_error("").find("may not be empty"), std::string::npos);
  EXPECT_NE(frame_ancestors_error("  ").find("may not be empty"), std::string::npos);
  // In a Content-Security-Policy header ';' ends a directive and ',' ends a policy, while a line
  // break ends the header itself, so any of them would let the value add more than its sources.
  for (const char* bad : {"'self'; script-src *", "'self', https://a.example", "a\r\nX-Evil: 1",
                          "https://caf\xc3\xa9.example"}) {
    EXPECT_NE(frame_ancestors_error(bad).find("without ';' or ','"), std::string::npos) << bad;
  }
}

// Runs the command line parser as the program would, giving either the options or the exit status.
// The output is captured so that it stays out of the test log; stderr is handed back through `err`
// when asked for.
std::variant<ViewOptions, int> parse(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "pixrelay-view");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so the program name must be inserted before this
  // loop: a later insertion could move the strings and leave the pointers dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto result = parse_view_options(static_cast<int>(argv.size()), argv.data());
  (void)::testing::internal::GetCapturedStdout();
  const std::string said = ::testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = said;
  return result;
}

TEST(ServeOptions, TakenWithNoWindowAndRefusedWhenTheyCannotWork) {
  const auto served = parse({"--input", "-", "--no-window", "--serve", "0.0.0.0:8080",
                             "--serve-token", "abcdefghijklmnopqrstuvwxyz"});
  ASSERT_TRUE(std::holds_alternative<ViewOptions>(served));
  EXPECT_EQ(std::get<ViewOptions>(served).serve, "0.0.0.0:8080");
  EXPECT_EQ(std::get<ViewOptions>(served).serve_token, "abcdefghijklmnopqrstuvwxyz");
  const auto embedded = parse(
      {"--input", "-", "--serve", "8080", "--serve-frame-ancestors", "'self' https://a.example"});
  ASSERT_TRUE(std::holds_alternative<ViewOptions>(embedded));
  EXPECT_EQ(std::get<ViewOptions>(embedded).serve_frame_ancestors, "'self' https://a.example");
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // The first four show that the address and token rules tested above also apply on the command
  // line. Options that only make sense while serving are refused without --serve, and so is
  // --no-window when nothing is served.
  const Case cases[] = {
      {{"--serve", "localhost:8080"}, "is not an IP address"},
      {{"--serve", "70000"}, "at most 65535"},
      {{"--serve", "8080", "--serve-token", "short"}, "at least 22"},
      {{"--serve", "8080", "--serve-token", "abcdefghijklmnopqrstuvw#"}, "only letters"},
      {{"--serve-token", "abcdefghijklmnopqrstuvwxyz"}, "--serve"},
      {{"--input", "-", "--no-window"}, "--serve"},
      {{"--serve", "8080", "--serve-frame-ancestors", "'self'; script-src *"}, "without ';'"},
      {{"--serve-frame-ancestors", "'self'"}, "--serve"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE(joined);
    std::string err;
    const auto parsed = parse(c.args, &err);
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << "accepted";
    EXPECT_EQ(std::get<int>(parsed), 2);
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace pixrelay::view
