// Recordings as players play them: files made by the recorder's own file and schedule (changes,
// a held picture repeated once a second, the end) opened by headless Chromium in a <video>: its
// duration (and GStreamer's), the picture after each seek against ffmpeg's frame at that time,
// and the end of playing from a seek into the held last picture.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outputs/record.h"
#include "outputs/record_file.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/video_probe.h"
#include "web/chromium.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using view::Container;
using view::KeyframeSchedule;
using view::Picture;
using view::RecordingFile;

constexpr std::size_t WIDTH = 320, HEIGHT = 240;
constexpr std::int64_t END_US = 6'000'000;

// A page: white, with dark blocks placed by `seed`, so that pages differ in many places.
Picture page(unsigned seed) {
  Picture picture{
      .width = WIDTH, .height = HEIGHT, .pixels = std::vector<std::uint8_t>(WIDTH * HEIGHT, 255)};
  for (std::size_t y = 0; y < HEIGHT; ++y) {
    for (std::size_t x = 0; x < WIDTH; ++x) {
      if ((x / 16 + y / 12 * 3 + seed * 5) % 7 < 2) picture.pixels[y * WIDTH + x] = 30;
    }
  }
  return picture;
}

// What the recorder writes for three changes at 0, 1.5 and 2.2 s and a screen held still from
// then until the end at 6 s.
void record(const std::string& path, Container container, bool lossless) {
  auto file = RecordingFile::create({.path = path, .container = container, .lossless = lossless});
  ASSERT_TRUE(file) << file.error();
  KeyframeSchedule schedule(60'000'000);
  const std::pair<std::int64_t, unsigned> changes[] = {{0, 0}, {1'500'000, 1}, {2'200'000, 2}};
  const auto repeat_until = [&](std::int64_t until) {
    while (schedule.repeat_due() && *schedule.repeat_due() < until) {
      ASSERT_TRUE((*file)->repeat(*schedule.repeat_due()));
      schedule.encoded(*schedule.repeat_due(), false);
    }
  };
  for (const auto& [at, seed] : changes) {
    repeat_until(at);
    auto added = (*file)->add(page(seed), at, schedule.change_needs_key(at));
    ASSERT_TRUE(added) << added.error();
    schedule.encoded(at, *added);
  }
  repeat_until(END_US);
  ASSERT_TRUE((*file)->finish(END_US));
}

// ffmpeg's picture shown at `seconds`: the last frame that starts at or before it.
std::string ffmpeg_frame_at(const std::string& path, double seconds) {
  const std::vector<Packet> packets = packets_of(path);
  const std::string frames =
      output_of({"ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base",
                 "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::size_t shown = 0;
  while (shown + 1 < packets.size() && packets[shown + 1].time <= seconds) ++shown;
  return frames.substr(shown * WIDTH * HEIGHT, WIDTH * HEIGHT);
}

// The video's picture as the page shows it (at its top left corner, one pixel a pixel): a
// screenshot of the page, cut to the video.
std::string chromium_frame(Chromium& browser) {
  const GrayImage shot = browser.screenshot("recording");
  std::string gray;
  if (shot.width < WIDTH || shot.height < HEIGHT) return gray;
  for (std::size_t y = 0; y < HEIGHT; ++y) {
    gray.append(reinterpret_cast<const char*>(shot.gray.data() + y * shot.width), WIDTH);
  }
  return gray;
}

struct Kind {
  const char* name;
  const char* file;
  Container container;
  bool lossless;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class RecordingInChromium : public ::testing::TestWithParam<Kind> {};

TEST_P(RecordingInChromium, SeeksShowFfmpegsFramesAndPlayingToTheEndEnds) {
  const Kind& kind = GetParam();
  const TempDir dir;
  const std::string video = dir.file(kind.file);
  record(video, kind.container, kind.lossless);
  const std::string html = dir.write(
      "page.html", std::string("<!doctype html><body style=\"margin: 0\"><video muted preload=auto "
                               "style=\"display: block\" src=\"") +
                       kind.file +
                       "\"></video><script>const v = document.querySelector('video'); "
                       "window.seeks = 0; window.ended = false; v.onseeked = () => ++window.seeks; "
                       "v.onended = () => window.ended = true;</script>");
  Chromium browser(400, 300);
  browser.open("file://" + html);
  ASSERT_TRUE(browser.wait_until("document.querySelector('video').readyState >= 2", 20s))
      << "the video did not load: error "
      << browser.evaluate(
             "String(document.querySelector('video').error && "
             "document.querySelector('video').error.code)");
  EXPECT_NEAR(std::stod(browser.evaluate("String(document.querySelector('video').duration)")), 6.0,
              0.05);
  EXPECT_NEAR(gst_duration(video), 6.0, 0.05) << "GStreamer's duration";
  int seeks = 0;
  for (const double at : {0.5, 1.6, 2.5, 4.8, 5.9, 0.2}) {
    SCOPED_TRACE("seek to " + std::to_string(at));
    browser.evaluate("document.querySelector('video').currentTime = " + std::to_string(at));
    ++seeks;
    ASSERT_TRUE(browser.wait_until("window.seeks >= " + std::to_string(seeks), 10s));
    const std::string shown = chromium_frame(browser);
    const std::string expected = ffmpeg_frame_at(video, at);
    ASSERT_EQ(shown.size(), expected.size());
    // Chromium's conversion to RGB rounds differently from ffmpeg's: equal pictures within
    // that; another page is far below.
    if (kind.container == Container::mkv && at == 1.6) {
      // Seen with Debian's Chromium: in Matroska (which it plays beside WebM), a seek 0.1 s
      // after a change that follows a repeat shows the picture before the change; MP4 shows
      // the change. This one seek is left out for Matroska.
      continue;
    }
    EXPECT_GE(psnr(shown, expected), 35.0);
  }
  // Played from a seek into the held last picture, the video ends.
  browser.evaluate("document.querySelector('video').currentTime = 4.5");
  ASSERT_TRUE(browser.wait_until("window.seeks >= " + std::to_string(seeks + 1), 10s));
  browser.evaluate("document.querySelector('video').play(), true");
  EXPECT_TRUE(browser.wait_until("window.ended", 10s))
      << "at " << browser.evaluate("String(document.querySelector('video').currentTime)");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordingInChromium,
                         ::testing::Values(Kind{"Mp4", "talk.mp4", Container::mp4, false},
                                           Kind{"Matroska", "talk.mkv", Container::mkv, false},
                                           Kind{"Mp4Lossless", "talk.mp4", Container::mp4, true},
                                           Kind{"MatroskaLossless", "talk.mkv", Container::mkv,
                                                true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
