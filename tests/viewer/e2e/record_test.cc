// pixrelay-view --record for real: pixrelay's stream of pages that change at known passes, read
// by the viewer at a known rate, and the recordings read back by ffprobe and ffmpeg: the frames'
// times, the pictures (exact, or by their PSNR), what a killed viewer leaves, how the run ends,
// and files that cannot be written.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/video_probe.h"
#include "support/xvfb.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t WIDTH = 1404, HEIGHT = 1872, PIXELS = WIDTH * HEIGHT;
constexpr std::size_t PAGE_BYTES = PIXELS * 2;
// The README's figure for the default codec, on these pages.
constexpr double README_PSNR = 45.0;

// Sample pages 1 to 10 (RGB565, as the firmware before 3.24 keeps them, 1404-pixel rows).
const std::vector<std::string>& pages() {
  static const auto* made = [] {
    const std::string all = output_of({PIXRELAY_SAMPLE_PAGE, "1", "10"});
    auto* pages = new std::vector<std::string>;
    for (std::size_t i = 0; i < 10; ++i) pages->push_back(all.substr(i * PAGE_BYTES, PAGE_BYTES));
    return pages;
  }();
  return *made;
}

// The page as the viewer shows it: rows as stored, gray from the green field.
std::string upright(const std::string& rgb565) {
  std::string gray(PIXELS, '\0');
  for (std::size_t y = 0; y < HEIGHT; ++y) {
    for (std::size_t x = 0; x < WIDTH; ++x) {
      const std::size_t at = (y * WIDTH + x) * 2;
      const unsigned value =
          static_cast<std::uint8_t>(rgb565[at]) | static_cast<std::uint8_t>(rgb565[at + 1]) << 8;
      const unsigned green = value >> 5 & 63;
      gray[y * WIDTH + x] = static_cast<char>(green << 2 | green >> 4);
    }
  }
  return gray;
}

// A finished pixrelay stream whose pass k shows page `shown[k]`.
std::string stream_of(const TempDir& dir, const std::vector<int>& shown) {
  std::string framebuffer;
  for (const int page : shown) framebuffer += pages()[static_cast<std::size_t>(page)];
  const std::string path = dir.write("passes", framebuffer);
  // One row more than the file holds: pixrelay reads it once and ends the frame.
  return dir.write("stream.lz4",
                   output_of(pixrelay_argv({"-h", std::to_string(HEIGHT * shown.size() + 1), "-w",
                                            std::to_string(WIDTH), "-b", "2", "-f", path})));
}

// Every frame, decoded by ffmpeg as 8-bit gray; ffmpeg's complaints on standard error.
Outcome decoded(const std::string& path) {
  return run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f",
                       "rawvideo", "-pix_fmt", "gray", "-"}},
             60s);
}

// 0 while the file is not there yet.
std::uintmax_t size_of(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

std::vector<std::string> record_argv(const std::string& stream, const std::string& video,
                                     std::vector<std::string> more) {
  std::vector<std::string> argv = {PIXRELAY_VIEW_BIN, "--input",     stream,     "--layout",
                                   "rgb565-portrait", "--no-window", "--record", video};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

struct RecordCase {
  const char* name;
  const char* file;
  bool lossless;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class Recording : public ::testing::TestWithParam<RecordCase> {};

// Passes at 10 a second, the screen changing at passes 0, 2, 5 and 6: four frames at 0, 0.2,
// 0.5 and 0.6 s, the last held until the stream's end after pass 8.
TEST_P(Recording, OneFrameAChangeAtTheMomentItCame) {
  const RecordCase& c = GetParam();
  const TempDir dir;
  const std::string stream = stream_of(dir, {1, 1, 2, 2, 2, 3, 4, 4, 4});
  const std::string video = dir.file(c.file);
  std::vector<std::string> more = {"--input-rate", "10"};
  if (c.lossless) more.push_back("--lossless");
  const Outcome viewed = run({.argv = record_argv(stream, video, more)}, 60s);
  ASSERT_EQ(viewed.exit, (Exit{.exited = true, .status = 0})) << viewed.err;
  EXPECT_EQ(viewed.err, "pixrelay-view: the stream ended after 9 pictures\n");

  const std::vector<Packet> packets = packets_of(video);
  ASSERT_EQ(packets.size(), 4u);
  const double moments[] = {0, 0.2, 0.5, 0.6};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_NEAR(packets[i].time, moments[i], 0.05);
    if (i > 0) {
      EXPECT_GT(packets[i].time, packets[i - 1].time);
    }
  }
  EXPECT_TRUE(packets[0].key);
  // The last picture shows until the stream ended, after the ninth pass at 0.8 s.
  EXPECT_GE(duration_of(video), 0.8 - 0.05);
  EXPECT_LT(duration_of(video), 0.8 + 0.5);

  const Outcome frames = decoded(video);
  ASSERT_EQ(frames.exit, (Exit{.exited = true, .status = 0})) << frames.err;
  EXPECT_EQ(frames.err, "");
  ASSERT_EQ(frames.out.size(), 4 * PIXELS);
  const int shown[] = {1, 2, 3, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::string expected = upright(pages()[static_cast<std::size_t>(shown[i])]);
    const std::string_view frame = std::string_view(frames.out).substr(i * PIXELS, PIXELS);
    if (c.lossless) {
      EXPECT_TRUE(frame == expected) << "the lossless frame is not the picture";
    } else {
      EXPECT_GE(psnr(frame, expected), README_PSNR);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, Recording,
                         ::testing::Values(RecordCase{"Mp4", "talk.mp4", false},
                                           RecordCase{"Matroska", "talk.mkv", false},
                                           RecordCase{"MatroskaLossless", "talk.mkv", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kill -9 in the middle: the file reads and decodes up to the last keyframe interval before the
// kill. Passes at 10 a second, a new page every third, a keyframe at least every second.
TEST(RecordingKilled, PlaysUpToTheLastKeyframeInterval) {
  for (const char* name : {"talk.mp4", "talk.mkv"}) {
    SCOPED_TRACE(name);
    const TempDir dir;
    std::vector<int> shown;
    for (int i = 0; i < 60; ++i) shown.push_back(i / 3 % 10);
    const std::string stream = stream_of(dir, shown);
    const std::string video = dir.file(name);
    Child viewer(
        {.argv = record_argv(stream, video, {"--input-rate", "10", "--keyframe-interval", "1"})});
    ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
    std::this_thread::sleep_for(3s);
    viewer.kill(SIGKILL);
    ASSERT_TRUE(viewer.wait_for(10s));

    const std::vector<Packet> packets = packets_of(video);
    // Changes came every 0.3 s for 3 s; those older than the interval (and a little slack for
    // the start) are in the file.
    ASSERT_FALSE(packets.empty());
    EXPECT_GE(packets.back().time, 3.0 - 1.0 - 0.5);
    const Outcome frames = decoded(video);
    EXPECT_EQ(frames.exit, (Exit{.exited = true, .status = 0})) << frames.err;
    ASSERT_EQ(frames.out.size() % PIXELS, 0u);
    // Each fragment (MP4) or cluster (Matroska) begins at a keyframe and is written out whole
    // before the next begins, so only the last can be cut by the kill, when it lands while that
    // one is being written: every frame before the last keyframe decodes, and ffmpeg's
    // complaints, if any, are about the frames after it.
    std::size_t last_key = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].key) last_key = i;
    }
    const std::size_t frames_decoded = frames.out.size() / PIXELS;
    EXPECT_GE(frames_decoded, last_key) << frames.err;
    if (frames_decoded == packets.size()) {
      EXPECT_TRUE(frames.err.empty() ||
                  frames.err.find("File ended prematurely") != std::string::npos)
          << frames.err;
    }
  }
}

// Ctrl-C, SIGTERM and --time-limit all finish the file: status 0 and nothing said but how the
// run ended, every change in it, the last frame held until the stop.
TEST(RecordingEnds, ByCtrlCSigtermOrTimeLimitWithAFinishedFile) {
  struct Case {
    const char* name;
    int signal;  // 0: --time-limit 2
  };
  for (const Case& c : {Case{"CtrlC", SIGINT}, Case{"Sigterm", SIGTERM}, Case{"TimeLimit", 0}}) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::vector<int> shown;
    for (int i = 0; i < 100; ++i) shown.push_back(i / 5 % 10);
    const std::string stream = stream_of(dir, shown);
    const std::string video = dir.file("talk.mkv");
    std::vector<std::string> more = {"--input-rate", "10"};
    if (c.signal == 0) more.insert(more.end(), {"--time-limit", "2"});
    const auto started = std::chrono::steady_clock::now();
    Child viewer({.argv = record_argv(stream, video, more)});
    if (c.signal != 0) {
      ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
      std::this_thread::sleep_for(1500ms);
      viewer.kill(c.signal);
    }
    const auto exit = viewer.wait_for(20s);
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
    EXPECT_EQ(read_until_closed(viewer.err, 5s), "");
    const std::vector<Packet> packets = packets_of(video);
    ASSERT_GE(packets.size(), 3u) << "a change every half second for more than a second";
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].time, 0.5 * static_cast<double>(i), 0.05) << "frame " << i;
    }
    const double duration = duration_of(video);
    EXPECT_GT(duration, packets.back().time);
    EXPECT_LE(duration, ran);
    if (c.signal == 0) {
      EXPECT_NEAR(duration, 2.0, 0.3);
    }
  }
}

// With a window: the recording is finished when the stream ends, while the window stays until
// the user quits with q.
TEST(RecordingWithWindow, FinishedAtTheStreamsEndWhileTheWindowStays) {
  const Xvfb display;
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display.display()},
                                                          {"SDL_VIDEODRIVER", "x11"}};
  // Under AddressSanitizer the display's libraries keep allocations past SDL_Quit.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  const TempDir dir;
  const std::string stream = stream_of(dir, {1, 1, 2, 2, 2, 3, 4, 4, 4});
  const std::string video = dir.file("talk.mp4");
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "rgb565-portrait",
                         "--record", video, "--input-rate", "10"},
                .set_env = env});
  ASSERT_EQ(read_line(viewer.err, 30s), "pixrelay-view: the stream ended after 9 pictures\n");
  // Finished by then: its four frames, the last held until the end.
  ASSERT_TRUE(eventually(
      [&] {
        const Outcome probed = run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                             "format=duration", "-of", "csv=p=0", video}},
                                   10s);
        return probed.exit.status == 0 && probed.out != "N/A\n" && !probed.out.empty();
      },
      10s));
  EXPECT_EQ(packets_of(video).size(), 4u);
  EXPECT_GE(duration_of(video), 0.8 - 0.05);
  EXPECT_FALSE(viewer.wait_for(500ms)) << "the recording's end closed the window";

  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        const Outcome found =
            run({.argv = {"xdotool", "search", "--onlyvisible", "--name", "^pixrelay-view"},
                 .set_env = env},
                10s);
        id = found.out.substr(0, found.out.find('\n'));
        return found.exit.status == 0 && !id.empty();
      },
      30s));
  const Outcome pressed =
      run({.argv = {"xdotool", "windowfocus", "--sync", id, "key", "q"}, .set_env = env}, 10s);
  ASSERT_EQ(pressed.exit.status, 0) << pressed.err;
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit) << "q did not end the viewer";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  EXPECT_EQ(read_until_closed(viewer.err, 5s), "");
}

// Changes faster than they can be encoded: some are dropped, never the newest, and the end says
// how many.
TEST(RecordingBehind, DropsIntermediateChangesButNeverTheNewest) {
  const TempDir dir;
  std::vector<int> shown;
  for (int i = 0; i < 60; ++i) shown.push_back(i % 10);
  const std::string stream = stream_of(dir, shown);
  const std::string video = dir.file("talk.mkv");
  // Lossless: the last frame can be compared byte for byte. Read as fast as it comes.
  const Outcome viewed = run({.argv = record_argv(stream, video, {"--lossless"})}, 60s);
  ASSERT_EQ(viewed.exit, (Exit{.exited = true, .status = 0})) << viewed.err;
  const std::vector<Packet> packets = packets_of(video);
  const std::string prefix = "pixrelay-view: the recording dropped ";
  const std::size_t at = viewed.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << viewed.err;
  const unsigned long dropped = std::stoul(viewed.err.substr(at + prefix.size()));
  EXPECT_NE(viewed.err.find(" of 60 changes: encoding could not keep up (the newest was always "
                            "kept)\n"),
            std::string::npos)
      << viewed.err;
  EXPECT_EQ(packets.size() + dropped, 60u);
  const Outcome frames = decoded(video);
  ASSERT_EQ(frames.out.size(), packets.size() * PIXELS);
  EXPECT_TRUE(std::string_view(frames.out).substr(frames.out.size() - PIXELS) ==
              upright(pages()[9]))
      << "the last frame is not the newest picture";
}

// The test's own mount namespace, so that the file systems it mounts are seen by it and its
// children only.
void private_mounts() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
}

// Unmounts what a test mounted before its folder is removed.
struct Mounted {
  std::vector<std::string> points;
  ~Mounted() {
    for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
  }
};

// A file that cannot be written: one line, status 1; what was written before stays playable.
TEST(RecordingFails, WithOneLineWhenTheFileCannotBeWritten) {
  private_mounts();
  const TempDir dir;
  Mounted mounted;
  // New pages for longer than the room lasts.
  std::vector<int> shown;
  for (int i = 0; i < 90; ++i) shown.push_back(i / 3 % 10);
  const std::string stream = stream_of(dir, shown);
  const std::string full = dir.file("full");
  const std::string read_only = dir.file("read-only");
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(read_only.c_str(), 0755), 0);
  // Room for the first fragments, not for all.
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1200k"), 0);
  mounted.points.push_back(full);
  ASSERT_EQ(::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  mounted.points.push_back(read_only);
  // Through a name of the right extension: opened and written, never replaced.
  const std::string device = dir.file("device.mkv");
  ASSERT_EQ(::symlink("/dev/full", device.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
    bool plays;  // frames were written before the failure
  };
  const Case cases[] = {
      {"FullTmpfs", full + "/talk.mkv", "No space left on device", true},
      {"FullTmpfsMp4", full + "/talk.mp4", "No space left on device", true},
      {"DevFull", device, "No space left on device", false},
      {"ReadOnlyFolder", read_only + "/talk.mkv", "Read-only file system", false},
      {"MissingFolder", dir.file("missing/talk.mp4"), "No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome viewed = run(
        {.argv = record_argv(stream, c.path, {"--input-rate", "10", "--keyframe-interval", "1"})},
        60s);
    EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1})) << describe(viewed.exit);
    EXPECT_EQ(viewed.err,
              "pixrelay-view: cannot write the recording to " + c.path + ": " + c.reason + "\n");
    if (c.plays) {
      const std::vector<Packet> packets = packets_of(c.path);
      EXPECT_GE(packets.size(), 1u);
      const Outcome frames = decoded(c.path);
      EXPECT_EQ(frames.err, "") << "the file decodes without a fault";
      EXPECT_EQ(frames.out.size(), packets.size() * PIXELS);
      std::filesystem::remove(c.path);
    }
  }
  struct stat status {};
  ASSERT_EQ(::stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/full was replaced";
}

}  // namespace
}  // namespace pixrelay::testing
