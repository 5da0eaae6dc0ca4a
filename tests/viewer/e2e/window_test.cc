// The viewer's window for real: an X display of its own (Xvfb) and SDL's X11 driver, pictures fed
// from a second thread as the decoding thread feeds them, keys typed with xdotool, and what the
// display shows read back from a screenshot of it.
#include <fcntl.h>
#include <unistd.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "layout.h"
#include "outputs/pointer_mark.h"
#include "outputs/window.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Set once a test opens a window. SDL loads the display's own libraries (the X client, the GL
// driver, D-Bus), which keep allocations past SDL_Quit and are unloaded by then, so that
// LeakSanitizer reports them without being able to name them. The window's own resources are
// all released by its destructor; the process that opened one skips the leak check at exit.
static bool display_libraries_loaded = false;
extern "C" int __lsan_is_turned_off() { return display_libraries_loaded ? 1 : 0; }

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

constexpr int DISPLAY_WIDTH = 1280;
constexpr int DISPLAY_HEIGHT = 1024;

// The tablet's screen as 3 x 4 square blocks, each of its own gray level, so that any wrong turn
// or flip shows; the levels include both ends and the ones a video-range conversion moves most.
constexpr std::size_t BLOCK = 468;
constexpr std::array<std::uint8_t, 12> LEVELS = {0, 255, 17, 128, 201, 64,
                                                 1, 254, 90, 160, 37,  230};

Picture blocks() {
  Picture picture{.width = SCREEN_WIDTH, .height = SCREEN_HEIGHT, .pixels = {}};
  picture.pixels.resize(SCREEN_PIXELS);
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      picture.pixels[y * picture.width + x] = LEVELS[(y / BLOCK) * 3 + x / BLOCK];
    }
  }
  return picture;
}

// A picture in which every pixel differs from its neighbours, for exact comparisons.
Picture noise(std::uint32_t seed) {
  Picture picture{.width = SCREEN_WIDTH, .height = SCREEN_HEIGHT, .pixels = {}};
  picture.pixels.resize(SCREEN_PIXELS);
  std::uint32_t state = seed;
  for (auto& pixel : picture.pixels) {
    state = state * 1664525u + 1013904223u;
    pixel = static_cast<std::uint8_t>(state >> 24);
  }
  return picture;
}

Picture turned(const Picture& picture, Orientation turn) {
  Picture out;
  turn_picture(picture, turn, out);
  return out;
}

std::string text_of(Orientation turn) {
  return std::to_string(turn.rotate) + (turn.flip ? " flipped" : "");
}

// Polls `check` until it holds or `timeout` passes; returns its last answer. The window draws on
// its own thread and X settles on its own time, so every look at the window waits for it.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Screen {
  std::vector<std::uint8_t> rgb;  // DISPLAY_WIDTH x DISPLAY_HEIGHT, 3 bytes a pixel
  // -1s off the display.
  [[nodiscard]] std::array<int, 3> at(int x, int y) const {
    if (x < 0 || y < 0 || x >= DISPLAY_WIDTH || y >= DISPLAY_HEIGHT) return {-1, -1, -1};
    const std::size_t i = (static_cast<std::size_t>(y) * DISPLAY_WIDTH + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    display_libraries_loaded = true;
    if (!xvfb_) xvfb_ = std::make_unique<testing::Xvfb>();
    // SDL falls back to a driver without any window when it finds no X display; naming the
    // driver makes that a failure.
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // Output of an X tool run against the test's display; a failure of the tool fails the test.
  static std::string x_tool(std::vector<std::string> argv) {
    const auto outcome =
        testing::run({.argv = argv, .set_env = {{"DISPLAY", xvfb_->display()}}}, 20s);
    EXPECT_TRUE(outcome.exit.exited && outcome.exit.status == 0)
        << argv[0] << ' ' << argv[1] << ": " << testing::describe(outcome.exit) << ' '
        << outcome.err;
    return outcome.out;
  }

  static std::string find_window() {
    const std::string found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
    return found.substr(0, found.find('\n'));
  }
  static std::string title(const std::string& id) {
    std::string name = x_tool({"xdotool", "getwindowname", id});
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  static Geometry geometry(const std::string& id) {
    std::istringstream lines(x_tool({"xdotool", "getwindowgeometry", "--shell", id}));
    Geometry geometry;
    for (std::string line; std::getline(lines, line);) {
      const auto value = [&] { return std::atoi(line.c_str() + line.find('=') + 1); };
      if (line.starts_with("X=")) geometry.x = value();
      if (line.starts_with("Y=")) geometry.y = value();
      if (line.starts_with("WIDTH=")) geometry.width = value();
      if (line.starts_with("HEIGHT=")) geometry.height = value();
    }
    return geometry;
  }
  static void press(const std::string& id, const std::string& key) {
    x_tool({"xdotool", "windowfocus", "--sync", id, "key", key});
  }
  static Screen screenshot() {
    Screen screen{.rgb = {}};
    const std::string raw = x_tool({"import", "-window", "root", "-depth", "8", "rgb:-"});
    screen.rgb.assign(raw.begin(), raw.end());
    EXPECT_EQ(screen.rgb.size(), std::size_t{DISPLAY_WIDTH} * DISPLAY_HEIGHT * 3);
    screen.rgb.resize(std::size_t{DISPLAY_WIDTH} * DISPLAY_HEIGHT * 3);
    return screen;
  }

  // Where a window of `window` shows a picture of `width` x `height` on the display: scaled to
  // fit, aspect kept, centred.
  struct Place {
    double x, y, scale;
  };
  static Place place(const Geometry& window, std::size_t width, std::size_t height) {
    const double scale = std::min(static_cast<double>(window.width) / static_cast<double>(width),
                                  static_cast<double>(window.height) / static_cast<double>(height));
    return {.x = window.x + (window.width - static_cast<double>(width) * scale) / 2,
            .y = window.y + (window.height - static_cast<double>(height) * scale) / 2,
            .scale = scale};
  }

  // What differs between `expected`'s block centres (and its bars, if any) and the screen, one
  // line each; empty when every centre shows its exact level as a neutral gray. A picture drawn
  // at `brightness` (of 255, a stale one) shows each level scaled, to within rounding.
  static std::string mismatches(const Screen& screen, const Geometry& window,
                                const Picture& expected, int brightness = 255) {
    std::string found;
    const Place at = place(window, expected.width, expected.height);
    for (std::size_t cy = BLOCK / 2; cy < expected.height; cy += BLOCK) {
      for (std::size_t cx = BLOCK / 2; cx < expected.width; cx += BLOCK) {
        const int want = expected.pixels[cy * expected.width + cx] * brightness / 255;
        const auto x = static_cast<int>(at.x + static_cast<double>(cx) * at.scale);
        const auto y = static_cast<int>(at.y + static_cast<double>(cy) * at.scale);
        const auto got = screen.at(x, y);
        const int slack = brightness == 255 ? 0 : 1;
        if (got[0] != got[1] || got[1] != got[2] || std::abs(got[0] - want) > slack) {
          found += "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                   std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                   std::to_string(got[2]) + " instead of " + std::to_string(want) + "\n";
        }
      }
    }
    // Bars beside the picture: one colour from top to bottom (a stretched picture would show
    // its rows of blocks there).
    const int left_bar = static_cast<int>(at.x) - 2;
    if (left_bar > window.x) {
      const int right_bar = window.x + window.width - 1 - (left_bar - window.x);
      const auto bar = screen.at(left_bar, window.y + 1);
      for (int y = window.y + 1; y < window.y + window.height; y += 50) {
        if (screen.at(left_bar, y) != bar || screen.at(right_bar, y) != bar) {
          found +=
              "the bars beside the picture are not one colour at y " + std::to_string(y) + "\n";
          break;
        }
      }
    }
    return found;
  }

  // Runs `window` on this thread (SDL wants its windows there) while `drive` runs on another
  // and learns through its argument whether run() has returned. A drive that ends with the
  // window still running (a failed check) closes it, so that no failure hangs the test.
  static std::expected<void, std::string> run_driven(
      Window& window, PictureExchange& exchange,
      const std::function<void(const std::atomic<bool>& returned)>& drive) {
    std::atomic<bool> returned = false;
    std::thread driver([&] {
      drive(returned);
      if (!returned) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
    });
    auto ran = window.run(exchange);
    returned = true;
    driver.join();
    return ran;
  }

  static std::unique_ptr<testing::Xvfb> xvfb_;
};

std::unique_ptr<testing::Xvfb> WindowTest::xvfb_;

bool fits_display(const Geometry& g) {
  return g.x >= 0 && g.y >= 0 && g.x + g.width <= DISPLAY_WIDTH && g.y + g.height <= DISPLAY_HEIGHT;
}
// The window's aspect is the picture's, to the pixel.
bool aspect_of(const Geometry& g, const Picture& picture) {
  const auto width = static_cast<double>(picture.width);
  const auto height = static_cast<double>(picture.height);
  return std::abs(g.width - g.height * width / height) <= 1.0;
}

TEST_F(WindowTest, ShowsThePictureFittedAndTurnsItAQuarterClockwiseWithEachR) {
  const Picture picture = blocks();
  // Without and with a flip: SDL turns after flipping, the viewer's turns flip last.
  for (const Orientation initial : {Orientation{0, false}, Orientation{90, true}}) {
    SCOPED_TRACE("initial turn " + text_of(initial));
    auto window = Window::open({.turn = initial});
    ASSERT_TRUE(window) << window.error();
    PictureExchange exchange;
    const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>& returned) {
      Picture published = picture;
      exchange.publish(published, Clock::now());
      const std::string id = find_window();
      ASSERT_FALSE(id.empty());
      Geometry window_at;
      for (int presses = 0; presses <= 4; ++presses) {
        const Orientation turn = then(initial, {.rotate = 90 * presses, .flip = false});
        SCOPED_TRACE("turn " + text_of(turn));
        const Picture expected = turned(picture, turn);
        if (presses > 0) press(id, "r");
        EXPECT_TRUE(eventually([&] {
          window_at = geometry(id);
          return aspect_of(window_at, expected);
        })) << window_at.width
            << " x " << window_at.height;
        EXPECT_TRUE(fits_display(window_at)) << window_at.x << "," << window_at.y << " "
                                             << window_at.width << " x " << window_at.height;
        if (presses == 0) {
          // As big as the display allows, then.
          EXPECT_TRUE(window_at.width == DISPLAY_WIDTH || window_at.height == DISPLAY_HEIGHT);
        }
        std::string wrong;
        eventually([&] { return (wrong = mismatches(screenshot(), window_at, expected)).empty(); });
        EXPECT_EQ(wrong, "");
      }

      // Resized by the user to another shape: the picture fits inside, aspect kept, centred
      // between bars.
      const Picture expected = turned(picture, initial);
      x_tool({"xdotool", "windowmove", "--sync", id, "0", "0"});
      x_tool({"xdotool", "windowsize", "--sync", id, "1100", "500"});
      EXPECT_TRUE(eventually([&] {
        window_at = geometry(id);
        return window_at.x == 0 && window_at.width == 1100 && window_at.height == 500;
      }));
      std::string wrong;
      eventually([&] { return (wrong = mismatches(screenshot(), window_at, expected)).empty(); });
      EXPECT_EQ(wrong, "");

      press(id, "q");
      EXPECT_TRUE(eventually([&] { return returned.load(); })) << "q did not close the window";
    });
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_TRUE(exchange.stopping()) << "quitting did not ask the stream to stop";
  }
}

// A colour picture (blocks of a 3.24 tablet's colours, the highlighter's yellow among them) shows
// in its colours, exactly at the blocks' centres; a gray picture after it shows gray again.
TEST_F(WindowTest, ShowsColourPicturesInTheirColoursAndGrayOnesAfterThemGray) {
  // Blue, green, red, as the pixels hold them.
  constexpr std::array<std::array<std::uint8_t, 3>, 12> COLOURS = {{{0, 255, 255},
                                                                    {255, 255, 255},
                                                                    {40, 30, 220},
                                                                    {0, 0, 0},
                                                                    {200, 60, 0},
                                                                    {0, 160, 0},
                                                                    {255, 0, 255},
                                                                    {128, 128, 128},
                                                                    {10, 200, 250},
                                                                    {250, 250, 0},
                                                                    {1, 2, 3},
                                                                    {90, 17, 201}}};
  Picture colour{
      .width = SCREEN_WIDTH, .height = SCREEN_HEIGHT, .kind = PixelKind::bgrx, .pixels = {}};
  colour.pixels.resize(SCREEN_PIXELS * 4);
  for (std::size_t y = 0; y < colour.height; ++y) {
    for (std::size_t x = 0; x < colour.width; ++x) {
      const auto& bgr = COLOURS[(y / BLOCK) * 3 + x / BLOCK];
      std::uint8_t* pixel = colour.pixels.data() + (y * colour.width + x) * 4;
      std::copy(bgr.begin(), bgr.end(), pixel);
      pixel[3] = 255;
    }
  }
  const auto colour_mismatches = [&](const Screen& screen, const Geometry& window) {
    std::string found;
    const Place at = place(window, colour.width, colour.height);
    for (std::size_t cy = BLOCK / 2; cy < colour.height; cy += BLOCK) {
      for (std::size_t cx = BLOCK / 2; cx < colour.width; cx += BLOCK) {
        const auto& bgr = COLOURS[(cy / BLOCK) * 3 + cx / BLOCK];
        const auto x = static_cast<int>(at.x + static_cast<double>(cx) * at.scale);
        const auto y = static_cast<int>(at.y + static_cast<double>(cy) * at.scale);
        const auto got = screen.at(x, y);
        if (got[0] != bgr[2] || got[1] != bgr[1] || got[2] != bgr[0]) {
          found += "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                   std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                   std::to_string(got[2]) + " instead of " + std::to_string(bgr[2]) + " " +
                   std::to_string(bgr[1]) + " " + std::to_string(bgr[0]) + "\n";
        }
      }
    }
    return found;
  };
  auto window = Window::open({});
  ASSERT_TRUE(window) << window.error();
  PictureExchange exchange;
  const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>&) {
    Picture published = colour;
    exchange.publish(published, Clock::now());
    const std::string id = find_window();
    ASSERT_FALSE(id.empty());
    Geometry window_at;
    EXPECT_TRUE(eventually([&] {
      window_at = geometry(id);
      return aspect_of(window_at, colour);
    }));
    std::string wrong;
    eventually([&] { return (wrong = colour_mismatches(screenshot(), window_at)).empty(); });
    EXPECT_EQ(wrong, "");
    const Picture gray = blocks();
    published = gray;
    exchange.publish(published, Clock::now());
    eventually([&] { return (wrong = mismatches(screenshot(), window_at, gray)).empty(); });
    EXPECT_EQ(wrong, "");
  });
  EXPECT_TRUE(ran) << ran.error();
}

TEST_F(WindowTest, TitleShowsTheFiguresAndTheStreamsStateUntilTheUserQuits) {
  auto window = Window::open({});
  ASSERT_TRUE(window) << window.error();
  PictureExchange exchange;
  const std::regex figures(
      R"(pixrelay-view - ([0-9.]+) passes/s, ([0-9.]+) KB a pass, delay ([0-9]+) ms(.*))");
  struct Title {
    std::string passes, kilobytes, rest;
    double delay_ms = -1;
  };
  const auto read_title = [&](const std::string& id) {
    Title title;
    std::smatch match;
    const std::string text = WindowTest::title(id);
    if (std::regex_match(text, match, figures)) {
      title = {match[1], match[2], match[4], std::stod(match[3])};
    }
    return title;
  };
  const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>& returned) {
    const std::string id = find_window();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(eventually([&] { return title(id).find("waiting") != std::string::npos; }))
        << title(id);

    // A picture whose last byte came 1.5 s ago is shown at least 1.5 s after it.
    Picture picture = blocks();
    exchange.update_figures({.passes_per_second = 12, .kilobytes_per_pass = 41.3});
    exchange.publish(picture, Clock::now() - 1500ms);
    Title seen;
    EXPECT_TRUE(eventually([&] {
      seen = read_title(id);
      return seen.passes == "12.0" && seen.kilobytes == "41" && seen.rest.empty();
    })) << title(id);
    EXPECT_GE(seen.delay_ms, 1500);
    EXPECT_LT(seen.delay_ms, 1500 + 3000);

    // New figures and a fresh picture: the title and the screen follow. (The exchange passes
    // on at most a few figure changes a second.)
    std::this_thread::sleep_for(300ms);
    exchange.update_figures({.passes_per_second = 3.5, .kilobytes_per_pass = 7.4});
    Picture inverted = blocks();
    for (auto& pixel : inverted.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
    picture = inverted;  // publishing takes the picture and hands back an old one
    exchange.publish(picture, Clock::now());
    EXPECT_TRUE(eventually([&] {
      seen = read_title(id);
      return seen.passes == "3.5" && seen.kilobytes == "7.4" && seen.delay_ms >= 0 &&
             seen.delay_ms < 1500;
    })) << title(id);
    std::string wrong;
    eventually([&] { return (wrong = mismatches(screenshot(), geometry(id), inverted)).empty(); });
    EXPECT_EQ(wrong, "");

    // A picture that is no longer live is drawn darker (seen even in fullscreen, where no
    // title shows), and at full brightness again once the stream is back.
    const struct {
      std::function<void()> change;
      std::string rest;
      int brightness;
    } states[] = {
        {[&] { exchange.set_stale("connection lost: reset by peer"); },
         " - stale: connection lost: reset by peer", 170},
        {[&] { exchange.set_live(); }, "", 255},
        {[&] { exchange.set_ended("the stream ended"); }, " - ended: the stream ended", 170},
    };
    for (const auto& state : states) {
      state.change();
      EXPECT_TRUE(eventually([&] { return read_title(id).rest == state.rest; }))
          << "wanted \"" << state.rest << "\", the title is " << title(id);
      eventually([&] {
        return (wrong = mismatches(screenshot(), geometry(id), inverted, state.brightness)).empty();
      });
      EXPECT_EQ(wrong, "") << "at brightness " << state.brightness;
    }
    // After the end the window waits for the user.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(returned) << "the window closed by itself at the stream's end";
    press(id, "Escape");
    EXPECT_TRUE(eventually([&] { return returned.load(); })) << "Esc did not close the window";
  });
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_TRUE(exchange.stopping());
}

TEST_F(WindowTest, SavesThePictureAsShownWithS) {
  const testing::TempDir dir;
  // The saved files' paths come on standard output: catch them in a file.
  const int caught = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(caught, 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  const auto folder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  const Picture picture = noise(7);
  auto window = Window::open({});
  ASSERT_TRUE(window) << window.error();
  PictureExchange exchange;
  std::string printed;
  const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>&) {
    Picture published = picture;
    exchange.publish(published, Clock::now());
    const std::string id = find_window();
    ASSERT_FALSE(id.empty());
    press(id, "r");
    EXPECT_TRUE(eventually([&] {
      const Geometry at = geometry(id);
      return at.width > at.height;
    }));
    std::fflush(stdout);
    ::dup2(caught, STDOUT_FILENO);
    // Twice in the same second: two files all the same.
    press(id, "s");
    press(id, "s");
    eventually([&] {
      const std::string lines = testing::read_file(dir.file("stdout"));
      return std::count(lines.begin(), lines.end(), '\n') == 2;
    });
    ::dup2(saved_stdout, STDOUT_FILENO);
    printed = testing::read_file(dir.file("stdout"));
  });
  ::close(caught);
  ::close(saved_stdout);
  std::filesystem::current_path(folder);
  EXPECT_TRUE(ran) << ran.error();

  const std::regex line(R"((\./pixrelay-[0-9-]+\.png)\n)");
  std::vector<std::string> paths;
  for (std::sregex_iterator match(printed.begin(), printed.end(), line), end; match != end;
       ++match) {
    paths.push_back(dir.path() + "/" + (*match)[1].str());
  }
  ASSERT_EQ(paths.size(), 2u) << printed;
  EXPECT_NE(paths[0], paths[1]);
  const Picture expected = turned(picture, {.rotate = 90, .flip = false});
  for (const std::string& path : paths) {
    // Read back by ImageMagick, not by the writer's library.
    EXPECT_EQ(x_tool({"identify", "-format", "%w %h %[channels] %z", path}), "1872 1404 gray 8");
    const std::string read = x_tool({"convert", path, "-depth", "8", "gray:-"});
    EXPECT_TRUE(std::vector<std::uint8_t>(read.begin(), read.end()) == expected.pixels)
        << path << " is not the picture shown";
  }
}

TEST_F(WindowTest, ReturnsWhenTheStreamFails) {
  auto window = Window::open({});
  ASSERT_TRUE(window) << window.error();
  PictureExchange exchange;
  const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>& returned) {
    Picture picture = blocks();
    exchange.publish(picture, Clock::now());
    exchange.fail("not a pixrelay stream");
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
  });
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_FALSE(exchange.stopping()) << "a failed stream is the caller's to stop";
}

// The pointer's red pixels on the screen, inside `window`: their count, centre, and nearest
// and farthest distance from `expected`.
struct Pointer {
  std::size_t count = 0;
  double x = 0, y = 0;
  double nearest = 1e9, farthest = 0;
};
Pointer find_pointer(const Screen& screen, const Geometry& window, double ex, double ey) {
  Pointer found;
  for (int y = window.y; y < window.y + window.height; ++y) {
    for (int x = window.x; x < window.x + window.width; ++x) {
      const auto rgb = screen.at(x, y);
      if (rgb[0] < 150 || rgb[1] > 100 || rgb[2] > 100) continue;
      ++found.count;
      found.x += x + 0.5;
      found.y += y + 0.5;
      const double d = std::hypot(x + 0.5 - ex, y + 0.5 - ey);
      found.nearest = std::min(found.nearest, d);
      found.farthest = std::max(found.farthest, d);
    }
  }
  if (found.count > 0) {
    found.x /= static_cast<double>(found.count);
    found.y /= static_cast<double>(found.count);
  }
  return found;
}

struct PenCase {
  const char* name;
  PenReport pen;
  bool edge;  // at a corner: the mark is cut by the picture's edge
};

const PenCase PEN_CASES[] = {
    {"hover", {.x = 640, .y = 1000, .in_range = true}, false},
    {"touch_light",
     {.x = 300, .y = 420, .pressure = 0.1, .in_range = true, .touching = true},
     false},
    {"touch_firm", {.x = 300, .y = 420, .pressure = 1, .in_range = true, .touching = true}, false},
    {"eraser", {.x = 1100, .y = 1500, .in_range = true, .eraser = true}, false},
    {"corner_top_left", {.x = 0, .y = 0, .in_range = true}, true},
    {"corner_bottom_right", {.x = 1404, .y = 1872, .in_range = true}, true},
};

// For each turn the stream carries (--rotate, --flip) and one more of the view's (r): every
// pen report's mark where the pen is in the scaled window, of its kind; none once the pen left;
// `p` hides and shows it; the picture underneath as it is.
TEST_F(WindowTest, ThePointerFollowsThePenInEveryTurnAndPHidesIt) {
  const Picture upright = blocks();
  for (const Orientation stream_turn :
       {Orientation{0, false}, Orientation{90, false}, Orientation{180, false},
        Orientation{270, false}, Orientation{0, true}, Orientation{90, true},
        Orientation{180, true}, Orientation{270, true}}) {
    SCOPED_TRACE("the stream's turn " + text_of(stream_turn));
    auto window = Window::open({.pen_turn = stream_turn});
    ASSERT_TRUE(window) << window.error();
    PictureExchange exchange;
    const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>&) {
      Picture published = turned(upright, stream_turn);
      exchange.publish(published, Clock::now());
      const std::string id = find_window();
      ASSERT_FALSE(id.empty());
      // The view's own turn, with r, once for the quarter turns.
      const bool view_turned = stream_turn.rotate % 180 == 90;
      if (view_turned) press(id, "r");
      const Orientation total = then(stream_turn, {.rotate = view_turned ? 90 : 0, .flip = false});
      const Picture shown = turned(upright, total);
      Geometry at;
      ASSERT_TRUE(eventually([&] {
        at = geometry(id);
        return aspect_of(at, shown);
      }));
      const Place place = WindowTest::place(at, shown.width, shown.height);
      const double size = std::clamp(place.scale, 0.5, 1.5);
      for (const PenCase& c : PEN_CASES) {
        SCOPED_TRACE(c.name);
        exchange.publish_pen(c.pen);
        const PicturePoint p = turn_point({c.pen.x, c.pen.y}, SCREEN_WIDTH, SCREEN_HEIGHT, total);
        const double ex = place.x + p.x * place.scale, ey = place.y + p.y * place.scale;
        const auto mark = pointer_mark(c.pen, total, size);
        ASSERT_TRUE(mark);
        Pointer found;
        Screen screen;
        const bool seen = eventually([&] {
          screen = screenshot();
          found = find_pointer(screen, at, ex, ey);
          return found.count > 0 && found.farthest <= mark->radius * std::sqrt(2.0) + 3;
        });
        EXPECT_TRUE(seen) << found.count << " red pixels, the farthest " << found.farthest
                          << " from " << ex << "," << ey;
        if (!c.edge) {
          EXPECT_NEAR(found.x, ex, 3);
          EXPECT_NEAR(found.y, ey, 3);
        }
        if (c.pen.eraser) {
          EXPECT_GT(found.farthest, mark->radius * std::sqrt(2.0) - 3) << "not a square";
          EXPECT_GT(found.nearest, 2) << "a hovering eraser is hollow";
        } else if (c.pen.touching) {
          EXPECT_LT(found.nearest, 2) << "a touching tip is a filled dot";
          EXPECT_LT(found.farthest, mark->radius + 3);
        } else if (!c.edge) {
          EXPECT_GT(found.nearest, mark->radius - mark->line - 3) << "a ring is hollow";
          EXPECT_LT(found.farthest, mark->radius + 3);
        }
        EXPECT_EQ(mismatches(screen, at, shown), "") << "the picture under the pointer";
      }
      // The dot grows with the pressure.
      std::size_t light = 0, firm = 0;
      for (const auto& [pressure, into] : {std::pair{0.1, &light}, std::pair{1.0, &firm}}) {
        PenReport pen = PEN_CASES[1].pen;
        pen.pressure = pressure;
        exchange.publish_pen(pen);
        const PicturePoint p = turn_point({pen.x, pen.y}, SCREEN_WIDTH, SCREEN_HEIGHT, total);
        const double ex = place.x + p.x * place.scale, ey = place.y + p.y * place.scale;
        const auto mark = pointer_mark(pen, total, size);
        eventually([&] {
          const Pointer found = find_pointer(screenshot(), at, ex, ey);
          *into = found.count;
          return found.count > 0 && found.farthest <= mark->radius + 3 &&
                 found.farthest >= mark->radius - 3;
        });
      }
      EXPECT_GT(firm, 3 * light);

      // The pen leaves: no pointer. Back in range, then p hides it and p shows it again.
      PenReport gone = PEN_CASES[0].pen;
      gone.in_range = false;
      exchange.publish_pen(gone);
      EXPECT_TRUE(eventually([&] { return find_pointer(screenshot(), at, 0, 0).count == 0; }));
      exchange.publish_pen(PEN_CASES[0].pen);
      EXPECT_TRUE(eventually([&] { return find_pointer(screenshot(), at, 0, 0).count > 0; }));
      press(id, "p");
      EXPECT_TRUE(eventually([&] { return find_pointer(screenshot(), at, 0, 0).count == 0; }));
      EXPECT_EQ(mismatches(screenshot(), at, shown), "");
      press(id, "p");
      EXPECT_TRUE(eventually([&] { return find_pointer(screenshot(), at, 0, 0).count > 0; }));
      press(id, "q");
    });
    EXPECT_TRUE(ran) << ran.error();
  }
}

// --no-pointer: none from the start, until p; the title says when the pen cannot be shown.
TEST_F(WindowTest, NoPointerHidesItAndTheTitleSaysWhenThereIsNoPen) {
  auto window = Window::open({.pointer = false});
  ASSERT_TRUE(window) << window.error();
  PictureExchange exchange;
  const auto ran = run_driven(**window, exchange, [&](const std::atomic<bool>&) {
    Picture picture = blocks();
    exchange.publish(picture, Clock::now());
    const std::string id = find_window();
    ASSERT_FALSE(id.empty());
    const Geometry at = geometry(id);
    exchange.publish_pen(PEN_CASES[0].pen);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(find_pointer(screenshot(), at, 0, 0).count, 0u);
    press(id, "p");
    EXPECT_TRUE(eventually([&] { return find_pointer(screenshot(), at, 0, 0).count > 0; }));
    exchange.set_no_pointer("the tablet has no pen device");
    EXPECT_TRUE(eventually([&] {
      return title(id).ends_with(" - no pointer: the tablet has no pen device");
    })) << title(id);
    exchange.set_resting(true);
    EXPECT_TRUE(eventually([&] {
      return title(id).find(" - resting - no pointer") != std::string::npos;
    })) << title(id);
    // A key nudges a resting tablet.
    const std::uint64_t nudges = exchange.state().nudges;
    press(id, "space");
    EXPECT_TRUE(eventually([&] { return exchange.state().nudges > nudges; }));
    press(id, "q");
  });
  EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace pixrelay::view
