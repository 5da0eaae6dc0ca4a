// The report's files: which PNGs a pass gets, pass.lz4 as a frame liblz4 verifies, and the
// options that replay what was shown.
#include "report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "detect.h"
#include "support/layout_fixtures.h"
#include "support/lz4_frame.h"

namespace pixrelay::view {
namespace {

// The sample screen as 3.24 and later hold it, moved further into the window as 3.27 is reported
// to do: `offset` bytes of zeros, then rows top to bottom of B, G, R, 255.
std::vector<std::uint8_t> moved_bgra_window(std::size_t offset) {
  const Picture& screen = fixtures::sample_screen();
  std::vector<std::uint8_t> window(offset, 0);
  for (const std::uint8_t gray : screen.pixels)
    window.insert(window.end(), {gray, gray, gray, 255});
  return window;
}

Layout by_hand(std::size_t pass, const std::string& picture) {
  auto layout = layout_by_hand(pass, picture);
  if (!layout) throw std::runtime_error(layout.error());
  return *layout;
}

std::vector<std::string> names(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> out;
  for (const ArchiveFile& file : files) out.push_back(file.name);
  return out;
}

const ArchiveFile* file_named(const std::vector<ArchiveFile>& files, const std::string& name) {
  for (const ArchiveFile& file : files) {
    if (file.name == "pixrelay-report/" + name) return &file;
  }
  return nullptr;
}

TEST(ReportFiles, ThePassUnderEveryOtherLayoutThatFitsAndTheOneTheSearchFinds) {
  const std::size_t offset = 3'000'000;
  const std::vector<std::uint8_t> window = moved_bgra_window(offset);
  struct Case {
    const char* name;
    Layout used;
    std::vector<std::string> pngs;  // beyond shown.png
    std::string search;
  };
  const Case cases[] = {
      // The picture where the search finds it: nothing more to show.
      {"found", *find_picture(window), {}, "finds the layout used"},
      // Named at the wrong place: the search shows where it is.
      {"named_wrong",
       by_hand(window.size(), "0:1404:1872:4"),
       {"layout-found.png"},
       "finds another layout (layout-found.png)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportEvidence evidence("read from a test");
    Picture shown;
    convert_pass(window, c.used, {}, shown);
    evidence.keep_pass(window, c.used, shown);
    // Only the first pass offered is kept.
    evidence.keep_pass(std::vector<std::uint8_t>(window.size(), 7), known_layouts()[0], shown);
    evidence.add_line("a line");
    auto files = report_files(evidence.take(), {}, ColourMode::colour, 0);
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> expected{"pixrelay-report/report.txt", "pixrelay-report/layout.txt",
                                      "pixrelay-report/pass.lz4", "pixrelay-report/shown.png"};
    for (const std::string& png : c.pngs) expected.push_back("pixrelay-report/" + png);
    EXPECT_EQ(names(*files), expected);

    const ArchiveFile* pass = file_named(*files, "pass.lz4");
    ASSERT_NE(pass, nullptr);
    const testing::DecodedFrame decoded = testing::decode_lz4_frame(pass->bytes);
    EXPECT_EQ(decoded.error, "");
    EXPECT_TRUE(decoded.complete);
    EXPECT_TRUE(decoded.content == window) << "pass.lz4 does not hold the pass";

    const ArchiveFile* text = file_named(*files, "layout.txt");
    ASSERT_NE(text, nullptr);
    const std::string layout(text->bytes.begin(), text->bytes.end());
    EXPECT_NE(layout.find("Searching the pass for the picture: the search of the pass " + c.search),
              std::string::npos)
        << layout;
    if (!c.pngs.empty()) {
      EXPECT_NE(layout.find("  layout-found.png: the layout the search finds: 4-byte pixels, rows "
                            "of 1404, picture 3,000,000 bytes into a pass of 13,513,152 bytes; "
                            "looks right: yes"),
                std::string::npos)
          << layout;
    }
    const ArchiveFile* report = file_named(*files, "report.txt");
    ASSERT_NE(report, nullptr);
    const std::string said(report->bytes.begin(), report->bytes.end());
    EXPECT_NE(said.find("\n  a line\n"), std::string::npos) << said;
  }
}

TEST(ReportFiles, NoPassNoReport) {
  ReportEvidence evidence("read from a test");
  auto files = report_files(evidence.take(), {}, ColourMode::colour, 0);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "no picture to report");
}

TEST(ReplayOptions, TheLayoutsPinAndTheTurnAskedFor) {
  const Layout& bgra = *layout_named("bgra");
  Layout flipped = by_hand(5'256'576, "0:1404:1872:2");
  flipped.upright = {.rotate = 0, .flip = true};
  const struct {
    Layout layout;
    Orientation turn;
    std::string options;
    ColourMode colours = ColourMode::colour;
  } cases[] = {
      {bgra, {}, "--layout bgra"},
      {bgra, {.rotate = 90, .flip = false}, "--layout bgra --rotate 90 --gray", ColourMode::gray},
      // Gray pixels are shown gray either way: nothing to ask for.
      {flipped, {}, "--window 5256576 --picture 0:1404:1872:2 --flip", ColourMode::gray},
      {bgra, {.rotate = 90, .flip = false}, "--layout bgra --rotate 90"},
      {bgra, {.rotate = 180, .flip = true}, "--layout bgra --rotate 180 --flip"},
      // By hand the layout's own turn and the one asked for are one: flipped, then a quarter
      // turn clockwise, is a quarter turn counter-clockwise, then flipped.
      {flipped, {}, "--window 5256576 --picture 0:1404:1872:2 --flip"},
      {flipped,
       {.rotate = 90, .flip = false},
       "--window 5256576 --picture 0:1404:1872:2 --rotate 270 --flip"},
      {flipped, {.rotate = 0, .flip = true}, "--window 5256576 --picture 0:1404:1872:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(replay_options(c.layout, c.turn, c.colours), c.options);
}

}  // namespace
}  // namespace pixrelay::view
