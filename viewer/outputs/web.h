// The browser view (--serve): an HTTP and WebSocket server, on one thread of its own, that
// serves the live screen to any number of pages at once.
//
//   /               the page (outputs/web_page.h)
//   /snapshot.png   the newest picture, as --snapshot writes it
//   /live           the WebSocket: the stream's state, then the whole picture, then each
//                   change as PNG tiles of the rectangles it touched, and the pen
//                   (outputs/web_changes.h says what the messages hold)
//
// Each change is encoded once, whatever the number of pages. A page gets what it lacks when it
// can take it: the changes since its picture when they are fewer bytes than the whole newest
// picture, the whole newest picture otherwise; so a page that reads slowly skips to the newest
// and nothing queues up for it. A page that takes nothing for STALL_LIMIT is dropped. Off the
// loopback address every request needs the token (403 without it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "layout.h"
#include "outputs/output.h"
#include "outputs/web_access.h"

namespace pixrelay::view {

/// How long a page may take nothing of what it is sent (the kernel's queue for it does not go
/// down) before it is dropped.
inline constexpr std::chrono::seconds STALL_LIMIT{10};
/// How long a client may take to send a request's head (a client that trickles its headers
/// is cut off after it).
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{5};
/// The largest request head served; a larger one gets 431.
inline constexpr std::size_t HEADER_LIMIT = 8 * 1024;

struct WebSettings {
  ServeAddress address;
  /// The token every request must carry as ?token=; none: on a loopback address no token is
  /// asked, on any other the output makes one when it starts.
  std::optional<std::string> token;
  /// The user's turn of the pictures (--rotate, --flip), for the pen's positions.
  Orientation turn;
  /// The page's Content-Security-Policy frame-ancestors sources (who may embed it); none: no
  /// such directive, anyone may.
  std::optional<std::string> frame_ancestors;
  /// Say what the server does (pages connecting and dropped, requests refused).
  bool verbose = false;
};

/// The server. `start` listens (an error text such as "cannot serve on 0.0.0.0:80: Permission
/// denied" when it cannot) and prints the page's address on standard error, with the token;
/// `run` serves until the run stops or fails (after the stream's end too: the page then shows
/// the last picture as ended).
[[nodiscard]] std::unique_ptr<Output> make_web_output(WebSettings settings);

}  // namespace pixrelay::view
