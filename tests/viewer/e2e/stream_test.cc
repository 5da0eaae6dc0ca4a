// pixrelay-view reading real pixrelay streams: pixrelay over a sample screen piped into the
// viewer, streams cut off or corrupted, and the pictures read back by independent decoders
// (ImageMagick for PNG, ffmpeg for YUV4MPEG2).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t WIDTH = 1404, HEIGHT = 1872, PIXELS = WIDTH * HEIGHT;
// Where the newer firmware's picture starts in the window pixrelay reads.
constexpr std::size_t BGRA_PREFIX = 2'629'632;

std::string run_output(std::vector<std::string> argv) {
  const Outcome outcome = run({.argv = std::move(argv)}, 60s);
  EXPECT_TRUE(outcome.exit.exited && outcome.exit.status == 0)
      << describe(outcome.exit) << ": " << outcome.err;
  return outcome.out;
}

// The sample screen, as the tablet stores it and as the viewer must show it.
struct SampleScreen {
  TempDir dir;
  std::string rgb565 = run_output({PIXRELAY_SAMPLE_PAGE, "3"});
  std::string bgra = run_output({PIXRELAY_SAMPLE_PAGE, "--bgra", "3"});

  // Stored top row first, as 1404-pixel rows, as the tablet's Qt image holds it: upright is the
  // stored picture as it is. The viewer shows RGB565 as gray from its green field.
  std::string upright_from_rgb565() const { return upright_of_rgb565(rgb565); }
  static std::string upright_of_rgb565(const std::string& rgb565) {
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
  std::string upright_from_bgra() const {
    std::string gray(PIXELS, '\0');
    for (std::size_t y = 0; y < HEIGHT; ++y) {
      for (std::size_t x = 0; x < WIDTH; ++x) {
        gray[y * WIDTH + x] = bgra[(y * WIDTH + x) * 4 + 1];  // gray: B = G = R
      }
    }
    return gray;
  }
  // The newer firmware's window: something else first (here a ramp, not a picture), then the
  // picture.
  std::string bgra_window() const {
    std::string window(BGRA_PREFIX, '\0');
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<char>(i * 7 % 251);
    return window + bgra;
  }
};

const SampleScreen& sample() {
  static const SampleScreen* screen = new SampleScreen;
  return *screen;
}

// An independent decoder's view of a PNG: its size and 8-bit gray pixels.
struct Decoded {
  std::string size;
  std::string gray;
};
Decoded read_png(const std::string& path) {
  return {.size = run_output({"identify", "-format", "%wx%h %[channels]", path}),
          .gray = run_output({"convert", path, "-depth", "8", "gray:-"})};
}

std::string view_bin() { return PIXRELAY_VIEW_BIN; }

// pixrelay streams the framebuffer file endlessly (its window is the whole file) into the
// viewer's standard input.
Outcome pixrelay_into_viewer(const std::string& framebuffer, std::vector<std::string> geometry,
                             std::vector<std::string> viewer_args) {
  std::vector<std::string> args = geometry;
  args.insert(args.end(), {"-f", framebuffer});
  Child pixrelay({.argv = pixrelay_argv(args), .err = Stream::pipe()});
  std::vector<std::string> argv = {view_bin(), "--input", "-"};
  argv.insert(argv.end(), viewer_args.begin(), viewer_args.end());
  const Outcome viewed = run({.argv = argv, .in = Stream::descriptor(pixrelay.out)}, 60s);
  pixrelay.close_out();
  pixrelay.kill(SIGTERM);
  return viewed;
}

struct LayoutCase {
  const char* label;
  bool bgra;
  std::vector<std::string> layout_args;  // empty: the viewer finds the layout
  const char* found;                     // what it says it found ("" when named)
};

// Test names carry the label; gtest would otherwise print the case's bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

class PipedSnapshot : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PipedSnapshot, ShowsTheScreenUprightPixelForPixel) {
  const LayoutCase& c = GetParam();
  const SampleScreen& screen = sample();
  TempDir dir;
  const std::string framebuffer = dir.write("fb", c.bgra ? screen.bgra_window() : screen.rgb565);
  const std::vector<std::string> geometry =
      c.bgra ? std::vector<std::string>{"-h", "1", "-w", std::to_string(BGRA_PREFIX + 4 * PIXELS),
                                        "-b", "1"}
             : std::vector<std::string>{"-h", "1872", "-w", "1404", "-b", "2"};
  std::vector<std::string> args = c.layout_args;
  args.insert(args.end(), {"--snapshot", dir.file("shot.png")});
  const Outcome viewed = pixrelay_into_viewer(framebuffer, geometry, args);
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0)
      << describe(viewed.exit) << ": " << viewed.err;
  if (*c.found) {
    EXPECT_NE(viewed.err.find(c.found), std::string::npos) << viewed.err;
  }

  const Decoded png = read_png(dir.file("shot.png"));
  // The 4-byte layout holds colour: its PNG is RGB (here of a gray page, read back as gray).
  EXPECT_EQ(png.size, c.bgra ? "1404x1872 srgb" : "1404x1872 gray");
  const std::string expected = c.bgra ? screen.upright_from_bgra() : screen.upright_from_rgb565();
  ASSERT_EQ(png.gray.size(), expected.size());
  EXPECT_TRUE(png.gray == expected) << "the snapshot differs from the screen";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PipedSnapshot,
    ::testing::Values(LayoutCase{"Rgb565Named", false, {"--layout", "rgb565-portrait"}, ""},
                      LayoutCase{"Rgb565Found", false, {}, "pin it with --layout rgb565-portrait"},
                      LayoutCase{"BgraByFirmware", true, {"--firmware", "3.24.0.149"}, ""},
                      LayoutCase{"BgraFound", true, {}, "pin it with --layout bgra"},
                      LayoutCase{"BgraByHand",
                                 true,
                                 {"--window", "13142784", "--picture", "2629632:1404:1872:4"},
                                 ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Rows padded beyond the picture, as the reMarkable 1 keeps its screen (1408 pixels a row, 1404
// shown): found from the pixels with the padding in its pin, and shown the same when pinned.
TEST(PaddedRows, AreFoundAndPinnedWithTheirRowLength) {
  const SampleScreen& screen = sample();
  std::string padded;
  for (std::size_t y = 0; y < HEIGHT; ++y) {
    padded += screen.rgb565.substr(y * WIDTH * 2, WIDTH * 2);
    padded += std::string(8, '\0');
  }
  TempDir dir;
  const std::string framebuffer = dir.write("fb", padded);
  const std::string pin = "--window 5271552 --picture 0:1404:1872:2:2816";
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "found");
    std::vector<std::string> args;
    if (pinned) args = {"--window", "5271552", "--picture", "0:1404:1872:2:2816"};
    args.insert(args.end(), {"--snapshot", dir.file("shot.png")});
    const Outcome viewed =
        pixrelay_into_viewer(framebuffer, {"-h", "1872", "-w", "1408", "-b", "2"}, args);
    ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0)
        << describe(viewed.exit) << ": " << viewed.err;
    if (!pinned) {
      EXPECT_NE(viewed.err.find("pin it with " + pin), std::string::npos) << viewed.err;
    }
    const Decoded png = read_png(dir.file("shot.png"));
    EXPECT_EQ(png.size, "1404x1872 gray");
    EXPECT_TRUE(png.gray == screen.upright_from_rgb565()) << "the snapshot differs from the screen";
  }
}

// A finished stream of `passes` passes over the sample screen (RGB565, 1404-pixel rows).
std::string finished_stream(const TempDir& dir, int passes) {
  std::string many;
  for (int i = 0; i < passes; ++i) many += sample().rgb565;
  const std::string framebuffer = dir.write("passes", many);
  // One row more than the file holds: pixrelay reads it once and ends the frame.
  return run_output(pixrelay_argv(
      {"-h", std::to_string(1872 * passes + 1), "-w", "1404", "-b", "2", "-f", framebuffer}));
}

struct BadStream {
  const char* label;
  // Makes the stream the viewer gets from a finished stream of three passes.
  std::string (*spoil)(std::string stream);
  std::vector<std::string> layout_args;
  int status;
  const char* message;  // a part of the one line on standard error
};

void PrintTo(const BadStream& c, std::ostream* out) { *out << c.label; }

class DamagedStream : public ::testing::TestWithParam<BadStream> {};

// Read to the end as video (a snapshot would stop at the first picture, before a fault that
// comes later).
TEST_P(DamagedStream, EndsWithOneClearLine) {
  const BadStream& c = GetParam();
  TempDir dir;
  const std::string stream = c.spoil(finished_stream(dir, 3));
  const std::string path = dir.write("stream.lz4", stream);
  const std::string video = dir.file("screen.y4m");
  std::vector<std::string> argv = {view_bin(), "--input", path, "--no-window", "--y4m", video};
  argv.insert(argv.end(), c.layout_args.begin(), c.layout_args.end());
  const Outcome viewed = run({.argv = argv}, 60s);
  EXPECT_TRUE(viewed.exit.exited && viewed.exit.status == c.status)
      << describe(viewed.exit) << ": " << viewed.err;
  EXPECT_NE(viewed.err.find(c.message), std::string::npos) << viewed.err;
  EXPECT_EQ(viewed.err.back(), '\n');
  if (c.status != 0) {
    EXPECT_EQ(viewed.err.find('\n'), viewed.err.size() - 1) << "one line: " << viewed.err;
  } else {
    const std::string last = run_output({"ffmpeg", "-v", "error", "-sseof", "-0.2", "-i", video,
                                         "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_GE(last.size(), PIXELS);
    EXPECT_TRUE(last.substr(last.size() - PIXELS) == sample().upright_from_rgb565())
        << "the last frame is not the last complete picture";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DamagedStream,
    ::testing::Values(BadStream{"CutOffMidPassKeepsTheCompletePictures",
                                [](std::string s) { return s.substr(0, s.size() * 3 / 4); },
                                {"--layout", "rgb565-portrait"},
                                0,
                                "cut off"},
                      BadStream{"CutOffBeforeTheFirstPicture",
                                [](std::string s) { return s.substr(0, 4000); },
                                {"--layout", "rgb565-portrait"},
                                1,
                                "ended before the first complete picture"},
                      BadStream{"EmptyStream",
                                [](std::string) { return std::string(); },
                                {},
                                1,
                                "ended before the first complete picture"},
                      BadStream{"NotAnLz4Frame",
                                [](std::string) { return std::string("<!DOCTYPE html>"); },
                                {},
                                1,
                                "not a pixrelay stream: it starts with 3c 21 44 4f 43 54 59 50"},
                      BadStream{"CorruptBlock",
                                [](std::string s) {
                                  // The first block's size word, after the 7 header bytes: larger
                                  // than the frame's 4 MiB blocks allow.
                                  s.replace(7, 4, std::string("\xff\xff\x7f\x00", 4));
                                  return s;
                                },
                                {},
                                1,
                                "corrupt stream at byte 7"},
                      BadStream{"WrongChecksum",
                                [](std::string s) {
                                  s[s.size() - 1] = static_cast<char>(~s[s.size() - 1]);
                                  return s;
                                },
                                {"--layout", "rgb565-portrait"},
                                1,
                                "wrong checksum at byte"},
                      BadStream{"PassesOfAnotherLayout",
                                [](std::string s) { return s; },
                                {"--layout", "gray8"},
                                1,
                                "do not fit layout gray8"},
                      // As `lz4 -d` reads a stream: a frame after a frame continues it, a
                      // skippable frame is skipped, other bytes after a frame are an error.
                      BadStream{"TwoFramesOneAfterTheOther",
                                [](std::string s) { return s + s; },
                                {"--layout", "rgb565-portrait"},
                                0,
                                "the stream ended after 6 pictures"},
                      BadStream{"ASkippableFrameFirst",
                                [](std::string s) {
                                  return std::string(
                                             "\x5f\x2a\x4d\x18\x03\x00\x00\x00"
                                             "abc",
                                             11) +
                                         s;
                                },
                                {},
                                0,
                                "the stream ended after 3 pictures"},
                      BadStream{"BytesAfterTheFrame",
                                [](std::string s) { return s + "junk!"; },
                                {"--layout", "rgb565-portrait"},
                                1,
                                "after the end of a frame are not an LZ4 frame: 6a 75 6e 6b"},
                      BadStream{"CutOffInsideTheContentChecksum",
                                [](std::string s) { return s.substr(0, s.size() - 2); },
                                {"--layout", "rgb565-portrait"},
                                0,
                                "cut off (inside the content checksum, after the end mark) after "
                                "3 pictures"}),
    [](const auto& info) { return std::string(info.param.label); });

// From a file, the snapshot counts only once the file has been read to its end and its checksum
// holds (pixrelay's frames carry no block checksums, so a flipped bit shows only there); a file
// cut off keeps its complete pictures. A pipe cannot be verified before it ends: its first
// picture is the snapshot.
TEST(Snapshot, FromAFileOnlyWhenTheFileVerifies) {
  const struct {
    const char* what;
    std::string (*spoil)(std::string stream);
    bool piped;
    int status;
    const char* says;  // on standard error, "" for nothing
  } cases[] = {
      {"a file with a wrong checksum",
       [](std::string s) {
         s.back() = static_cast<char>(~s.back());
         return s;
       },
       false, 1, "wrong checksum at byte"},
      {"a file with a flipped bit in a block",
       [](std::string s) {
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x10);
         return s;
       },
       false, 1, "at byte"},
      {"a file cut off", [](std::string s) { return s.substr(0, s.size() * 3 / 4); }, false, 0, ""},
      {"a pipe with a wrong checksum",
       [](std::string s) {
         s.back() = static_cast<char>(~s.back());
         return s;
       },
       true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.write("stream.lz4", c.spoil(finished_stream(dir, 3)));
    const std::string shot = dir.file("shot.png");
    Command command{.argv = {view_bin(), "--input", c.piped ? "-" : path, "--layout",
                             "rgb565-portrait", "--snapshot", shot}};
    if (c.piped) command.in = Stream::file(path, O_RDONLY);
    // A file given as standard input is still a file: a pipe in front of it makes it a pipe.
    std::optional<Child> cat;
    if (c.piped) {
      cat.emplace(Command{.argv = {"cat", path}, .err = Stream::inherit()});
      command.in = Stream::descriptor(cat->out);
    }
    const Outcome viewed = run(command, 60s);
    EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = c.status})) << viewed.err;
    if (*c.says != '\0') {
      EXPECT_NE(viewed.err.find(c.says), std::string::npos) << viewed.err;
      EXPECT_EQ(::access(shot.c_str(), F_OK), -1) << "no snapshot may be left";
    } else {
      EXPECT_TRUE(read_png(shot).gray == sample().upright_from_rgb565());
    }
  }
}

// The snapshot's target as it is: a regular file (or a new name) is replaced whole, anything
// else is written through and stays what it was; "-" is standard output; a write error is
// reported with the system's reason.
TEST(Snapshot, WritesThroughToWhatIsThereAndReplacesOnlyAFile) {
  TempDir dir;
  const std::string path = dir.write("stream.lz4", finished_stream(dir, 2));
  const auto snapshot = [&](const std::string& target) {
    return run({.argv = {view_bin(), "--input", path, "--layout", "rgb565-portrait", "--snapshot",
                         target}},
               60s);
  };
  const std::string& upright = sample().upright_from_rgb565();

  // A device: never replaced, and its error is the viewer's. A node of the full device of its
  // own (as root), so that a viewer that replaces it cannot harm the machine's /dev/full.
  std::string device_path = dir.file("full");
  if (::mknod(device_path.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0) device_path = "/dev/full";
  const Outcome full = snapshot(device_path);
  EXPECT_EQ(full.exit, (Exit{.exited = true, .status = 1}));
  EXPECT_EQ(full.err, "pixrelay-view: cannot write " + device_path + ": No space left on device\n");
  struct stat device {};
  ASSERT_EQ(::stat(device_path.c_str(), &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode)) << device_path << " was replaced";

  // Standard output.
  const Outcome out = snapshot("-");
  EXPECT_EQ(out.exit, (Exit{.exited = true, .status = 0})) << out.err;
  EXPECT_TRUE(read_png(dir.write("out.png", out.out)).gray == upright);

  // A symbolic link, to a file not there yet: the link stays, its target gets the picture.
  const std::string link = dir.file("link.png"), target = dir.file("target.png");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(snapshot(link).exit, (Exit{.exited = true, .status = 0}));
  struct stat linked {};
  ASSERT_EQ(::lstat(link.c_str(), &linked), 0);
  EXPECT_TRUE(S_ISLNK(linked.st_mode)) << "the link was replaced";
  EXPECT_TRUE(read_png(target).gray == upright);

  // A file there already, and a directory where an older viewer kept its temporary.
  const std::string shot = dir.write("shot.png", "an older picture");
  ASSERT_EQ(::mkdir((shot + ".part").c_str(), 0755), 0);
  const Outcome replaced = snapshot(shot);
  EXPECT_EQ(replaced.exit, (Exit{.exited = true, .status = 0})) << replaced.err;
  EXPECT_TRUE(read_png(shot).gray == upright);
  EXPECT_EQ(::access((shot + ".part").c_str(), F_OK), 0);
}

TEST(Snapshot, APictureThatCannotBeWrittenIsReported) {
  TempDir dir;
  const std::string path = dir.write("stream.lz4", finished_stream(dir, 2));
  const Outcome viewed = run({.argv = {view_bin(), "--input", path, "--layout", "rgb565-portrait",
                                       "--snapshot", dir.file("missing/shot.png")}},
                             60s);
  EXPECT_TRUE(viewed.exit.exited && viewed.exit.status == 1) << describe(viewed.exit);
  EXPECT_EQ(viewed.err, "pixrelay-view: cannot write " + dir.file("missing/shot.png") +
                            ": No such file or directory\n");
}

TEST(Video, Y4mIsReadByFfmpegAsTheUprightScreen) {
  TempDir dir;
  const std::string path = dir.write("stream.lz4", finished_stream(dir, 3));
  const std::string video = dir.file("screen.y4m");
  const Outcome viewed = run(
      {.argv = {view_bin(), "--input", path, "--no-window", "--y4m", video, "--fps", "10"}}, 60s);
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;

  const std::string probed =
      run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=width,height,pix_fmt,r_frame_rate", "-of", "csv=p=0", video});
  EXPECT_EQ(probed, "1404,1872,gray,10/1\n");
  const std::string first = run_output({"ffmpeg", "-v", "error", "-i", video, "-frames:v", "1",
                                        "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_TRUE(first == sample().upright_from_rgb565()) << "the first frame differs";
}

// A command line that cannot be used ends with status 2 before anything is read or opened; help
// and the version with 0.
TEST(CommandLine, UsageErrorsEndWithStatusTwoAndHelpWithZero) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error for a usage error, standard output otherwise
  } cases[] = {
      {{"--bogus"}, 2, "--bogus"},
      {{"--rotate", "45"}, 2, "45"},
      {{"--layout", "colour"}, 2, "colour"},
      {{"--window", "5256576"}, 2, "--picture"},
      {{"--firmware", "3.24.0.149", "--layout", "bgra"}, 2, "excludes"},
      {{"--input", "stream.lz4", "tablet"}, 2, "excludes"},
      {{"--input", "stream.lz4", "--no-window"}, 2, "--y4m, --record, --serve or --report"},
      // A recording's container comes from its name.
      {{"--record", "talk.avi"}, 2, "end it in .mp4 (fragmented MP4) or .mkv (Matroska)"},
      {{"--record", "talk"}, 2, "end it in .mp4 (fragmented MP4) or .mkv (Matroska)"},
      {{"--lossless"}, 2, "--record"},
      {{"--force"}, 2, "--record"},
      {{"--input-rate", "10", "--record", "talk.mkv"}, 2, "--input"},
      // Every number is unsigned decimal digits, and one that does not fit its option is
      // refused, never wrapped.
      {{"--window", "-1", "--picture", "0:1:1:1"}, 2, "\"-1\" is not an unsigned decimal number"},
      {{"--window", "18446744073709551616", "--picture", "0:1:1:1"}, 2, "is too large"},
      {{"--window", "0x1000", "--picture", "0:1:1:1"}, 2, "\"0x1000\" is not"},
      {{"--window", "4096", "--picture", "0x10:1:1:1"}, 2, "\"0x10\" is not"},
      {{"--window", "4096", "--picture", "+0:1:1:1"}, 2, "\"+0\" is not"},
      {{"--window", "4096", "--picture", "0:1:1"}, 2, "OFFSET:WIDTH:HEIGHT:BYTES"},
      {{"--rotate", "+90"}, 2, "\"+90\" is not"},
      {{"--fps", "0x1e", "--y4m", "-"}, 2, "\"0x1e\" is not"},
      // Taken as a number, but two passes of it cannot be held.
      {{"--input", "stream.lz4", "--window", "9223372036854775808", "--picture", "0:1:1:1",
        "--snapshot", "x.png"},
       1,
       "cannot be held"},
      {{"--help"}, 0, "Usage: pixrelay-view"},
      {{"-V"}, 0, "pixrelay-view "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {view_bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run({.argv = argv}, 20s);
    const std::string shown = argv.back();
    EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = c.status})) << shown;
    const std::string& text = c.status == 0 ? outcome.out : outcome.err;
    EXPECT_NE(text.find(c.says), std::string::npos) << shown << ": " << text;
    if (c.status != 0) {
      EXPECT_EQ(outcome.out, "") << shown;
    }
  }
}

// A named layout is checked by how its picture looks, not by comparing passes: a page turned
// between the first two passes is taken; a 4-byte layout's alpha bytes and a 2-byte layout's
// gray fields show at once when they are wrong.
TEST(NamedLayout, IsCheckedByItsPicture) {
  TempDir dir;
  const std::string other = run_output({PIXRELAY_SAMPLE_PAGE, "4"});
  // One byte a pixel: the sample's gray levels as 1404-pixel rows.
  const std::string gray = sample().upright_from_rgb565();
  const struct {
    const char* what;
    std::string passes;
    std::vector<std::string> layout;
    int status;
    const char* says;
  } cases[] = {
      {"a page turned between the first passes",
       other + sample().rgb565,
       {"--layout", "rgb565-portrait"},
       0,
       "the stream ended after 2 pictures"},
      {"1-byte passes named 4-byte",
       gray + gray + gray + gray + gray + gray,
       {"--layout", "bgra"},
       1,
       "do not fit layout bgra"},
      {"1-byte passes named 2-byte",
       gray + gray,
       {"--layout", "rgb565"},
       1,
       "do not fit layout rgb565"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string framebuffer = dir.write("passes", c.passes);
    const std::string stream =
        run_output(pixrelay_argv({"-h", std::to_string(c.passes.size() / 1404 + 1), "-w", "1404",
                                  "-b", "1", "-f", framebuffer}));
    const std::string path = dir.write("stream.lz4", stream);
    std::vector<std::string> argv = {view_bin(),    "--input", path,
                                     "--no-window", "--y4m",   dir.file("screen.y4m")};
    argv.insert(argv.end(), c.layout.begin(), c.layout.end());
    const Outcome viewed = run({.argv = argv}, 60s);
    EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = c.status})) << viewed.err;
    EXPECT_NE(viewed.err.find(c.says), std::string::npos) << viewed.err;
  }
}

// A named layout's first picture is shown (here saved) as soon as it is complete, not held back
// for a second pass: a stream that stalls after 1.3 passes still gives its snapshot.
TEST(Snapshot, ANamedLayoutsFirstPictureIsNotHeldForASecondPass) {
  TempDir dir;
  const std::string window = sample().bgra_window();
  const std::string framebuffer = dir.write("passes", window + window);
  const std::string stream = run_output(pixrelay_argv(
      {"-h", "3", "-w", std::to_string(window.size()), "-b", "1", "-f", framebuffer}));
  const std::string stalled = stream.substr(0, stream.size() * 13 / 20);
  const std::string shot = dir.file("shot.png");
  Child viewer({.argv = {view_bin(), "--input", "-", "--layout", "bgra", "--snapshot", shot},
                .in = Stream::pipe()});
  // A viewer that is done before the last bytes is a write error here, not a signal.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t at = 0; at < stalled.size();) {
    const ssize_t wrote = ::write(viewer.in, stalled.data() + at, stalled.size() - at);
    if (wrote <= 0) break;  // the viewer has what it needs and is gone
    at += static_cast<std::size_t>(wrote);
  }
  ::signal(SIGPIPE, previous);
  // The pipe stays open: the stream has stalled, not ended.
  const auto exit = viewer.wait_for(20s);
  ASSERT_TRUE(exit) << "the viewer still waits for a second pass";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0}));
  EXPECT_TRUE(read_png(shot).gray == sample().upright_from_bgra());
}

// A stream far too short for any picture says so, and does not suggest naming a layout, which
// could not help.
TEST(ShortStream, SaysItHoldsTooLittleForAPicture) {
  TempDir dir;
  const std::string framebuffer = dir.write("five", "12345");
  const std::string path =
      dir.write("stream.lz4",
                run_output(pixrelay_argv({"-h", "2", "-w", "5", "-b", "1", "-f", framebuffer})));
  const Outcome viewed =
      run({.argv = {view_bin(), "--input", path, "--snapshot", dir.file("shot.png")}}, 60s);
  EXPECT_EQ(viewed.exit, (Exit{.exited = true, .status = 1}));
  EXPECT_EQ(viewed.err,
            "pixrelay-view: the stream ended before the first complete picture: it holds 5 bytes, "
            "fewer than a picture of the 1404 x 1872 screen needs (2,628,288 bytes)\n");
}

// Still passes, then a change, then still again: the change is shown (a still screen is skipped
// by comparing each pass with the one before, so a comparison that stopped too soon or went on
// too long would keep the old picture).
TEST(Video, AScreenThatChangesAfterStillPassesShowsTheChange) {
  TempDir dir;
  const std::string other = run_output({PIXRELAY_SAMPLE_PAGE, "4"});
  const std::string page = sample().rgb565;
  const std::string framebuffer = dir.write("passes", page + page + page + other + other);
  const std::string path =
      dir.write("stream.lz4", run_output(pixrelay_argv({"-h", std::to_string(5 * 1872 + 1), "-w",
                                                        "1404", "-b", "2", "-f", framebuffer})));
  const std::string video = dir.file("screen.y4m");
  const Outcome viewed = run({.argv = {view_bin(), "--input", path, "--layout", "rgb565-portrait",
                                       "--no-window", "--y4m", video}},
                             60s);
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  const std::string frames =
      run_output({"ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  ASSERT_GE(frames.size(), 2 * PIXELS);
  EXPECT_TRUE(frames.substr(0, PIXELS) == sample().upright_from_rgb565()) << "the first frame";
  EXPECT_TRUE(frames.substr(frames.size() - PIXELS) == SampleScreen::upright_of_rgb565(other))
      << "the last frame is not the changed screen";
}

}  // namespace
}  // namespace pixrelay::testing
