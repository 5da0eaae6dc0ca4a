// What the served page is sent: the rectangles that cover a change, the picture messages read
// back with libpng and applied as a page applies them, the state, and the pen turned as the
// pictures are.
#include "outputs/web_changes.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/layout_fixtures.h"
#include "support/picture_messages.h"

namespace pixrelay::view {
namespace {

using fixtures::Applied;
using fixtures::apply;

// One byte a pixel, all at `level`. The kind is left to its default, so pixel (x, y) of the result
// is byte y * width + x.
Picture blank(std::size_t width, std::size_t height, std::uint8_t level = 255) {
  return {
      .width = width, .height = height, .pixels = std::vector<std::uint8_t>(width * height, level)};
}

// Marks pixels with 0, which differs from blank()'s 255. The picture is taken by value, so one
// `before` can serve every case unchanged.
Picture with_pixels(Picture picture,
                    std::initializer_list<std::pair<std::size_t, std::size_t>> at) {
  for (const auto& [x, y] : at) picture.pixels[y * picture.width + x] = 0;
  return picture;
}

TEST(ChangedRects, CellsJoinedAlongRowsAndDownColumns) {
  const Picture before = blank(70, 100);
  struct Case {
    const char* name;
    Picture after;
    std::vector<Rect> rects;
  };
  // Cells are 32 pixels a side and cut short at the right and bottom edges: 70 x 100 has columns
  // 32, 32 and 6 wide and rows 32, 32, 32 and 4 high. Pixel (69, 99) is in column 2 and row 3, so
  // its rectangle starts at 64, 96 and is 6 x 4. In the last case the first band's span is one
  // cell wide and the second's two, so they are not joined downwards.
  const Case cases[] = {
      {"nothing", before, {}},
      {"the first pixel", with_pixels(before, {{0, 0}}), {{0, 0, 32, 32}}},
      {"the last pixel, in a part cell", with_pixels(before, {{69, 99}}), {{64, 96, 6, 4}}},
      {"two cells side by side", with_pixels(before, {{31, 40}, {32, 40}}), {{0, 32, 64, 32}}},
      {"two cells apart in a row",
       with_pixels(before, {{1, 1}, {65, 1}}),
       {{0, 0, 32, 32}, {64, 0, 6, 32}}},
      {"a column down three bands",
       with_pixels(before, {{40, 5}, {40, 40}, {40, 70}}),
       {{32, 0, 32, 96}}},
      {"spans that differ stay apart",
       with_pixels(before, {{1, 1}, {1, 40}, {40, 40}}),
       {{0, 0, 32, 32}, {0, 32, 64, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_rects(before, c.after), c.rects);
  }
}

// Random blobs on random pictures: every changed pixel is covered, no rectangle overlaps
// another, and every cell in a rectangle holds a change.
TEST(ChangedRects, CoverEveryChangeAndOnlyChangedCells) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    // Sides run from 50 to 349, so many are no multiple of the cell and end in part cells on the
    // right or at the bottom.
    const std::size_t width = 50 + random() % 300, height = 50 + random() % 300;
    Picture before = blank(width, height);
    for (auto& level : before.pixels) level = static_cast<std::uint8_t>(random());
    Picture after = before;
    for (int blob = 0, blobs = static_cast<int>(random() % 6); blob < blobs; ++blob) {
      const std::size_t x0 = random() % width, y0 = random() % height;
      const std::size_t w = 1 + random() % 60, h = 1 + random() % 60;
      for (std::size_t y = y0; y < std::min(height, y0 + h); ++y) {
        for (std::size_t x = x0; x < std::min(width, x0 + w); ++x) {
          // XOR with 1 to 255 never leaves a byte as it was. Where blobs overlap, though, a later
          // one can put the old value back, which is why the checks below compare the two pictures
          // instead of remembering the blobs.
          after.pixels[y * width + x] ^= static_cast<std::uint8_t>(1 + random() % 255);
        }
      }
    }
    const std::vector<Rect> rects = changed_rects(before, after);
    std::vector<int> covered(width * height, 0);
    for (const Rect& rect : rects) {
      ASSERT_LE(rect.x + rect.width, width);
      ASSERT_LE(rect.y + rect.height, height);
      for (std::size_t y = rect.y; y < rect.y + rect.height; ++y) {
        for (std::size_t x = rect.x; x < rect.x + rect.width; ++x) ++covered[y * width + x];
      }
      // Steps a cell at a time from the rectangle's own corner, which matches the real cells only
      // because rectangles start on the cell grid. The inner bounds stop at the rectangle's edge,
      // so a part cell is judged by the pixels it has.
      for (std::size_t cy = rect.y; cy < rect.y + rect.height; cy += CHANGE_CELL) {
        for (std::size_t cx = rect.x; cx < rect.x + rect.width; cx += CHANGE_CELL) {
          bool changed = false;
          for (std::size_t y = cy; y < std::min(cy + CHANGE_CELL, rect.y + rect.height); ++y) {
            for (std::size_t x = cx; x < std::min(cx + CHANGE_CELL, rect.x + rect.width); ++x) {
              changed = changed || before.pixels[y * width + x] != after.pixels[y * width + x];
            }
          }
          EXPECT_TRUE(changed) << "round " << round << ": an unchanged cell at " << cx << "," << cy;
        }
      }
    }
    // An unchanged pixel may count 0 or 1, since a cell with a single changed pixel is covered
    // whole.
    for (std::size_t i = 0; i < covered.size(); ++i) {
      ASSERT_LE(covered[i], 1) << "round " << round << ": rectangles overlap";
      if (before.pixels[i] != after.pixels[i]) {
        ASSERT_EQ(covered[i], 1) << "round " << round << ": a change outside every rectangle";
      }
    }
  }
}

TEST(PictureMessage, TilesAppliedToTheOldPictureGiveTheNewOne) {
  const Picture& before = fixtures::sample_screen();
  const Picture& after = fixtures::sample_screen_stroked();
  const std::vector<Rect> rects = changed_rects(before, after);
  ASSERT_FALSE(rects.empty());
  const auto change = picture_message(after, rects, false, 0x1'0000'0007);
  ASSERT_TRUE(change) << change.error();
  Picture page = before;
  const Applied applied = apply(*change, page);
  EXPECT_FALSE(applied.whole);
  EXPECT_EQ(applied.tiles, rects.size());
  EXPECT_EQ(applied.number, 7u) << "the number's low 32 bits";
  EXPECT_TRUE(page.pixels == after.pixels);
  // A stroke's change is a small part of the whole picture's bytes.
  const auto whole = picture_message(after, {}, true, 8);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_LT(change->size() * 10, whole->size());

  Picture fresh;
  const Applied started = apply(*whole, fresh);
  EXPECT_TRUE(started.whole);
  EXPECT_EQ(started.tiles, 1u);
  EXPECT_EQ(started.width, after.width);
  EXPECT_EQ(started.height, after.height);
  EXPECT_TRUE(fresh.pixels == after.pixels);
}

// Colour pictures: a change in one colour alone is a change, and the tiles (RGB PNGs) give the
// new picture's colours.
TEST(PictureMessage, ColourTilesGiveTheNewColours) {
  const Picture before = fixtures::in_colour(fixtures::sample_screen());
  Picture after = before;
  fixtures::highlight(after, 100, 300, 200, 30, fixtures::HIGHLIGHTER_YELLOW);
  Picture bluer = before;
  // Four bytes a pixel, blue first, and only the lowest bit is flipped. Pixel (700, 1000) lies in
  // cell column 21 and row 31, so the rectangle starts at 21 * 32 = 672 and 31 * 32 = 992.
  bluer.pixels[(1000 * bluer.width + 700) * 4] ^= 1;  // the blue byte of one pixel
  EXPECT_EQ(changed_rects(before, bluer), (std::vector<Rect>{{672, 992, 32, 32}}));
  const std::vector<Rect> rects = changed_rects(before, after);
  ASSERT_FALSE(rects.empty());
  const auto change = picture_message(after, rects, false, 3);
  ASSERT_TRUE(change) << change.error();
  Picture page = before;
  apply(*change, page);
  EXPECT_TRUE(page.pixels == after.pixels);
  const auto whole = picture_message(after, {}, true, 4);
  ASSERT_TRUE(whole) << whole.error();
  Picture fresh{.width = 0, .height = 0, .kind = PixelKind::bgrx, .pixels = {}};
  apply(*whole, fresh);
  EXPECT_TRUE(fresh.pixels == after.pixels);
}

TEST(StateMessage, NamesTheConditionAndItsReason) {
  struct Case {
    StreamState state;
    std::string message;
  };
  // A failure outranks `ended`, and `ended` outranks a stale reason; the failure's own text
  // replaces that reason, as it does the "x" in the last case. The expected texts are raw strings,
  // so the two backslashes in the last one are the reason's single backslash escaped for JSON.
  const Case cases[] = {
      {{}, R"({"state":"live","reason":""})"},
      {{.resting = true}, R"({"state":"resting","reason":""})"},
      {{.stale_reason = "connection lost: \"ssh\" ended\n"},
       R"({"state":"stale","reason":"connection lost: \"ssh\" ended\u000a"})"},
      {{.stale_reason = "the stream ended", .ended = true},
       R"({"state":"ended","reason":"the stream ended"})"},
      {{.stale_reason = "x", .ended = true, .failure = "the stream is cut off \\ here"},
       R"({"state":"failed","reason":"the stream is cut off \\ here"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(state_message(c.state), c.message);
}

// Where the pen's pixel lands after each turn, found by turning a picture with that one pixel
// marked (pixel by pixel, in the fixtures) rather than by the same formulas.
TEST(PenMessage, PositionsAreTurnedAsThePicturesAre) {
  // Unequal sides and a pixel off both middle lines make the eight turns send the mark to eight
  // different places, so a mixed-up turn cannot pass by chance.
  constexpr std::size_t W = 7, H = 5, X = 2, Y = 1;
  Picture marked = blank(W, H);
  marked.pixels[Y * W + X] = 0;
  for (int rotate : {0, 90, 180, 270}) {
    for (bool flip : {false, true}) {
      const Orientation turn{.rotate = rotate, .flip = flip};
      SCOPED_TRACE(std::to_string(rotate) + (flip ? " flipped" : ""));
      const Picture turned = fixtures::turned(marked, turn);
      // The marked pixel is the only 0, so the search ends on it. Its index is split by the turned
      // width, which is 5 after a quarter turn; the added halves give the pixel's centre, which
      // stays a centre under every turn.
      std::size_t at = 0;
      while (turned.pixels[at] != 0) ++at;
      const double want_x = static_cast<double>(at % turned.width) + 0.5;
      const double want_y = static_cast<double>(at / turned.width) + 0.5;
      const PenReport pen{.x = X + 0.5,
                          .y = Y + 0.5,
                          .pressure = 0.25,
                          .in_range = true,
                          .touching = true,
                          .eraser = false};
      char want[128];
      std::snprintf(want, sizeof want, R"({"pen":[[%.1f,%.1f,0.250,3]]})", want_x, want_y);
      EXPECT_EQ(pen_message({&pen, 1}, turn, W, H), want);
    }
  }
}

TEST(PenMessage, CarriesEveryReportInOrderWithItsFlags) {
  // The last number of each report sent adds up its flags: 1 in range, 2 touching, 4 eraser, so
  // the second gives 7. Its pressure of 1.5 is held to 1.000, and the report of a pen out of range
  // is still sent, with 0.
  const PenReport reports[] = {
      {.x = 1, .y = 2, .pressure = 0, .in_range = true, .touching = false, .eraser = false},
      {.x = 3, .y = 4, .pressure = 1.5, .in_range = true, .touching = true, .eraser = true},
      {.x = 5, .y = 6, .pressure = 0, .in_range = false, .touching = false, .eraser = false},
  };
  EXPECT_EQ(pen_message(reports, {}, 100, 100),
            R"({"pen":[[1.0,2.0,0.000,1],[3.0,4.0,1.000,7],[5.0,6.0,0.000,0]]})");
}

}  // namespace
}  // namespace pixrelay::view
