// What the served page is sent: the rectangles in which a picture differs from the one before,
// each encoded once as a PNG tile, in one binary message per change; the whole picture the same
// way for a page that has nothing (or is too far behind); the stream's state and the pen as
// small text messages.
//
// A picture message, all numbers little-endian:
//   u8 'P', u8 flags (1: the whole picture, the page starts again from it), u16 width,
//   u16 height (the whole picture's), u32 number (the picture's, low 32 bits), u16 tiles,
//   then per tile: u16 x, u16 y, u16 width, u16 height, u32 bytes, the tile as a PNG (gray,
//   or RGB for a colour picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

/// A rectangle of a picture, in its pixels.
struct Rect {
  std::size_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// The side of the square cells in which pictures are compared: a change is sent as the cells
/// it touches, joined into rectangles.
inline constexpr std::size_t CHANGE_CELL = 32;

/// The rectangles that cover every pixel in which `after` differs from `before` (pictures of
/// one size and kind): the changed cells, each row's neighbouring cells joined, and rows of the
/// same span below one another joined, clipped to the picture. Empty when nothing differs.
[[nodiscard]] std::vector<Rect> changed_rects(const Picture& before, const Picture& after);

/// A picture message (above) holding `rects` of `picture`, or, with `whole`, the whole picture
/// as one tile. An error text when libpng fails.
[[nodiscard]] std::expected<std::string, std::string> picture_message(const Picture& picture,
                                                                      std::span<const Rect> rects,
                                                                      bool whole,
                                                                      std::uint64_t number);

/// The stream's state as the page shows it:
/// {"state":"live|resting|stale|ended|failed","reason":"..."}.
[[nodiscard]] std::string state_message(const StreamState& state);

/// Pen reports as {"pen":[[x,y,pressure,flags],...]}, flags 1 in range, 2 touching,
/// 4 eraser; x and y in the pixels of the pictures as served: `turn` (the user's) applied to a
/// position in the upright picture of `upright_width` x `upright_height`.
[[nodiscard]] std::string pen_message(std::span<const PenReport> reports, Orientation turn,
                                      std::size_t upright_width, std::size_t upright_height);

/// `text` as a JSON string's contents (quotes, backslashes and control characters escaped).
[[nodiscard]] std::string json_escaped(std::string_view text);

}  // namespace pixrelay::view
