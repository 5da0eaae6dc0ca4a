#include "outputs/web_head.h"

#include "outputs/web_access.h"

namespace pixrelay::view::web {

namespace http = boost::beast::http;

std::expected<ParsedHead, HeadFault> parse_head(std::string_view head, std::size_t header_limit) {
  const auto malformed = [](std::string what) {
    return std::unexpected(
        HeadFault{.status = http::status::bad_request, .why = "malformed request: " + what});
  };
  if (has_folded_line(head)) return malformed("a folded header line");
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(0);
  boost::system::error_code parsed;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), parsed);
  if (parsed || !parser.is_header_done()) {
    return malformed(parsed ? parsed.message() : std::string("an unended head"));
  }
  const auto& fields = parser.get();
  if (fields.count(http::field::host) > 1) return malformed("more than one Host");
  if (fields.count(http::field::transfer_encoding) > 0) {
    // No request served here has a body, and a coding the parser does not know would leave
    // it and a proxy in front of it disagreeing on where the request ends.
    return malformed("a Transfer-Encoding");
  }
  if (!parser.is_done()) return malformed("a body");
  return ParsedHead{.request = parser.release(), .used = used};
}

}  // namespace pixrelay::view::web
