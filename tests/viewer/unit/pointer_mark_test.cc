// The pointer's place in a turned picture and its marks, drawn into a copy of a picture.
#include "outputs/pointer_mark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pixrelay::view {
namespace {

const std::vector<Orientation> TURNS = {{0, false}, {90, false}, {180, false}, {270, false},
                                        {0, true},  {90, true},  {180, true},  {270, true}};

std::string text(Orientation turn) {
  return std::to_string(turn.rotate) + (turn.flip ? " flipped" : "");
}

// A point turns as the pixel under it does: each pixel of a small picture, marked alone and
// turned by the pictures' own turn, is found where the point's turn puts its centre.
TEST(TurnPoint, MovesAPointWithThePixelUnderIt) {
  constexpr std::size_t W = 5, H = 3;
  for (const Orientation turn : TURNS) {
    SCOPED_TRACE(text(turn));
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        Picture picture{.width = W, .height = H, .pixels = std::vector<std::uint8_t>(W * H, 0)};
        picture.pixels[y * W + x] = 255;
        Picture out;
        turn_picture(picture, turn, out);
        std::size_t found = 0;
        while (out.pixels[found] != 255) ++found;
        const PicturePoint at = turn_point({x + 0.5, y + 0.5}, W, H, turn);
        EXPECT_DOUBLE_EQ(at.x, static_cast<double>(found % out.width) + 0.5) << x << "," << y;
        EXPECT_DOUBLE_EQ(at.y, static_cast<double>(found / out.width) + 0.5) << x << "," << y;
      }
    }
  }
}

// Black pixels of `picture` and how far the farthest and nearest lie from (cx, cy).
struct Inked {
  std::size_t count = 0;
  double nearest = 1e9, farthest = 0;
  std::size_t whites_changed = 0;
};
Inked inked(const Picture& picture, double cx, double cy) {
  Inked found;
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      if (picture.pixels[y * picture.width + x] != 0) continue;
      ++found.count;
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      found.nearest = std::min(found.nearest, d);
      found.farthest = std::max(found.farthest, d);
    }
  }
  return found;
}

Picture gray_page(std::size_t width, std::size_t height) {
  return {
      .width = width, .height = height, .pixels = std::vector<std::uint8_t>(width * height, 128)};
}

TEST(WithPointer, ARingWhileHoveringADotSizedByThePressureASquareForTheEraser) {
  const Picture page = gray_page(SCREEN_WIDTH, SCREEN_HEIGHT);
  const PenReport hover{.x = 300, .y = 500, .in_range = true};
  const Inked ring = inked(with_pointer(page, hover, {}), 300, 500);
  EXPECT_GT(ring.count, 100u);
  EXPECT_GT(ring.nearest, 10) << "a ring is hollow";
  EXPECT_LT(ring.farthest, 30);

  PenReport light = hover, firm = hover;
  light.touching = firm.touching = true;
  light.pressure = 0.1;
  firm.pressure = 1.0;
  const Inked small = inked(with_pointer(page, light, {}), 300, 500);
  const Inked large = inked(with_pointer(page, firm, {}), 300, 500);
  EXPECT_LT(small.nearest, 1) << "a dot is filled";
  EXPECT_LT(large.nearest, 1);
  EXPECT_GT(large.count, 4 * small.count) << "the dot grows with the pressure";

  PenReport eraser = hover;
  eraser.eraser = true;
  const Inked square = inked(with_pointer(page, eraser, {}), 300, 500);
  // Its corners lie farther out than a ring of its width reaches.
  EXPECT_GT(square.farthest, 20 * std::sqrt(2.0) - 2);
  EXPECT_GT(square.nearest, 10) << "a hovering eraser is hollow too";
}

TEST(WithPointer, LandsWhereTheTurnPutsThePenAndLeavesTheRestOfThePicture) {
  const Picture upright = gray_page(SCREEN_WIDTH, SCREEN_HEIGHT);
  const PenReport pen{.x = 100, .y = 1700, .in_range = true, .touching = true};
  for (const Orientation turn : TURNS) {
    SCOPED_TRACE(text(turn));
    Picture page;
    turn_picture(upright, turn, page);
    const PicturePoint at = turn_point({100, 1700}, SCREEN_WIDTH, SCREEN_HEIGHT, turn);
    const Picture marked = with_pointer(page, pen, turn);
    const Inked dot = inked(marked, at.x, at.y);
    EXPECT_GT(dot.count, 50u);
    EXPECT_LT(dot.farthest, 7);
    // Far from the pen the picture is as it was.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < page.pixels.size(); ++i) {
      const double x = static_cast<double>(i % page.width) + 0.5;
      const double y = static_cast<double>(i / page.width) + 0.5;
      if (std::hypot(x - at.x, y - at.y) > 12) changed += marked.pixels[i] != page.pixels[i];
    }
    EXPECT_EQ(changed, 0u);
  }
  // Out of range: nothing drawn.
  PenReport gone = pen;
  gone.in_range = false;
  EXPECT_EQ(with_pointer(upright, gone, {}).pixels, upright.pixels);
  // At a corner the mark is cut by the picture's edge, not drawn outside it.
  const PenReport corner{.x = 0, .y = 0, .in_range = true};
  EXPECT_GT(inked(with_pointer(upright, corner, {}), 0, 0).count, 20u);
}

// On a colour picture the mark covers the same pixels as on a gray one, in the same black and
// white (blue, green and red alike, the fourth byte 255); the colours around it stay.
TEST(WithPointer, DrawsTheSameMarkIntoAColourPicture) {
  const Picture gray = gray_page(SCREEN_WIDTH, SCREEN_HEIGHT);
  Picture yellow{
      .width = SCREEN_WIDTH, .height = SCREEN_HEIGHT, .kind = PixelKind::bgrx, .pixels = {}};
  for (std::size_t i = 0; i < SCREEN_PIXELS; ++i) {
    yellow.pixels.insert(yellow.pixels.end(), {0, 255, 255, 255});
  }
  const PenReport hover{.x = 300, .y = 500, .in_range = true};
  PenReport touch = hover, eraser = hover;
  touch.touching = true;
  touch.pressure = 0.7;
  eraser.eraser = true;
  for (const PenReport& pen : {hover, touch, eraser}) {
    for (const Orientation turn : {Orientation{0, false}, Orientation{90, true}}) {
      SCOPED_TRACE(text(turn));
      Picture gray_turned, yellow_turned;
      turn_picture(gray, turn, gray_turned);
      turn_picture(yellow, turn, yellow_turned);
      const Picture want = with_pointer(gray_turned, pen, turn);
      const Picture got = with_pointer(yellow_turned, pen, turn);
      ASSERT_EQ(got.kind, PixelKind::bgrx);
      ASSERT_EQ(got.pixels.size(), want.pixels.size() * 4);
      std::size_t marked = 0, wrong = 0;
      for (std::size_t i = 0; i < want.pixels.size(); ++i) {
        const std::uint8_t* pixel = got.pixels.data() + i * 4;
        const bool in_mark = want.pixels[i] != gray_turned.pixels[i];
        const std::uint8_t level = want.pixels[i];
        marked += in_mark;
        wrong +=
            in_mark
                ? !(pixel[0] == level && pixel[1] == level && pixel[2] == level && pixel[3] == 255)
                : !(pixel[0] == 0 && pixel[1] == 255 && pixel[2] == 255 && pixel[3] == 255);
      }
      EXPECT_GT(marked, 50u);
      EXPECT_EQ(wrong, 0u);
    }
  }
}

}  // namespace
}  // namespace pixrelay::view
