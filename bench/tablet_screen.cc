// Lays out an upright screen as a firmware of the tablet keeps it in memory, so that the main job
// and the benchmarks stream what pixrelay reads on a real tablet: the picture in the order that
// firmware stores it, its pixels packed, and for the newer firmware the bytes before the picture
// that its window also covers.
//
//   pixrelay_tablet_screen LAYOUT < page.rgb565 > window.raw
//
// LAYOUT is a name from pixrelay-view --help (gray8, rgb565, rgb565-portrait, bgra); the input is
// one upright page of pixrelay_sample_page (1404 x 1872, RGB565). The 4-byte layout gets a
// yellow highlighter stroke and a red pen line on top, as the colour firmware shows them.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "layout.h"
#include "write_all.h"

namespace {

using namespace pixrelay::view;

// Where the stored pixel (x, y) of `layout` lies in the upright page, written out for each
// firmware rather than taken from the viewer's turns, so that a wrong turn there shows as a
// wrong picture instead of cancelling out. The older firmwares keep the screen lying on its
// side in rows of 1872; from 3.24 on (and in some 3.23 builds) xochitl draws into a Qt image
// whose rows are the screen's, top row first.
std::size_t upright_index(const Layout& layout, std::size_t x, std::size_t y) {
  const std::size_t last_x = SCREEN_WIDTH - 1, last_y = SCREEN_HEIGHT - 1;
  if (layout.name == "gray8") return (last_y - x) * SCREEN_WIDTH + y;  // top row: left column
  if (layout.name == "rgb565") {
    return (last_y - x) * SCREEN_WIDTH + (last_x - y);  // top row: right column
  }
  return y * SCREEN_WIDTH + x;  // rgb565-portrait, bgra: as shown
}

// The 4-byte firmware's screen holds colour: a yellow highlighter stroke over a line of the page
// (white turns yellow, ink stays dark) and a red pen line below it, written into the stored
// picture (upright, 4 bytes a pixel: blue, green, red, 255).
void add_colour(std::uint8_t* picture) {
  const auto pixel = [picture](std::size_t x, std::size_t y) {
    return picture + (y * SCREEN_WIDTH + x) * 4;
  };
  for (std::size_t y = 412; y < 448; ++y) {
    for (std::size_t x = 200; x < 1000; ++x) pixel(x, y)[0] = 0;  // blue gone: yellow over white
  }
  for (std::size_t x = 300; x < 1000; ++x) {
    const auto middle = static_cast<std::size_t>(700 + 12 * std::sin(static_cast<double>(x) / 40));
    for (std::size_t y = middle - 2; y <= middle + 2; ++y) {
      std::uint8_t* at = pixel(x, y);
      at[0] = 40, at[1] = 30, at[2] = 220;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Layout* layout = argc == 2 ? layout_named(argv[1]) : nullptr;
  if (!layout) {
    std::fputs("usage: pixrelay_tablet_screen gray8|rgb565|rgb565-portrait|bgra < page > window\n",
               stderr);
    return 2;
  }
  std::vector<std::uint8_t> page(SCREEN_PIXELS * 2);
  if (std::fread(page.data(), 1, page.size(), stdin) != page.size()) {
    std::fputs("pixrelay_tablet_screen: standard input holds less than one page\n", stderr);
    return 1;
  }
  const auto upright = layout_by_hand(page.size(), "0:1404:1872:2");
  Picture gray;
  convert_pass(page, *upright, {}, gray);

  // Before the picture: bytes that are no picture (the newer firmware keeps other data there).
  std::vector<std::uint8_t> window(layout->pass_length, 0);
  for (std::size_t i = 0; i < layout->offset; ++i) window[i] = static_cast<std::uint8_t>(i >> 12);
  std::uint8_t* out = window.data() + layout->offset;
  for (std::size_t y = 0; y < layout->height; ++y) {
    for (std::size_t x = 0; x < layout->width; ++x) {
      const std::uint8_t g = gray.pixels[upright_index(*layout, x, y)];
      switch (layout->format) {
        case PixelFormat::Gray8:
          *out++ = g;
          break;
        case PixelFormat::Rgb565: {
          const unsigned value = (g >> 3) << 11 | (g >> 2) << 5 | (g >> 3);
          *out++ = static_cast<std::uint8_t>(value);
          *out++ = static_cast<std::uint8_t>(value >> 8);
          break;
        }
        case PixelFormat::Bgra:
          *out++ = g, *out++ = g, *out++ = g, *out++ = 0xFF;
          break;
      }
    }
  }
  if (layout->format == PixelFormat::Bgra) add_colour(window.data() + layout->offset);
  return pixrelay::bench::write_all(STDOUT_FILENO, window.data(), window.size()) ? 0 : 1;
}
