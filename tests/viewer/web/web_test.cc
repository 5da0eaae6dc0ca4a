// The browser view for real: the built viewer serves a stream the test writes, and headless
// Chromium (driven over its DevTools protocol) shows the page; plain sockets play bad clients,
// Beast's WebSocket client plays many pages at once.
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "exchange.h"
#include "out/web.h"
#include "support/layout_fixtures.h"
#include "support/network.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/chromium.h"
#include "web/served_viewer.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
namespace fixtures = view::fixtures;
using view::Layout;
using view::Picture;

constexpr int PAGE_WIDTH = 800, PAGE_HEIGHT = 1000;

// `picture` scaled to `width` x `height` by averaging the area each target pixel covers.
std::vector<double> area_scaled(const Picture& picture, std::size_t width, std::size_t height) {
  std::vector<double> out(width * height, 0.0);
  const double sx = static_cast<double>(picture.width) / static_cast<double>(width);
  const double sy = static_cast<double>(picture.height) / static_cast<double>(height);
  for (std::size_t y = 0; y < height; ++y) {
    const auto y0 = static_cast<std::size_t>(static_cast<double>(y) * sy);
    const auto y1 = std::max(y0 + 1, static_cast<std::size_t>(static_cast<double>(y + 1) * sy));
    for (std::size_t x = 0; x < width; ++x) {
      const auto x0 = static_cast<std::size_t>(static_cast<double>(x) * sx);
      const auto x1 = std::max(x0 + 1, static_cast<std::size_t>(static_cast<double>(x + 1) * sx));
      double sum = 0;
      for (std::size_t yy = y0; yy < std::min(y1, picture.height); ++yy) {
        for (std::size_t xx = x0; xx < std::min(x1, picture.width); ++xx) {
          sum += picture.gray[yy * picture.width + xx];
        }
      }
      out[y * width + x] = sum / static_cast<double>((x1 - x0) * (y1 - y0));
    }
  }
  return out;
}

// Pearson's correlation of the page's canvas (cut from `shot` at `box`) with `expected` at the
// canvas's size.
double correlation(const GrayImage& shot, const Box& box, const Picture& expected) {
  const auto left = static_cast<std::size_t>(std::lround(box.left));
  const auto top = static_cast<std::size_t>(std::lround(box.top));
  const auto width = static_cast<std::size_t>(std::lround(box.width));
  const auto height = static_cast<std::size_t>(std::lround(box.height));
  if (width == 0 || height == 0 || left + width > shot.width || top + height > shot.height) {
    ADD_FAILURE() << "the canvas lies outside the screenshot";
    return 0;
  }
  const std::vector<double> want = area_scaled(expected, width, height);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const double n = static_cast<double>(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double a = shot.gray[(top + y) * shot.width + left + x];
      const double b = want[y * width + x];
      sa += a;
      sb += b;
      saa += a * a;
      sbb += b * b;
      sab += a * b;
    }
  }
  const double cov = sab / n - sa / n * sb / n;
  const double va = saa / n - sa / n * sa / n, vb = sbb / n - sb / n * sb / n;
  return va <= 0 || vb <= 0 ? 0 : cov / std::sqrt(va * vb);
}

// Waits until the page has drawn a picture numbered at least `number`.
bool shows_picture(Chromium& page, int number, std::chrono::milliseconds timeout = 20s) {
  return page.wait_until("Number(document.body.dataset.picture || 0) >= " + std::to_string(number),
                         timeout);
}

// Each firmware's layout, served and shown: the page's canvas is the upright screen at the
// page's scale, not the screen upside down.
TEST(BrowserView, ShowsEachLayoutsScreenUprightAtThePagesScale) {
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  for (const Layout& known : view::known_layouts()) {
    SCOPED_TRACE(known.name);
    ServedViewer viewer(PIXRELAY_VIEW_BIN, known, "127.0.0.1:0");
    viewer.pass(fixtures::sample_screen());
    page.open(viewer.urls().front());
    ASSERT_TRUE(shows_picture(page, 1)) << viewer.said();
    const Box box = page.box_of("#view");
    // Fitted to the page: the whole height at the screen's proportions.
    EXPECT_NEAR(box.height, PAGE_HEIGHT, 1.0);
    EXPECT_NEAR(box.width, PAGE_HEIGHT * 1404.0 / 1872.0, 1.0);
    const GrayImage shot = page.screenshot(known.name);
    const Picture expected = fixtures::quantised(fixtures::sample_screen(), known.format);
    EXPECT_GT(correlation(shot, box, expected), 0.9);
    EXPECT_LT(correlation(shot, box, fixtures::turned(expected, {.rotate = 180, .flip = false})),
              0.5)
        << "the screen upside down looks as much like the page";
    EXPECT_EQ(page.evaluate("document.body.dataset.state"), "live");
  }
}

}  // namespace
}  // namespace pixrelay::testing
