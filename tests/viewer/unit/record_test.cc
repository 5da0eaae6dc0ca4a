// The recording's file and its keyframes: frames at the times given, in both containers and both
// codecs, read back by ffprobe and ffmpeg; what is on disk before the file is finished; a file
// that cannot be written; the pointer drawn in and the pen's moves as frames of their own.
#include "outputs/record.h"
#include "outputs/pointer_mark.h"
#include "outputs/record_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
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
using testing::copied_duration;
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

// Every frame as 8-bit gray, and ffmpeg's complaints. Frames a millisecond apart keep the
// file's own clock (ffmpeg's default is the rate it guesses, on which they would collide).
Outcome gray_frames_of(const std::string& path) {
  return testing::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                                "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}},
                      60s);
}

struct FileCase {
  const char* name;
  Container container;
  bool lossless;
  const char* file;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class RecordedFile : public ::testing::TestWithParam<FileCase> {};

// Frames at irregular times, one given the same time as the one before and one earlier (both
// moved a millisecond after it), a forced keyframe, and an end well after the last frame: each
// frame at its time, the first followed by its repeat at once, a repeat a frame before the end;
// ffmpeg decodes it without a complaint, and a copy by `ffmpeg -c copy` keeps the length.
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
  std::vector<Picture> pictures;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    pictures.push_back(page(WIDTH, HEIGHT, static_cast<unsigned>(i)));
    auto added = (*file)->add(pictures.back(), frames[i].at_us, frames[i].key);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(!frames[i].key || *added) << "frame " << i << " was to be a keyframe";
  }
  auto finished = (*file)->finish(END_US);
  ASSERT_TRUE(finished) << finished.error();

  // What is in the file: (time, picture shown).
  const double first_repeat = static_cast<double>(FINAL_FRAME_US) / 1e6;
  const std::vector<std::pair<double, std::size_t>> shown = {
      {0, 0},   {first_repeat, 0}, {0.25, 1},   {0.251, 2},
      {1.3, 3}, {1.301, 4},        {4.0005, 5}, {6.5 - first_repeat, 5}};
  const std::vector<Packet> packets = packets_of(path);
  ASSERT_EQ(packets.size(), shown.size());
  const double tick = c.container == Container::mkv ? 0.001 : 1.0 / 90000;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_NEAR(packets[i].time, shown[i].first, tick);
    if (i > 0) {
      EXPECT_GE(packets[i].time - packets[i - 1].time, 0.001 - tick / 2);
    }
  }
  EXPECT_TRUE(packets[0].key);
  EXPECT_TRUE(packets[4].key);
  // The last frame shows until the end, not for no time, and a copy keeps it within a frame:
  // the final repeat is a frame before the end, and a copy that does not know the last frame's
  // duration gives it the average frame's.
  EXPECT_NEAR(duration_of(path), 6.5, 0.01);
  const double copied = copied_duration(path, dir.file(std::string("copy-") + c.file));
  EXPECT_GE(copied, 6.5 - first_repeat - 0.01);
  EXPECT_LE(copied, 6.5 - first_repeat + 6.5 / static_cast<double>(shown.size()) + 0.01);

  // ffmpeg's output is cropped to the pictures' own size by the container's or codec's
  // dimensions; an odd width comes out one column wider in 4:2:0, which is cut away here.
  const Outcome decoded = gray_frames_of(path);
  EXPECT_EQ(decoded.err, "") << "ffmpeg complains";
  const std::size_t coded_width = c.lossless ? WIDTH : WIDTH + 1;
  ASSERT_EQ(decoded.out.size(), shown.size() * coded_width * HEIGHT);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::string frame;
    for (std::size_t row = 0; row < HEIGHT; ++row) {
      frame.append(decoded.out, (i * HEIGHT + row) * coded_width, WIDTH);
    }
    const std::vector<std::uint8_t>& expected = pictures[shown[i].second].pixels;
    const std::string_view want(reinterpret_cast<const char*>(expected.data()), expected.size());
    if (c.lossless) {
      EXPECT_TRUE(frame == want) << "the lossless recording is not the picture pixel for pixel";
    } else {
      EXPECT_GE(psnr(frame, want), 40.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RecordedFile,
    ::testing::Values(FileCase{"Mp4H264", Container::mp4, false, "screen.mp4"},
                      FileCase{"MatroskaH264", Container::mkv, false, "screen.mkv"},
                      FileCase{"Mp4Lossless", Container::mp4, true, "screen.mp4"},
                      FileCase{"MatroskaLossless", Container::mkv, true, "screen.mkv"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a crash leaves: a copy of the file taken before `finish` holds every frame but the
// newest (which waits for the next one to give its duration), readable and decodable, in both
// containers; the first picture is in it at once.
TEST(RecordingFile, EveryFrameButTheNewestIsOnDiskBeforeTheEnd) {
  for (const auto& [container, name] :
       {std::pair{Container::mp4, "screen.mp4"}, std::pair{Container::mkv, "screen.mkv"}}) {
    SCOPED_TRACE(name);
    const TempDir dir;
    const std::string path = dir.file(name);
    auto file = RecordingFile::create({.path = path, .container = container});
    ASSERT_TRUE(file) << file.error();
    // After each frame, the packets on disk: the first at once, then with each frame the one
    // before it (the first's repeat with the second).
    const std::size_t on_disk[] = {1, 2, 3, 4};
    for (unsigned i = 0; i < 4; ++i) {
      SCOPED_TRACE("after frame " + std::to_string(i));
      auto frame = (*file)->add(page(160, 120, i), std::int64_t{i} * 500'000, false);
      ASSERT_TRUE(frame) << frame.error();
      const std::string copy = dir.file("crashed-" + std::to_string(i) + "-" + name);
      std::filesystem::copy_file(path, copy);
      ASSERT_EQ(packets_of(copy).size(), on_disk[i]);
      const Outcome decoded = gray_frames_of(copy);
      EXPECT_EQ(decoded.out.size(), on_disk[i] * 160 * 120) << decoded.err;
    }
    ASSERT_TRUE((*file)->finish(2'500'000));
    EXPECT_EQ(packets_of(path).size(), 6u) << "4 pictures, the first's repeat and the final one";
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

// Where the file is to go: an existing file is refused (and left as it was) unless it may be
// overwritten; a FIFO that nobody reads fails at once instead of waiting for a reader.
TEST(RecordingFile, RefusesAnExistingFileAndAFifoWithoutReader) {
  const TempDir dir;
  const std::string existing = dir.write("talk.mp4", "an earlier lecture");
  auto refused = RecordingFile::create({.path = existing});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            existing + " exists already: name another file, or add --force to overwrite it");
  EXPECT_EQ(testing::read_file(existing), "an earlier lecture");
  auto overwritten = RecordingFile::create({.path = existing, .existing = Existing::overwrite});
  ASSERT_TRUE(overwritten) << overwritten.error();
  EXPECT_EQ(std::filesystem::file_size(existing), 0u);

  const std::string fifo = dir.file("pipe.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unread = RecordingFile::create({.path = fifo, .container = Container::mkv});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            "cannot write the recording to " + fifo + ": no program reads from this FIFO");
}

// The file deleted, its folder deleted, or its name given to another file while it is written:
// the next fragment says so, and the recording ends.
TEST(RecordingFile, AFileRemovedWhileWrittenIsNoticedAtTheNextFragment) {
  struct Case {
    const char* name;
    void (*remove)(const std::string& folder, const std::string& path);
  };
  const Case cases[] = {
      {"File", [](const std::string&, const std::string& path) { std::filesystem::remove(path); }},
      {"Folder",
       [](const std::string& folder, const std::string&) { std::filesystem::remove_all(folder); }},
      {"Replaced",
       [](const std::string&, const std::string& path) {
         std::filesystem::remove(path);
         std::ofstream(path) << "another file";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string folder = dir.file("lectures");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/talk.mkv";
    auto file = RecordingFile::create({.path = path, .container = Container::mkv});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->add(page(160, 120, 0), 0, false));
    c.remove(folder, path);
    auto added = (*file)->add(page(160, 120, 1), 500'000, false);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "the recording " + path +
                                 " was removed while it was being written (its file or its "
                                 "folder was deleted)");
    const auto finished = (*file)->finish(1'000'000);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), added.error());
  }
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
}

// Keyframes with an interval of 10 and repeats every 3 (microseconds here): a change is a
// keyframe when it is the first or the interval has passed since the last keyframe, the
// encoder's own keyframes (a new page) count, and a repeat is due 3 after the last frame.
TEST(KeyframeSchedule, ChangesAreKeyframesOnceTheIntervalPassedAndRepeatsFollowTheLastFrame) {
  KeyframeSchedule schedule(10, 3);
  EXPECT_EQ(schedule.repeat_due(), std::nullopt) << "nothing to repeat before the first frame";
  struct Step {
    std::int64_t at;
    bool needs_key;   // what the schedule says of a change then
    bool became_key;  // what the encoder made of it
    std::int64_t repeat_due;
  };
  const Step steps[] = {
      {0, true, true, 3},     {9, false, false, 12},
      {10, true, true, 13},   {15, false, true, 18},  // a new page: the encoder's keyframe
      {24, false, false, 27}, {25, true, true, 28},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at));
    EXPECT_EQ(schedule.change_needs_key(step.at), step.needs_key);
    schedule.encoded(step.at, step.became_key);
    EXPECT_EQ(schedule.repeat_due(), step.repeat_due);
  }
}

// A page turn is more than half of the page's cells changed; a line written, a mark in one
// corner or the same page again is not.
TEST(PageTurnWatch, APageTurnIsMoreThanHalfOfTheCellsChanged) {
  constexpr std::size_t W = 300, H = 200;
  const Picture first = page(W, H, 1);
  Picture line = first;  // rows 64 to 95 written over: 1 of 7 rows of cells
  for (std::size_t y = 64; y < 96; ++y)
    for (std::size_t x = 0; x < W; ++x) line.pixels[y * W + x] = 0;
  Picture corner = line;  // one pixel of the last, partial cell
  corner.pixels.back() = 7;
  Picture colour{.width = W, .height = H, .kind = PixelKind::bgrx};
  colour.pixels.assign(W * H * 4, 255);
  struct Step {
    const char* what;
    const Picture& picture;
    bool turned;
  };
  const Step steps[] = {
      {"the first picture", first, true},        {"the same page", first, false},
      {"a line written", line, false},           {"a mark in the corner", corner, false},
      {"another page", page(W, H, 2), true},     {"back to the first", first, true},
      {"another size", page(W + 1, H, 1), true}, {"another kind", colour, true},
  };
  PageTurnWatch watch;
  for (const Step& step : steps) EXPECT_EQ(watch.turned(step.picture), step.turned) << step.what;
}

// The recorder makes a page turn a keyframe and a line written on the page not one.
TEST(RecordOutput, APageTurnIsAKeyframe) {
  constexpr std::size_t W = 320, H = 240;
  const TempDir dir;
  const std::string path = dir.file("turn.mp4");
  auto output = make_record_output({.file = {.path = path, .container = Container::mp4}});
  PictureExchange exchange;
  ASSERT_TRUE(output->start(exchange));
  std::thread recorder([&] { output->run(); });
  Picture written = page(W, H, 1);
  for (std::size_t x = 0; x < W; ++x) written.pixels[100 * W + x] = 0;
  for (const Picture& picture : {page(W, H, 1), written, page(W, H, 5)}) {
    Picture published = picture;
    exchange.publish(published, Clock::now());
    std::this_thread::sleep_for(400ms);
  }
  exchange.request_stop();
  recorder.join();
  const OutputResult result = output->finish();
  ASSERT_FALSE(result.failure) << *result.failure;
  // The frames: the first, its repeat at once, the line, the turn, the final repeat.
  const std::vector<Packet> packets = packets_of(path);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(packets[0].key);
  EXPECT_FALSE(packets[2].key) << "a line written";
  EXPECT_TRUE(packets[3].key) << "a page turn";
  EXPECT_FALSE(packets[4].key) << "the final repeat";
}

// The summary's figures.
TEST(RecordOutput, DurationsAndSizesAsTheSummaryShowsThem) {
  EXPECT_EQ(duration_text(0), "0:00:00");
  EXPECT_EQ(duration_text(59'499'999), "0:00:59");
  EXPECT_EQ(duration_text(59'500'000), "0:01:00");
  EXPECT_EQ(duration_text(3'725'000'000), "1:02:05");
  EXPECT_EQ(size_text(999), "1 KB");
  EXPECT_EQ(size_text(185'400), "185 KB");
  EXPECT_EQ(size_text(1'250'000), "1.2 MB");
}

// A name's time fields, in local time; any other field is refused, so that no field brings a
// path into the name.
TEST(RecordName, OnlyTheTimeFieldsAreFilledIn) {
  std::tm when{.tm_sec = 7, .tm_min = 5, .tm_hour = 9, .tm_mday = 3, .tm_mon = 0, .tm_year = 127};
  when.tm_isdst = -1;
  const std::time_t now = std::mktime(&when);
  struct Case {
    const char* name;
    const char* expanded;  // nullptr: refused
  };
  for (const Case& c : {Case{"talk.mp4", "talk.mp4"},
                        Case{"lecture-%Y-%m-%d_%H%M.mp4", "lecture-2027-01-03_0905.mp4"},
                        Case{"/tmp/%S%%.mkv", "/tmp/07%.mkv"}, Case{"%s.mp4", nullptr},
                        Case{"%F.mp4", nullptr}, Case{"talk%", nullptr}}) {
    SCOPED_TRACE(c.name);
    const auto expanded = expand_record_name(c.name, now);
    if (c.expanded) {
      ASSERT_TRUE(expanded) << expanded.error();
      EXPECT_EQ(*expanded, c.expanded);
    } else {
      ASSERT_FALSE(expanded);
      EXPECT_EQ(expanded.error(), "\"" + std::string(c.name) +
                                      "\": a recording's name may hold only %Y, %m, %d, %H, %M, "
                                      "%S (the time it starts) and %% (a %)");
    }
  }
}

// A lossless Matroska recorder to `path` that the window's keys start, pause and stop, and the
// lines it says as it does.
struct KeyedRecorder {
  explicit KeyedRecorder(const std::string& path)
      : output(make_record_output(
            {.file = {.path = path, .container = Container::mkv, .lossless = true},
             .note =
                 [this](const std::string& line) {
                   std::lock_guard lock(noted);
                   notes.push_back(line);
                 },
             .on_key = true})) {}

  std::mutex noted;
  std::vector<std::string> notes;
  std::unique_ptr<Output> output;
  PictureExchange exchange;
};

// The window's keys through the exchange: R starts a recording of the screen as it is, the
// pause key leaves the time paused out of the file (the picture that came meanwhile shows from
// the pause's moment on), R again ends it with its summary.
TEST(RecordOutput, TheWindowsKeysStartPauseAndStopARecording) {
  const TempDir dir;
  KeyedRecorder keyed(dir.file("talk-%Y.mkv"));
  auto& [noted, notes, output, exchange] = keyed;
  ASSERT_TRUE(output->start(exchange));
  std::thread recorder([&] { output->run(); });
  const Picture a = page(160, 120, 0), b = page(160, 120, 1), c = page(160, 120, 2);
  const auto publish = [&](const Picture& picture) {
    Picture sent = picture;
    exchange.publish(sent, Clock::now());
  };
  publish(a);
  std::this_thread::sleep_for(300ms);
  exchange.press(PictureExchange::RecordKey::start_stop);
  std::this_thread::sleep_for(300ms);
  publish(b);
  std::this_thread::sleep_for(300ms);
  exchange.press(PictureExchange::RecordKey::pause);
  std::this_thread::sleep_for(300ms);
  publish(c);
  std::this_thread::sleep_for(1200ms);
  exchange.press(PictureExchange::RecordKey::pause);
  std::this_thread::sleep_for(300ms);
  exchange.press(PictureExchange::RecordKey::start_stop);
  std::this_thread::sleep_for(300ms);
  exchange.request_stop();
  recorder.join();
  const OutputResult result = output->finish();
  ASSERT_FALSE(result.failure) << *result.failure;

  const auto path = expand_record_name(dir.file("talk-%Y.mkv"), std::time(nullptr));
  ASSERT_TRUE(path);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "recording to " + *path);
  EXPECT_TRUE(notes[1].starts_with("recorded 0:00:01, 3 changes, ")) << notes[1];
  EXPECT_TRUE(notes[1].ends_with(" into " + *path)) << notes[1];
  // About 0.3 s of a, 0.3 s of b, the pause left out, 0.3 s of c.
  EXPECT_NEAR(duration_of(*path), 0.9, 0.15);
  const Outcome decoded = gray_frames_of(*path);
  std::vector<std::pair<double, std::string>> shown;
  const std::vector<Packet> packets = packets_of(*path);
  ASSERT_EQ(decoded.out.size(), packets.size() * 160 * 120);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::string frame = decoded.out.substr(i * 160 * 120, 160 * 120);
    if (shown.empty() || shown.back().second != frame) shown.emplace_back(packets[i].time, frame);
  }
  ASSERT_EQ(shown.size(), 3u);
  const Picture* expected[] = {&a, &b, &c};
  const double at[] = {0, 0.3, 0.6};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(shown[i].first, at[i], 0.1) << "picture " << i;
    EXPECT_TRUE(shown[i].second ==
                std::string(expected[i]->pixels.begin(), expected[i]->pixels.end()))
        << "picture " << i;
  }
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
    // Repeats (the first picture's, one a second, the last before the end) show the frame
    // before them again: the pictures shown are the frames with those left out.
    const Outcome decoded = gray_frames_of(path);
    ASSERT_EQ(decoded.out.size() % (W * H), 0u);
    std::vector<std::string> shown;
    for (std::size_t at = 0; at < decoded.out.size(); at += W * H) {
      std::string frame = decoded.out.substr(at, W * H);
      if (shown.empty() || shown.back() != frame) shown.push_back(std::move(frame));
    }
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(shown[i] == std::string(expected[i].pixels.begin(), expected[i].pixels.end()))
          << "picture " << i;
    }
  }
}

// The keys' edge cases, each a script of pictures, presses and waits (the presses of one line
// come between two of the recorder's passes): what is recorded is read back from the file.
struct KeyScript {
  const char* name;
  // Run before the recorder starts, so that its first pass sees them all at once.
  std::vector<std::string> before;
  std::vector<std::string> during;
  std::size_t width;            // of the recorded frames
  std::vector<unsigned> shown;  // the seeds of the pictures the video shows, in order
  std::uint64_t changes;
};

void PrintTo(const KeyScript& c, std::ostream* out) { *out << c.name; }

class RecordKeys : public ::testing::TestWithParam<KeyScript> {};

// Steps: "R" and "P" press the keys, "a0" publishes page(160, 120, 0), "b1" page(200, 100, 1),
// "w" waits 300 ms.
TEST_P(RecordKeys, RecordWhatThePressesAsk) {
  const KeyScript& script = GetParam();
  const TempDir dir;
  const std::string path = dir.file("keys.mkv");
  KeyedRecorder keyed(path);
  auto& [noted, notes, output, exchange] = keyed;
  ASSERT_TRUE(output->start(exchange));
  const auto act = [&](const std::string& step) {
    if (step == "R") {
      exchange.press(PictureExchange::RecordKey::start_stop);
    } else if (step == "P") {
      exchange.press(PictureExchange::RecordKey::pause);
    } else if (step == "w") {
      std::this_thread::sleep_for(300ms);
    } else {
      const unsigned seed = static_cast<unsigned>(step[1] - '0');
      Picture sent = step[0] == 'a' ? page(160, 120, seed) : page(200, 100, seed);
      exchange.publish(sent, Clock::now());
    }
  };
  for (const std::string& step : script.before) act(step);
  std::thread recorder([&] { output->run(); });
  for (const std::string& step : script.during) act(step);
  exchange.request_stop();
  recorder.join();
  const OutputResult result = output->finish();
  ASSERT_FALSE(result.failure) << *result.failure;
  EXPECT_TRUE(result.notes.empty()) << result.notes.front();

  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "recording to " + path);
  const std::string changes = std::to_string(script.changes) + " change";
  EXPECT_NE(notes[1].find(", " + changes), std::string::npos) << notes[1];
  const std::size_t height = script.width == 160 ? 120 : 100;
  const std::size_t size = script.width * height;
  const Outcome decoded = gray_frames_of(path);
  ASSERT_EQ(decoded.out.size() % size, 0u);
  std::vector<std::string> shown;
  for (std::size_t at = 0; at < decoded.out.size(); at += size) {
    std::string frame = decoded.out.substr(at, size);
    if (shown.empty() || shown.back() != frame) shown.push_back(std::move(frame));
  }
  ASSERT_EQ(shown.size(), script.shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Picture expected = page(script.width, height, script.shown[i]);
    EXPECT_TRUE(shown[i] == std::string(expected.pixels.begin(), expected.pixels.end()))
        << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RecordKeys,
    ::testing::Values(
        // Two pauses at once are a pause and its end: the recording runs.
        KeyScript{"PauseTwiceAtOnce", {"R", "P", "P"}, {"a0", "w", "a1", "w"}, 160, {0, 1}, 2},
        // Paused before the first picture, one that came meanwhile starts it on resuming.
        KeyScript{"PausedBeforeTheFirstPicture",
                  {"R", "P"},
                  {"w", "a0", "w", "P", "w", "a1", "w"},
                  160,
                  {0, 1},
                  2},
        // The layout changed before R: the recording starts from the newest picture.
        KeyScript{"AnotherSizeBeforeRecording",
                  {},
                  {"a0", "w", "b1", "w", "R", "w", "b2", "w"},
                  200,
                  {1, 2},
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::view
