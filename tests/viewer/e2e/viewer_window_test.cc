// pixrelay-view itself with a window: on a display of its own (Xvfb) it shows a stream given to
// it until the user quits; with no display at all it says what to use instead.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
  const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display.display()},
                                                                {"SDL_VIDEODRIVER", "x11"}};
  Command command{.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "rgb565-portrait"},
                  .set_env = env};
  // Under AddressSanitizer: the display's libraries keep allocations past SDL_Quit and are
  // unloaded by exit, which the leak check cannot name; the window's own are freed.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    command.set_env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  Child viewer(command);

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
