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

/// Whether a WebSocket's Origin header is this server's own page ("http://" + Host). Browsers
/// send Origin with every WebSocket and let any page open one anywhere: without this check any
/// site the user visits could watch the screen.
[[nodiscard]] bool is_own_origin(std::string_view origin, std::string_view host);

}  // namespace pixrelay::view
