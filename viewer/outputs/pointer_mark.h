// The pen's pointer as a shape: where a pen report lands in a turned picture, what mark shows
// it (a ring while the pen hovers, a dot sized by the pressure while it touches, a square for
// the eraser), the mark as horizontal spans, and the mark drawn into a copy of a picture (gray
// or colour). The window draws the same spans in colour over its texture; the video and any other
// output that writes pictures draws them into the picture.
#pragma once

#include <functional>
#include <optional>

#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

/// A point of the upright picture (`upright_width` x `upright_height`, continuous coordinates:
/// pixel (i, j) covers [i, i + 1) x [j, j + 1)) where it lands after `turn`.
struct PicturePoint {
  double x = 0;
  double y = 0;
};
[[nodiscard]] PicturePoint turn_point(PicturePoint point, std::size_t upright_width,
                                      std::size_t upright_height, Orientation turn);

enum class MarkShape {
  ring,            // the tip hovers
  dot,             // the tip touches: filled, its radius grows with the pressure
  eraser,          // the eraser hovers: a square outline
  eraser_touching  // the eraser touches: a filled square
};

struct PointerMark {
  double x = 0;  // its centre, in the turned picture's pixels
  double y = 0;
  double radius = 0;  // half its width, in the same pixels
  double line = 0;    // the outline's width (ring, eraser)
  MarkShape shape = MarkShape::ring;
};

/// The mark of `pen` in a picture that is the upright one turned by `turn`, at `size` times
/// its natural size (1 for the picture's own pixels); none when the pen is out of range.
[[nodiscard]] std::optional<PointerMark> pointer_mark(const PenReport& pen, Orientation turn,
                                                      double size = 1.0);

/// The mark as horizontal spans, one or two a row: `span(y, x_from, x_to)` covers the pixels
/// of row `y` (whole) from `x_from` up to but not including `x_to`, unclipped. `scale` and the
/// offsets place the picture's pixels in the target's (a window's scaled picture).
void for_each_span(const PointerMark& mark, double scale, double offset_x, double offset_y,
                   const std::function<void(int y, int x_from, int x_to)>& span);

/// `picture` (already turned by `turn`) with `pen`'s mark drawn into it: black, edged in white
/// so that it shows on black ink too. Out of range: `picture` as it is.
[[nodiscard]] Picture with_pointer(const Picture& picture, const PenReport& pen, Orientation turn);

}  // namespace pixrelay::view
