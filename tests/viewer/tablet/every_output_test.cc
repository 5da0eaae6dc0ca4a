// One colour screen through every output at once: the window, the video, a recording and the
// browser view (read back by ImageMagick, ffmpeg and headless Chromium).

#include <png.h>

#include <array>

#include "tablet/tablet_fixture.h"
#include "web/chromium.h"
#include "web/served_viewer.h"

namespace pixrelay::testing {
namespace {

// A picture as one output shows it, in 8-bit red, green, blue, and where the upright screen lies
// in it: the screen's point (x, y) is at (left + x * scale, top + y * scale).
struct Shown {
  std::string name;
  std::string rgb;
  std::size_t width = 0, height = 0;
  double left = 0, top = 0, scale = 1;

  std::array<int, 3> at(double x, double y) const {
    const auto px = static_cast<std::size_t>(left + (x + 0.5) * scale);
    const auto py = static_cast<std::size_t>(top + (y + 0.5) * scale);
    if (px >= width || py >= height) return {-1, -1, -1};
    const std::size_t i = (py * width + px) * 3;
    return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
            static_cast<std::uint8_t>(rgb[i + 2])};
  }
};

// An image read by ImageMagick as red, green, blue (any PNG, gray ones too).
Shown rgb_of_png(const std::string& name, const std::string& path) {
  Shown shown{.name = name};
  const Outcome size = run({.argv = {"identify", "-format", "%w %h", path}});
  std::sscanf(size.out.c_str(), "%zu %zu", &shown.width, &shown.height);
  shown.rgb = run({.argv = {"convert", path, "-depth", "8", "rgb:-"}}, 60s).out;
  return shown;
}

// The first frame of a video, decoded by ffmpeg to red, green, blue.
Shown first_frame(const std::string& name, const std::string& path) {
  return {.name = name,
          .rgb = run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"}},
                     60s)
                     .out,
          .width = view::SCREEN_WIDTH,
          .height = view::SCREEN_HEIGHT};
}

// With PIXRELAY_WEB_SHOTS set to a folder (where the browser's screenshots go too), `shown` is
// saved there as NAME.png, for a person to look at.
void keep_for_a_look(const Shown& shown) {
  const char* folder = std::getenv("PIXRELAY_WEB_SHOTS");
  if (!folder) return;
  const TempDir dir;
  const std::string raw = dir.write("raw.rgb", shown.rgb);
  (void)run({.argv = {"convert", "-size",
                      std::to_string(shown.width) + "x" + std::to_string(shown.height), "-depth",
                      "8", "rgb:" + raw, std::string(folder) + "/" + shown.name + ".png"}});
}

// What is wrong with `shown` as the colour screen (or, `gray`, as its gray version): the
// highlighter's band over white paper and the pen line at their upright places, yellow and red
// (in gray: the band at the highlighter's luma, 226, the line dark, and no pixel anywhere with
// a colour). Empty when it is right. Tolerances allow for 4:2:0 chroma, H.264 and scaling.
std::string wrong_in(const Shown& shown, bool gray) {
  if (shown.rgb.size() != shown.width * shown.height * 3 || shown.rgb.empty()) {
    return shown.name + ": " + std::to_string(shown.rgb.size()) + " bytes for " +
           std::to_string(shown.width) + " x " + std::to_string(shown.height) + " pixels\n";
  }
  std::string wrong;
  int faults = 0;
  const auto fault = [&](const std::string& what, double x, double y, std::array<int, 3> got) {
    if (++faults <= 4) {
      wrong += shown.name + ": " + what + " at " + std::to_string(static_cast<int>(x)) + "," +
               std::to_string(static_cast<int>(y)) + " is " + std::to_string(got[0]) + " " +
               std::to_string(got[1]) + " " + std::to_string(got[2]) + "\n";
    }
  };
  // Points of the band over white paper.
  int band = 0;
  for (std::size_t y = fixtures::HIGHLIGHT_Y + 6;
       y + 6 < fixtures::HIGHLIGHT_Y + fixtures::HIGHLIGHT_HEIGHT; y += 4) {
    for (std::size_t x = fixtures::HIGHLIGHT_X + 6;
         x + 6 < fixtures::HIGHLIGHT_X + fixtures::HIGHLIGHT_WIDTH; x += 4) {
      if (!fixtures::white_paper_around(x, y)) continue;
      ++band;
      const auto [r, g, b] = shown.at(x, y);
      const bool right = gray ? std::abs(r - 226) <= 8 : r >= 220 && g >= 220 && b <= 60;
      if (!right) fault("the highlighter", x, y, {r, g, b});
    }
  }
  if (band < 100) wrong += shown.name + ": only " + std::to_string(band) + " band points\n";
  const double line = fixtures::PEN_Y + fixtures::PEN_HEIGHT / 2.0;
  for (double x = fixtures::PEN_X + 8; x + 8 < fixtures::PEN_X + fixtures::PEN_WIDTH; x += 8) {
    const auto [r, g, b] = shown.at(x, line);
    const bool right = gray ? std::abs(r - 88) <= 30 : r >= 150 && g <= 110 && b <= 110;
    if (!right) fault("the pen line", x, line, {r, g, b});
  }
  if (gray) {
    for (std::size_t i = 0; i < shown.width * shown.height; ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(shown.rgb.data()) + i * 3;
      if (p[0] != p[1] || p[1] != p[2]) {
        fault("a coloured pixel", static_cast<double>(i % shown.width),
              static_cast<double>(i / shown.width), {p[0], p[1], p[2]});
      }
    }
  }
  return wrong;
}

// A 3.24 tablet's colour screen, held as the tablet holds it (rows in order, B, G, R, 255), with
// the window, the video, a recording and the browser view all at once: each shows it upright
// and in colour; with --gray each is gray.
class EveryOutput : public TabletTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryOutput, ShowsTheTabletsColourScreenUprightInColourOrAllGray) {
  const bool gray = GetParam();
  set_firmware("3.24.0.149");
  const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
  const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
  stand_in_ = std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size());
  Chromium page(600, 800);
  const std::uint16_t port = free_port();
  const std::string y4m = dir_.file("video.y4m"), mp4 = dir_.file("screen.mp4");
  std::vector<std::string> args{"--install-from", pixrelay_build(),
                                "--y4m",          y4m,
                                "--fps",          "2",
                                "--record",       mp4,
                                "--serve",        "127.0.0.1:" + std::to_string(port)};
  if (gray) args.push_back("--gray");
  Command cmd = command(viewer(args));
  cmd.out = Stream::file("/dev/null", O_WRONLY);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  WindowedViewer shown(std::move(cmd));  // on a display of 1280 x 1024
  Child& view = shown.viewer;
  const auto said = [&] { return read_file(dir_.file("viewer.err")); };
  const std::string suffix = gray ? "-gray" : "-colour";

  // The browser view's picture as PNG, once there is one.
  HttpReply served;
  ASSERT_TRUE(
      eventually([&] { return (served = http_get(port, "/snapshot.png")).status == 200; }, 60s))
      << said();
  const Shown snapshot =
      rgb_of_png("tablet-snapshot" + suffix, dir_.write("served.png", served.body));
  EXPECT_EQ(snapshot.width, view::SCREEN_WIDTH);
  EXPECT_EQ(wrong_in(snapshot, gray), "");

  // The window, in a screenshot of the display: the picture scaled to fit, centred.
  const auto x_tool = [&](std::vector<std::string> argv) {
    return shown.x_tool(std::move(argv)).out;
  };
  const std::string found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  const std::string window = found.substr(0, found.find('\n'));
  ASSERT_FALSE(window.empty()) << said();
  std::string wrong = "no screenshot";
  Shown screen{.name = "tablet-window" + suffix, .width = 1280, .height = 1024};
  eventually(
      [&] {
        std::istringstream lines(x_tool({"xdotool", "getwindowgeometry", "--shell", window}));
        double x = 0, y = 0, width = 0, height = 0;
        for (std::string line; std::getline(lines, line);) {
          const double value = std::atof(line.c_str() + line.find('=') + 1);
          if (line.starts_with("X=")) x = value;
          if (line.starts_with("Y=")) y = value;
          if (line.starts_with("WIDTH=")) width = value;
          if (line.starts_with("HEIGHT=")) height = value;
        }
        screen.scale = std::min(width / view::SCREEN_WIDTH, height / view::SCREEN_HEIGHT);
        screen.left = x + (width - view::SCREEN_WIDTH * screen.scale) / 2;
        screen.top = y + (height - view::SCREEN_HEIGHT * screen.scale) / 2;
        screen.rgb = x_tool({"import", "-window", "root", "-depth", "8", "rgb:-"});
        return (wrong = wrong_in(screen, gray)).empty();
      },
      10s);
  EXPECT_EQ(wrong, "");
  keep_for_a_look(screen);

  // The page in headless Chromium, as it draws the picture.
  page.open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(page.wait_until("Number(document.body.dataset.picture || 0) >= 1", 20s)) << said();
  const Box box = page.box_of("#view");
  const std::string png = page.screenshot_png("tablet-page" + suffix);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGB;
  Shown shot{.name = "tablet-page" + suffix,
             .rgb = std::string(PNG_IMAGE_SIZE(image), '\0'),
             .width = image.width,
             .height = image.height,
             .left = box.left,
             .top = box.top,
             .scale = box.width / view::SCREEN_WIDTH};
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, shot.rgb.data(), 0, nullptr));
  EXPECT_EQ(wrong_in(shot, gray), "");

  // Once every live output has been seen, the run is ended as a script ends it: the files are
  // whole.
  view.kill(SIGTERM);
  const auto exit = view.wait_for(60s);
  ASSERT_TRUE(exit) << "the viewer did not end on SIGTERM: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
  const Shown video = first_frame("tablet-y4m" + suffix, y4m);
  EXPECT_EQ(wrong_in(video, gray), "");
  keep_for_a_look(video);
  const Shown recorded = first_frame("tablet-mp4" + suffix, mp4);
  EXPECT_EQ(wrong_in(recorded, gray), "");
  keep_for_a_look(recorded);
}

INSTANTIATE_TEST_SUITE_P(Tablet, EveryOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "gray" : "colour"; });

}  // namespace
}  // namespace pixrelay::testing
