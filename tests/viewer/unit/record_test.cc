// The recording's file and its keyframes: frames at the times given, in both containers and both
// codecs, read back by ffprobe and ffmpeg; what is on disk before the file is finished; a file
// that cannot be written; the pointer drawn in and the pen's moves as frames of their own.
#include "out/record.h"
#include "out/pointer_mark.h"
#include "out/record_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/video_probe.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;
using testing::duration_of;
using testing::Outcome;
using testing::output_of;
using testing::Packet;
using testing::packets_of;
using testing::psnr;
using testing::TempDir;

// A page of `width` x `height`: white, with dark marks that move with `seed`, so that every
// picture differs from the others in places, as a page being written on does.
Picture page(std::size_t width, std::size_t height, unsigned seed) {
  Picture picture{
      .width = width, .height = height, .pixels = std::vector<std::uint8_t>(width * height, 255)};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t cell = (x / 6 + y / 9 * 7 + seed * 13) % 11;
      if (cell < 3 && (x + y + seed) % 4 != 0)
        picture.pixels[y * width + x] = static_cast<std::uint8_t>(20 + cell * 30);
    }
  }
  return picture;
}

std::string gray_frames_of(const std::string& path) {
  return output_of({"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f",
                    "rawvideo", "-pix_fmt", "gray", "-"});
}

struct FileCase {
  const char* name;
  Container container;
  bool lossless;
  const char* file;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class RecordedFile : public ::testing::TestWithParam<FileCase> {};

// Frames at irregular times, one given twice the same time and one earlier than the one before
// (both moved just after it), a forced keyframe, and an end well after the last frame.
TEST_P(RecordedFile, HoldsEveryFrameAtItsTimeUntilTheEnd) {
  const FileCase& c = GetParam();
  const TempDir dir;
  const std::string path = dir.file(c.file);
  // An odd width, as a layout given by hand may have.
  constexpr std::size_t WIDTH = 161, HEIGHT = 120;
  struct Frame {
    std::int64_t at_us;
    bool key;
  };
  const std::vector<Frame> frames = {{0, false},        {250'000, false},   {250'000, false},
                                     {1'300'000, true}, {1'200'000, false}, {4'000'500, false}};
  constexpr std::int64_t END_US = 6'500'000;
  auto file =
      RecordingFile::create({.path = path, .container = c.container, .lossless = c.lossless});
  ASSERT_TRUE(file) << file.error();
  std::string expected;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Picture picture = page(WIDTH, HEIGHT, static_cast<unsigned>(i));
    expected.append(picture.pixels.begin(), picture.pixels.end());
    auto added = (*file)->add(picture, frames[i].at_us, frames[i].key);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(!frames[i].key || *added) << "frame " << i << " was to be a keyframe";
    EXPECT_TRUE(!c.lossless || *added) << "every FFV1 frame is a keyframe";
  }
  auto finished = (*file)->finish(END_US);
  ASSERT_TRUE(finished) << finished.error();

  const std::vector<Packet> packets = packets_of(path);
  ASSERT_EQ(packets.size(), frames.size());
  const double tick = c.container == Container::mkv ? 0.001 : 1.0 / 90000;
  const std::vector<double> times = {0, 0.25, 0.25 + tick, 1.3, 1.3 + tick, 4.0005};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_NEAR(packets[i].time, times[i], tick);
    if (i > 0) {
      EXPECT_GT(packets[i].time, packets[i - 1].time);
    }
  }
  EXPECT_TRUE(packets[0].key);
  EXPECT_TRUE(packets[3].key);
  // The last frame shows until the end, not for no time.
  EXPECT_NEAR(duration_of(path), 6.5, 0.01);

  // ffmpeg's output is cropped to the pictures' own size by the container's or codec's
  // dimensions; an odd width comes out one column wider, which is cut away here.
  const std::string decoded = gray_frames_of(path);
  const std::size_t coded_width = c.lossless ? WIDTH : WIDTH + 1;
  ASSERT_EQ(decoded.size(), frames.size() * coded_width * HEIGHT);
  std::string shown;
  for (std::size_t row = 0; row < frames.size() * HEIGHT; ++row) {
    shown.append(decoded, row * coded_width, WIDTH);
  }
  if (c.lossless) {
    EXPECT_TRUE(shown == expected) << "the lossless recording is not the pictures pixel for pixel";
  } else {
    EXPECT_GE(psnr(shown, expected), 40.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RecordedFile,
    ::testing::Values(FileCase{"Mp4H264", Container::mp4, false, "screen.mp4"},
                      FileCase{"MatroskaH264", Container::mkv, false, "screen.mkv"},
                      FileCase{"MatroskaFfv1", Container::mkv, true, "screen.mkv"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a crash leaves: a copy of the file taken before `finish` holds every frame before the
// last keyframe, readable and decodable, in both containers.
TEST(RecordingFile, EverythingBeforeAKeyframeIsOnDiskBeforeTheEnd) {
  for (const auto& [container, name] :
       {std::pair{Container::mp4, "screen.mp4"}, std::pair{Container::mkv, "screen.mkv"}}) {
    SCOPED_TRACE(name);
    const TempDir dir;
    const std::string path = dir.file(name);
    auto file = RecordingFile::create({.path = path, .container = container});
    ASSERT_TRUE(file) << file.error();
    for (unsigned i = 0; i < 4; ++i) {
      auto added = (*file)->add(page(160, 120, i), std::int64_t{i} * 500'000, i == 3);
      ASSERT_TRUE(added) << added.error();
    }
    const std::string copy = dir.file(std::string("crashed-") + name);
    std::filesystem::copy_file(path, copy);
    const std::vector<Packet> packets = packets_of(copy);
    ASSERT_EQ(packets.size(), 3u) << "the frames before the keyframe";
    EXPECT_NEAR(packets[2].time, 1.0, 0.001);
    EXPECT_EQ(gray_frames_of(copy).size(), 3u * 160 * 120);
    ASSERT_TRUE((*file)->finish(2'500'000));
    EXPECT_EQ(packets_of(path).size(), 4u);
  }
}

// A device that is always full: one line naming the file and the reason, and the device is
// still the device (written to, never replaced).
TEST(RecordingFile, AFullDeviceFailsWithTheOperatingSystemsReason) {
  auto file = RecordingFile::create({.path = "/dev/full", .container = Container::mkv});
  ASSERT_TRUE(file) << file.error();
  auto added = (*file)->add(page(160, 120, 0), 0, false);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "cannot write the recording to /dev/full: No space left on device");
  auto again = (*file)->add(page(160, 120, 1), 1000, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), added.error());
  EXPECT_FALSE((*file)->finish(2000));
  struct stat status {};
  ASSERT_EQ(::stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(RecordingFile, ContainersByExtensionOnly) {
  struct Case {
    const char* path;
    std::optional<Container> container;
  };
  for (const Case& c : {Case{"a.mp4", Container::mp4}, Case{"talk.MKV", Container::mkv},
                        Case{"/x.mkv/talk.mp4", Container::mp4}, Case{"talk.avi", std::nullopt},
                        Case{"talk", std::nullopt}, Case{"/x.mp4/talk", std::nullopt},
                        Case{"talk.mp4.part", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    const auto container = container_of(c.path);
    if (c.container) {
      ASSERT_TRUE(container) << container.error();
      EXPECT_EQ(*container, *c.container);
    } else {
      ASSERT_FALSE(container);
      EXPECT_EQ(container.error(), "\"" + std::string(c.path) +
                                       "\" names no container a recording can go into: end it "
                                       "in .mp4 (fragmented MP4) or .mkv (Matroska)");
    }
  }
  EXPECT_NE(refusal_of(Container::mp4, true), "");
  EXPECT_EQ(refusal_of(Container::mkv, true), "");
  EXPECT_EQ(refusal_of(Container::mp4, false), "");
}

// Keyframes with an interval of 10 (microseconds here): changes become keyframes once the
// interval has passed; a change that waits is repeated as a keyframe an interval after the
// last one; a repeat itself waits for nothing.
TEST(KeyframeSchedule, KeyframesAtLeastEveryIntervalAndNoChangeLeftWaiting) {
  KeyframeSchedule schedule(10);
  EXPECT_EQ(schedule.repeat_due(), std::nullopt);
  EXPECT_TRUE(schedule.change_needs_key(0));
  schedule.encoded(0, true, false);
  EXPECT_EQ(schedule.repeat_due(), 10) << "the first frame waits for a keyframe after it";
  EXPECT_FALSE(schedule.change_needs_key(9));
  schedule.encoded(9, false, false);
  EXPECT_EQ(schedule.repeat_due(), 10);
  schedule.encoded(10, true, true);
  EXPECT_EQ(schedule.repeat_due(), std::nullopt) << "a still screen needs no more frames";
  EXPECT_FALSE(schedule.change_needs_key(19));
  EXPECT_TRUE(schedule.change_needs_key(20));
  schedule.encoded(35, true, false);
  EXPECT_EQ(schedule.repeat_due(), 45);
  // The encoder's own keyframe (a new page) counts as one.
  schedule.encoded(40, true, false);
  EXPECT_EQ(schedule.repeat_due(), 50);
  EXPECT_FALSE(schedule.change_needs_key(49));
}

// With the pointer asked for, the pen's moves over a still screen are frames of their own: the
// picture with the mark where the pen is, then without it once the pen has left; without it, the
// still screen is one frame whatever the pen does. Lossless, so the frames compare exactly.
TEST(RecordOutput, ThePensMovesBecomeFramesOnlyWithThePointer) {
  // The tablet's screen turned a quarter, as --rotate 90 shows it: the pen's place is the
  // upright screen's, turned with the picture.
  constexpr std::size_t W = 1872, H = 1404;
  const Orientation turn{.rotate = 90, .flip = false};
  const Picture screen = page(W, H, 3);
  const PenReport hover{.x = 200, .y = 300, .in_range = true};
  const PenReport touch{.x = 400, .y = 100, .pressure = 0.8, .in_range = true, .touching = true};
  const PenReport gone{.x = 400, .y = 100};
  for (const bool pointer : {true, false}) {
    SCOPED_TRACE(pointer ? "with the pointer" : "without it");
    const TempDir dir;
    const std::string path = dir.file("pen.mkv");
    auto output =
        make_record_output({.file = {.path = path, .container = Container::mkv, .lossless = true},
                            .pointer = pointer,
                            .turn = turn});
    PictureExchange exchange;
    ASSERT_TRUE(output->start(exchange));
    std::thread recorder([&] { output->run(); });
    Picture published = screen;
    exchange.publish(published, Clock::now());
    // Reports far enough apart that each is encoded before the next comes (the first frame
    // takes longest): reports that come while one is encoded give way to the newest.
    std::this_thread::sleep_for(1s);
    for (const PenReport& report : {hover, touch, gone}) {
      std::this_thread::sleep_for(400ms);
      PenReport sent = report;
      sent.arrived = Clock::now();
      exchange.publish_pen(sent);
    }
    std::this_thread::sleep_for(150ms);
    exchange.request_stop();
    recorder.join();
    const OutputResult result = output->finish();
    ASSERT_FALSE(result.failure) << *result.failure;

    std::vector<Picture> expected{screen};
    if (pointer) {
      expected.push_back(with_pointer(screen, hover, turn));
      expected.push_back(with_pointer(screen, touch, turn));
      expected.push_back(screen);
      EXPECT_NE(expected[1].pixels, screen.pixels) << "the mark shows in the picture";
    }
    const std::string decoded = gray_frames_of(path);
    ASSERT_EQ(decoded.size(), expected.size() * W * H);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(decoded.substr(i * W * H, W * H),
                std::string(expected[i].pixels.begin(), expected[i].pixels.end()))
          << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace pixrelay::view
