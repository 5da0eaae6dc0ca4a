// Sample screens of the tablet's size for trying and measuring pixrelay: a white page with rows
// of handwriting-like text and a few free pen strokes, as RGB565, 1404 x 1872 pixels, 2 bytes a
// pixel (little-endian), 5,256,576 bytes a page; or, with --bgra, as the newer firmware's 4 bytes
// a pixel (blue, green, red, 0xFF), 10,513,152 bytes a page. Every page number gives its own
// page, the same on every machine and every run.
//
//   pixrelay_sample_page [--bgra] [FIRST [COUNT]]   pages FIRST .. FIRST+COUNT-1 on standard
//                                                   output (default: page 1, one page)
//   pixrelay_sample_page --to-ppm                   one RGB565 page from standard input, as a
//                                                   PPM picture
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/sample_random.h"
#include "write_all.h"

namespace {

constexpr int WIDTH = 1404;
constexpr int HEIGHT = 1872;
constexpr std::size_t PAGE_BYTES = std::size_t{WIDTH} * HEIGHT * 2;

using Random = pixrelay::testing::SampleRandom;

// A page in grey levels (255 white); ink only ever darkens it.
class Page {
 public:
  Page() : grey_(std::size_t{WIDTH} * HEIGHT, 255) {}

  // A round pen tip of `radius` at (x, y), with a one-pixel soft edge.
  void dab(double x, double y, double radius, int ink) {
    const int x0 = std::max(0, static_cast<int>(x - radius - 1));
    const int x1 = std::min(WIDTH - 1, static_cast<int>(x + radius + 1));
    const int y0 = std::max(0, static_cast<int>(y - radius - 1));
    const int y1 = std::min(HEIGHT - 1, static_cast<int>(y + radius + 1));
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        const double d = std::hypot(px - x, py - y);
        const double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
        if (cover <= 0) continue;
        const int level = static_cast<int>(std::lround(255 - cover * (255 - ink)));
        std::uint8_t& pixel = grey_[static_cast<std::size_t>(py) * WIDTH + px];
        pixel = static_cast<std::uint8_t>(std::min<int>(pixel, level));
      }
    }
  }

  void line(double xa, double ya, double xb, double yb, double radius, int ink) {
    const int steps = std::max(1, static_cast<int>(std::hypot(xb - xa, yb - ya) * 2));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      dab(xa + (xb - xa) * t, ya + (yb - ya) * t, radius, ink);
    }
  }

  // Little-endian RGB565 of each grey level.
  void write_rgb565(std::vector<std::uint8_t>& out) const {
    for (const std::uint8_t g : grey_) {
      const auto value = static_cast<std::uint16_t>((g >> 3) << 11 | (g >> 2) << 5 | (g >> 3));
      out.push_back(static_cast<std::uint8_t>(value));
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }

  // Blue, green, red and an opaque alpha byte for each grey level.
  void write_bgra(std::vector<std::uint8_t>& out) const {
    for (const std::uint8_t g : grey_) out.insert(out.end(), {g, g, g, 0xFF});
  }

 private:
  std::vector<std::uint8_t> grey_;
};

// One handwritten letter: three to five strokes inside a box, some reaching up or down.
void letter(Page& page, Random& random, double x, double baseline, double width, int ink) {
  const double x_height = 22;
  const double top = baseline - x_height - (random.between(0, 4) == 0 ? 14 : 0);
  const double bottom = baseline + (random.between(0, 6) == 0 ? 12 : 0);
  double px = x + random.unit() * width;
  double py = baseline - random.unit() * x_height;
  for (int stroke = random.between(3, 5); stroke > 0; --stroke) {
    const double nx = x + random.unit() * width;
    const double ny = top + random.unit() * (bottom - top);
    page.line(px, py, nx, ny, 1.6, ink);
    px = nx;
    py = ny;
  }
}

void text_rows(Page& page, Random& random) {
  const int left = 110;
  const int right = WIDTH - 110;
  const int ink = random.between(0, 40);
  for (double baseline = 200; baseline < HEIGHT - 120; baseline += 46) {
    if (random.between(0, 7) == 0) continue;  // a paragraph break
    const double slant = (random.unit() - 0.5) * 0.01;
    const int end = random.between(0, 3) == 0 ? random.between(left + 200, right) : right;
    double x = left + (random.between(0, 5) == 0 ? 60 : 0);
    while (x < end - 40) {
      const int letters = random.between(2, 9);
      for (int i = 0; i < letters && x < end; ++i) {
        const double width = random.between(10, 18);
        letter(page, random, x, baseline + (x - left) * slant, width, ink);
        x += width + 3;
      }
      x += random.between(16, 30);  // between words
    }
  }
}

// Free strokes across the page: underlines, loops, arrows, a sketch.
void pen_strokes(Page& page, Random& random) {
  for (int count = random.between(3, 7); count > 0; --count) {
    const double radius = 1.5 + random.unit() * 2.5;
    const int ink = random.between(0, 90);
    double x = random.between(100, WIDTH - 100);
    double y = random.between(150, HEIGHT - 150);
    double heading = random.unit() * 6.2832;
    const double turn = (random.unit() - 0.5) * 0.08;
    const double wobble = random.unit() * 0.05;
    for (int step = random.between(150, 700); step > 0; --step) {
      const double nx = x + 2 * std::cos(heading);
      const double ny = y + 2 * std::sin(heading);
      if (nx < 20 || nx > WIDTH - 20 || ny < 20 || ny > HEIGHT - 20) {
        heading += 3.1416;
        continue;
      }
      page.line(x, y, nx, ny, radius, ink);
      x = nx;
      y = ny;
      heading += turn + wobble * std::sin(step * 0.05);
    }
  }
}

std::vector<std::uint8_t> make_page(std::uint64_t number, bool bgra) {
  Random random(number * 0x5851F42D4C957F2Dull + 1);
  Page page;
  text_rows(page, random);
  pen_strokes(page, random);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(bgra ? 2 * PAGE_BYTES : PAGE_BYTES);
  if (bgra) {
    page.write_bgra(bytes);
  } else {
    page.write_rgb565(bytes);
  }
  return bytes;
}

int to_ppm() {
  std::vector<std::uint8_t> page(PAGE_BYTES);
  if (std::fread(page.data(), 1, page.size(), stdin) != page.size()) {
    std::fputs("pixrelay_sample_page: standard input holds less than one page\n", stderr);
    return 1;
  }
  const std::string header =
      "P6\n" + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) + "\n255\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  for (std::size_t at = 0; at < page.size(); at += 2) {
    const unsigned value = page[at] | page[at + 1] << 8;
    out.push_back(static_cast<std::uint8_t>((value >> 11) * 255 / 31));
    out.push_back(static_cast<std::uint8_t>((value >> 5 & 63) * 255 / 63));
    out.push_back(static_cast<std::uint8_t>((value & 31) * 255 / 31));
  }
  return pixrelay::bench::write_all(STDOUT_FILENO, out.data(), out.size()) ? 0 : 1;
}

bool parse_number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--to-ppm") return to_ppm();
  const bool bgra = argc > 1 && std::string_view(argv[1]) == "--bgra";
  if (bgra) {
    --argc;
    ++argv;
  }
  std::uint64_t first = 1;
  std::uint64_t count = 1;
  if (argc > 3 || (argc > 1 && !parse_number(argv[1], first)) ||
      (argc > 2 && !parse_number(argv[2], count))) {
    std::fputs(
        "usage: pixrelay_sample_page [--bgra] [FIRST [COUNT]] | pixrelay_sample_page --to-ppm\n",
        stderr);
    return 2;
  }
  for (std::uint64_t page = first; page < first + count; ++page) {
    const std::vector<std::uint8_t> bytes = make_page(page, bgra);
    if (!pixrelay::bench::write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
      std::perror("pixrelay_sample_page: writing the page");
      return 1;
    }
  }
  return 0;
}
