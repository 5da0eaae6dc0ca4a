#include "layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace pixrelay::view {
namespace {

// From the tablet's open-source screen tools. The 3.24 picture lies after a prefix the window
// must cover too; the older ones start at the window's start. Before 3.24 the screen is stored
// lying on its side, in rows of 1872; from 3.24 on (and in the 3.23 builds with rows of 1404)
// xochitl draws into a Qt image whose first row is the screen's top, shown as it is stored.
const std::array<Layout, 4> KNOWN_LAYOUTS = {{
    {.name = "gray8",
     .pass_length = 2'628'288,
     .offset = 0,
     .width = 1872,
     .height = 1404,
     .format = PixelFormat::Gray8,
     .upright = {.rotate = 270, .flip = false}},
    {.name = "rgb565",
     .pass_length = 5'256'576,
     .offset = 0,
     .width = 1872,
     .height = 1404,
     .format = PixelFormat::Rgb565,
     .upright = {.rotate = 90, .flip = true}},
    {.name = "rgb565-portrait",
     .pass_length = 5'256'576,
     .offset = 0,
     .width = 1404,
     .height = 1872,
     .format = PixelFormat::Rgb565,
     .upright = {.rotate = 0, .flip = false}},
    {.name = "bgra",
     .pass_length = 13'142'784,
     .offset = 2'629'632,
     .width = 1404,
     .height = 1872,
     .format = PixelFormat::Bgra,
     .upright = {.rotate = 0, .flip = false}},
}};
constexpr std::array<std::string_view, 4> FIRMWARES = {
    "before 3.6", "3.6 to 3.23", "some 3.23 builds", "3.24 and later (3.28 seen)"};

// `what` names the field in the error text. Signs, spaces and commas are refused, and so is a
// number too large for size_t.
std::expected<std::size_t, std::string> parse_size(std::string_view text, std::string_view what) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character that is no digit, so "12x" would pass
  // as 12 if the end were not compared too.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + " \"" + std::string(text) +
                           "\" is not an unsigned decimal number");
  }
  return value;
}

// Where the pixel at (x, y) of the turned picture lies in the stored one, as a linear function
// in bytes: stored byte = start + x * step_x + y * step_y, for a stored picture of `width` x
// `height` pixels of `pixel_bytes` each whose rows begin `row_bytes` apart.
struct PixelWalk {
  std::size_t out_width, out_height;
  // Signed, because a turn can walk backwards. The gray8 row (1872 x 1404, rotate 270) gives start
  // 1871, step_x 1872, step_y -1: the first output row reads the last stored column downwards, and
  // the next row reads the column to its left.
  std::ptrdiff_t start, step_x, step_y;
};

PixelWalk walk_for(std::size_t width, std::size_t height, std::size_t row_bytes,
                   std::size_t pixel_bytes, Orientation turn) {
  // stored (sx, sy) = (cx + xx * u + xy * v, cy + yx * u + yy * v) for the current picture's
  // pixel (u, v); each elementary turn substitutes u and v.
  std::ptrdiff_t cx = 0, xx = 1, xy = 0, cy = 0, yx = 0, yy = 1;
  auto w = static_cast<std::ptrdiff_t>(width), h = static_cast<std::ptrdiff_t>(height);
  const auto substitute = [&](std::ptrdiff_t u0, std::ptrdiff_t ux, std::ptrdiff_t uy,
                              std::ptrdiff_t v0, std::ptrdiff_t vx, std::ptrdiff_t vy) {
    // u = u0 + ux * x + uy * y, v = v0 + vx * x + vy * y
    const std::ptrdiff_t ncx = cx + xx * u0 + xy * v0, nxx = xx * ux + xy * vx,
                         nxy = xx * uy + xy * vy;
    const std::ptrdiff_t ncy = cy + yx * u0 + yy * v0, nyx = yx * ux + yy * vx,
                         nyy = yx * uy + yy * vy;
    cx = ncx, xx = nxx, xy = nxy, cy = ncy, yx = nyx, yy = nyy;
  };
  for (int quarter = ((turn.rotate / 90) % 4 + 4) % 4; quarter > 0; --quarter) {
    // Clockwise: out(x, y) = cur(y, h - 1 - x), and the sides swap.
    substitute(0, 0, 1, h - 1, -1, 0);
    std::swap(w, h);
  }
  if (turn.flip) substitute(0, 1, 0, h - 1, 0, -1);  // out(x, y) = cur(x, h - 1 - y)
  const auto row = static_cast<std::ptrdiff_t>(row_bytes);
  const auto pixel = static_cast<std::ptrdiff_t>(pixel_bytes);
  return {.out_width = static_cast<std::size_t>(w),
          .out_height = static_cast<std::size_t>(h),
          .start = cy * row + cx * pixel,
          .step_x = yx * row + xx * pixel,
          .step_y = yy * row + xy * pixel};
}

// One pixel of `T` (a gray byte, or a 4-byte colour pixel) read from or written to bytes
// anywhere (the compiler makes these single loads and stores).
template <typename T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T>
void store(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// A colour pixel as pictures hold it: the stored byte after red (the tablet's alpha, always 255
// there) made 255, so that a picture's bytes are the same whatever a pass held in it. The
// fourth byte is the high one of a little-endian word, as on every computer the viewer runs on.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint32_t OPAQUE = 0xFF000000u;

// A walk whose rows are the stored picture's columns (|step_x| is a stored row), copying whole
// pixels of `T`: in tiles, so that the stored rows a tile reads stay in the cache.
template <typename T>
void transpose(const std::uint8_t* picture, const PixelWalk& walk, T fill, std::uint8_t* out) {
  const auto width = static_cast<std::ptrdiff_t>(walk.out_width);
  const auto height = static_cast<std::ptrdiff_t>(walk.out_height);
  constexpr std::ptrdiff_t TILE = 64;
  for (std::ptrdiff_t y0 = 0; y0 < height; y0 += TILE) {
    const std::ptrdiff_t y1 = std::min(height, y0 + TILE);
    for (std::ptrdiff_t x0 = 0; x0 < width; x0 += TILE) {
      const std::ptrdiff_t x1 = std::min(width, x0 + TILE);
      for (std::ptrdiff_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = picture + walk.start + y * walk.step_y;
        std::uint8_t* to = out + y * width * static_cast<std::ptrdiff_t>(sizeof(T));
        for (std::ptrdiff_t x = x0; x < x1; ++x) {
          store<T>(to + x * static_cast<std::ptrdiff_t>(sizeof(T)),
                   static_cast<T>(load<T>(row + x * walk.step_x) | fill));
        }
      }
    }
  }
}

// The stored picture (`width` x `height` pixels of format F, rows `row_bytes` apart) turned by
// `turn` into 8-bit gray.
template <PixelFormat F>
void convert_to_gray(const std::uint8_t* picture, std::size_t width, std::size_t height,
                     std::size_t row_bytes, Orientation turn, std::uint8_t* out) {
  constexpr std::ptrdiff_t B = static_cast<std::ptrdiff_t>(F);
  const PixelWalk walk = walk_for(width, height, row_bytes, bytes_of(F), turn);
  const auto out_width = static_cast<std::ptrdiff_t>(walk.out_width);
  const auto out_height = static_cast<std::ptrdiff_t>(walk.out_height);
  if (walk.step_x == B || walk.step_x == -B) {
    // Rows stay rows: one straight run each.
    for (std::ptrdiff_t y = 0; y < out_height; ++y) {
      const std::uint8_t* from = picture + walk.start + y * walk.step_y;
      std::uint8_t* to = out + y * out_width;
      if (walk.step_x == B) {
        for (std::ptrdiff_t x = 0; x < out_width; ++x) to[x] = gray_of<F>(from + x * B);
      } else {
        for (std::ptrdiff_t x = 0; x < out_width; ++x) to[x] = gray_of<F>(from - x * B);
      }
    }
    return;
  }
  // Rows become columns. Other pixels than gray bytes are made gray in the order they are stored
  // first (a straight, vectorised run) and then transposed as bytes, which is faster than
  // converting each pixel where the turn finds it: the stored rows are read in order.
  if constexpr (F == PixelFormat::Gray8) {
    transpose<std::uint8_t>(picture, walk, 0, out);
  } else {
    thread_local std::vector<std::uint8_t> gray;
    gray.resize(width * height);
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* from = picture + y * row_bytes;
      std::uint8_t* to = gray.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) to[x] = gray_of<F>(from + x * B);
    }
    transpose<std::uint8_t>(gray.data(), walk_for(width, height, width, 1, turn), 0, out);
  }
}

// The stored picture of whole 4-byte pixels (`width` x `height`, rows `row_bytes` apart) turned
// by `turn`, each pixel kept as it is but for its fourth byte (255).
void convert_to_bgrx(const std::uint8_t* picture, std::size_t width, std::size_t height,
                     std::size_t row_bytes, Orientation turn, std::uint8_t* out) {
  const PixelWalk walk = walk_for(width, height, row_bytes, 4, turn);
  const auto out_width = static_cast<std::ptrdiff_t>(walk.out_width);
  const auto out_height = static_cast<std::ptrdiff_t>(walk.out_height);
  if (walk.step_x == 4 || walk.step_x == -4) {
    for (std::ptrdiff_t y = 0; y < out_height; ++y) {
      const std::uint8_t* from = picture + walk.start + y * walk.step_y;
      std::uint8_t* to = out + y * out_width * 4;
      if (walk.step_x == 4) {
        for (std::ptrdiff_t x = 0; x < out_width; ++x) {
          store(to + x * 4, load<std::uint32_t>(from + x * 4) | OPAQUE);
        }
      } else {
        for (std::ptrdiff_t x = 0; x < out_width; ++x) {
          store(to + x * 4, load<std::uint32_t>(from - x * 4) | OPAQUE);
        }
      }
    }
    return;
  }
  transpose<std::uint32_t>(picture, walk, OPAQUE, out);
}

}  // namespace

void pixels_to_gray(const std::uint8_t* pixels, std::size_t count, PixelFormat format,
                    std::uint8_t* out) {
  switch (format) {
    case PixelFormat::Gray8:
      // One pixel is one byte here, so `count` is also the byte count. The two buffers must not
      // overlap.
      std::memcpy(out, pixels, count);
      return;
    case PixelFormat::Rgb565:
      for (std::size_t i = 0; i < count; ++i) out[i] = gray_of<PixelFormat::Rgb565>(pixels + 2 * i);
      return;
    case PixelFormat::Bgra:
      for (std::size_t i = 0; i < count; ++i) out[i] = gray_of<PixelFormat::Bgra>(pixels + 4 * i);
      return;
  }
}

// The reverse of bytes_of, for sizes that come from text. Going through the cases instead of a
// cast keeps a size such as 3 from becoming a format that does not exist.
std::optional<PixelFormat> pixel_format_of_size(std::size_t bytes) {
  switch (bytes) {
    case 1:
      return PixelFormat::Gray8;
    case 2:
      return PixelFormat::Rgb565;
    case 4:
      return PixelFormat::Bgra;
    default:
      return std::nullopt;
  }
}

Orientation then(Orientation first, Orientation second) {
  // A flip turns later rotations the other way round: R^b F = F R^-b.
  const int rotate = first.rotate + (first.flip ? -second.rotate : second.rotate);
  // The sum can be negative (a flip followed by 90 gives -90, stored as 270) or reach 360 and
  // more. Two flips cancel out.
  return {.rotate = ((rotate % 360) + 360) % 360, .flip = first.flip != second.flip};
}

std::span<const Layout> known_layouts() { return KNOWN_LAYOUTS; }

std::string_view firmwares_of(const Layout& layout) {
  for (std::size_t i = 0; i < KNOWN_LAYOUTS.size(); ++i) {
    // Compares the name alone, so a layout described by hand, whose name is empty, matches no row
    // and gets an empty text.
    if (KNOWN_LAYOUTS[i].name == layout.name) return FIRMWARES[i];
  }
  return "";
}

// The pointer leads into the static table, so it stays valid and the caller must not free it; an
// unknown name gives null.
const Layout* layout_named(std::string_view name) {
  for (const Layout& layout : KNOWN_LAYOUTS) {
    if (layout.name == name) return &layout;
  }
  return nullptr;
}

// Versions are compared as numbers, so 3.6 comes before 3.24. No version leads to
// "rgb565-portrait": 3.23 gets "rgb565", and the other one has to be asked for by name.
std::expected<Layout, std::string> layout_for_firmware(std::string_view version) {
  // "3.24.0.149": only the first two numbers matter.
  unsigned numbers[2] = {0, 0};
  std::string_view rest = version;
  for (unsigned& number : numbers) {
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc{} || end == rest.data()) {
      return std::unexpected("cannot read firmware version \"" + std::string(version) +
                             "\": expected numbers such as 3.24.0.149");
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // Only the first number must be followed by a dot, so "3" is refused while "3.24" is enough.
    if (&number == &numbers[0]) {
      if (rest.empty() || rest.front() != '.') {
        return std::unexpected("cannot read firmware version \"" + std::string(version) +
                               "\": expected numbers such as 3.24.0.149");
      }
      rest.remove_prefix(1);
    }
  }
  // What follows the second number is not used, but it may hold only digits and dots: "3.24beta"
  // is an error.
  for (const char c : rest) {
    if (c != '.' && (c < '0' || c > '9')) {
      return std::unexpected("cannot read firmware version \"" + std::string(version) +
                             "\": expected numbers such as 3.24.0.149");
    }
  }
  const unsigned major = numbers[0], minor = numbers[1];
  if (major < 3 || (major == 3 && minor < 6)) return KNOWN_LAYOUTS[0];
  if (major == 3 && minor < 24) return KNOWN_LAYOUTS[1];
  return KNOWN_LAYOUTS[3];
}

std::expected<Layout, std::string> layout_by_hand(std::size_t pass_length,
                                                  std::string_view picture) {
  static constexpr std::array<std::string_view, 5> NAMES = {"offset", "width", "height",
                                                            "bytes per pixel", "row bytes"};
  const std::string shape = "picture \"" + std::string(picture) +
                            "\" must be OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], for example "
                            "0:1404:1872:2";
  std::array<std::size_t, 5> fields{};
  std::size_t count = 0;
  for (std::size_t at = 0; at <= picture.size(); ++count) {
    if (count == fields.size()) return std::unexpected(shape);
    const std::size_t colon = std::min(picture.find(':', at), picture.size());
    const auto value = parse_size(picture.substr(at, colon - at), NAMES[count]);
    if (!value) return std::unexpected(value.error());
    fields[count] = *value;
    at = colon + 1;
  }
  if (count < 4) return std::unexpected(shape);
  const auto format = pixel_format_of_size(fields[3]);
  if (!format) {
    return std::unexpected("bytes per pixel must be 1, 2 or 4, not " + std::to_string(fields[3]));
  }
  Layout layout{.name = "",
                .pass_length = pass_length,
                .offset = fields[0],
                .width = fields[1],
                .height = fields[2],
                .format = *format,
                .upright = {},
                .padded_row = count == 5 ? fields[4] : 0};
  // Rows given as long as their pixels are rows that follow each other.
  if (layout.width <= std::numeric_limits<std::size_t>::max() / 4 &&
      layout.padded_row == layout.pixel_bytes()) {
    layout.padded_row = 0;
  }
  if (auto checked = check_layout(layout); !checked) return std::unexpected(checked.error());
  return layout;
}

std::expected<void, std::string> check_layout(const Layout& layout) {
  if (layout.width == 0 || layout.height == 0) {
    return std::unexpected(std::string("a picture needs a width and a height"));
  }
  // The viewer holds two passes, to compare each with the one before.
  if (layout.pass_length > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected("a pass of " + with_commas(layout.pass_length) +
                           " bytes cannot be held: two of them must fit in memory");
  }
  // Overflow-safe: (height - 1) * row bytes + width * bytes + offset <= pass length.
  const std::size_t bytes = bytes_of(layout.format);
  const std::size_t room =
      layout.offset > layout.pass_length ? 0 : layout.pass_length - layout.offset;
  const auto too_big = [&] {
    return std::unexpected(
        "a picture of " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
        " x " + std::to_string(bytes) + " bytes" +
        (layout.padded_row ? " in rows of " + with_commas(layout.padded_row) + " bytes" : "") +
        " at offset " + with_commas(layout.offset) + " does not fit in a pass of " +
        with_commas(layout.pass_length) + " bytes");
  };
  if (layout.offset > layout.pass_length || layout.width > room / bytes) return too_big();
  if (layout.padded_row != 0 && layout.padded_row < layout.pixel_bytes()) {
    return std::unexpected("rows of " + with_commas(layout.padded_row) + " bytes cannot hold " +
                           std::to_string(layout.width) + " pixels of " + std::to_string(bytes) +
                           " bytes");
  }
  const std::size_t rows_before_last = (room - layout.pixel_bytes()) / layout.row_bytes();
  if (layout.height - 1 > rows_before_last) return too_big();
  return {};
}

std::string with_commas(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right so that the places still to come do not shift: 13142784 gets commas at 5
  // and then at 2. The index is signed because it runs below zero, and stopping at 0 keeps "123"
  // from becoming ",123".
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

std::string pixrelay_geometry(const Layout& layout) {
  // A window of whole rows, padding included, reads as the screen's own geometry.
  const std::size_t bytes = bytes_of(layout.format);
  if (layout.offset == 0 && layout.row_bytes() % bytes == 0 &&
      layout.row_bytes() * layout.height == layout.pass_length) {
    return "-h " + std::to_string(layout.height) + " -w " +
           std::to_string(layout.row_bytes() / bytes) + " -b " + std::to_string(bytes);
  }
  return "-h 1 -w " + std::to_string(layout.pass_length) + " -b 1";
}

std::string pinning_options(const Layout& layout) {
  if (const Layout* known = layout_named(layout.name); known && *known == layout) {
    return "--layout " + layout.name;
  }
  std::string options = "--window " + std::to_string(layout.pass_length) + " --picture " +
                        std::to_string(layout.offset) + ":" + std::to_string(layout.width) + ":" +
                        std::to_string(layout.height) + ":" +
                        std::to_string(bytes_of(layout.format));
  if (layout.padded_row != 0) options += ":" + std::to_string(layout.padded_row);
  if (layout.upright.rotate != 0) options += " --rotate " + std::to_string(layout.upright.rotate);
  if (layout.upright.flip) options += " --flip";
  return options;
}

std::string describe(const Layout& layout) {
  std::string text = std::to_string(bytes_of(layout.format)) + "-byte pixels, rows of " +
                     std::to_string(layout.width);
  if (layout.padded_row != 0) text += " in " + with_commas(layout.padded_row) + " bytes";
  text += ", ";
  if (layout.offset == 0) {
    text += "picture at the start of a pass of ";
  } else {
    text += "picture " + with_commas(layout.offset) + " bytes into a pass of ";
  }
  return text + with_commas(layout.pass_length) + " bytes";
}

PixelKind picture_kind(const Layout& layout, ColourMode mode) {
  return layout.format == PixelFormat::Bgra && mode == ColourMode::colour ? PixelKind::bgrx
                                                                          : PixelKind::gray;
}

std::pair<std::size_t, std::size_t> turned_size(const Layout& layout, Orientation turn) {
  const PixelWalk walk = walk_for(layout.width, layout.height, layout.row_bytes(),
                                  bytes_of(layout.format), then(layout.upright, turn));
  return {walk.out_width, walk.out_height};
}

void convert_pass(std::span<const std::uint8_t> pass, const Layout& layout, Orientation turn,
                  Picture& out, ColourMode mode) {
  const Orientation whole = then(layout.upright, turn);
  const auto [width, height] = turned_size(layout, turn);
  out.width = width;
  out.height = height;
  out.kind = picture_kind(layout, mode);
  out.pixels.resize(out.row_bytes() * out.height);
  const std::uint8_t* picture = pass.data() + layout.offset;
  const std::size_t row_bytes = layout.row_bytes();
  std::uint8_t* to = out.pixels.data();
  if (out.kind == PixelKind::bgrx) {
    convert_to_bgrx(picture, layout.width, layout.height, row_bytes, whole, to);
    return;
  }
  switch (layout.format) {
    case PixelFormat::Gray8:
      convert_to_gray<PixelFormat::Gray8>(picture, layout.width, layout.height, row_bytes, whole,
                                          to);
      break;
    case PixelFormat::Rgb565:
      convert_to_gray<PixelFormat::Rgb565>(picture, layout.width, layout.height, row_bytes, whole,
                                           to);
      break;
    case PixelFormat::Bgra:
      convert_to_gray<PixelFormat::Bgra>(picture, layout.width, layout.height, row_bytes, whole,
                                         to);
      break;
  }
}

void turn_picture(const Picture& in, Orientation turn, Picture& out) {
  const PixelWalk walk = walk_for(in.width, in.height, in.row_bytes(), bytes_of(in.kind), turn);
  out.width = walk.out_width;
  out.height = walk.out_height;
  out.kind = in.kind;
  out.pixels.resize(out.row_bytes() * out.height);
  if (in.kind == PixelKind::bgrx) {
    convert_to_bgrx(in.pixels.data(), in.width, in.height, in.row_bytes(), turn, out.pixels.data());
  } else {
    convert_to_gray<PixelFormat::Gray8>(in.pixels.data(), in.width, in.height, in.row_bytes(), turn,
                                        out.pixels.data());
  }
}

}  // namespace pixrelay::view
