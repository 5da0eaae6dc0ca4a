// A colour screen (a 3.24 tablet's 4-byte pixels: the sample page with a yellow highlighter
// stroke and a red pen line) streamed by the real pixrelay into pixrelay-view, and every file
// output read back by independent tools: the snapshot by ImageMagick, the video and the
// recordings by ffmpeg. --gray gives gray files.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout.h"
#include "support/layout_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/video_probe.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using view::SCREEN_HEIGHT;
using view::SCREEN_PIXELS;
using view::SCREEN_WIDTH;
namespace fixtures = view::fixtures;

// A finished stream of two passes of the colour screen as the tablet holds it.
std::string colour_stream(const TempDir& dir) {
  const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
  const std::string one(pass.begin(), pass.end());
  const std::string framebuffer = dir.write("passes", one + one);
  // One row more than the file holds: pixrelay reads it once and ends the frame.
  return dir.write("stream.lz4",
                   output_of(pixrelay_argv({"-h", "3", "-w", std::to_string(pass.size()), "-b", "1",
                                            "-f", framebuffer})));
}

// The colour screen as 8-bit red, green, blue.
std::string expected_rgb() {
  const auto& pixels = fixtures::colour_screen().pixels;
  std::string rgb(SCREEN_PIXELS * 3, '\0');
  for (std::size_t i = 0; i < SCREEN_PIXELS; ++i) {
    rgb[i * 3] = static_cast<char>(pixels[i * 4 + 2]);
    rgb[i * 3 + 1] = static_cast<char>(pixels[i * 4 + 1]);
    rgb[i * 3 + 2] = static_cast<char>(pixels[i * 4]);
  }
  return rgb;
}

Outcome view(const std::string& stream, std::vector<std::string> args) {
  std::vector<std::string> argv = {PIXRELAY_VIEW_BIN, "--input", stream, "--layout", "bgra"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run({.argv = argv}, 60s);
}

struct Rgb {
  int r, g, b;
};
Rgb at(const std::string& rgb, std::size_t x, std::size_t y) {
  const std::size_t i = (y * SCREEN_WIDTH + x) * 3;
  return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
          static_cast<std::uint8_t>(rgb[i + 2])};
}

// Where the sample page is white under a stroke: a pixel of the stroke's own colour.
std::vector<std::pair<std::size_t, std::size_t>> white_under(std::size_t x0, std::size_t y0,
                                                             std::size_t width,
                                                             std::size_t height) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  const auto& page = fixtures::sample_screen().pixels;
  // Two pixels in from the edges: 4:2:0's chroma is shared by 2 x 2 pixels.
  for (std::size_t y = y0 + 2; y + 2 < y0 + height; ++y) {
    for (std::size_t x = x0 + 2; x + 2 < x0 + width; ++x) {
      bool white = true;
      for (std::size_t dy = 0; dy < 5 && white; ++dy) {
        for (std::size_t dx = 0; dx < 5 && white; ++dx) {
          white = page[(y + dy - 2) * SCREEN_WIDTH + x + dx - 2] == 255;
        }
      }
      if (white) found.emplace_back(x, y);
    }
  }
  return found;
}

// The strokes of a decoded video frame (red, green, blue) in their colours, to within what
// 4:2:0 and the encoders leave; the page's white still white.
void expect_strokes_in_colour(const std::string& rgb) {
  ASSERT_EQ(rgb.size(), SCREEN_PIXELS * 3);
  const auto yellow = white_under(fixtures::HIGHLIGHT_X, fixtures::HIGHLIGHT_Y,
                                  fixtures::HIGHLIGHT_WIDTH, fixtures::HIGHLIGHT_HEIGHT);
  ASSERT_GT(yellow.size(), 1000u);
  int wrong = 0;
  for (const auto& [x, y] : yellow) {
    const Rgb got = at(rgb, x, y);
    if (got.r < 235 || got.g < 235 || got.b > 30) {
      if (++wrong <= 3) {
        ADD_FAILURE() << "highlighter at " << x << "," << y << ": " << got.r << " " << got.g << " "
                      << got.b;
      }
    }
  }
  for (std::size_t x = fixtures::PEN_X + 2; x + 2 < fixtures::PEN_X + fixtures::PEN_WIDTH; ++x) {
    const Rgb got = at(rgb, x, fixtures::PEN_Y + fixtures::PEN_HEIGHT / 2);
    const Rgb want{fixtures::PEN_RED.red, fixtures::PEN_RED.green, fixtures::PEN_RED.blue};
    if (std::abs(got.r - want.r) > 16 || std::abs(got.g - want.g) > 16 ||
        std::abs(got.b - want.b) > 16) {
      if (++wrong <= 6) {
        ADD_FAILURE() << "pen line at " << x << ": " << got.r << " " << got.g << " " << got.b;
      }
    }
  }
  const Rgb corner = at(rgb, SCREEN_WIDTH - 20, SCREEN_HEIGHT - 20);
  EXPECT_TRUE(corner.r >= 250 && corner.g >= 250 && corner.b >= 250)
      << corner.r << " " << corner.g << " " << corner.b;
  EXPECT_EQ(wrong, 0);
}

TEST(Colour, SnapshotIsAnRgbPngOfTheScreenAndGrayWithGray) {
  const TempDir dir;
  const std::string stream = colour_stream(dir);
  const std::string shot = dir.file("shot.png");
  Outcome viewed = view(stream, {"--snapshot", shot});
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  EXPECT_EQ(output_of({"identify", "-format", "%wx%h %[channels] %[bit-depth]", shot}),
            "1404x1872 srgb 8");
  EXPECT_TRUE(output_of({"convert", shot, "-depth", "8", "rgb:-"}) == expected_rgb())
      << "the snapshot differs from the screen";

  const std::string gray = dir.file("gray.png");
  viewed = view(stream, {"--snapshot", gray, "--gray"});
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  EXPECT_EQ(output_of({"identify", "-format", "%wx%h %[channels] %[bit-depth]", gray}),
            "1404x1872 gray 8");
  const std::string levels = output_of({"convert", gray, "-depth", "8", "gray:-"});
  ASSERT_EQ(levels.size(), SCREEN_PIXELS);
  // Gray where the screen is gray; the strokes as their luma (BT.601: 0.299 R + 0.587 G +
  // 0.114 B), to within rounding.
  const auto& colour = fixtures::colour_screen().pixels;
  int wrong = 0;
  for (std::size_t i = 0; i < SCREEN_PIXELS; ++i) {
    const double b = colour[i * 4], g = colour[i * 4 + 1], r = colour[i * 4 + 2];
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    const int got = static_cast<std::uint8_t>(levels[i]);
    const bool is_gray = b == g && g == r;
    if (is_gray ? got != static_cast<int>(g) : std::abs(got - luma) > 1.0) {
      if (++wrong <= 3) ADD_FAILURE() << "pixel " << i << ": " << got << " for luma " << luma;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Colour, TheVideoHasChromaAndFfmpegShowsTheStrokesInColour) {
  const TempDir dir;
  const std::string stream = colour_stream(dir);
  const std::string video = dir.file("video.y4m");
  Outcome viewed = view(stream, {"--no-window", "--y4m", video});
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  const std::string colour_header = "YUV4MPEG2 W1404 H1872 F30:1 Ip A1:1 C420jpeg\nFRAME\n";
  EXPECT_EQ(output_of({"head", "-c", std::to_string(colour_header.size()), video}), colour_header);
  // A frame is the luma plane and two chroma planes of a quarter of its size.
  EXPECT_EQ(std::filesystem::file_size(video) % (SCREEN_PIXELS * 3 / 2 + 6),
            colour_header.size() - 6);
  const std::string rgb = output_of({"ffmpeg", "-v", "error", "-i", video, "-frames:v", "1", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  expect_strokes_in_colour(rgb);
  EXPECT_GT(psnr(rgb, expected_rgb()), 30.0);

  const std::string gray = dir.file("gray.y4m");
  viewed = view(stream, {"--no-window", "--y4m", gray, "--gray"});
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  const std::string gray_header = "YUV4MPEG2 W1404 H1872 F30:1 Ip A1:1 Cmono\nFRAME\n";
  EXPECT_EQ(output_of({"head", "-c", std::to_string(gray_header.size()), gray}), gray_header);
  EXPECT_EQ(std::filesystem::file_size(gray) % (SCREEN_PIXELS + 6), gray_header.size() - 6);
}

TEST(Colour, RecordingsDecodeInColourAndTheLosslessOnePixelForPixel) {
  const TempDir dir;
  const std::string stream = colour_stream(dir);
  const std::string mp4 = dir.file("screen.mp4");
  Outcome viewed = view(stream, {"--no-window", "--record", mp4});
  ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
  EXPECT_EQ(output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,pix_fmt", "-of", "csv=p=0", mp4}),
            "h264,yuvj420p\n");
  const std::string rgb = output_of({"ffmpeg", "-v", "error", "-i", mp4, "-frames:v", "1", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  expect_strokes_in_colour(rgb);
  EXPECT_GT(psnr(rgb, expected_rgb()), 35.0);

  // Lossless: H.264 at quantiser 0 in RGB, in either container.
  for (const char* name : {"lossless.mp4", "lossless.mkv"}) {
    SCOPED_TRACE(name);
    const std::string lossless = dir.file(name);
    viewed = view(stream, {"--no-window", "--record", lossless, "--lossless"});
    ASSERT_TRUE(viewed.exit.exited && viewed.exit.status == 0) << viewed.err;
    EXPECT_EQ(output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,profile", "-of", "csv=p=0", lossless}),
              "h264,High 4:4:4 Predictive\n");
    EXPECT_TRUE(output_of({"ffmpeg", "-v", "error", "-i", lossless, "-frames:v", "1", "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "-"}) == expected_rgb())
        << "the lossless recording differs from the screen";
  }
}

}  // namespace
}  // namespace pixrelay::testing
