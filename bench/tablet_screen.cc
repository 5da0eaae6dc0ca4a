// Lays out an upright screen as a firmware of the tablet keeps it in memory, so that the main job
// and the benchmarks stream what pixrelay reads on a real tablet: the picture turned, its pixels
// packed, and for the newer firmware the bytes before the picture that its window also covers.
//
//   pixrelay_tablet_screen LAYOUT < page.rgb565 > window.raw
//
// LAYOUT is a name from pixrelay-view --help (gray8, rgb565, rgb565-portrait, bgra); the input is
// one upright page of pixrelay_sample_page (1404 x 1872, RGB565).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "layout.h"
#include "write_all.h"

namespace {

using namespace pixrelay::view;

// The turn that undoes `turn`.
Orientation inverse(Orientation turn) {
  for (const int rotate : {0, 90, 180, 270}) {
    for (const bool flip : {false, true}) {
      if (then(turn, {rotate, flip}) == Orientation{}) return {rotate, flip};
    }
  }
  return {};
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
  Picture gray, stored;
  convert_pass(page, *upright, {}, gray);
  turn_picture(gray, inverse(layout->upright), stored);

  // Before the picture: bytes that are no picture (the newer firmware keeps other data there).
  std::vector<std::uint8_t> window(layout->pass_length, 0);
  for (std::size_t i = 0; i < layout->offset; ++i) window[i] = static_cast<std::uint8_t>(i >> 12);
  std::uint8_t* out = window.data() + layout->offset;
  for (const std::uint8_t g : stored.pixels) {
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
  return pixrelay::bench::write_all(STDOUT_FILENO, window.data(), window.size()) ? 0 : 1;
}
