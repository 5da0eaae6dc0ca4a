/*
 * Turns a picture message back into pixels: apply reads a 12-byte little-endian head through
 * read_le, then walks the tiles, each a 12-byte head followed by its PNG, and copies them into the
 * caller's picture. Unless the message is whole, that picture must already hold the earlier state,
 * since only the tiles' pixels change.
 */
#include "support/picture_messages.h"

#include <png.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace pixrelay::view::fixtures {
namespace {

std::uint32_t read_le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended; the bytes
    // 34 12 (hex) give 0x1234.
    value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + i))) << (8 * i);
  }
  return value;
}

}  // namespace

Applied apply(const std::string& message, Picture& onto) {
  const PixelKind kind = onto.kind;
  const std::size_t bytes = bytes_of(kind);
  Applied out;
  EXPECT_EQ(message.at(0), 'P');
  out.whole = (message.at(1) & 1) != 0;
  out.width = read_le(message, 2, 2);
  out.height = read_le(message, 4, 2);
  out.number = read_le(message, 6, 4);
  out.tiles = read_le(message, 10, 2);
  if (out.whole) {
    onto = {.width = out.width,
            .height = out.height,
            .kind = kind,
            .pixels = std::vector<std::uint8_t>(out.width * out.height * bytes, 0)};
  }
  std::size_t at = 12;
  for (std::size_t tile = 0; tile < out.tiles; ++tile) {
    const std::size_t x = read_le(message, at, 2), y = read_le(message, at + 2, 2);
    const std::size_t w = read_le(message, at + 4, 2), h = read_le(message, at + 6, 2);
    const std::size_t length = read_le(message, at + 8, 4);
    at += 12;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, message.data() + at, length));
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    // Gray tiles for gray pictures, RGB ones (no alpha) for colour.
    EXPECT_EQ(image.format, kind == PixelKind::bgrx ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY);
    // Set only after the check above, which needs the format libpng found in the PNG. Asking for
    // BGRA makes libpng add an opaque fourth byte to RGB tiles, to match the colour picture's
    // pixels.
    image.format = kind == PixelKind::bgrx ? PNG_FORMAT_BGRA : PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> pixels(w * h * bytes);
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    for (std::size_t row = 0; row < h; ++row) {
      std::copy_n(pixels.data() + row * w * bytes, w * bytes,
                  onto.pixels.data() + ((y + row) * onto.width + x) * bytes);
    }
    at += length;
  }
  EXPECT_EQ(at, message.size()) << "bytes after the last tile";
  return out;
}

}  // namespace pixrelay::view::fixtures
