// The one page the viewer serves: HTML, CSS and plain JavaScript, nothing fetched from
// elsewhere. It opens the live connection (/live, with the page's own ?token=), draws the
// pictures and their changes on a canvas scaled to fit at the screen's own pixel density,
// shows the stream's state and the pen, and connects again by itself when the viewer goes.
//
// For tests and benchmarks it marks each picture it has drawn: document.body.dataset.picture
// holds its number and a "pixrelay-picture" event (detail: the number) is dispatched on window,
// at the frame that shows it; document.body.dataset.state holds the state shown.
#pragma once

#include <string_view>

namespace pixrelay::view {

[[nodiscard]] std::string_view web_page();

}  // namespace pixrelay::view
