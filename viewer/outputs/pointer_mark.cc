/*
 * Turns a pen report into a mark, and the mark into runs of pixels. `pointer_mark` clamps the pen
 * to the screen, sends the point through `turn_point` and picks shape and radius. `for_each_span`
 * reduces each shape to horizontal runs in the target's coordinates and leaves clipping to its
 * caller. `with_pointer` clips them and writes them into a copy, so the picture passed in is not
 * changed. Nothing is kept between calls.
 */
#include "outputs/pointer_mark.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pixrelay::view {
namespace {

// In the upright picture's pixels (a pen tip is about 2 mm, 30 pixels of the tablet's screen).
constexpr double RING_RADIUS = 22;
constexpr double RING_LINE = 5;
// The dot's radius at no pressure; the next is the one at full pressure.
constexpr double DOT_SMALLEST = 5;
constexpr double DOT_LARGEST = 18;
constexpr double ERASER_RADIUS = 20;

}  // namespace

// The flip comes after the rotation and uses the turned height. With 100 x 200 upright and a
// quarter turn, (10, 20) becomes (180, 10) in 200 x 100, and a flip then makes it (180, 90).
PicturePoint turn_point(PicturePoint point, std::size_t upright_width, std::size_t upright_height,
                        Orientation turn) {
  auto width = static_cast<double>(upright_width);
  auto height = static_cast<double>(upright_height);
  // Brings the angle to 0 to 3 quarters, negative ones too: -90 gives -1, then 3.
  for (int quarter = ((turn.rotate / 90) % 4 + 4) % 4; quarter > 0; --quarter) {
    // A quarter clockwise: what was at (x, y) is at (height - y, x), and the sides swap.
    point = {.x = height - point.y, .y = point.x};
    std::swap(width, height);
  }
  if (turn.flip) point.y = height - point.y;
  return point;
}

std::optional<PointerMark> pointer_mark(const PenReport& pen, Orientation turn, double size) {
  if (!pen.in_range) return std::nullopt;
  const PicturePoint at =
      turn_point({.x = std::clamp(pen.x, 0.0, static_cast<double>(SCREEN_WIDTH)),
                  .y = std::clamp(pen.y, 0.0, static_cast<double>(SCREEN_HEIGHT))},
                 SCREEN_WIDTH, SCREEN_HEIGHT, turn);
  PointerMark mark{.x = at.x, .y = at.y, .radius = 0, .line = RING_LINE * size};
  const double pressure = std::clamp(pen.pressure, 0.0, 1.0);
  if (pen.eraser) {
    mark.shape = pen.touching ? MarkShape::eraser_touching : MarkShape::eraser;
    mark.radius = ERASER_RADIUS * size;
  } else if (pen.touching) {
    mark.shape = MarkShape::dot;
    // Linear in the pressure: 0.5 gives 5 + 13 * 0.5 = 11.5 at size 1.
    mark.radius = (DOT_SMALLEST + (DOT_LARGEST - DOT_SMALLEST) * pressure) * size;
  } else {
    mark.shape = MarkShape::ring;
    mark.radius = RING_RADIUS * size;
  }
  return mark;
}

// `scale` moves only the centre. Radius and line are used as they are, so a caller that wants a
// larger mark asks `pointer_mark` for it through `size`.
void for_each_span(const PointerMark& mark, double scale, double offset_x, double offset_y,
                   const std::function<void(int y, int x_from, int x_to)>& span) {
  const double cx = offset_x + mark.x * scale;
  const double cy = offset_y + mark.y * scale;
  const double outer = mark.radius;
  const double inner = std::max(0.0, mark.radius - mark.line);
  const bool filled = mark.shape == MarkShape::dot || mark.shape == MarkShape::eraser_touching;
  const bool square = mark.shape == MarkShape::eraser || mark.shape == MarkShape::eraser_touching;
  // Rounding an edge to the nearest whole takes in the pixels whose centres lie inside it: an edge
  // at 10.4 starts at pixel 10, one at 10.6 at pixel 11. A very narrow run can come out empty.
  const auto whole = [](double v) { return static_cast<int>(std::lround(v)); };
  for (int y = static_cast<int>(std::floor(cy - outer));
       y <= static_cast<int>(std::ceil(cy + outer)); ++y) {
    // Measured from the middle of the row; skipping rows beyond `outer` also keeps the square root
    // below from a negative number.
    const double dy = std::abs(y + 0.5 - cy);
    if (dy > outer) continue;
    if (square) {
      if (filled || dy >= inner) {
        span(y, whole(cx - outer), whole(cx + outer));
      } else {
        span(y, whole(cx - outer), whole(cx - inner));
        span(y, whole(cx + inner), whole(cx + outer));
      }
      continue;
    }
    const double half_outer = std::sqrt(outer * outer - dy * dy);
    if (filled || dy >= inner) {
      span(y, whole(cx - half_outer), whole(cx + half_outer));
    } else {
      const double half_inner = std::sqrt(inner * inner - dy * dy);
      span(y, whole(cx - half_outer), whole(cx - half_inner));
      span(y, whole(cx + half_inner), whole(cx + half_outer));
    }
  }
}

Picture with_pointer(const Picture& picture, const PenReport& pen, Orientation turn) {
  Picture out = picture;
  const auto mark = pointer_mark(pen, turn);
  if (!mark) return out;
  const std::size_t pixel = bytes_of(out.kind);
  const auto fill = [&out, pixel](const PointerMark& shape, std::uint8_t level) {
    for_each_span(shape, 1.0, 0, 0, [&](int y, int from, int to) {
      // The sign is tested before the cast, which would turn a negative row into a huge one.
      if (y < 0 || static_cast<std::size_t>(y) >= out.height) return;
      from = std::max(from, 0);
      to = std::min(to, static_cast<int>(out.width));
      // A run wholly beside the picture ends up empty or reversed after clipping and must not
      // reach the pointer arithmetic.
      if (from >= to) return;
      std::uint8_t* first = out.pixels.data() + static_cast<std::size_t>(y) * out.row_bytes() +
                            static_cast<std::size_t>(from) * pixel;
      if (out.kind == PixelKind::gray) {
        std::fill_n(first, to - from, level);
        return;
      }
      // Blue, green and red at the level; the fourth byte stays 255.
      for (int x = from; x < to; ++x, first += pixel) std::fill_n(first, 3, level);
    });
  };
  // A white mark one pixel larger under the black one: its edge.
  PointerMark edge = *mark;
  edge.radius += 1.5;
  // The hole shrinks by as much as the outside grows: for a ring, 23.5 outside and 23.5 - 8 = 15.5
  // inside, against 22 and 17. White thus shows on both sides of the black line.
  edge.line += 3;
  // White goes first, as the black mark then covers all but its edge.
  fill(edge, 255);
  fill(*mark, 0);
  return out;
}

}  // namespace pixrelay::view
