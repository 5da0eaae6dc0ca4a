// pixrelay-view itself with a window: on a display of its own (Xvfb) it shows a stream given to
// it until the user quits; with no display at all it says what to use instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

std::string output_of(std::vector<std::string> argv,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  const Outcome outcome = run({.argv = std::move(argv), .set_env = std::move(env)}, 60s);
  EXPECT_TRUE(outcome.exit.exited && outcome.exit.status == 0)
      << describe(outcome.exit) << ": " << outcome.err;
  return outcome.out;
}

// A finished stream of three passes over the sample screen (2-byte pixels, rows of 1404).
std::string sample_stream(const TempDir& dir) {
  const std::string page = output_of({PIXRELAY_SAMPLE_PAGE, "2"});
  const std::string framebuffer = dir.write("passes", page + page + page);
  return dir.write("stream.lz4", output_of(pixrelay_argv({"-h", std::to_string(3 * 1872 + 1), "-w",
                                                          "1404", "-b", "2", "-f", framebuffer})));
}

TEST(ViewerWindow, ShowsTheStreamUntilTheUserQuits) {
  const Xvfb display;
  const TempDir dir;
  const std::string stream = sample_stream(dir);
  const Env env = x11_env(display);
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "rgb565-portrait"},
                .set_env = env});

  // The window's title shows how the stream went: all three passes decoded, then its end.
  std::string id, title;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Outcome found =
        run({.argv = {"xdotool", "search", "--name", "^pixrelay-view"}, .set_env = env}, 10s);
    if (found.exit.status == 0 && !found.out.empty()) {
      id = found.out.substr(0, found.out.find('\n'));
      title = run({.argv = {"xdotool", "getwindowname", id}, .set_env = env}, 10s).out;
      if (title.find("ended") != std::string::npos) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(title.find("KB a pass"), std::string::npos) << title;
  EXPECT_NE(title.find(" - ended: the stream ended after 3 pictures"), std::string::npos) << title;

  // What the window shows: the page's ink and its paper, the paper dimmed now that the stream
  // has ended.
  const std::string shot = dir.file("shot.png");
  output_of({"import", "-window", id, shot}, env);
  const std::string histogram = output_of(
      {"convert", shot, "-colorspace", "gray", "-depth", "8", "-format", "%c", "histogram:info:-"});
  EXPECT_NE(histogram.find("(170)"), std::string::npos) << "no dimmed paper:\n" << histogram;
  EXPECT_NE(histogram.find("(0)"), std::string::npos) << "no ink:\n" << histogram;

  // After the end the window stays until the user quits.
  EXPECT_FALSE(viewer.wait_for(300ms)) << "the viewer ended by itself";
  output_of({"xdotool", "windowfocus", "--sync", id, "key", "q"}, env);
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit) << "q did not end the viewer";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
}

void press(const std::string& id, const std::string& key, const Env& env) {
  output_of({"xdotool", "windowfocus", "--sync", id, "key", key}, env);
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

TEST(ViewerWindow, QuitsPromptlyWhileNobodyReadsTheVideo) {
  const Xvfb display;
  const Env env = x11_env(display);
  const TempDir dir;
  const std::string page = output_of({PIXRELAY_SAMPLE_PAGE, "2"});
  // pixrelay streams the page pass after pass for as long as it is read.
  Child pixrelay({.argv = pixrelay_argv(
                      {"-h", "1872", "-w", "1404", "-b", "2", "-f", dir.write("page", page)})});
  Pipe video;  // its reader is this test, which never reads
  Child viewer(
      {.argv = {PIXRELAY_VIEW_BIN, "--input", "-", "--layout", "rgb565-portrait", "--y4m", "-"},
       .set_env = env,
       .in = Stream::descriptor(pixrelay.out),
       .out = Stream::descriptor(video.write)});
  pixrelay.close_out();
  video.close_write();
  const std::string id = viewer_window(env);
  ASSERT_FALSE(id.empty());
  // The first frame has filled the pipe: the video's writer is blocked on it.
  ASSERT_TRUE(eventually(
      [&] {
        int queued = 0;
        return ::ioctl(video.read, FIONREAD, &queued) == 0 && queued >= 60000;
      },
      20s));
  press(id, "q", env);
  const auto exit = viewer.wait_for(5s);
  ASSERT_TRUE(exit) << "quitting waited on the video's reader";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
}

TEST(ViewerWindow, SavingBeforeTheFirstPictureSaysSoAsAMessage) {
  const Xvfb display;
  const Env env = x11_env(display);
  Pipe input;  // stays open and silent
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", "-"},
                .set_env = env,
                .in = Stream::descriptor(input.read)});
  const std::string id = viewer_window(env);
  ASSERT_FALSE(id.empty());
  press(id, "s", env);
  press(id, "q", env);
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  EXPECT_EQ(read_until_closed(viewer.err, 5s), "pixrelay-view: no picture to save yet\n");
  EXPECT_EQ(read_until_closed(viewer.out, 5s), "");
}

// Under a window manager the frame takes room: the picture, frame included, must stay on the
// display; and a turn made while fullscreen leaves a window of the turned shape.
TEST(ViewerWindow, UnderAWindowManagerTheFramedWindowFitsAndKeepsTurnsMadeFullscreen) {
  const Xvfb display;  // 1280 x 1024
  const Env env = x11_env(display);
  Child openbox({.argv = {"openbox", "--sm-disable"}, .set_env = env});
  ASSERT_TRUE(eventually(
      [&] {
        return run({.argv = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, .set_env = env}, 10s)
                   .out.find("window id") != std::string::npos;
      },
      20s))
      << "openbox did not start";
  const TempDir dir;
  Child viewer(
      {.argv = {PIXRELAY_VIEW_BIN, "--input", sample_stream(dir), "--layout", "rgb565-portrait"},
       .set_env = env});
  const std::string id = viewer_window(env);
  ASSERT_FALSE(id.empty());
  struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
  };
  const auto placed = [&] {
    const std::string info = output_of({"xwininfo", "-id", id}, env);
    Placed at;
    std::smatch match;
    const auto field = [&](const char* name) {
      return std::regex_search(info, match, std::regex(std::string(name) + ":\\s+(-?[0-9]+)"))
                 ? std::stoi(match[1])
                 : -1;
    };
    at = {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
          field("Height")};
    return at;
  };
  Placed at;
  // The frame's title bar above the picture, and all of it on the display.
  EXPECT_TRUE(eventually(
      [&] {
        at = placed();
        return at.y > 0 && at.y + at.height <= 1024 && at.x >= 0 && at.x + at.width <= 1280;
      },
      10s))
      << at.x << "," << at.y << " " << at.width << " x " << at.height;
  EXPECT_LT(at.width, at.height) << "an upright screen is taller than wide";

  press(id, "f", env);
  EXPECT_TRUE(eventually([&] { return (at = placed()).width == 1280; }, 10s)) << "no fullscreen";
  press(id, "r", env);
  press(id, "f", env);
  EXPECT_TRUE(eventually(
      [&] {
        at = placed();
        return at.width < 1280 && at.width > at.height;
      },
      10s))
      << "after fullscreen: " << at.width << " x " << at.height;
  EXPECT_TRUE(at.y > 0 && at.y + at.height <= 1024 && at.x >= 0 && at.x + at.width <= 1280)
      << at.x << "," << at.y << " " << at.width << " x " << at.height;
  press(id, "q", env);
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << read_until_closed(viewer.err, 5s);
}

TEST(ViewerWindow, NoXServerAtTheDisplayIsNamed) {
  // A display number with no server behind it.
  int number = 4817;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string name = ":" + std::to_string(number);
  const TempDir dir;
  const Outcome viewed = run({.argv = {PIXRELAY_VIEW_BIN, "--input", sample_stream(dir)},
                              .set_env = {{"DISPLAY", name}},
                              .unset_env = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}},
                             60s);
  EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1})) << describe(viewed.exit);
  EXPECT_EQ(viewed.err, "pixrelay-view: cannot open a window: no X server at " + name +
                            "; use --snapshot or --y4m\n");
}

TEST(ViewerWindow, WithoutADisplaySaysWhatToUseInstead) {
  const TempDir dir;
  const Outcome viewed = run({.argv = {PIXRELAY_VIEW_BIN, "--input", sample_stream(dir)},
                              .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}},
                             60s);
  EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1})) << describe(viewed.exit);
  EXPECT_TRUE(viewed.err.starts_with("pixrelay-view: cannot open a window: ")) << viewed.err;
  EXPECT_TRUE(viewed.err.ends_with("; use --snapshot or --y4m\n")) << viewed.err;
  EXPECT_EQ(viewed.err.find('\n'), viewed.err.size() - 1) << "one line: " << viewed.err;
}

}  // namespace
}  // namespace pixrelay::testing
