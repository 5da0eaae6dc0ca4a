// Finding the layout of a stream from its pixels: the pass length from the bytes that repeat,
// and inside a pass where the picture starts, its row length and its pixel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "layout.h"

namespace pixrelay::view {

/// The longest pass `find_pass_length` looks for.
constexpr std::size_t MAX_DETECTED_PASS = std::size_t{16} << 20;

/// The length of one pass, from the first decoded bytes of a stream: the smallest length L for
/// which the bytes from L on repeat those from 0 (allowing for a screen that changed a little
/// between the passes). A pass holds the whole picture, so L is at least SCREEN_PIXELS (at most
/// MAX_DETECTED_PASS). The table's pass lengths (and those of their whole fractions that could
/// hold a picture) are tried first; otherwise distinctive windows of bytes from the first half
/// propose the distances at which they appear again. A length is taken when at least four in
/// five of the sampled spans that are not flat (not one pixel value) agree. `start` holds at
/// least two passes of the length to be found. nullopt when `start` does not show it: shorter
/// than two passes, every pixel the same (a blank screen, which looks the same under any
/// guess), or passes that change too much.
[[nodiscard]] std::optional<std::size_t> find_pass_length(std::span<const std::uint8_t> start);

/// Whether consecutive passes of `length` bytes in `start` agree (as a still or slowly changing
/// screen's do: at most half of the sampled spans that tell differ). false only when they
/// clearly do not, or for a length of 0; a stream that holds less than 64 KiB beyond one pass,
/// or whose bytes are all flat, agrees with any length.
[[nodiscard]] bool passes_agree(std::span<const std::uint8_t> start, std::size_t length);

/// Where the tablet's 1404 x 1872 picture lies in `pass` (one whole pass), as a layout whose
/// pass_length is pass.size(): a known layout of that pass length when it looks_right (of two,
/// the one whose rows line up better; for a blank screen the table's first). Otherwise a search:
///  - a 4-byte picture where at least a picture's worth of bytes show 255 every fourth byte,
///    anywhere in the pass;
///  - else a 2-byte (when its pixels are gray in RGB565) or a 1-byte picture, at the pass's
///    start or ending at its end (no other offsets are searched);
///  - rows of 1404 or 1872 pixels, whichever line up; and rows padded beyond them (up to 64
///    pixels more from one row's start to the next) when the padding is the same in every row
///    and the rows line up clearly better with it;
///  - between two possible places, the bytes one includes and the other leaves out decide
///    (a filler of zeros or noise does not line up with the picture beside it); when they cannot
///    (a white filler), a 4-byte picture ends at the pass's end if it can, and starts where its
///    255s start otherwise, and a 1- or 2-byte one starts at the pass's start.
/// The turn upright is that of the known layout of the same pixel size and row length; for the
/// two not in the table, a picture in rows of 1872 turns as the 2-byte one (90 degrees
/// clockwise, then flipped), one in rows of 1404 is shown as stored. The name is the
/// table's when the layout is a table row, else empty. An error text only when no picture of
/// the screen's size fits in the pass.
[[nodiscard]] std::expected<Layout, std::string> find_picture(std::span<const std::uint8_t> pass);

/// Every region of `pass` that holds a picture that looks right, as find_picture would find
/// each, regions that overlap none before them, find_picture's choice first: more than one when
/// the pass holds several 4-byte pictures apart (a second buffer). When none looks right, the
/// best guess alone. An error text as find_picture's.
[[nodiscard]] std::expected<std::vector<Layout>, std::string> find_pictures(
    std::span<const std::uint8_t> pass);

/// A distance d of at least `shortest` bytes at which `bytes` repeat themselves: the d bytes
/// from d on (or as many as there are) agree with the d from the start, as a pass length's
/// passes must, on enough spans that are not flat. That is a picture drawn at a new place d
/// bytes on while its old place still holds what was drawn before. nullopt when they do not
/// repeat, or are flat.
[[nodiscard]] std::optional<std::size_t> find_repeat(std::span<const std::uint8_t> bytes,
                                                     std::size_t shortest);

/// Whether the picture that `layout` takes out of `pass` looks like a picture of the screen:
/// its rows line up (a wrong row length shears them) and its pixels are of the layout's kind
/// (a 4-byte picture's every fourth byte is 255; a 2-byte picture's pixels are gray in RGB565).
/// A blank screen looks right under any layout that fits; a layout that does not fit in `pass`
/// never does. Cheap: it looks at 96 sampled pairs of neighbouring rows.
[[nodiscard]] bool looks_right(std::span<const std::uint8_t> pass, const Layout& layout);

/// The layout found in a stretch of a stream's decoded bytes.
struct Finding {
  Layout layout;
  std::size_t first_pass = 0;  // where in the stretch the first whole pass begins
  /// Empty when the picture leaves no doubt; otherwise why the layout is only a guess: a screen
  /// that shows too little yet, that looks right under more than one layout, or that does not
  /// line up under any.
  std::string doubt;
  /// The bytes could as well be half of a pass twice as long, which the stretch does not hold
  /// two of yet: better judged on more of the stream.
  bool wait = false;
};

/// The layout of a stream from `stretch`, its decoded bytes from `origin` on (the stream's first
/// pass begins at 0, so its passes begin at the multiples of the pass length). Each pass length
/// that the repeating bytes allow is tried (a wrong one halves or shears the picture), and in
/// each the places find_picture tries; the picture that looks right wins, one whose pixels prove
/// their kind (alpha bytes, gray RGB565 fields) before one that cannot, then the one whose rows
/// line up clearly better, then the shorter pass. nullopt while the stretch does not show a
/// pass length: too short, blank, or changing too much.
[[nodiscard]] std::optional<Finding> find_layout(std::span<const std::uint8_t> stretch,
                                                 std::uint64_t origin);

/// Whether the picture `layout` takes out of `pass` looks right and shows enough ink for that
/// to mean something (a dot or a short stroke looks right under many layouts).
[[nodiscard]] bool shows_enough(std::span<const std::uint8_t> pass, const Layout& layout);

/// Whether every pixel of `stretch` is the same: a blank screen, which looks the same under any
/// layout.
[[nodiscard]] bool blank_stretch(std::span<const std::uint8_t> stretch);

}  // namespace pixrelay::view
