// Where the screen's picture lies in one pass of a pixrelay stream, how its pixels are stored,
// and how to turn it upright; and the conversion of a pass into an upright picture, 8-bit gray
// or, where the layout holds colour, in colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pixrelay::view {

/// The tablet's screen, upright (portrait).
constexpr std::size_t SCREEN_WIDTH = 1404;
constexpr std::size_t SCREEN_HEIGHT = 1872;
constexpr std::size_t SCREEN_PIXELS = SCREEN_WIDTH * SCREEN_HEIGHT;

/// How a stored pixel is laid out; the value is its size in bytes.
enum class PixelFormat : std::uint8_t {
  Gray8 = 1,   // one gray byte
  Rgb565 = 2,  // little-endian RGB565; shown as gray from its green field (6 bits)
  Bgra = 4,    // blue, green, red, alpha; shown in colour, or (--gray) as the luma of the three
};
[[nodiscard]] constexpr std::size_t bytes_of(PixelFormat format) {
  return static_cast<std::size_t>(format);
}
[[nodiscard]] std::optional<PixelFormat> pixel_format_of_size(std::size_t bytes);

/// The gray level every picture shows for one stored pixel: a 2-byte pixel's green field (the
/// tablet writes gray, so its three fields agree and green has the most bits), widened to 8
/// bits; a 4-byte pixel's luma of blue, green and red, with integer weights that sum to 256 so
/// that gray stays exactly gray. Conversion and detection both use it, so that detection judges
/// the picture that will be shown.
template <PixelFormat F>
[[nodiscard]] inline std::uint8_t gray_of(const std::uint8_t* pixel) {
  if constexpr (F == PixelFormat::Gray8) {
    return pixel[0];
  } else if constexpr (F == PixelFormat::Rgb565) {
    const unsigned green = ((pixel[0] >> 5) | (pixel[1] << 3)) & 63;
    return static_cast<std::uint8_t>(green << 2 | green >> 4);
  } else {
    return static_cast<std::uint8_t>((29u * pixel[0] + 150u * pixel[1] + 77u * pixel[2] + 128) >>
                                     8);
  }
}

/// `count` stored pixels from `pixels` as gray levels into `out`.
void pixels_to_gray(const std::uint8_t* pixels, std::size_t count, PixelFormat format,
                    std::uint8_t* out);

/// A turn of a picture: first `rotate` degrees clockwise (0, 90, 180 or 270), then, with
/// `flip`, top to bottom.
struct Orientation {
  int rotate = 0;
  bool flip = false;
  friend bool operator==(const Orientation&, const Orientation&) = default;
};
/// `second` applied after `first`.
[[nodiscard]] Orientation then(Orientation first, Orientation second);

/// One pass of the stream (the window pixrelay reads) and the picture inside it.
struct Layout {
  std::string name;             // a table row's name, or empty for one described by hand
  std::size_t pass_length = 0;  // bytes of one pass
  std::size_t offset = 0;       // where the picture's first row starts in the pass
  std::size_t width = 0;        // pixels in a stored row
  std::size_t height = 0;       // stored rows
  PixelFormat format = PixelFormat::Gray8;
  Orientation upright;  // turns the stored picture upright
  /// Bytes from one row's start to the next where rows are padded beyond their pixels (the
  /// reMarkable 1 and the Paper tablets keep wider rows than they show); 0 where each row
  /// follows the one before.
  std::size_t padded_row = 0;
  friend bool operator==(const Layout&, const Layout&) = default;

  /// The bytes of one row's pixels.
  [[nodiscard]] std::size_t pixel_bytes() const { return width * bytes_of(format); }
  /// Bytes from one row's start to the next.
  [[nodiscard]] std::size_t row_bytes() const { return padded_row ? padded_row : pixel_bytes(); }
  /// Bytes from the picture's first pixel to the end of its last (a last row's padding is no
  /// part of it).
  [[nodiscard]] std::size_t picture_bytes() const {
    return height == 0 ? 0 : row_bytes() * (height - 1) + pixel_bytes();
  }
};

/// The layouts the tablet's firmwares are known to use, oldest first.
[[nodiscard]] std::span<const Layout> known_layouts();
/// The firmwares each known layout is for, as shown in help ("before 3.6", ...).
[[nodiscard]] std::string_view firmwares_of(const Layout& layout);
[[nodiscard]] const Layout* layout_named(std::string_view name);
/// The layout of a firmware version such as "3.24.0.149"; an error text when the version
/// cannot be read.
[[nodiscard]] std::expected<Layout, std::string> layout_for_firmware(std::string_view version);

/// A layout described by hand: the pass length and "OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES]" of
/// the picture (ROW_BYTES: from one row's start to the next, for padded rows; at least the row's
/// pixels), shown as stored (no turn). An error text when the description does not hold together.
[[nodiscard]] std::expected<Layout, std::string> layout_by_hand(std::size_t pass_length,
                                                                std::string_view picture);

/// The checks every layout passes before use: a known pixel size, a row length that holds the
/// row's pixels, a picture that fits in the pass. An error text otherwise.
[[nodiscard]] std::expected<void, std::string> check_layout(const Layout& layout);

/// pixrelay's geometry options that stream exactly this layout's pass, for example
/// "-h 1404 -w 1872 -b 1".
[[nodiscard]] std::string pixrelay_geometry(const Layout& layout);
/// The viewer's options that pin this layout: "--layout NAME" for a table row, otherwise
/// "--window LENGTH --picture OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES]" and the turn.
[[nodiscard]] std::string pinning_options(const Layout& layout);
/// One line describing the layout, e.g. "4-byte pixels, rows of 1404, picture 2,629,632 bytes
/// into a pass of 13,142,784 bytes".
[[nodiscard]] std::string describe(const Layout& layout);
/// 13142784 -> "13,142,784".
[[nodiscard]] std::string with_commas(std::size_t number);

/// How a picture holds its pixels; the value is a pixel's size in bytes.
enum class PixelKind : std::uint8_t {
  gray = 1,  // one gray byte
  // Blue, green, red and 255: the tablet's own 4-byte pixels, which SDL (XRGB8888), libpng
  // (with a filler) and FFmpeg (bgr0) take as they are.
  bgrx = 4,
};
[[nodiscard]] constexpr std::size_t bytes_of(PixelKind kind) {
  return static_cast<std::size_t>(kind);
}

/// Whether pictures keep the colour their layout holds (4-byte pixels) or are all gray (--gray).
enum class ColourMode : std::uint8_t { gray, colour };

/// The kind of picture `layout` gives: colour only for 4-byte pixels, and only when asked for.
[[nodiscard]] PixelKind picture_kind(const Layout& layout, ColourMode mode);

/// A picture, rows top to bottom, `width * height * bytes_of(kind)` bytes.
struct Picture {
  std::size_t width = 0;
  std::size_t height = 0;
  PixelKind kind = PixelKind::gray;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::size_t row_bytes() const { return width * bytes_of(kind); }
};

/// Width and height of the layout's picture after `turn` (applied after its upright turn).
[[nodiscard]] std::pair<std::size_t, std::size_t> turned_size(const Layout& layout,
                                                              Orientation turn);

/// Converts the picture of `pass` (at least `layout.pass_length` bytes) into `out`: upright,
/// then turned by `turn`, of `picture_kind(layout, mode)`. Reuses `out`'s storage when its size
/// is right.
void convert_pass(std::span<const std::uint8_t> pass, const Layout& layout, Orientation turn,
                  Picture& out, ColourMode mode = ColourMode::gray);

/// Turns a picture of either kind (used for the window's own turns when saving what it shows).
void turn_picture(const Picture& in, Orientation turn, Picture& out);

}  // namespace pixrelay::view
