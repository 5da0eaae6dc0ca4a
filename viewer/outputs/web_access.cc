/*
 * Turns the text of options, request headers and peer addresses into verdicts, parts or error
 * texts, keeping no state between calls. Numeric addresses are recognised by inet_pton, which
 * looks up no names, so no verdict here depends on a resolver. The query that split_target cuts
 * off is in the form query_value reads, and a value found there can go to same_token as it stands.
 * Both return views into the caller's text, which must outlive them.
 */
#include "outputs/web_access.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "error/utf8.h"
#include "os_text.h"

namespace pixrelay::view {
namespace {

constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_numeric_v4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool is_numeric_v6(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host part of a Host header ("[::1]:8080" -> "::1", "localhost:8080" -> "localhost").
std::string_view host_part(std::string_view host) {
  // The brackets keep an IPv6 address's own colons from being taken for the port's. An unclosed
  // bracket gives an empty name, as does an unbracketed "::1", which is cut at its first colon;
  // names_loopback_host refuses both.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

std::expected<ServeAddress, std::string> parse_serve_address(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string address = DEFAULT_SERVE_ADDRESS;
  std::string_view port_text = text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The bound is tested before text[close + 1] is read, so "[::1]" without a port stops here. In
    // "[::1]:8080" close is 4, the colon is at 5 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(quoted + " must be [IPV6]:PORT, for example [::1]:8080");
    }
    address = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    if (!is_numeric_v6(address)) {
      return std::unexpected(quoted + ": " + address + " is not an IPv6 address");
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    // The split was at the last colon, so "::1:8080" leaves "::1" here. A colon still in the
    // address means IPv6 without brackets, where address and port cannot be told apart.
    if (address.find(':') != std::string::npos) {
      return std::unexpected(quoted + ": an IPv6 address goes in brackets, as in [::1]:8080");
    }
    if (!is_numeric_v4(address)) {
      return std::unexpected(quoted + ": \"" + address +
                             "\" is not an IP address such as 127.0.0.1, 0.0.0.0 (every "
                             "address of this computer) or 192.168.1.20");
    }
  }
  // Checking for digits first gives a sign, a space or a missing port the message about the form,
  // and leaves only the size to go wrong below.
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(quoted + " must be [ADDR:]PORT, for example 8080 or 0.0.0.0:8080");
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Two kinds of too large meet here: 70000 fits an unsigned and fails the comparison, while a
  // number too long for an unsigned makes from_chars report an error. Port 0 passes.
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(quoted + ": the port must be at most 65535");
  }
  return ServeAddress{.address = std::move(address), .port = port};
}

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string token_error(std::string_view token) {
  // Characters are judged before length, so a short token with a bad character is told about the
  // character.
  if (token.find_first_not_of(std::string(URL_SAFE) + ".~") != std::string_view::npos) {
    return "a token may hold only letters, digits, '-', '_', '.' and '~', which a URL carries "
           "as they are";
  }
  if (token.size() < MIN_TOKEN_LENGTH) {
    return "a token must be at least " + std::to_string(MIN_TOKEN_LENGTH) +
           " characters long, to be as hard to guess as the viewer's own";
  }
  return "";
}

std::expected<std::string, std::string> make_token() {
  std::array<std::uint8_t, 24> random{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the array is full. A return of 0 sets no errno and is reported as
  // EIO.
  while (got < random.size()) {
    const ssize_t read = ::getrandom(random.data() + got, random.size() - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      return std::unexpected("cannot make a token for the page: " +
                             os_text(read < 0 ? errno : EIO));
    }
    got += static_cast<std::size_t>(read);
  }
  // 24 bytes are 32 characters of 6 bits, without padding.
  std::string token;
  // Each step packs three bytes into 24 bits and takes them out as four 6-bit indexes, highest
  // first: bytes 0, 0, 1 give "AAAB". The array's size must stay a multiple of 3, or random[i + 2]
  // would read past its end.
  for (std::size_t i = 0; i < random.size(); i += 3) {
    const std::uint32_t bits = random[i] << 16 | random[i + 1] << 8 | random[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) token += URL_SAFE[(bits >> shift) & 63];
  }
  return token;
}

bool same_token(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is compared, whatever `given` is; a length that differs only
  // decides the result at the end.
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A `given` that is too short is padded with zero bytes so that the loop runs its full length.
    // Its size has already set `differ`, so the padding cannot produce a match.
    const unsigned char offered = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ |= static_cast<unsigned char>(offered ^ static_cast<unsigned char>(expected[i]));
  }
  // Keeps the compiler from ending the loop at the first difference.
  volatile unsigned char result = differ;
  return result == 0;
}

Target split_target(std::string_view target) {
  // Only the first '?' separates: "/a?b?c" has path "/a" and query "b?c".
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {.path = target, .query = {}};
  return {.path = target.substr(0, question), .query = target.substr(question + 1)};
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The size test makes pair[key.size()] readable, and requiring '=' there keeps the key "token"
    // from matching "tokens=1". The first match wins; "token=" gives an empty value, which differs
    // from none, while a bare "token" is passed over.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool names_loopback_host(std::string_view host) {
  const std::string_view name = host_part(host);
  if (name.empty()) return false;
  // The whole name has to match, so "localhost.example.org" goes on to the numeric test and fails
  // there.
  if (lower(name) == "localhost") return true;
  const std::string text(name);
  return (is_numeric_v4(text) || is_numeric_v6(text)) && is_loopback_address(text);
}

bool is_own_origin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  const std::string given = lower(origin), own = lower(host);
  return given == "http://" + own || given == "https://" + own;
}

std::string peer_group(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  // Plain IPv4 text does not parse as IPv6 and so returns here unchanged, as its own group.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  // Clears the lower 64 bits, so that every address of one network yields the same text:
  // 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  const auto escape = [&](std::string_view bytes) {
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  };
  while (!text.empty()) {
    // The loop ends only because each decoded length is at least one byte, for malformed input
    // too.
    const Utf8Character character = decode_utf8_front(text);
    const std::string_view bytes = text.substr(0, character.length);
    text.remove_prefix(character.length);
    if (!character.code_point) {
      escape(bytes);
      continue;
    }
    const char32_t code = *character.code_point;
    // The test is on the code point but the escape is on its bytes: U+0085 comes out as \xc2\x85.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      escape(bytes);
    } else if (code == '\\') {
      // Doubling the backslash keeps a literal "\x1b" in the input distinct from an escaped ESC
      // byte.
      out += "\\\\";
    } else {
      out += bytes;
    }
  }
  return out;
}

bool has_folded_line(std::string_view head) {
  // A newline that is the last byte has nothing after it to inspect, so the bound ends the search
  // there.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

std::string frame_ancestors_error(std::string_view sources) {
  if (sources.find_first_not_of(" ") == std::string_view::npos) {
    return "the sources may not be empty: 'none' lets no page embed it";
  }
  for (const char c : sources) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are negative and below
    // 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ';' || c == ',') {
      return "the sources are a space-separated list such as \"'self' https://example.org\", "
             "of printable ASCII characters without ';' or ','";
    }
  }
  return "";
}

}  // namespace pixrelay::view
