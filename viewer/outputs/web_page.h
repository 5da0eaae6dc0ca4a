// The one page the viewer serves: HTML, CSS and plain JavaScript, nothing fetched from
// elsewhere. It opens the live connection (/live, with the page's own ?token=), draws the
// pictures and their changes on a canvas scaled to fit at the screen's own pixel density,
// shows the stream's state and the pen, and connects again by itself when the viewer goes (but
// not when the viewer refuses its link with 403: it then says the link is no longer valid).
// It says "drawn N" on the live connection once picture N is shown, and "whole" when it could
// not apply a message.
//
// Its own controls, as keys and as buttons that show while the pointer moves (none with
// ?clean): turn (r, R; kept in the URL as ?rotate=), fit width or page (w; ?fit=width), zoom
// (wheel, pinch, + - 0, 1 for the screen's own pixels), move (drag, arrows), inverted colours
// (i; ?invert), fullscreen (f), the snapshot at full resolution (s). ?clean hides the buttons
// and every state label but stale, ended, failed and the invalid link; ?clean=0 is not clean.
//
// For tests and benchmarks it marks each picture it has drawn: document.body.dataset.picture
// holds its number and a "pixrelay-picture" event (detail: the number) is dispatched on window,
// at the frame that shows it; document.body.dataset.state holds the state shown.
#pragma once

#include <string_view>

namespace pixrelay::view {

[[nodiscard]] std::string_view web_page();

}  // namespace pixrelay::view
