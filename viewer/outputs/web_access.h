// Who may see the served screen: the address it is served on, the token that guards it off the
// loopback address, and the checks of a request's Host and Origin. Pure functions, so that the
// rules can be tested without a socket.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pixrelay::view {

/// The address the page is served on, from `--serve [ADDR:]PORT`.
struct ServeAddress {
  std::string address;  // a numeric IPv4 or IPv6 address, without brackets
  unsigned port = 0;    // 0: the system picks one (the URL printed says which)
  friend bool operator==(const ServeAddress&, const ServeAddress&) = default;
};

/// The address served on when `--serve` names only a port.
inline constexpr const char* DEFAULT_SERVE_ADDRESS = "127.0.0.1";

/// "8080", "0.0.0.0:8080", "192.168.1.20:8080", "[::1]:8080". The port is an unsigned decimal
/// number up to 65535; the address a numeric one (no host names: the viewer would not know
/// which of a name's addresses to listen on). An error text saying what is wrong otherwise.
[[nodiscard]] std::expected<ServeAddress, std::string> parse_serve_address(std::string_view text);

/// Whether `address` (numeric) is a loopback address (127.0.0.0/8, ::1), where only the
/// computer's own users can connect and no token is needed.
[[nodiscard]] bool is_loopback_address(std::string_view address);

/// The shortest token the viewer accepts from `--serve-token`: 22 characters carry 128 bits in
/// the 64 URL-safe characters it makes its own from.
inline constexpr std::size_t MIN_TOKEN_LENGTH = 22;

/// The most connections of one peer group (peer_group) open at once, pages and plain requests,
/// authenticated or not: whoever holds the token (any student of a class) cannot take every
/// place. A new one beyond it takes the place of the peer's oldest plain connection that waits
/// for its next request, or is closed when there is none; the peer's pages stay. Room enough
/// for one user's many tabs. Not for connections from the served address to itself (the
/// computer's own users, or a proxy in front of the viewer that brings every client).
inline constexpr std::size_t OPEN_PER_PEER = 32;

/// An error text when `token` cannot guard the page: shorter than MIN_TOKEN_LENGTH, or with a
/// character that is not URL-safe (letters, digits, '-', '_', '.', '~'). Empty when it can.
[[nodiscard]] std::string token_error(std::string_view token);

/// A new token: 192 bits from the system's random source in 32 URL-safe characters
/// (base64url without padding). An error text when the system gives no random bytes.
[[nodiscard]] std::expected<std::string, std::string> make_token();

/// Whether `given` equals `expected`, in a time that depends only on `expected`'s length, so
/// that the time a refusal takes says nothing about how much of a guess was right.
[[nodiscard]] bool same_token(std::string_view given, std::string_view expected);

/// A request target split into its path and its query (without '?').
struct Target {
  std::string_view path;
  std::string_view query;
};
[[nodiscard]] Target split_target(std::string_view target);

/// The value of `key` in a query such as "a=1&token=XYZ" (as it is written: tokens are
/// URL-safe and need no decoding), or none when it is not there.
[[nodiscard]] std::optional<std::string_view> query_value(std::string_view query,
                                                          std::string_view key);

/// Whether a Host header names the loopback address ("127.0.0.1:8080", "localhost:8080",
/// "[::1]:8080"). On the loopback address without a token only such requests are served, so
/// that a web site whose name a resolver points at 127.0.0.1 cannot read the screen through
/// the user's own browser.
[[nodiscard]] bool names_loopback_host(std::string_view host);

/// Whether a WebSocket's Origin header is this server's own page: "http://" or "https://"
/// followed by exactly the Host (host and port, letters in any case). Browsers send Origin with
/// every WebSocket and let any page open one anywhere: without this check any site the user
/// visits could watch the screen. https is accepted because an HTTPS reverse proxy in front of
/// the viewer passes the browser's Host on while its page's origin is https; a page of another
/// site never has this server's host and port.
[[nodiscard]] bool is_own_origin(std::string_view origin, std::string_view host);

/// The group a peer's connections are counted in for the per-peer limits: an IPv4 address as
/// it is (an IPv4-mapped IPv6 one as its IPv4 address), an IPv6 address by its /64 network
/// ("2001:db8:1:2::/64"), since one machine commonly holds a whole /64. `address` is numeric;
/// anything else is its own group.
[[nodiscard]] std::string peer_group(std::string_view address);

/// `text` as it may be printed on a terminal: bytes that are not UTF-8, the C0 and C1 control
/// characters (U+0080 to U+009F, which terminals act on as they do on ESC) and DEL written as
/// \xNN (the UTF-8 bytes of a C1 character each so), a backslash as \\. For what a request
/// brought (its path, Host, Origin) in --verbose lines.
[[nodiscard]] std::string printable(std::string_view text);

/// A folded header line (a line of the head that starts with a space or a tab, the obsolete
/// continuation of the line before) in a request's head `head` (its bytes up to and with the
/// empty line). Beast's parser joins such lines into one value; a proxy in front of the viewer
/// may read them otherwise, so that the two would not agree on what was asked.
[[nodiscard]] bool has_folded_line(std::string_view head);

/// The --serve-frame-ancestors value's fault, or empty when it can be the page's
/// Content-Security-Policy frame-ancestors sources: printable ASCII without ';' or ',' (which
/// would end the directive or the policy), not empty.
[[nodiscard]] std::string frame_ancestors_error(std::string_view sources);

}  // namespace pixrelay::view
