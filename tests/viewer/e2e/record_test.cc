// pixrelay-view --record for real: pixrelay's stream of pages that change at known passes, read
// by the viewer at a known rate, and the recordings read back by ffprobe and ffmpeg: the frames'
// times, the pictures (exact, or by their PSNR), what a killed viewer leaves, how the run ends,
// and files that cannot be written.
#include <fcntl.h>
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

#include "error/error.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/video_probe.h"
#include "support/xvfb.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t WIDTH = 1404, HEIGHT = 1872, PIXELS = WIDTH * HEIGHT;
constexpr std::size_t PAGE_BYTES = PIXELS * 2;
// Below the figure docs/recording.md gives for the default codec on such pages (about 50 dB).
constexpr double DOCUMENTED_PSNR_FLOOR = 45.0;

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

// A finished stream of `passes` passes of one page, as LZ4 frames of one pass each: a still
// screen, without a framebuffer file as long as all of them.
std::string still_stream_of(const TempDir& dir, int page, int passes) {
  const std::string one = dir.write("pass", pages()[static_cast<std::size_t>(page)]);
  const std::string frame = output_of(pixrelay_argv(
      {"-h", std::to_string(HEIGHT + 1), "-w", std::to_string(WIDTH), "-b", "2", "-f", one}));
  std::string stream;
  for (int i = 0; i < passes; ++i) stream += frame;
  std::filesystem::remove(one);
  return dir.write("still.lz4", stream);
}

// Every frame, decoded by ffmpeg as 8-bit gray; ffmpeg's complaints on standard error. The
// frames keep the file's own time base, as in `playback_errors`: otherwise ffmpeg re-times them
// to a frame rate it guesses from the frames' times, the last repeat's among them, which hangs on
// the moment the run ended; one such guess (7.46 a second, seen for a file that ended at
// 0.804 s) puts 0.5 and 0.6 s on one tick and calls the file out of order.
Outcome decoded(const std::string& path) {
  return run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                       "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}},
             60s);
}

// What `ffmpeg -v error` says while decoding the whole file, as a player would (nothing for a
// sound file). The frames keep the file's own time base: by default ffmpeg re-times them to the
// frame rate it guesses from an MP4's first frames, and then calls two frames closer than that
// guess (a change just after a pause, frames that came close under load) out of order, though
// a player shows both.
std::string playback_errors(const std::string& path) {
  return run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null",
                       "-"}},
             60s)
      .err;
}

// The pictures shown, in order: the frames with each repeat left out. A repeat is the frame
// before it, or (lossy H.264, which may sharpen a held picture) nearly: the sample pages
// differ from each other far more than by 50 dB.
std::vector<std::string_view> pictures_of(std::string_view frames) {
  std::vector<std::string_view> shown;
  for (std::size_t at = 0; at + PIXELS <= frames.size(); at += PIXELS) {
    const std::string_view frame = frames.substr(at, PIXELS);
    if (shown.empty() || psnr(frame, shown.back()) < 50) shown.push_back(frame);
  }
  return shown;
}

// The line a finished recording ends with, up to its size.
std::string summary_start(const std::string& length, int changes) {
  return "pixrelay-view: recorded " + length + ", " + std::to_string(changes) + " changes, ";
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

// Passes at 10 a second, the screen changing at passes 0, 2, 5 and 6: frames at 0, 0.2, 0.5
// and 0.6 s (and the first picture's repeat at once), the last held until the stream's end after
// pass 8 with a repeat a frame before it; what the run says; ffmpeg plays it without a
// complaint.
TEST_P(Recording, OneFrameAChangeAtTheMomentItCame) {
  const RecordCase& c = GetParam();
  const TempDir dir;
  const std::string stream = stream_of(dir, {1, 1, 2, 2, 2, 3, 4, 4, 4});
  const std::string video = dir.file(c.file);
  std::vector<std::string> more = {"--input-rate", "10"};
  if (c.lossless) more.push_back("--lossless");
  const Outcome viewed = run({.argv = record_argv(stream, video, more)}, 60s);
  ASSERT_EQ(viewed.exit, (Exit{.exited = true, .status = 0})) << viewed.err;
  const std::string said = "pixrelay-view: recording to " + video +
                           "\npixrelay-view: the stream ended after 9 pictures\n" +
                           summary_start("0:00:01", 4);
  EXPECT_EQ(viewed.err.substr(0, said.size()), said);
  EXPECT_TRUE(viewed.err.ends_with(" into " + video + "\n")) << viewed.err;

  const std::vector<Packet> packets = packets_of(video);
  ASSERT_EQ(packets.size(), 6u);
  const double end = duration_of(video);
  // The last picture shows until the stream ended, after the ninth pass at 0.8 s.
  EXPECT_GE(end, 0.8 - 0.05);
  EXPECT_LT(end, 0.8 + 0.5);
  const double moments[] = {0, 1.0 / 30, 0.2, 0.5, 0.6, end - 1.0 / 30};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_NEAR(packets[i].time, moments[i], 0.05);
    if (i > 0) {
      EXPECT_GT(packets[i].time, packets[i - 1].time);
    }
  }
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ(playback_errors(video), "");
  EXPECT_NEAR(gst_duration(video), end, 0.01) << "GStreamer's length";
  const double copied = copied_duration(video, dir.file(std::string("copy-") + c.file));
  EXPECT_GE(copied, end - 1.0 / 30 - 0.01) << "ffmpeg -c copy cuts the held last picture";

  const Outcome frames = decoded(video);
  ASSERT_EQ(frames.exit, (Exit{.exited = true, .status = 0})) << frames.err;
  EXPECT_EQ(frames.err, "");
  ASSERT_EQ(frames.out.size(), packets.size() * PIXELS);
  const std::vector<std::string_view> shown = pictures_of(frames.out);
  ASSERT_EQ(shown.size(), 4u);
  const int pages_shown[] = {1, 2, 3, 4};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const std::string expected = upright(pages()[static_cast<std::size_t>(pages_shown[i])]);
    if (c.lossless) {
      EXPECT_TRUE(shown[i] == expected) << "the lossless frame is not the picture";
    } else {
      EXPECT_GE(psnr(shown[i], expected), DOCUMENTED_PSNR_FLOOR);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, Recording,
                         ::testing::Values(RecordCase{"Mp4", "talk.mp4", false},
                                           RecordCase{"Matroska", "talk.mkv", false},
                                           RecordCase{"Mp4Lossless", "talk.mp4", true},
                                           RecordCase{"MatroskaLossless", "talk.mkv", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kill -9 at moments from just after the first picture to several seconds in: the file plays
// without a fault up to at most 2 s before the kill. Passes at 10 a second, a new page every
// third (and a still page after 4 s, where only the repeats go on). The runs go side by side:
// each is its own viewer and file, and waits for its moment.
TEST(RecordingKilled, PlaysUpToTwoSecondsBeforeTheKill) {
  std::vector<std::thread> runs;
  for (const char* name : {"talk.mp4", "talk.mkv"}) {
    for (const double kill_at : {0.3, 2.35, 5.7}) {
      runs.emplace_back([name, kill_at] {
        SCOPED_TRACE(std::string(name) + " killed at " + std::to_string(kill_at));
        const TempDir dir;
        std::vector<int> shown;
        for (int i = 0; i < 100; ++i) shown.push_back(i < 40 ? i / 3 % 10 : 5);
        const std::string stream = stream_of(dir, shown);
        const std::string video = dir.file(name);
        Child viewer({.argv = record_argv(stream, video, {"--input-rate", "10"})});
        // The file is made at the first picture.
        ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
        const auto first = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(first + std::chrono::duration<double>(kill_at));
        viewer.kill(SIGKILL);
        const double killed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        ASSERT_TRUE(viewer.wait_for(10s));

        const std::vector<Packet> packets = packets_of(video);
        ASSERT_FALSE(packets.empty()) << "nothing playable after the first picture";
        EXPECT_GE(packets.back().time, killed - 2.0);
        EXPECT_EQ(playback_errors(video), "");
        // GStreamer's length of the cut file: up to its last frame, no more than the run.
        const double length = gst_duration(video);
        EXPECT_GE(length, packets.back().time);
        EXPECT_LE(length, killed + 0.1);
        const Outcome frames = decoded(video);
        EXPECT_EQ(frames.exit, (Exit{.exited = true, .status = 0})) << frames.err;
        EXPECT_EQ(frames.out.size(), packets.size() * PIXELS) << frames.err;
      });
    }
  }
  for (std::thread& run : runs) run.join();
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
    const std::string said = read_until_closed(viewer.err, 5s);
    EXPECT_TRUE(said.starts_with("pixrelay-view: recording to " + video + "\n" +
                                 "pixrelay-view: recorded 0:00:0"))
        << said;
    const std::vector<Packet> packets = packets_of(video);
    ASSERT_GE(packets.size(), 5u) << "a change every half second for more than a second";
    // The changes every half second, after the first's repeat at once and before the repeat a
    // frame before the end.
    EXPECT_NEAR(packets[1].time, 1.0 / 30, 0.01);
    for (std::size_t i = 2; i + 1 < packets.size(); ++i) {
      EXPECT_NEAR(packets[i].time, 0.5 * static_cast<double>(i - 1), 0.05) << "frame " << i;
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
  const Env env = x11_env(display);
  const TempDir dir;
  const std::string stream = stream_of(dir, {1, 1, 2, 2, 2, 3, 4, 4, 4});
  const std::string video = dir.file("talk.mp4");
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "rgb565-portrait",
                         "--record", video, "--input-rate", "10"},
                .set_env = env});
  ASSERT_EQ(read_line(viewer.err, 30s), "pixrelay-view: recording to " + video + "\n");
  ASSERT_EQ(read_line(viewer.err, 30s), "pixrelay-view: the stream ended after 9 pictures\n");
  // Finished by then: its four changes, the last held until the end.
  ASSERT_TRUE(eventually(
      [&] {
        const Outcome probed = run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                             "format=duration", "-of", "csv=p=0", video}},
                                   10s);
        return probed.exit.status == 0 && probed.out != "N/A\n" && !probed.out.empty();
      },
      10s));
  EXPECT_EQ(pictures_of(decoded(video).out).size(), 4u);
  EXPECT_GE(duration_of(video), 0.8 - 0.05);
  EXPECT_FALSE(viewer.wait_for(500ms)) << "the recording's end closed the window";

  const std::string id = viewer_window(env);
  ASSERT_FALSE(id.empty());
  const Outcome pressed =
      run({.argv = {"xdotool", "windowfocus", "--sync", id, "key", "q"}, .set_env = env}, 10s);
  ASSERT_EQ(pressed.exit.status, 0) << pressed.err;
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit) << "q did not end the viewer";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  EXPECT_TRUE(read_until_closed(viewer.err, 5s).starts_with(summary_start("0:00:01", 4)));
}

// The window's keys when --record named no file: R (shift-r) starts a recording in the current
// folder and says its name, the title shows its running time and size, Space pauses it (the
// pause is left out of the file's time) and resumes it, R ends it with its summary.
TEST(RecordingWithWindow, KeysStartPauseAndStopARecording) {
  const Xvfb display;
  const Env env = x11_env(display);
  const TempDir dir;
  std::vector<int> shown;
  for (int i = 0; i < 150; ++i) shown.push_back(i / 5 % 10);
  const std::string stream = stream_of(dir, shown);
  // The viewer's current folder is the test's folder, where R's recording goes.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.file(""));
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "rgb565-portrait",
                         "--input-rate", "10"},
                .set_env = env});
  std::filesystem::current_path(before);
  const std::string id = viewer_window(env);
  ASSERT_FALSE(id.empty());
  const auto key = [&](const char* name) {
    const Outcome pressed =
        run({.argv = {"xdotool", "windowfocus", "--sync", id, "key", name}, .set_env = env}, 10s);
    ASSERT_EQ(pressed.exit.status, 0) << pressed.err;
  };
  std::string title;
  const auto title_has = [&](const std::string& text) {
    return eventually(
        [&] {
          title = run({.argv = {"xdotool", "getwindowname", id}, .set_env = env}, 10s).out;
          return title.find(text) != std::string::npos;
        },
        10s);
  };
  using Seconds = std::chrono::duration<double>;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  key("shift+r");
  const auto started_at = now();
  const std::string started = read_line(viewer.err, 10s);
  const std::string prefix = "pixrelay-view: recording to pixrelay-";
  ASSERT_TRUE(started.starts_with(prefix) && started.ends_with(".mp4\n")) << started;
  const std::string name = started.substr(prefix.size() - 9, started.size() - prefix.size() + 8);
  const std::string video = dir.file(name);
  EXPECT_TRUE(title_has(" - recording 0:00:0")) << title;
  EXPECT_NE(title.find(" KB"), std::string::npos) << title;
  std::this_thread::sleep_for(1s);
  key("space");
  const auto paused_at = now();
  EXPECT_TRUE(title_has(" - recording paused at 0:00:0")) << title;
  std::this_thread::sleep_for(2s);
  key("space");
  const auto resumed_at = now();
  std::this_thread::sleep_for(1s);
  key("shift+r");
  const auto stopped_at = now();
  const std::string summary = read_line(viewer.err, 10s);
  EXPECT_TRUE(summary.starts_with("pixrelay-view: recorded 0:00:0")) << summary;
  EXPECT_TRUE(summary.ends_with(" into " + name + "\n")) << summary;
  EXPECT_TRUE(title_has("pixrelay-view")) << title;
  EXPECT_EQ(title.find(" - recording"), std::string::npos) << title;
  key("q");
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  // The time recorded, without the pause (each key takes the window a moment to see).
  const double recorded =
      Seconds(paused_at - started_at).count() + Seconds(stopped_at - resumed_at).count();
  EXPECT_NEAR(duration_of(video), recorded, 0.4);
  EXPECT_EQ(playback_errors(video), "");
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
  const std::string prefix = "pixrelay-view: the recording dropped ";
  const std::size_t at = viewed.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << viewed.err;
  const unsigned long dropped = std::stoul(viewed.err.substr(at + prefix.size()));
  EXPECT_NE(viewed.err.find(" of 60 changes: encoding could not keep up (the newest was always "
                            "kept)\n"),
            std::string::npos)
      << viewed.err;
  const std::string summary = "pixrelay-view: recorded 0:00:0";
  const std::size_t summed = viewed.err.find(summary);
  ASSERT_NE(summed, std::string::npos) << viewed.err;
  const unsigned long kept = std::stoul(viewed.err.substr(viewed.err.find(", ", summed) + 2));
  EXPECT_EQ(kept + dropped, 60u);
  const Outcome frames = decoded(video);
  ASSERT_EQ(frames.out.size(), packets_of(video).size() * PIXELS);
  EXPECT_LE(pictures_of(frames.out).size(), kept) << "pages shown twice in a row are one picture";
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
  // An earlier recording, not to be lost; a FIFO that nobody reads.
  const std::string existing = dir.write("earlier.mp4", "an earlier lecture");
  const std::string fifo = dir.file("fifo.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string says;  // after "cannot write the recording to PATH: " unless it starts with '/'
    bool plays;        // frames were written before the failure: "recording to" came first
  };
  const Case cases[] = {
      {"FullTmpfs", full + "/talk.mkv", "No space left on device", true},
      {"FullTmpfsMp4", full + "/talk.mp4", "No space left on device", true},
      {"DevFull", device, "No space left on device", false},
      {"ReadOnlyFolder", read_only + "/talk.mkv", "Read-only file system", false},
      {"MissingFolder", dir.file("missing/talk.mp4"), "No such file or directory", false},
      {"Existing", existing,
       existing + " exists already: name another file, or add --force to overwrite it", false},
      {"FifoWithoutReader", fifo, "no program reads from this FIFO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome viewed = run({.argv = record_argv(stream, c.path, {"--input-rate", "10"})}, 60s);
    EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1})) << describe(viewed.exit);
    const std::string line = c.says.starts_with("/")
                                 ? c.says
                                 : "cannot write the recording to " + c.path + ": " + c.says;
    const bool started = c.plays || c.path == device;
    EXPECT_EQ(viewed.err, (started ? "pixrelay-view: recording to " + c.path + "\n" : "") +
                              "pixrelay-view: " + line + "\n");
    if (c.plays) {
      const std::vector<Packet> packets = packets_of(c.path);
      EXPECT_GE(packets.size(), 1u);
      const Outcome frames = decoded(c.path);
      EXPECT_EQ(frames.err, "") << "the file decodes without a fault";
      EXPECT_EQ(frames.out.size(), packets.size() * PIXELS);
      std::filesystem::remove(c.path);
    }
  }
  EXPECT_EQ(read_file(existing), "an earlier lecture");
  struct stat status {};
  ASSERT_EQ(::stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/full was replaced";
}

// The recording's file deleted while it is written, or its folder: one line, status 1, at the
// next frame (a repeat comes within a second even on a still page).
TEST(RecordingFails, WhenItsFileOrFolderIsDeleted) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder" : "the file");
    const TempDir dir;
    const std::string stream = stream_of(dir, std::vector<int>(100, 1));
    const std::string lectures = dir.file("lectures");
    ASSERT_EQ(::mkdir(lectures.c_str(), 0755), 0);
    const std::string video = lectures + "/talk.mkv";
    Child viewer({.argv = record_argv(stream, video, {"--input-rate", "10"})});
    ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
    std::filesystem::remove_all(folder ? lectures : video);
    const auto exit = viewer.wait_for(10s);
    ASSERT_TRUE(exit) << "the recording went on into a deleted file";
    EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
    EXPECT_EQ(read_until_closed(viewer.err, 5s),
              "pixrelay-view: recording to " + video + "\npixrelay-view: the recording " + video +
                  " was removed while it was being written (its file or its folder was "
                  "deleted)\n");
  }
}

// A FIFO whose reader takes nothing: the writes wait, but --time-limit and SIGTERM still end the
// run, with one line (the recording could not be finished) and status 1.
TEST(RecordingFails, IntoAFifoWhoseReaderTakesNothingStillStops) {
  for (const bool time_limit : {true, false}) {
    SCOPED_TRACE(time_limit ? "--time-limit" : "SIGTERM");
    const TempDir dir;
    std::vector<int> shown;
    for (int i = 0; i < 100; ++i) shown.push_back(i % 10);
    const std::string stream = stream_of(dir, shown);
    const std::string fifo = dir.file("fifo.mkv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that holds the FIFO open and never reads.
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    std::vector<std::string> more = {"--input-rate", "10"};
    if (time_limit) more.insert(more.end(), {"--time-limit", "2"});
    Child viewer({.argv = record_argv(stream, fifo, more)});
    if (!time_limit) {
      std::this_thread::sleep_for(2s);
      viewer.kill(SIGTERM);
    }
    const auto exit = viewer.wait_for(10s);
    ASSERT_TRUE(exit) << "the run did not stop";
    EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
    EXPECT_EQ(read_until_closed(viewer.err, 5s),
              "pixrelay-view: recording to " + fifo +
                  "\npixrelay-view: cannot write the recording to " + fifo +
                  ": its reader took nothing more before the run stopped\n");
  }
}

// A run that ends before its first picture leaves no empty file, so that the same command can
// be run again; a file that was there before is left as it was.
TEST(RecordingFails, BeforeTheFirstPictureLeavesNoFileOfItsOwn) {
  const TempDir dir;
  const std::string empty = dir.write("empty.lz4", "");
  const std::string video = dir.file("talk.mp4");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Outcome viewed = run({.argv = record_argv(empty, video, {})}, 60s);
    EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1})) << viewed.err;
    EXPECT_EQ(viewed.err.find("exists already"), std::string::npos) << viewed.err;
    EXPECT_NE(::access(video.c_str(), F_OK), 0) << "an empty recording was left at the name";
  }
  const std::string kept = dir.write("kept.mp4", "not a recording");
  const Outcome forced = run({.argv = record_argv(empty, kept, {"--force"})}, 60s);
  EXPECT_EQ(forced.exit, (Exit{.exited = true, .status = 1})) << forced.err;
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << "a file that was there was removed";
}

// A PulseAudio server of the test's own: a null sink named "tone" (its monitor the source the
// viewer records), on a socket in `dir`, stopped with the test.
struct SoundServer {
  explicit SoundServer(const TempDir& dir)
      : socket(dir.file("native")),
        env({{"HOME", dir.file("")}, {"XDG_RUNTIME_DIR", dir.file("")}}),
        server({.argv = {"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no",
                         "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                         "module-null-sink sink_name=tone", "-L",
                         "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
                .set_env = env,
                .err = Stream::file("/dev/null", O_WRONLY)}) {
    client_env = {{"PULSE_SERVER", "unix:" + socket}};
    ready = eventually(
        [&] {
          return run({.argv = {"pactl", "list", "short", "sources"}, .set_env = client_env}, 5s)
                     .out.find("tone.monitor") != std::string::npos;
        },
        10s);
  }
  std::string socket;
  std::vector<std::pair<std::string, std::string>> env, client_env;
  Child server;
  bool ready = false;
};

// --audio with a source that sounds a tone 2 s after the first picture: the recording holds it
// then, for as long as it sounded (AAC in MP4, Opus in Matroska); ffmpeg plays it without a
// complaint. A source that does not exist is one line, and the pictures are recorded.
TEST(RecordingSound, HearsTheToneAtItsTime) {
  const TempDir dir;
  const SoundServer sound(dir);
  ASSERT_TRUE(sound.ready) << "the test's PulseAudio server did not start";
  const std::string tone = dir.file("tone.raw");
  (void)output_of({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=0.5",
                   "-f", "s16le", "-ar", "48000", "-ac", "1", tone});
  const std::string stream = still_stream_of(dir, 1, 50);
  for (const char* name : {"talk.mp4", "talk.mkv"}) {
    SCOPED_TRACE(name);
    const std::string video = dir.file(name);
    Child viewer(
        {.argv = record_argv(stream, video, {"--input-rate", "10", "--audio=tone.monitor"}),
         .set_env = sound.client_env});
    ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 2s);
    const Outcome played = run({.argv = {"pacat", "--playback", "-d", "tone", "--latency-msec=20",
                                         "--rate=48000", "--channels=1", "--format=s16le", tone},
                                .set_env = sound.client_env},
                               10s);
    ASSERT_EQ(played.exit.status, 0) << played.err;
    const auto exit = viewer.wait_for(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
    const std::string said = read_until_closed(viewer.err, 5s);
    EXPECT_EQ(said.find("sound"), std::string::npos) << said;
    EXPECT_EQ(playback_errors(video), "");
    // The sound on the recording's clock, 48 kHz mono, silence where there was none (an idle
    // null sink's monitor gives nothing until something plays into it).
    const std::string pcm = output_of({"ffmpeg", "-v", "error", "-copyts", "-i", video, "-map",
                                       "0:a", "-af", "aresample=async=1:first_pts=0", "-f", "s16le",
                                       "-ac", "1", "-ar", "48000", "-"});
    // Where it is loud, in windows of 10 ms.
    constexpr std::size_t WINDOW = 480;
    double onset = -1, loud = 0;
    for (std::size_t at = 0; at + WINDOW * 2 <= pcm.size(); at += WINDOW * 2) {
      double squares = 0;
      for (std::size_t i = 0; i < WINDOW; ++i) {
        const auto sample =
            static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[at + 2 * i]) |
                                      static_cast<std::uint8_t>(pcm[at + 2 * i + 1]) << 8);
        squares += static_cast<double>(sample) * sample;
      }
      if (std::sqrt(squares / WINDOW) > 1000) {
        if (onset < 0) onset = static_cast<double>(at / 2) / 48000;
        loud += 0.01;
      }
    }
    EXPECT_NEAR(onset, 2.0, 0.25) << "the tone is not at its time";
    EXPECT_NEAR(loud, 0.5, 0.1) << "the tone's length";
  }
  const std::string video = dir.file("silent.mp4");
  const Outcome missing =
      run({.argv = record_argv(stream, video, {"--input-rate", "50", "--audio=nosuch"}),
           .set_env = sound.client_env},
          60s);
  EXPECT_EQ(missing.exit, (Exit{.exited = true, .status = 0})) << missing.err;
  EXPECT_TRUE(missing.err.starts_with("pixrelay-view: recording to " + video +
                                      "\npixrelay-view: no sound in the recording: cannot open "
                                      "the audio source nosuch: "))
      << missing.err;
  EXPECT_EQ(packets_of(video).empty(), false);
}

// A sound source that goes away while recording (its server killed) is said once, when it
// happens, and the pictures go on being recorded to the end.
TEST(RecordingSound, ASourceThatStopsIsSaidOnce) {
  const TempDir dir;
  SoundServer sound(dir);
  ASSERT_TRUE(sound.ready) << "the test's PulseAudio server did not start";
  const std::string stream = still_stream_of(dir, 1, 50);
  const std::string video = dir.file("talk.mkv");
  Child viewer({.argv = record_argv(stream, video, {"--input-rate", "10", "--audio=tone.monitor"}),
                .set_env = sound.client_env});
  ASSERT_TRUE(eventually([&] { return size_of(video) > 0; }, 20s));
  sound.server.kill(SIGKILL);
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  const std::string said = read_until_closed(viewer.err, 5s);
  const std::string stopped = "\npixrelay-view: the sound stopped: ";
  const std::size_t at = said.find(stopped);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(stopped, at + 1), std::string::npos) << said;
  EXPECT_NEAR(duration_of(video), 5.0, 0.5);
}

}  // namespace
}  // namespace pixrelay::testing
