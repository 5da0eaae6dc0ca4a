// The names the browser view's server, its requests and its pages share: Boost's networking
// and the limits they all keep. Private to outputs/web*.
#pragma once

#include <string_view>
#include <utility>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace pixrelay::view::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline std::string_view view_of(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace pixrelay::view::web
