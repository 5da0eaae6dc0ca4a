// A request's head, as the browser view reads it: checked as it was sent, then parsed by
// Beast's parser. Apart from the socket, so that what is refused, and with which text, can be
// tested alone.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/beast/http.hpp>

namespace pixrelay::view::web {

/// A request's head that cannot be served: the answer's status and why, for --verbose.
struct HeadFault {
  boost::beast::http::status status;
  std::string why;
};

/// A request parsed from its head, and how many bytes of the head the parser took.
struct ParsedHead {
  boost::beast::http::request<boost::beast::http::empty_body> request;
  std::size_t used = 0;
};

/// Parses `head`, a request's bytes up to and with its empty line (at most `header_limit`
/// bytes). Refused with 400 and "malformed request: ..." when it has a folded line, does not
/// parse, names more than one Host, has a Transfer-Encoding, or announces a body (no request
/// served here has one).
[[nodiscard]] std::expected<ParsedHead, HeadFault> parse_head(std::string_view head,
                                                              std::size_t header_limit);

}  // namespace pixrelay::view::web
