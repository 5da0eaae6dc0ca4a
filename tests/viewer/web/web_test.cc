// The browser view for real: the built viewer serves a stream the test writes, and headless
// Chromium (driven over its DevTools protocol) shows the page; plain sockets play bad clients,
// Beast's WebSocket client plays many pages at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "exchange.h"
#include "outputs/web.h"
#include "outputs/web_changes.h"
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
// More than the server takes in a request's head.
constexpr std::size_t HEADER_LIMIT_FOR_TEST = 2 * view::HEADER_LIMIT;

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
          sum += picture.pixels[yy * picture.width + xx];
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
  const auto x1 = std::min(
      width, static_cast<std::size_t>(static_cast<double>(part.x + part.width) * scale) + 1);
  const auto y1 = std::min(
      height, static_cast<std::size_t>(static_cast<double>(part.y + part.height) * scale) + 1);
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
      if (a.pixels[y * a.width + x] == b.pixels[y * a.width + x]) continue;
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
  EXPECT_GT(correlation(shot, page.box_of("#view"), fixtures::quantised(other, rgb565.format)),
            0.9);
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
  EXPECT_TRUE(page.evaluate("document.getElementById('state').textContent")
                  .starts_with("ended: the stream ended"))
      << page.evaluate("document.getElementById('state').textContent");
  EXPECT_GT(correlation(page.screenshot("ended"), page.box_of("#view"), fixtures::sample_screen()),
            0.9);
}

std::string temp_stream(const TempDir& dir, const Layout& layout, const Picture& upright) {
  const std::vector<std::uint8_t> pass =
      fixtures::encode_pass(upright, layout, fixtures::Filler::White);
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
  EXPECT_EQ(http_get(viewer.port(), "/snapshot.png").status, 503)
      << "a snapshot before any picture";
  viewer.pass(fixtures::sample_screen());
  HttpReply served;
  ASSERT_TRUE(eventually(
      [&] { return (served = http_get(viewer.port(), "/snapshot.png")).status == 200; }, 10s));
  EXPECT_NE(served.headers.find("Content-Type: image/png"), std::string::npos) << served.headers;
  const std::string path = dir.write("served.png", served.body);
  EXPECT_TRUE(served.body == read_file(dir.file("saved.png"))) << "not the same PNG";
  const std::string gray = gray_of_png(path);
  EXPECT_TRUE(gray == gray_of_png(dir.file("saved.png")));
  const Picture& expected = fixtures::sample_screen();
  EXPECT_TRUE(gray == std::string(expected.pixels.begin(), expected.pixels.end()));
}

// A 3.24 tablet's colour screen (a yellow highlighter stroke, a red pen line) is in colour on the
// page, and gray with --gray.
TEST(BrowserView, ShowsTheColourScreenInColourAndGrayWithGray) {
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  for (const bool gray : {false, true}) {
    SCOPED_TRACE(gray ? "--gray" : "in colour");
    ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("bgra"), "127.0.0.1:0",
                        gray ? std::vector<std::string>{"--gray"} : std::vector<std::string>{});
    viewer.raw_pass(fixtures::tablet_bgra_pass(fixtures::colour_screen()));
    page.open(viewer.urls().front());
    ASSERT_TRUE(shows_picture(page, 1)) << viewer.said();
    const Box box = page.box_of("#view");
    const std::string png = page.screenshot_png(gray ? "gray" : "colour");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // The page's pixel where a point of the screen lands.
    const double scale = box.width / static_cast<double>(view::SCREEN_WIDTH);
    const auto shown = [&](double x, double y) {
      const auto px = static_cast<std::size_t>(box.left + x * scale);
      const auto py = static_cast<std::size_t>(box.top + y * scale);
      const std::uint8_t* pixel = rgb.data() + (py * image.width + px) * 3;
      return std::array<int, 3>{pixel[0], pixel[1], pixel[2]};
    };
    // Points of the strokes' middle rows over white paper.
    int highlighted = 0, wrong = 0;
    const double band = fixtures::HIGHLIGHT_Y + fixtures::HIGHLIGHT_HEIGHT / 2.0;
    for (std::size_t x = fixtures::HIGHLIGHT_X + 8;
         x < fixtures::HIGHLIGHT_X + fixtures::HIGHLIGHT_WIDTH - 8; x += 4) {
      if (!fixtures::white_paper_around(x, static_cast<std::size_t>(band))) continue;
      ++highlighted;
      const auto [r, g, b] = shown(static_cast<double>(x), band);
      const bool right =
          gray ? std::abs(r - g) <= 2 && std::abs(g - b) <= 2 && std::abs(r - 226) <= 4
               : r >= 235 && g >= 235 && b <= 30;
      if (!right && ++wrong <= 3)
        ADD_FAILURE() << "highlighter at " << x << ": " << r << " " << g << " " << b;
    }
    EXPECT_GT(highlighted, 20);
    const auto [r, g, b] = shown(fixtures::PEN_X + fixtures::PEN_WIDTH / 2.0,
                                 fixtures::PEN_Y + fixtures::PEN_HEIGHT / 2.0);
    if (gray) {
      EXPECT_TRUE(std::abs(r - g) <= 2 && std::abs(g - b) <= 2) << r << " " << g << " " << b;
    } else {
      EXPECT_TRUE(r > 150 && g < 110 && b < 110) << "the pen line: " << r << " " << g << " " << b;
    }
    EXPECT_EQ(wrong, 0);
  }
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A page played by Beast's WebSocket client.
class PageClient {
 public:
  /// Connects to /live at 127.0.0.1:`port` (with `query`, e.g. "?token=..."), sending `origin`
  /// if not empty; a receive buffer of `receive_buffer` bytes if not 0; from the loopback
  /// address `from` if not empty (another peer). `status` is the HTTP
  /// status of the handshake's answer (101 when it became a WebSocket).
  PageClient(std::uint16_t port, const std::string& query = "", const std::string& origin = "",
             int receive_buffer = 0, const std::string& from = "") {
    tcp::socket socket(ioc_);
    socket.open(tcp::v4());
    if (receive_buffer > 0)
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    if (!from.empty()) socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.emplace(std::move(socket));
    if (!origin.empty()) {
      ws_->set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        request.set(beast::http::field::origin, origin);
      }));
    }
    websocket::response_type response;
    beast::error_code error;
    ws_->handshake(response, "127.0.0.1:" + std::to_string(port), "/live" + query, error);
    if (error) {
      failure = error.message();
    } else {
      ws_->read_message_max(64 * 1024 * 1024);
    }
  }
  /// Why the handshake failed; empty when the connection is a WebSocket.
  std::string failure;

  /// The next message; false when the connection ended.
  bool read(std::string& message, bool& binary) {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_->read(buffer, error);
    if (error) return false;
    message = beast::buffers_to_string(buffer.data());
    binary = ws_->got_binary();
    return true;
  }
  /// Says `text` to the server, as the page does ("drawn N" once it shows picture N).
  void say(const std::string& text) {
    ws_->text(true);
    beast::error_code ignored;
    ws_->write(asio::buffer(text), ignored);
  }
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

 private:
  asio::io_context ioc_;
  std::optional<websocket::stream<tcp::socket>> ws_;
};

// A picture message applied as the page applies it (tiles decoded with libpng); the number.
std::uint32_t apply_message(const std::string& message, Picture& onto) {
  const auto le = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
      value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(message.at(at + i))) << (8 * i);
    return value;
  };
  if (le(1, 1) & 1)
    onto = Picture{.width = le(2, 2),
                   .height = le(4, 2),
                   .pixels = std::vector<std::uint8_t>(le(2, 2) * le(4, 2))};
  std::size_t at = 12;
  for (std::uint32_t tile = 0, tiles = le(10, 2); tile < tiles; ++tile) {
    const std::size_t x = le(at, 2), y = le(at + 2, 2), w = le(at + 4, 2), h = le(at + 6, 2);
    const std::size_t length = le(at + 8, 4);
    const GrayImage decoded = decode_png_gray(message.substr(at + 12, length));
    if (decoded.width != w || decoded.height != h || x + w > onto.width || y + h > onto.height) {
      ADD_FAILURE() << "a tile that does not fit";
      return 0;
    }
    for (std::size_t row = 0; row < h; ++row) {
      std::copy_n(decoded.gray.data() + row * w, w,
                  onto.pixels.data() + (y + row) * onto.width + x);
    }
    at += 12 + length;
  }
  return le(6, 4);
}

// The next picture message `page` gets, applied to `onto` and acknowledged as the page does
// once it shows it; its number, or 0 when the connection ended first.
std::uint32_t next_picture(PageClient& page, Picture& onto) {
  std::string message;
  bool binary = false;
  while (page.read(message, binary)) {
    if (!binary) continue;
    const std::uint32_t number = apply_message(message, onto);
    page.say("drawn " + std::to_string(number));
    return number;
  }
  return 0;
}

Picture blank_screen() { return fixtures::blank_screen(); }

// The browser view in this process, fed by the test through a real exchange (as the decoding
// thread feeds it), on a free port; stopped and finished at the end however the test ends.
struct InProcessServer {
  explicit InProcessServer(view::Orientation turn = {})
      : port(free_port()),
        output(view::make_web_output({.address = {"127.0.0.1", port},
                                      .token = std::nullopt,
                                      .turn = turn,
                                      .verbose = false})) {
    started = output->start(exchange).has_value();
    if (started) serving = std::thread([this] { output->run(); });
  }
  ~InProcessServer() {
    exchange.request_stop();
    if (serving.joinable()) serving.join();
    if (started) failure = output->finish().failure;
    EXPECT_FALSE(failure) << *failure;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  view::PictureExchange exchange;
  std::uint16_t port;
  std::unique_ptr<view::Output> output;
  bool started = false;
  std::thread serving;
  std::optional<std::string> failure;
};

// The pen as the tablet reports it (in the upright screen's pixels) is drawn where that pixel
// is on the page, after the user's turn and the page's own; its touching, eraser and leaving
// show.
TEST(BrowserView, ShowsThePenWhereItIsOnThePicture) {
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  struct Case {
    view::Orientation turn;
    int page_turn;
  };
  for (const auto& [turn, page_turn] :
       {Case{{0, false}, 0}, Case{{90, false}, 0}, Case{{270, true}, 0}, Case{{0, false}, 90},
        Case{{90, false}, 270}}) {
    SCOPED_TRACE(std::to_string(turn.rotate) + (turn.flip ? " flipped" : "") + ", the page's " +
                 std::to_string(page_turn));
    InProcessServer server(turn);
    ASSERT_TRUE(server.started);
    view::PictureExchange& exchange = server.exchange;
    Picture shown = fixtures::turned(fixtures::sample_screen(), turn);
    exchange.publish(shown, view::Clock::now());
    page.open(server.url() + "?rotate=" + std::to_string(page_turn));
    EXPECT_TRUE(shows_picture(page, 1));

    // Where the pen's pixel goes: a picture with only that pixel marked, turned pixel by pixel.
    constexpr std::size_t PEN_X = 300, PEN_Y = 500;
    Picture marked = blank_screen();
    marked.pixels[PEN_Y * marked.width + PEN_X] = 0;
    const Picture turned =
        fixtures::turned(fixtures::turned(marked, turn), {.rotate = page_turn, .flip = false});
    const std::size_t shown_width = turned.width;
    std::size_t at = 0;
    while (turned.pixels[at] != 0) ++at;
    const double want_x = static_cast<double>(at % turned.width) + 0.5;
    const double want_y = static_cast<double>(at / turned.width) + 0.5;

    const std::string pen = "document.getElementById('pen')";
    exchange.publish_pen({.x = PEN_X + 0.5,
                          .y = PEN_Y + 0.5,
                          .pressure = 0.5,
                          .in_range = true,
                          .touching = true,
                          .eraser = false,
                          .arrived = view::Clock::now()});
    EXPECT_TRUE(page.wait_until("getComputedStyle(" + pen + ").display === 'block'", 5s));
    const Box canvas = page.box_of("#view");
    const Box mark = page.box_of("#pen");
    const double ratio = canvas.width / static_cast<double>(shown_width);
    EXPECT_NEAR(mark.left + mark.width / 2, canvas.left + want_x * ratio, 1.5);
    EXPECT_NEAR(mark.top + mark.height / 2, canvas.top + want_y * ratio, 1.5);
    EXPECT_EQ(page.evaluate(pen + ".className"), "touching ");
    exchange.publish_pen({.x = PEN_X,
                          .y = PEN_Y,
                          .pressure = 0,
                          .in_range = true,
                          .touching = false,
                          .eraser = true,
                          .arrived = view::Clock::now()});
    EXPECT_TRUE(page.wait_until(pen + ".className === 'eraser'", 5s));
    exchange.publish_pen({.x = PEN_X,
                          .y = PEN_Y,
                          .pressure = 0,
                          .in_range = false,
                          .touching = false,
                          .eraser = false,
                          .arrived = view::Clock::now()});
    EXPECT_TRUE(page.wait_until("getComputedStyle(" + pen + ").display === 'none'", 5s));
  }
}

// The status of the answer to a WebSocket handshake at /live`query`, with `origin` if not empty.
int upgrade_status(std::uint16_t port, const std::string& query, const std::string& origin = "") {
  const std::string reply =
      http_raw(port,
               "GET /live" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                   (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n",
               std::chrono::seconds(1));  // a WebSocket stays open: its answer has come by then
  return status_of(reply);
}

// Each state of the stream reaches the page as it happens, with its reason.
TEST(BrowserView, ShowsTheStreamsStateAsItChanges) {
  InProcessServer server;
  ASSERT_TRUE(server.started);
  view::PictureExchange& exchange = server.exchange;
  Picture shown = fixtures::sample_screen();
  exchange.publish(shown, view::Clock::now());
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  page.open(server.url());
  EXPECT_TRUE(shows_picture(page, 1));
  struct Step {
    std::function<void()> change;
    const char* state;
    const char* text;
  };
  const Step steps[] = {
      {[&] { exchange.set_resting(true); }, "resting", "resting"},
      {[&] { exchange.set_live(); }, "live", "live"},
      {[&] { exchange.set_stale("connection lost: the tablet went to sleep"); }, "stale",
       "stale: connection lost: the tablet went to sleep"},
      {[&] { exchange.set_live(); }, "live", "live"},
      {[&] { exchange.set_ended("the tablet's stream ended"); }, "ended",
       "ended: the tablet's stream ended"},
  };
  const std::string text = "document.getElementById('state').textContent";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    step.change();
    EXPECT_TRUE(page.wait_until(text + " === \"" + step.text + "\"", 5s)) << page.evaluate(text);
    EXPECT_EQ(page.evaluate("document.body.dataset.state"), step.state);
  }
}

bool has_cors(const std::string& headers) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("access-control-allow-origin") != std::string::npos;
}

// On every address: the printed URLs carry a new token, every request without it (or with a
// wrong one) gets 403, with it the page, the snapshot and the live connection are served, and
// no answer lets other sites read them.
TEST(Access, OffLoopbackEveryRequestNeedsThePrintedToken) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "0.0.0.0:0");
  viewer.pass(fixtures::sample_screen());
  const std::regex form(R"(http://([^/]+):(\d+)/\?token=([A-Za-z0-9_-]{32}))");
  std::smatch match;
  const std::string url = viewer.urls().front();
  ASSERT_TRUE(std::regex_match(url, match, form)) << url;
  const std::string token = match[3];
  const std::uint16_t port = viewer.port();
  for (const std::string& other : viewer.urls()) {
    ASSERT_TRUE(std::regex_match(other, match, form)) << other;
    EXPECT_EQ(match[3], token);
    EXPECT_NE(match[1], "127.0.0.1") << "a loopback address needs no token";
  }
  std::string wrong = token;
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/", 403},
      {"/snapshot.png", 403},
      {"/live", 403},
      {"/nothing", 403},
      {"/?token=", 403},
      {"/?token=" + wrong, 403},
      {"/?token=" + token.substr(0, 31), 403},
      {"/?token=" + token + "x", 403},
      {"/?tokenx=" + token, 403},
      {"/?token=" + token, 200},
      {"/?clean&token=" + token, 200},
      {"/snapshot.png?token=" + token, 200},
      {"/nothing?token=" + token, 404},
  };
  ASSERT_TRUE(eventually(
      [&] { return http_get(port, "/snapshot.png?token=" + token).status == 200; }, 10s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = http_get(port, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(has_cors(reply.headers)) << reply.headers;
  }
  EXPECT_EQ(upgrade_status(port, ""), 403);
  EXPECT_EQ(upgrade_status(port, "?token=" + wrong), 403);
  EXPECT_EQ(upgrade_status(port, "?token=" + token), 101);
  PageClient admitted(port, "?token=" + token);
  ASSERT_EQ(admitted.failure, "");
  std::string message;
  bool binary = false;
  ASSERT_TRUE(admitted.read(message, binary));
  EXPECT_FALSE(binary);
  EXPECT_EQ(message, R"({"state":"live","reason":""})");
  ASSERT_TRUE(admitted.read(message, binary));
  ASSERT_TRUE(binary);
  Picture picture;
  EXPECT_EQ(apply_message(message, picture), 1u);
  EXPECT_TRUE(picture.pixels == fixtures::sample_screen().pixels);

  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  page.open(url);
  EXPECT_TRUE(shows_picture(page, 1)) << "the printed URL " << url;
}

TEST(Access, AGivenTokenIsAskedOnTheLoopbackAddressToo) {
  const std::string token = "Abc-def_ghi.jkl~mno-pqr_stu";
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0", {"--serve-token", token});
  viewer.pass(fixtures::sample_screen());
  const std::string url = viewer.urls().front();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(viewer.port()) + "/?token=" + token);
  EXPECT_EQ(http_get(viewer.port(), "/").status, 403);
  EXPECT_EQ(http_get(viewer.port(), "/?token=" + token).status, 200);
}

// Without a token only this computer's own names are served, and a WebSocket only to the
// server's own page: another site open in the user's browser cannot watch the screen.
TEST(Access, OnTheLoopbackAddressOnlyThisComputersNamesAndOwnPages) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  viewer.pass(fixtures::sample_screen());
  const std::uint16_t port = viewer.port();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http_get(port, "/", local).status, 200);
  EXPECT_EQ(http_get(port, "/", "localhost:" + std::to_string(port)).status, 200);
  EXPECT_EQ(http_get(port, "/", "evil.example:" + std::to_string(port)).status, 403);
  EXPECT_EQ(http_get(port, "/snapshot.png", "evil.example").status, 403);
  EXPECT_EQ(upgrade_status(port, "", "http://evil.example"), 403);
  EXPECT_EQ(upgrade_status(port, "", "http://" + local), 101);
  EXPECT_EQ(upgrade_status(port, ""), 101) << "a client that is not a browser sends no Origin";
}

// Requests that are wrong in every way get an HTTP error, or a closed connection, and the
// server goes on serving others, and a page keeps its pictures, meanwhile.
TEST(BadRequests, GetAnErrorOrAClosedConnectionWhileOthersAreServed) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  viewer.pass(fixtures::sample_screen());
  const std::uint16_t port = viewer.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  PageClient watching(port);
  ASSERT_EQ(watching.failure, "");

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"an unknown path", "GET /index.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"a traversal",
       "GET /../../../../etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"a traversal below the snapshot",
       "GET /snapshot.png/../../etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"an encoded traversal",
       "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"an absolute target",
       "GET http://127.0.0.1/etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"another method",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 400},
      {"an oversized header",
       "GET / HTTP/1.1\r\n" + host + "X-Padding: " + std::string(HEADER_LIMIT_FOR_TEST, 'a') +
           "\r\n\r\n",
       431},
      {"too many headers",
       [&] {
         std::string many = "GET / HTTP/1.1\r\n" + host;
         for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
         return many + "\r\n";
       }(),
       431},
      {"a line that is no request", "HELLO\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400},
      {"a version that does not exist", "GET / HTTP/7.5\r\n" + host + "\r\n", 400},
      {"binary bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       400},
      {"a plain GET of the WebSocket",
       "GET /live HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400},
      {"two Host headers",
       "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\nConnection: close\r\n\r\n", 400},
      {"the same Host twice", "GET / HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n",
       400},
      {"an unknown Transfer-Encoding",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nConnection: close\r\n\r\n", 400},
      {"a chunked request",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a folded header line",
       "GET / HTTP/1.1\r\n" + host + "X-Folded: a\r\n b\r\nConnection: close\r\n\r\n", 400},
      {"a folded Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\t127.0.0.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(http_raw(port, c.request, 5s)), c.status);
  }

  // A client that sends its head a byte at a time, slower than the limit allows, is cut off;
  // others are served as quickly meanwhile.
  std::atomic<bool> cut_off = false;
  std::chrono::steady_clock::duration took{};
  std::thread trickle([&] {
    UniqueFd socket = connect_loopback(port);
    const std::string slow = "GET / HTTP/1.1\r\n" + host + "X-Slow: " + std::string(200, 'a');
    const auto start = std::chrono::steady_clock::now();
    for (const char c : slow) {
      if (::send(socket.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(250ms);
    }
    took = std::chrono::steady_clock::now() - start;
    cut_off = true;
  });
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(port, "/").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(200ms);
  }
  trickle.join();
  EXPECT_TRUE(cut_off);
  EXPECT_GE(took, view::REQUEST_TIME_LIMIT);
  EXPECT_LT(took, view::REQUEST_TIME_LIMIT + 3s) << "the trickling client was not cut off";
  EXPECT_TRUE(viewer.says("no whole request within 5 s", 1s)) << viewer.said();

  // What a request brings is printed with --verbose, but a terminal's control characters (C1
  // as UTF-8 or as a lone byte, CSI in both) only escaped.
  EXPECT_EQ(status_of(http_raw(port,
                               "GET / HTTP/1.1\r\nHost: evil\xc2\x9b"
                               "2J\x9b"
                               "31m.example\r\nConnection: close\r\n\r\n",
                               5s)),
            403);
  EXPECT_TRUE(viewer.says(R"(Host "evil\xc2\x9b2J\x9b31m.example" is not)", 5s)) << viewer.said();
  EXPECT_EQ(viewer.said().find("\x9b"), std::string::npos) << "a control character printed";

  // The page that watched all along still gets the next change.
  viewer.pass(fixtures::sample_screen_stroked());
  std::string message;
  bool binary = false;
  Picture picture;
  std::uint32_t number = 0;
  while (number < 2 && watching.read(message, binary)) {
    if (!binary) continue;
    number = apply_message(message, picture);
    watching.say("drawn " + std::to_string(number));
  }
  EXPECT_EQ(number, 2u);
  EXPECT_TRUE(picture.pixels == fixtures::sample_screen_stroked().pixels);
}

// A page played by a thread of its own that reads everything and applies it.
class ReadingPage {
 public:
  explicit ReadingPage(std::uint16_t port) : client_(port) {
    thread_ = std::thread([this] {
      std::string message;
      bool binary = false;
      Picture picture;
      while (client_.read(message, binary)) {
        if (!binary) continue;
        const std::uint32_t number = apply_message(message, picture);
        {
          std::lock_guard lock(mutex_);
          picture_ = picture;
          number_ = number;
        }
        client_.say("drawn " + std::to_string(number));
      }
    });
  }
  ~ReadingPage() {
    beast::error_code ignored;
    client_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  const std::string& failure() const { return client_.failure; }
  std::uint32_t number() const {
    std::lock_guard lock(mutex_);
    return number_;
  }
  bool shows(const Picture& expected) const {
    std::lock_guard lock(mutex_);
    return picture_.pixels == expected.pixels;
  }

 private:
  PageClient client_;
  std::thread thread_;
  mutable std::mutex mutex_;
  Picture picture_;
  std::uint32_t number_ = 0;
};

// Fifty pages see every newest picture, exactly, while a page that never reads is connected:
// it holds up nobody, the viewer's memory does not grow with what it has not taken, and it is
// dropped after the time limit.
TEST(Load, FiftyPagesSeeEveryPictureWhileOneThatNeverReadsIsDropped) {
  constexpr int PAGES = 50;
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  const std::uint16_t port = viewer.port();
  std::vector<std::unique_ptr<ReadingPage>> pages;
  for (int i = 0; i < PAGES; ++i) {
    pages.push_back(std::make_unique<ReadingPage>(port));
    ASSERT_EQ(pages.back()->failure(), "");
  }
  // Screens whose changes are small (a stroke) and whole (noise that changes everywhere).
  const auto noise = [](int variant) {
    Picture picture = fixtures::noise_screen();
    for (std::uint8_t& level : picture.pixels)
      level = static_cast<std::uint8_t>(level ^ (variant * 37));
    return picture;
  };
  std::uint32_t published = 0;
  const auto step = [&](const Picture& screen, const char* what) {
    viewer.pass(screen);
    ++published;
    const auto start = std::chrono::steady_clock::now();
    const bool all = eventually(
        [&] {
          for (const auto& page : pages) {
            if (page->number() < published) return false;
          }
          return true;
        },
        20s);
    EXPECT_TRUE(all) << what << ": not every page got picture " << published;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << what;
    int wrong = 0;
    for (const auto& page : pages) wrong += page->shows(screen) ? 0 : 1;
    EXPECT_EQ(wrong, 0) << what << ": pages whose picture is not the screen";
  };
  step(fixtures::sample_screen(), "the first picture");
  step(fixtures::sample_screen_stroked(), "a stroke");

  // Never reads, and takes little into its socket.
  PageClient stalled(port, "", "", 4096);
  ASSERT_EQ(stalled.failure, "");
  const auto stalled_since = std::chrono::steady_clock::now();
  step(noise(1), "noise");
  step(fixtures::sample_screen(), "back to the page");
  const long before = viewer.resident_kib();
  for (int variant = 2; variant < 10; ++variant) step(noise(variant), "more noise");
  step(fixtures::sample_screen_stroked(), "a stroke after the noise");
  const long after = viewer.resident_kib();
  // A queue for the stalled page would hold a whole noise picture (2.6 MB) for each step.
  // AddressSanitizer keeps freed memory in quarantine: there the viewer's memory grows anyway.
#ifdef __SANITIZE_ADDRESS__
  std::printf("memory with AddressSanitizer, not judged: %ld KiB, then %ld KiB\n", before, after);
#else
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB, then " << after << " KiB";
#endif
  if (std::chrono::steady_clock::now() - stalled_since < view::STALL_LIMIT) {
    EXPECT_FALSE(viewer.says("dropped the page", 0ms)) << "dropped before the time limit";
  }

  ASSERT_TRUE(viewer.says("it took nothing for 10 s", view::STALL_LIMIT + 5s)) << viewer.said();
  // What reached its socket, then the end.
  auto closed = std::async(std::launch::async, [&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(stalled.socket().native_handle(), buffer, sizeof buffer, 0);
      if (got <= 0) return got;
    }
  });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready)
      << "the stalled page's connection is still open";
  EXPECT_LE(closed.get(), 0);
  // The others go on.
  step(noise(11), "after the drop");
}

// A page whose CPU DevTools slows 4 times (a slow laptop or phone) while the whole screen
// changes 28 times a second (pages turned back and forth): it skips to the newest picture
// instead of drawing every old one in turn, so it stays within a second of the stream, and its
// memory does not grow with what it has not drawn.
TEST(Load, AThrottledPageSkipsToTheNewestPictureAndItsMemoryStaysFlat) {
  constexpr int CHANGES = 280;
  constexpr auto GAP = std::chrono::microseconds(1'000'000 / 28);
  const Layout& gray8 = layout("gray8");
  ServedViewer viewer(PIXRELAY_VIEW_BIN, gray8, "127.0.0.1:0");
  Picture inverted = fixtures::sample_screen();
  for (std::uint8_t& level : inverted.pixels) level = static_cast<std::uint8_t>(255 - level);
  const std::vector<std::uint8_t> passes[2] = {
      fixtures::encode_pass(fixtures::sample_screen(), gray8, fixtures::Filler::White),
      fixtures::encode_pass(inverted, gray8, fixtures::Filler::White)};
  std::vector<std::chrono::steady_clock::time_point> written(2);  // by picture number
  viewer.raw_pass(passes[0]);
  written[1] = std::chrono::steady_clock::now();
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  page.open(viewer.urls().front());
  ASSERT_TRUE(shows_picture(page, 1)) << viewer.said();
  page.call("Emulation.setCPUThrottlingRate", R"({"rate":4})");
  // What the page's script holds: its heap and the array buffers' memory beside it.
  const auto memory = [&] {
    page.call("HeapProfiler.collectGarbage", "{}");
    const auto usage = page.call("Runtime.getHeapUsage", "{}");
    return usage.get<double>("usedSize") + usage.get<double>("backingStorageSize", 0);
  };
  const double memory_before = memory();
  page.clear_pictures();
  struct Drawn {
    std::size_t number;
    std::chrono::steady_clock::duration delay;
  };
  std::vector<Drawn> drawn;
  const auto collect_until = [&](std::chrono::steady_clock::time_point until) {
    while (const auto call =
               page.next_picture(std::chrono::duration_cast<std::chrono::milliseconds>(
                   until - std::chrono::steady_clock::now()))) {
      const std::size_t number = std::stoul(call->payload);
      ASSERT_LT(number, written.size()) << "a picture drawn before it was written";
      drawn.push_back({number, call->at - written[number]});
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (int k = 1; k <= CHANGES; ++k) {
    collect_until(start + k * GAP);
    viewer.raw_pass(passes[k % 2]);
    written.push_back(std::chrono::steady_clock::now());
  }
  collect_until(std::chrono::steady_clock::now() + 2s);
  const double memory_after = memory();

  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().number, written.size() - 1) << "the newest picture was not drawn";
  EXPECT_LT(drawn.size(), static_cast<std::size_t>(CHANGES)) << "it drew every picture";
  std::chrono::steady_clock::duration worst{};
  for (const Drawn& each : drawn) worst = std::max(worst, each.delay);
  // How far behind it was is printed, not judged: a shared machine's load moves it, and the
  // browser benchmark measures it side by side. A page that queues draws every picture.
  EXPECT_LT(memory_after - memory_before, 4.0 * 1024 * 1024)
      << memory_before << " bytes, then " << memory_after;
  std::printf(
      "drawn %zu of %d pictures, the slowest %.0f ms after its pass; memory %.1f MB, then "
      "%.1f MB\n",
      drawn.size(), CHANGES, std::chrono::duration<double, std::milli>(worst).count(),
      memory_before / 1e6, memory_after / 1e6);
}

// One peer's sockets that send nothing (300, each opened again as soon as it is closed), or a
// byte a second each (260): another peer still gets the snapshot every time and opens a page,
// a page that was open gets the next picture, and a browser's page loads meanwhile.
TEST(Load, APeersIdleOrTricklingSocketsKeepNoOtherPeerOut) {
  struct Attack {
    const char* name;
    int sockets;
    bool trickle;
  };
  Chromium browser(PAGE_WIDTH, PAGE_HEIGHT);
  for (const Attack attack : {Attack{"idle", 300, false}, Attack{"trickling", 260, true}}) {
    SCOPED_TRACE(attack.name);
    ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
    viewer.pass(fixtures::sample_screen());
    const std::uint16_t port = viewer.port();
    PageClient open_before(port, "", "", 0, "127.0.0.3");
    ASSERT_EQ(open_before.failure, "");
    Picture picture;
    ASSERT_EQ(next_picture(open_before, picture), 1u);

    std::atomic<bool> attacking = true;
    std::thread attacker([&] {
      const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nX-Slow: " + std::string(200, 'a');
      std::vector<UniqueFd> sockets(static_cast<std::size_t>(attack.sockets));
      std::vector<std::size_t> sent(sockets.size(), 0);
      auto last_byte = std::chrono::steady_clock::now();
      while (attacking) {
        const bool byte_due = attack.trickle && std::chrono::steady_clock::now() - last_byte >= 1s;
        if (byte_due) last_byte = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          if (sockets[i].valid()) {
            char byte = 0;
            const ssize_t got = ::recv(sockets[i].get(), &byte, 1, MSG_DONTWAIT);
            // Closed by the server, or answered: done with it.
            if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) sockets[i].reset();
          }
          if (!sockets[i].valid()) {
            sockets[i] = connect_from("127.0.0.2", port);
            sent[i] = 0;
          }
          if (byte_due && sockets[i].valid() && sent[i] < head.size()) {
            (void)::send(sockets[i].get(), head.data() + sent[i]++, 1, MSG_NOSIGNAL);
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(500ms);  // the attack takes its places first
    constexpr int TRIES = 20;
    int served = 0;
    for (int i = 0; i < TRIES; ++i) {
      served += http_get(port, "/snapshot.png", "", "127.0.0.3").status == 200 ? 1 : 0;
      std::this_thread::sleep_for(300ms);
    }
    PageClient opened_meanwhile(port, "", "", 0, "127.0.0.4");
    EXPECT_EQ(opened_meanwhile.failure, "");
    Picture other;
    EXPECT_EQ(next_picture(opened_meanwhile, other), 1u);
    viewer.pass(fixtures::sample_screen_stroked());
    EXPECT_EQ(next_picture(open_before, picture), 2u);
    EXPECT_TRUE(picture.pixels == fixtures::sample_screen_stroked().pixels);
    browser.open(viewer.urls().front());
    EXPECT_TRUE(shows_picture(browser, 2)) << "a browser's page during the attack";
    attacking = false;
    attacker.join();
    EXPECT_EQ(served, TRIES) << "snapshots served to the other peer";
    EXPECT_TRUE(viewer.says("connections of its peer had not asked for anything yet", 0ms))
        << "the attacking peer was never limited: " << viewer.said().substr(0, 2000);
  }
}

// A peer that passed the access check (on loopback, the Host) and opens far more than its
// share: 300 kept-alive connections that each had their page, then 40 pages. It gets no more
// than OPEN_PER_PEER places (its pages first, idle connections giving way), and another peer
// still gets the page, the snapshot and a live page, while one user's ten tabs on 127.0.0.1
// keep getting pictures.
TEST(Load, AnAuthenticatedPeerHoldsNoMoreThanItsShare) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  viewer.pass(fixtures::sample_screen());
  const std::uint16_t port = viewer.port();
  std::vector<std::unique_ptr<PageClient>> tabs;
  for (int i = 0; i < 10; ++i) {
    tabs.push_back(std::make_unique<PageClient>(port));
    ASSERT_EQ(tabs.back()->failure, "") << "tab " << i;
    Picture picture;
    ASSERT_EQ(next_picture(*tabs.back(), picture), 1u) << "tab " << i;
  }
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<UniqueFd> kept;
  for (int i = 0; i < 300; ++i) {
    UniqueFd socket = connect_from("127.0.0.2", port);
    ASSERT_TRUE(socket.valid()) << std::strerror(errno);
    ASSERT_EQ(::send(socket.get(), get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    kept.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(500ms);  // answered, and waiting for their next request
  std::vector<std::unique_ptr<PageClient>> flood;
  std::size_t opened = 0;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<PageClient>(port, "", "", 0, "127.0.0.2"));
    opened += flood.back()->failure.empty() ? 1 : 0;
  }
  EXPECT_EQ(opened, view::OPEN_PER_PEER) << "pages of the flooding peer";
  EXPECT_EQ(http_get(port, "/", "", "127.0.0.3").status, 200);
  EXPECT_EQ(http_get(port, "/snapshot.png", "", "127.0.0.3").status, 200);
  PageClient other(port, "", "", 0, "127.0.0.3");
  ASSERT_EQ(other.failure, "");
  Picture picture;
  EXPECT_EQ(next_picture(other, picture), 1u);
  viewer.pass(fixtures::sample_screen_stroked());
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    EXPECT_EQ(next_picture(*tabs[i], picture), 2u) << "tab " << i;
    EXPECT_TRUE(picture.pixels == fixtures::sample_screen_stroked().pixels) << "tab " << i;
  }
  EXPECT_TRUE(viewer.says("connections of its peer were open, and another came", 0ms))
      << viewer.said().substr(0, 2000);
}

// A page whose viewer is started again on its port: with the same --serve-token it connects
// again by itself; with another token it says that its link is no longer valid, stops asking,
// and shows nothing of the new token.
TEST(BrowserView, AfterARestartTheSameTokenKeepsTheLinkAndAnotherSaysItIsNoLongerValid) {
  const std::string serve = "127.0.0.1:" + std::to_string(free_port());
  const std::string token = "first-token_0123456789abcdef";
  const std::string another = "second-token_0123456789abcdef";
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  const std::string state = "document.getElementById('state').textContent";
  for (const std::string& after : {token, another}) {
    SCOPED_TRACE(after);
    {
      ServedViewer before(PIXRELAY_VIEW_BIN, layout("gray8"), serve, {"--serve-token", token});
      before.pass(fixtures::sample_screen());
      page.open(before.urls().front());
      ASSERT_TRUE(shows_picture(page, 1)) << before.said();
      EXPECT_EQ(before.stop(), 0);
    }
    ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'away'", 10s));
    page.evaluate("document.body.dataset.picture = 0");
    ServedViewer again(PIXRELAY_VIEW_BIN, layout("gray8"), serve, {"--serve-token", after});
    again.pass(fixtures::sample_screen_stroked());
    if (after == token) {
      EXPECT_TRUE(shows_picture(page, 1)) << again.said();
      EXPECT_TRUE(page.wait_until("document.body.dataset.state === 'live'", 5s))
          << page.evaluate(state);
      continue;
    }
    ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'invalid'", 10s))
        << page.evaluate(state);
    EXPECT_EQ(page.evaluate(state),
              "this page's link is no longer valid: open the new address the viewer printed");
    const auto refusals = [&] {
      const std::string said = again.said();
      std::size_t count = 0;
      for (std::size_t at = said.find("(403)"); at != std::string::npos;
           at = said.find("(403)", at + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t refused = refusals();
    EXPECT_GT(refused, 0u) << again.said();
    std::this_thread::sleep_for(3s);  // three of its tries, if it still tried once a second
    EXPECT_EQ(refusals(), refused) << "the page still asks: " << again.said();
    EXPECT_EQ(page.evaluate("document.documentElement.outerHTML + location.href").find(another),
              std::string::npos);
    EXPECT_FALSE(shows_picture(page, 1, 0ms));
  }
}

// Behind an HTTPS reverse proxy that passes the browser's Host on (socat ending TLS), the page,
// loaded over https, opens its WebSocket over wss:// with an https origin, and shows the
// screen; an origin of another host or port, https or not, is still refused.
TEST(Access, BehindAnHttpsProxyThePageOpensItsWebSocket) {
  const TempDir dir;
  const Outcome made = run({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"),
                                     "-days", "1", "-subj", "/CN=127.0.0.1"}},
                           60s);
  ASSERT_EQ(made.exit, (Exit{.exited = true, .status = 0})) << made.err;
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  viewer.pass(fixtures::sample_screen());
  const std::uint16_t port = viewer.port();
  const std::uint16_t proxy_port = free_port();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT, {"--ignore-certificate-errors"});
  Child socat(Command{.argv = {"socat",
                               "OPENSSL-LISTEN:" + std::to_string(proxy_port) +
                                   ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                   dir.file("cert.pem") + ",key=" + dir.file("key.pem"),
                               "TCP:127.0.0.1:" + std::to_string(port)},
                      .out = Stream::file("/dev/null", O_WRONLY),
                      .err = Stream::file("/dev/null", O_WRONLY)});
  ASSERT_TRUE(connect_when_listening(proxy_port, 10s).valid());
  page.open("https://" + proxy + "/");
  EXPECT_TRUE(shows_picture(page, 1)) << viewer.said();
  EXPECT_EQ(page.evaluate("document.body.dataset.state"), "live") << viewer.said();
  EXPECT_GT(correlation(page.screenshot("through-https"), page.box_of("#view"),
                        fixtures::sample_screen()),
            0.9);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(upgrade_status(port, "", "https://" + host), 101);
  EXPECT_EQ(upgrade_status(port, "", "HTTPS://" + host), 101);
  EXPECT_EQ(upgrade_status(port, "", "https://evil.example"), 403);
  EXPECT_EQ(upgrade_status(port, "", "https://127.0.0.1:1"), 403);
  EXPECT_EQ(upgrade_status(port, "", "wss://" + host), 403);
  socat.kill(SIGTERM);
}

// `picture` with its gray levels inverted.
Picture inverted(Picture picture) {
  for (std::uint8_t& level : picture.pixels) level = static_cast<std::uint8_t>(255 - level);
  return picture;
}

// The part `part` of `picture`.
Picture cropped(const Picture& picture, const view::Rect& part) {
  Picture out{.width = part.width, .height = part.height, .kind = picture.kind, .pixels = {}};
  for (std::size_t y = part.y; y < part.y + part.height; ++y) {
    const auto row = picture.pixels.begin() + static_cast<std::ptrdiff_t>(y * picture.width);
    out.pixels.insert(out.pixels.end(), row + static_cast<std::ptrdiff_t>(part.x),
                      row + static_cast<std::ptrdiff_t>(part.x + part.width));
  }
  return out;
}

// The page's own controls, by key and by button: the turn (kept in the URL, and read from it),
// inverted colours, fit width, the screen's own pixels drawn exactly from the full picture,
// wheel zoom about the pointer, a pinch, fullscreen, and the snapshot link at full resolution.
TEST(BrowserView, ItsControlsTurnInvertFitZoomAndLinkTheSnapshot) {
  ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
  const Picture& screen = fixtures::sample_screen();
  viewer.pass(screen);
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  const std::string base = viewer.urls().front();
  page.open(base + "?rotate=90");
  ASSERT_TRUE(shows_picture(page, 1)) << viewer.said();
  const auto turned = [&](int rotate) { return fixtures::turned(screen, {rotate, false}); };
  const auto looks_like = [&](const Picture& expected, const std::string& name) {
    return correlation(page.screenshot(name), page.box_of("#view"), expected);
  };
  const std::string search = "location.search";
  EXPECT_NEAR(page.box_of("#view").width, PAGE_WIDTH, 1.0) << "the turned screen fits the width";
  EXPECT_GT(looks_like(turned(90), "rotate-90"), 0.9);
  EXPECT_LT(looks_like(turned(270), "rotate-90-against-270"), 0.5);
  page.press("r");
  EXPECT_EQ(page.evaluate(search), "?rotate=180");
  EXPECT_GT(looks_like(turned(180), "rotate-180"), 0.9);
  page.press("R");
  page.press("R");
  EXPECT_EQ(page.evaluate(search), "");
  EXPECT_GT(looks_like(screen, "rotate-0"), 0.9);

  // The buttons show once the mouse moves; a click on one does what its key does.
  page.mouse(PAGE_WIDTH / 2.0, PAGE_HEIGHT / 2.0);
  ASSERT_TRUE(
      page.wait_until("getComputedStyle(document.getElementById('controls')).opacity === '1'", 5s));
  (void)page.screenshot("controls");
  const Box invert = page.box_of("#invert");
  page.mouse(invert.left + invert.width / 2, invert.top + invert.height / 2, true);
  EXPECT_EQ(page.evaluate(search), "?invert=1");
  page.mouse(PAGE_WIDTH - 1.0, PAGE_HEIGHT - 1.0);  // away from the buttons, which then go
  ASSERT_TRUE(page.wait_until(
      "getComputedStyle(document.getElementById('controls')).opacity === '0'", 10s));
  EXPECT_GT(looks_like(inverted(screen), "inverted"), 0.9);
  page.press("i");
  EXPECT_EQ(page.evaluate(search), "");

  // Fit width: the whole width, the top of the screen.
  page.press("w");
  EXPECT_EQ(page.evaluate(search), "?fit=width");
  const Box wide = page.box_of("#view");
  EXPECT_NEAR(wide.width, PAGE_WIDTH, 1.0);
  EXPECT_NEAR(wide.height, PAGE_HEIGHT, 1.0);
  const std::size_t rows = PAGE_HEIGHT * screen.width / PAGE_WIDTH;
  EXPECT_GT(looks_like(cropped(screen, {0, 0, screen.width, rows}), "fit-width"), 0.9);

  // The screen's own pixels: every one exactly as the picture has it, where the view shows it.
  page.press("1");
  ASSERT_EQ(page.evaluate("String(scale)"), "1");
  const auto pan = [&](const char* axis) {
    return -std::stol(page.evaluate(std::string("String(") + axis + ")"));
  };
  const view::Rect shown{static_cast<std::size_t>(pan("panX")),
                         static_cast<std::size_t>(pan("panY")), PAGE_WIDTH, PAGE_HEIGHT};
  page.evaluate("document.getElementById('state').style.display = 'none'");  // over the picture
  const GrayImage exact = page.screenshot("own-pixels");
  const Picture part = cropped(screen, shown);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < part.pixels.size(); ++i) differ += exact.gray[i] != part.pixels[i];
  EXPECT_EQ(differ, 0u) << "pixels unlike the picture's at " << shown.x << "," << shown.y;

  // The wheel zooms about the pointer: the picture's point under it stays there.
  const std::string under =
      "JSON.stringify([(300 - view.getBoundingClientRect().left - panX) / scale,"
      " (200 - view.getBoundingClientRect().top - panY) / scale])";
  const std::string before = page.evaluate(under);
  page.wheel(300, 200, -300);
  ASSERT_TRUE(page.wait_until("scale > 1.5", 5s));
  const auto point = [](const std::string& text) {
    double x = 0, y = 0;
    std::sscanf(text.c_str(), "[%lf,%lf]", &x, &y);
    return std::pair{x, y};
  };
  EXPECT_NEAR(point(page.evaluate(under)).first, point(before).first, 1.0);
  EXPECT_NEAR(point(page.evaluate(under)).second, point(before).second, 1.0);
  page.press("0");
  EXPECT_EQ(page.evaluate("String(zoom)"), "1");

  // Two fingers drawn apart zoom in too.
  page.call("Emulation.setTouchEmulationEnabled", R"({"enabled":true,"maxTouchPoints":2})");
  const auto touch = [&](const char* type, double spread) {
    const auto at = [](double x, double y) {
      return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
    };
    page.call("Input.dispatchTouchEvent",
              std::string(R"({"type":")") + type + R"(","touchPoints":[)" +
                  (std::string(type) == "touchEnd"
                       ? std::string()
                       : at(400 - spread, 500) + "," + at(400 + spread, 500)) +
                  "]}");
  };
  touch("touchStart", 50);
  for (double spread = 60; spread <= 150; spread += 10) touch("touchMove", spread);
  touch("touchEnd", 0);
  EXPECT_TRUE(page.wait_until("zoom > 2", 5s)) << page.evaluate("String(zoom)");
  page.press("0");

  page.press("f");
  EXPECT_TRUE(page.wait_until("document.fullscreenElement !== null", 5s));
  page.press("f");
  EXPECT_TRUE(page.wait_until("document.fullscreenElement === null", 5s));

  EXPECT_EQ(page.evaluate("document.getElementById('snapshot').href"), base + "snapshot.png");
  EXPECT_EQ(page.evaluate_awaited("fetch(document.getElementById('snapshot').href)"
                                  ".then(reply => reply.blob()).then(createImageBitmap)"
                                  ".then(bitmap => bitmap.width + 'x' + bitmap.height)"),
            "1404x1872");
}

// ?clean (for OBS) hides the buttons and the labels of a working stream and of a viewer that
// is away, but still says that the stream ended; ?clean=0 is a page like any other.
TEST(BrowserView, CleanHidesTheButtonsAndTheLabelsButNotTheStreamsEnd) {
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  const std::string visible =
      "(element => getComputedStyle(element).display !== 'none' && "
      "getComputedStyle(element).opacity === '1')(document.getElementById('%'))";
  const auto shown = [&](const std::string& id) {
    std::string expression = visible;
    expression.replace(expression.find('%'), 1, id);
    return expression;
  };
  for (const auto& [query, clean] :
       {std::pair{"?clean", true}, std::pair{"?clean=0", false}, std::pair{"", false}}) {
    SCOPED_TRACE(query);
    auto viewer = std::make_unique<ServedViewer>(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0");
    viewer->pass(fixtures::sample_screen());
    page.open(viewer->urls().front() + query);
    ASSERT_TRUE(shows_picture(page, 1));
    ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'live'", 5s));
    page.mouse(PAGE_WIDTH / 2.0, PAGE_HEIGHT / 2.0);
    // The buttons fade in within a quarter of a second, when they show.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(page.evaluate("String(" + shown("controls") + ")"), clean ? "false" : "true");
    EXPECT_EQ(page.evaluate("String(" + shown("state") + ")"), clean ? "false" : "true");
    viewer->end_stream();
    ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'ended'", 10s));
    EXPECT_EQ(page.evaluate("String(" + shown("state") + ")"), "true");
    viewer.reset();
    ASSERT_TRUE(page.wait_until("document.body.dataset.state === 'away'", 10s));
    EXPECT_EQ(page.evaluate("String(" + shown("state") + ")"), clean ? "false" : "true");
  }
}

// Serves `html` to every request on 127.0.0.1 until it is destroyed: another site's page.
class OnePageServer {
 public:
  explicit OnePageServer(std::string html) : html_(std::move(html)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen for the other site's page");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wanted{.fd = listener_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&wanted, 1, 50) <= 0) continue;
        const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) continue;
        // A browser opens sockets ahead that may never send anything.
        const timeval patience{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char head[4096];
        (void)!::recv(client.get(), head, sizeof head, 0);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" +
                                  html_;
        (void)!::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~OnePageServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string html_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Any page may embed the served one unless the user names who may: --serve-frame-ancestors
// becomes the page's frame-ancestors, and the browser then keeps it out of another's frame.
TEST(Access, WhoMayEmbedThePageIsTheUsersChoice) {
  Chromium page(PAGE_WIDTH, PAGE_HEIGHT);
  for (const std::string& ancestors : {std::string(), std::string("'none'")}) {
    SCOPED_TRACE(ancestors);
    std::vector<std::string> extra;
    if (!ancestors.empty()) extra = {"--serve-frame-ancestors", ancestors};
    ServedViewer viewer(PIXRELAY_VIEW_BIN, layout("gray8"), "127.0.0.1:0", extra);
    viewer.pass(fixtures::sample_screen());
    const HttpReply reply = http_get(viewer.port(), "/");
    const std::size_t at = reply.headers.find("frame-ancestors");
    if (ancestors.empty()) {
      EXPECT_EQ(at, std::string::npos) << reply.headers;
    } else {
      EXPECT_EQ(reply.headers.substr(at, reply.headers.find('\r', at) - at),
                "frame-ancestors " + ancestors);
    }
    // Another site's page, on another port (Chromium keeps pages of other address spaces
    // from framing loopback ones anyway).
    const OnePageServer course("<!doctype html><iframe src=\"" + viewer.urls().front() +
                               "\"></iframe>");
    page.open(course.url());
    if (ancestors.empty()) {
      EXPECT_TRUE(viewer.says("a page of 127.0.0.1", 10s)) << "the embedded page did not connect";
    } else {
      EXPECT_FALSE(viewer.says("a page of 127.0.0.1", 3s)) << "a page embedded against the rule";
    }
  }
}

// The QR code a terminal shows in `text` (the lines after "as a QR code"), as a PGM picture: 4
// pixels a module, on a dark terminal's background. With `dark_drawn` the drawn characters
// are dark modules (on the code's white), else light ones (the terminal's light text).
std::string qr_picture(const std::string& text, bool dark_drawn) {
  std::vector<std::vector<bool>> rows;  // true: dark
  std::size_t at = text.find("as a QR code");
  at = text.find('\n', at) + 1;
  while (at < text.size() && !text.substr(at).starts_with("pixrelay-view:")) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    line = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m|\r"), "");
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      bool up = false, down = false;
      if (line.compare(i, 3, "█") == 0) {
        up = down = true;
        i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        up = true;
        i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        down = true;
        i += 3;
      } else {
        EXPECT_EQ(line[i], ' ') << "a character that is no part of a code: " << line;
        i += 1;
      }
      top.push_back(up == dark_drawn);
      bottom.push_back(down == dark_drawn);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  constexpr std::size_t SCALE = 4, BORDER = 8;
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  const std::size_t side_x = (width + 2 * BORDER) * SCALE,
                    side_y = (rows.size() + 2 * BORDER) * SCALE;
  std::string pgm = "P5\n" + std::to_string(side_x) + " " + std::to_string(side_y) + "\n255\n";
  for (std::size_t y = 0; y < side_y; ++y) {
    for (std::size_t x = 0; x < side_x; ++x) {
      const std::size_t mx = x / SCALE, my = y / SCALE;
      bool dark = true;  // the terminal's background
      if (my >= BORDER && my - BORDER < rows.size() && mx >= BORDER && mx - BORDER < width) {
        dark = rows[my - BORDER][mx - BORDER];
      }
      pgm += static_cast<char>(dark ? 20 : 235);
    }
  }
  return pgm;
}

// On a terminal, a viewer serving every address also draws the first address it printed as a
// QR code, which an independent reader (zbarimg) reads back as that address: in colours, and
// as the terminal's own text with NO_COLOR. Where standard error is no terminal, no code.
TEST(Access, OnEveryAddressATerminalShowsTheAddressAsAQrCode) {
  const TempDir dir;
  const std::string stream = temp_stream(dir, layout("gray8"), fixtures::sample_screen());
  const std::vector<std::string> argv = {
      PIXRELAY_VIEW_BIN, "--input", stream,      "--layout",     "gray8",
      "--no-window",     "--serve", "0.0.0.0:0", "--time-limit", "1"};
  for (const bool colours : {true, false}) {
    SCOPED_TRACE(colours ? "colours" : "NO_COLOR");
    int terminal = -1, side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    const UniqueFd held(terminal);
    Command command{.argv = argv, .err = Stream::descriptor(side)};
    if (colours) {
      command.set_env = {{"TERM", "xterm-256color"}};
      command.unset_env = {"NO_COLOR"};
    } else {
      command.set_env = {{"NO_COLOR", "1"}};
    }
    const Outcome outcome = run(command, 30s);
    ::close(side);
    ASSERT_EQ(outcome.exit, (Exit{.exited = true, .status = 0}));
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    const std::smatch url = [&] {
      std::smatch match;
      EXPECT_TRUE(std::regex_search(shown, match, std::regex("served at (http://[^\r\n]+)")))
          << shown;
      return match;
    }();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(shown.find("\x1b[") != std::string::npos, colours) << "colours, or none" << shown;
    const std::string picture = dir.write("qr.pgm", qr_picture(shown, colours));
    const Outcome read_back = run({.argv = {"zbarimg", "--raw", "-q", picture}}, 30s);
    EXPECT_EQ(read_back.out, url[1].str() + "\n") << shown << read_back.err;
  }
  const Outcome piped = run({.argv = argv}, 30s);
  EXPECT_EQ(piped.err.find("QR code"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace pixrelay::testing
