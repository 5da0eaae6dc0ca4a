// The browser view for real: the built viewer serves a stream the test writes, and headless
// Chromium (driven over its DevTools protocol) shows the page; plain sockets play bad clients,
// Beast's WebSocket client plays many pages at once.
#include <lz4frame.h>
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
#include "out/web_changes.h"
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


const Layout& layout(const char* name) { return *view::layout_named(name); }

// The mean absolute difference of the page's canvas from `expected` inside `part` (in the
// picture's pixels).
double difference_in(const GrayImage& shot, const Box& box, const Picture& expected,
                     const view::Rect& part) {
  const auto width = static_cast<std::size_t>(std::lround(box.width));
  const auto height = static_cast<std::size_t>(std::lround(box.height));
  const std::vector<double> want = area_scaled(expected, width, height);
  const double scale = box.width / static_cast<double>(expected.width);
  const auto x0 = static_cast<std::size_t>(static_cast<double>(part.x) * scale);
  const auto y0 = static_cast<std::size_t>(static_cast<double>(part.y) * scale);
  const auto x1 = std::min(width, static_cast<std::size_t>(static_cast<double>(part.x + part.width) * scale) + 1);
  const auto y1 = std::min(height, static_cast<std::size_t>(static_cast<double>(part.y + part.height) * scale) + 1);
  const auto left = static_cast<std::size_t>(std::lround(box.left));
  const auto top = static_cast<std::size_t>(std::lround(box.top));
  double sum = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      sum += std::abs(shot.gray[(top + y) * shot.width + left + x] - want[y * width + x]);
    }
  }
  return sum / static_cast<double>((x1 - x0) * (y1 - y0));
}

// The smallest rectangle holding every pixel in which the pictures differ.
view::Rect differing(const Picture& a, const Picture& b) {
  std::size_t x0 = a.width, y0 = a.height, x1 = 0, y1 = 0;
  for (std::size_t y = 0; y < a.height; ++y) {
    for (std::size_t x = 0; x < a.width; ++x) {
      if (a.gray[y * a.width + x] == b.gray[y * a.width + x]) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  return {.x = x0, .y = y0, .width = x1 - x0, .height = y1 - y0};
}

// A stroke added on the tablet appears in the page; when the viewer goes and another starts
// on the same port, the page says so, connects again by itself and shows the new screen.
TEST(BrowserView, ShowsAChangeAndConnectsAgainWhenTheViewerRestarts) {
  const Layout& rgb565 = layout("rgb565");
  const std::string serve = "127.0.0.1:" + std::to_string(free_port());
  const Picture before = fixtures::quantised(fixtures::sample_screen(), rgb565.format);
  const Picture after = fixtures::quantised(fixtures::sample_screen_stroked(), rgb565.format);
  const view::Rect stroke = differing(before, after);
  ASSERT_GT(stroke.width, 0u);
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  {
    ServedViewer viewer(PIXRELAY_VIEW_BIN, rgb565, serve);
    viewer.pass(fixtures::sample_screen());
    page.open(viewer.urls().front());
    ASSERT_TRUE(shows_picture(page, 1)) << viewer.said();
    const Box box = page.box_of("#view");
    const GrayImage first = page.screenshot("before-stroke");
    viewer.pass(fixtures::sample_screen_stroked());
    ASSERT_TRUE(shows_picture(page, 2)) << viewer.said();
    const GrayImage second = page.screenshot("after-stroke");
    // Where the stroke went, the page was the screen before it and is the screen after it.
    EXPECT_LT(difference_in(first, box, before, stroke), 8);
    EXPECT_GT(difference_in(first, box, after, stroke), 12);
    EXPECT_LT(difference_in(second, box, after, stroke), 8);
    EXPECT_GT(difference_in(second, box, before, stroke), 12);
    EXPECT_GT(correlation(second, box, after), 0.9);
    EXPECT_EQ(viewer.stop(), 0);
  }
  ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'away'", 10s));
  EXPECT_EQ(page.evaluate("document.getElementById('state').textContent"),
            "viewer not reachable, trying again");
  page.evaluate("document.body.dataset.picture = 0");
  // Another screen: the first one upside down.
  const Picture other = fixtures::turned(fixtures::sample_screen(), {.rotate = 180, .flip = false});
  ServedViewer again(PIXRELAY_VIEW_BIN, rgb565, serve);
  again.pass(other);
  ASSERT_TRUE(shows_picture(page, 1)) << again.said();
  EXPECT_TRUE(page.wait_until("document.body.dataset.state === 'live'", 5s));
  const GrayImage shot = page.screenshot("reconnected");
  EXPECT_GT(correlation(shot, page.box_of("#view"), fixtures::quantised(other, rgb565.format)), 0.9);
  EXPECT_LT(correlation(shot, page.box_of("#view"), after), 0.5);
}

// The stream's end reaches the page as its state, and the page keeps the last picture.
TEST(BrowserView, SaysWhenTheStreamEnded) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  viewer.pass(fixtures::sample_screen());
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  page.open(viewer.urls().front());
  ASSERT_TRUE(shows_picture(page, 1));
  viewer.end_stream();
  ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'ended'", 10s)) << viewer.said();
  EXPECT_TRUE(page.evaluate("document.getElementById('state').textContent").starts_with("ended: the stream ended"))
      << page.evaluate("document.getElementById('state').textContent");
  EXPECT_GT(correlation(page.screenshot("ended"), page.box_of("#view"), fixtures::sample_screen()), 0.9);
}

std::string temp_stream(const TempDir& dir, const Layout& layout, const Picture& upright) {
  const std::vector<std::uint8_t> pass = fixtures::encode_pass(upright, layout, fixtures::Filler::White);
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max4MB;
  std::string frame(LZ4F_compressFrameBound(pass.size(), &preferences), '\0');
  const std::size_t size =
      LZ4F_compressFrame(frame.data(), frame.size(), pass.data(), pass.size(), &preferences);
  frame.resize(LZ4F_isError(size) ? 0 : size);
  return dir.write("stream.lz4", frame);
}

std::string gray_of_png(const std::string& path) {
  const Outcome decoded = run({.argv = {"convert", path, "-depth", "8", "gray:-"}}, 60s);
  EXPECT_EQ(decoded.exit, (Exit{.exited = true, .status = 0})) << decoded.err;
  return decoded.out;
}

// /snapshot.png is the picture --snapshot saves from the same stream, as read back by an
// independent decoder (ImageMagick), and the picture itself.
TEST(BrowserView, SnapshotIsWhatTheSnapshotOptionSaves) {
  const TempDir dir;
  const Layout& bgra = layout("bgra");
  const std::string stream = temp_stream(dir, bgra, fixtures::sample_screen());
  const Outcome saved = run({.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "bgra",
                                      "--snapshot", dir.file("saved.png")}},
                            60s);
  ASSERT_EQ(saved.exit, (Exit{.exited = true, .status = 0})) << saved.err;

  ServedViewer viewer(PIXRELAY_VIEW_BIN, bgra, "127.0.0.1:0");
  EXPECT_EQ(http_get(viewer.port(), "/snapshot.png").status, 503) << "a snapshot before any picture";
  viewer.pass(fixtures::sample_screen());
  HttpReply served;
  ASSERT_TRUE(eventually([&] { return (served = http_get(viewer.port(), "/snapshot.png")).status == 200; }, 10s));
  EXPECT_NE(served.headers.find("Content-Type: image/png"), std::string::npos) << served.headers;
  const std::string path = dir.write("served.png", served.body);
  EXPECT_TRUE(served.body == read_file(dir.file("saved.png"))) << "not the same PNG";
  const std::string gray = gray_of_png(path);
  EXPECT_TRUE(gray == gray_of_png(dir.file("saved.png")));
  const Picture& expected = fixtures::sample_screen();
  EXPECT_TRUE(gray == std::string(expected.gray.begin(), expected.gray.end()));
}

}  // namespace
}  // namespace pixrelay::testing
