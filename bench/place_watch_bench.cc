// What watching for a picture that xochitl moves costs the viewer, beside what a pass costs it
// already: decoding one 3.24 pass (LZ4F_decompress of a pass as pixrelay sends it). While the
// screen changes, at most once a second: whether the picture still looks right and a search for
// a copy of it; once a move is noticed, the search of a calibration pass with two pictures.
//
//   build/host/bench/pixrelay_place_watch_bench [ROUNDS]
#include <lz4frame.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "detect.h"
#include "support/layout_fixtures.h"

namespace {

using namespace pixrelay::view;
using Bytes = std::vector<std::uint8_t>;

// The screen as 3.24 holds it: rows in order from the top, B, G, R, 255.
Bytes stored(const Picture& screen) {
  Bytes pass(4 * SCREEN_PIXELS);
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    pass[4 * i] = pass[4 * i + 1] = pass[4 * i + 2] = screen.pixels[i];
    pass[4 * i + 3] = 255;
  }
  return pass;
}

// The fastest of `rounds` runs of `work`, in milliseconds.
double fastest(int rounds, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const Bytes pass = stored(fixtures::sample_screen_stroked());
  const Layout layout{.name = "",
                      .pass_length = pass.size(),
                      .offset = 0,
                      .width = SCREEN_WIDTH,
                      .height = SCREEN_HEIGHT,
                      .format = PixelFormat::Bgra,
                      .upright = {}};
  // Moved by half: the old place's first half, then the picture again.
  Bytes moved = pass;
  std::copy(pass.begin(), pass.begin() + static_cast<std::ptrdiff_t>(pass.size() / 2),
            moved.begin() + static_cast<std::ptrdiff_t>(pass.size() / 2));
  // A calibration pass with a picture and, a megabyte after it, its second buffer.
  Bytes two(2 * pass.size() + (1 << 20), 0);
  std::copy(pass.begin(), pass.end(), two.begin());
  std::copy(pass.begin(), pass.end(), two.end() - static_cast<std::ptrdiff_t>(pass.size()));

  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  Bytes frame(LZ4F_compressFrameBound(pass.size(), &prefs));
  frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), pass.data(), pass.size(), &prefs));
  Bytes out(pass.size());
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return 1;
  volatile bool sink = false;
  const double decode = fastest(rounds, [&] {
    std::size_t produced = out.size(), consumed = frame.size();
    LZ4F_decompress(context, out.data(), &produced, frame.data(), &consumed, nullptr);
    LZ4F_resetDecompressionContext(context);
    sink = produced == out.size();
  });
  LZ4F_freeDecompressionContext(context);

  const struct {
    const char* what;
    std::function<void()> work;
  } checks[] = {
      {"looks right (<= 1/s)", [&] { sink = looks_right(pass, layout); }},
      {"copy search, none (<= 1/s)",
       [&] { sink = find_repeat(pass, pass.size() / 8).has_value(); }},
      {"copy search, moved by half",
       [&] { sink = find_repeat(moved, pass.size() / 8).has_value(); }},
      {"two pictures in 22 MB (a look)", [&] { sink = find_pictures(two).has_value(); }},
  };
  std::printf("%-34s %9s %14s\n", "", "ms", "x one decode");
  std::printf("%-34s %9.2f %14.2f\n", "LZ4F decode of one 3.24 pass", decode, 1.0);
  double second = 0;  // the most the watch costs in a second of a changing screen
  for (const auto& check : checks) {
    const double ms = fastest(rounds, check.work);
    std::printf("%-34s %9.2f %14.2f\n", check.what, ms, ms / decode);
    if (&check <= &checks[1]) second += ms;
  }
  std::printf("a second of a changing screen: at most %.2f ms of watching (%.2f%% of a core)\n",
              second, second / 10.0);
  return 0;
}
