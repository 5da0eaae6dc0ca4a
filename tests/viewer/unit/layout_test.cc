// The layout table, the orientation algebra and the conversion of a pass into an upright gray
// picture, against passes built by the independent inverse in layout_fixtures.
#include "layout.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/layout_fixtures.h"

namespace pixrelay::view {
namespace {

using fixtures::encode_pass;
using fixtures::Filler;
using fixtures::quantised;
using fixtures::sample_screen;
using fixtures::turned;

// Pictures are compared as a whole, but reported by their first differing pixel.
::testing::AssertionResult same_picture(const Picture& got, const Picture& want) {
  if (got.width != want.width || got.height != want.height || got.kind != want.kind) {
    return ::testing::AssertionFailure()
           << "size " << got.width << " x " << got.height << " x " << bytes_of(got.kind)
           << ", expected " << want.width << " x " << want.height << " x " << bytes_of(want.kind);
  }
  if (got.pixels.size() != want.pixels.size()) {
    return ::testing::AssertionFailure()
           << got.pixels.size() << " bytes for " << want.pixels.size();
  }
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    if (got.pixels[i] != want.pixels[i]) {
      const std::size_t pixel = i / bytes_of(got.kind);
      return ::testing::AssertionFailure()
             << "pixel (" << pixel % got.width << ", " << pixel / got.width << ") byte "
             << i % bytes_of(got.kind) << " is " << int{got.pixels[i]} << ", expected "
             << int{want.pixels[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

const Layout& named(std::string_view name) {
  const Layout* layout = layout_named(name);
  if (layout == nullptr) throw std::runtime_error("no layout " + std::string(name));
  return *layout;
}

TEST(LayoutTable, NamesItsFourRowsInOrderWithTheirFirmwares) {
  const auto layouts = known_layouts();
  ASSERT_EQ(layouts.size(), 4u);
  const std::string_view names[] = {"gray8", "rgb565", "rgb565-portrait", "bgra"};
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    EXPECT_EQ(layouts[i].name, names[i]);
    EXPECT_EQ(layout_named(names[i]), &layouts[i]);
    EXPECT_TRUE(check_layout(layouts[i])) << names[i];
    EXPECT_EQ(turned_size(layouts[i], {}), std::pair(SCREEN_WIDTH, SCREEN_HEIGHT)) << names[i];
  }
  EXPECT_EQ(firmwares_of(layouts[0]), "before 3.6");
  EXPECT_EQ(firmwares_of(layouts[3]), "3.24 and later (3.28 seen)");
  EXPECT_EQ(layout_named("rgb888"), nullptr);
}

// Each row of the table: the sample screen stored as that row stores it comes back upright.
class KnownLayout : public ::testing::TestWithParam<const char*> {};

TEST_P(KnownLayout, ConvertsItsPassBackToTheUprightScreen) {
  const Layout& layout = named(GetParam());
  for (const Filler filler : {Filler::Zeros, Filler::Random}) {
    const auto pass = encode_pass(sample_screen(), layout, filler);
    ASSERT_EQ(pass.size(), layout.pass_length);
    Picture out;
    convert_pass(pass, layout, {}, out);
    EXPECT_TRUE(same_picture(out, quantised(sample_screen(), layout.format)));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, KnownLayout,
                         ::testing::Values("gray8", "rgb565", "rgb565-portrait", "bgra"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// Rows padded beyond their pixels: whatever the padding holds, every turn shows the picture alone.
TEST(PaddedRows, ConvertBackToTheUprightScreenUnderEveryTurn) {
  for (const char* name : {"gray8", "rgb565", "bgra"}) {
    Layout layout = named(name);
    layout.name.clear();
    layout.padded_row = layout.pixel_bytes() + 8 * bytes_of(layout.format);
    layout.pass_length = layout.offset + layout.picture_bytes();
    const auto pass = encode_pass(sample_screen(), layout, Filler::Random);
    for (const Orientation turn : {Orientation{}, Orientation{90, false}, Orientation{0, true}}) {
      Picture out;
      convert_pass(pass, layout, turn, out);
      EXPECT_TRUE(same_picture(out, turned(quantised(sample_screen(), layout.format), turn)))
          << name << " turned " << turn.rotate << (turn.flip ? " flipped" : "");
    }
  }
}

TEST(Orientation, ThenComposesTurnsAsDoingThemOneAfterTheOther) {
  struct Case {
    Orientation first, second, both;
  };
  const Case cases[] = {
      {{90, false}, {90, false}, {180, false}}, {{270, false}, {180, false}, {90, false}},
      {{90, true}, {90, false}, {0, true}},     {{0, true}, {0, true}, {0, false}},
      {{270, false}, {0, true}, {270, true}},   {{0, true}, {270, false}, {90, true}},
      {{90, true}, {90, true}, {0, false}},
  };
  // A small picture with every pixel different, turned step by step by the fixture.
  Picture small{.width = 3, .height = 2, .pixels = {1, 2, 3, 4, 5, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(then(c.first, c.second), c.both)
        << c.first.rotate << (c.first.flip ? "f" : "") << " then " << c.second.rotate
        << (c.second.flip ? "f" : "");
    EXPECT_TRUE(same_picture(turned(turned(small, c.first), c.second), turned(small, c.both)));
  }
}

// --rotate and --flip on top of a layout's upright turn, against the fixture's own turns of the
// upright screen.
TEST(Orientation, ConvertPassTurnsOnTopOfUpright) {
  struct Case {
    const char* layout;
    Orientation turn;
  };
  const Case cases[] = {
      {"gray8", {90, false}},         {"gray8", {270, true}}, {"rgb565", {180, true}},
      {"rgb565-portrait", {0, true}}, {"bgra", {270, false}}, {"bgra", {180, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " turned " + std::to_string(c.turn.rotate) +
                 (c.turn.flip ? " flipped" : ""));
    const Layout& layout = named(c.layout);
    const auto pass = encode_pass(sample_screen(), layout);
    Picture out;
    convert_pass(pass, layout, c.turn, out);
    const Picture want = turned(quantised(sample_screen(), layout.format), c.turn);
    EXPECT_EQ(turned_size(layout, c.turn), std::pair(want.width, want.height));
    EXPECT_TRUE(same_picture(out, want));
    // The window's own turn of a picture it shows agrees with the fixture's.
    Picture again;
    turn_picture(quantised(sample_screen(), layout.format), c.turn, again);
    EXPECT_TRUE(same_picture(again, want));
  }
}

// A 4-byte pass as the tablet holds it (rows in order, top first) keeps its colours, upright and
// under every kind of turn; the window's own turn of a colour picture agrees.
TEST(Colour, A4BytePassKeepsItsColoursUprightAndTurned) {
  const Layout& layout = named("bgra");
  const Picture& screen = fixtures::colour_screen();
  const auto pass = fixtures::tablet_bgra_pass(screen, Filler::Random);
  const Orientation turns[] = {{0, false}, {90, false}, {180, true}, {270, false}, {0, true}};
  for (const Orientation turn : turns) {
    SCOPED_TRACE("turned " + std::to_string(turn.rotate) + (turn.flip ? " flipped" : ""));
    Picture out;
    convert_pass(pass, layout, turn, out, ColourMode::colour);
    const Picture want = turned(screen, turn);
    EXPECT_TRUE(same_picture(out, want));
    Picture again;
    turn_picture(screen, turn, again);
    EXPECT_TRUE(same_picture(again, want));
  }
}

// Gray pictures from a colour pass: exactly the gray levels where the screen is gray, the
// highlighter's yellow as its luma (BT.601's weights: 0.587 G + 0.299 R = 226 of 255); and the
// layouts without colour give gray whatever is asked.
TEST(Colour, GrayModeGivesTheLumaAndLayoutsWithoutColourStayGray) {
  const Layout& bgra = named("bgra");
  Picture gray;
  convert_pass(fixtures::tablet_bgra_pass(sample_screen()), bgra, {}, gray, ColourMode::gray);
  EXPECT_TRUE(same_picture(gray, sample_screen()));
  convert_pass(fixtures::tablet_bgra_pass(fixtures::colour_screen()), bgra, {}, gray,
               ColourMode::gray);
  ASSERT_EQ(gray.kind, PixelKind::gray);
  const std::size_t x = fixtures::HIGHLIGHT_X + 3, y = fixtures::HIGHLIGHT_Y + 1;
  const std::uint8_t under = sample_screen().pixels[y * SCREEN_WIDTH + x];
  EXPECT_NEAR(gray.pixels[y * SCREEN_WIDTH + x], 0.886 * under, 1.0);
  for (const char* name : {"gray8", "rgb565", "rgb565-portrait"}) {
    const Layout& layout = named(name);
    Picture out;
    convert_pass(encode_pass(sample_screen(), layout), layout, {}, out, ColourMode::colour);
    EXPECT_EQ(picture_kind(layout, ColourMode::colour), PixelKind::gray) << name;
    EXPECT_TRUE(same_picture(out, quantised(sample_screen(), layout.format))) << name;
  }
  EXPECT_EQ(picture_kind(bgra, ColourMode::colour), PixelKind::bgrx);
  EXPECT_EQ(picture_kind(bgra, ColourMode::gray), PixelKind::gray);
}

TEST(Orientation, ConvertPassReusesAPictureOfAnotherSize) {
  const Layout& layout = named("gray8");
  const auto pass = encode_pass(sample_screen(), layout);
  Picture out{.width = 2, .height = 2, .pixels = {0, 0, 0, 0}};
  convert_pass(pass, layout, {90, false}, out);
  convert_pass(pass, layout, {}, out);
  EXPECT_TRUE(same_picture(out, sample_screen()));
}

TEST(LayoutForFirmware, PicksTheRowOfItsVersion) {
  struct Case {
    const char* version;
    const char* layout;  // nullptr: an error
  };
  const Case cases[] = {
      {"3.5.2.1", "gray8"},    {"2.15.1.1", "gray8"},  {"3.6.0.1", "rgb565"},
      {"3.23.0.64", "rgb565"}, {"3.24.0.149", "bgra"}, {"3.25.0.142", "bgra"},
      {"3.26.0.68", "bgra"},   {"3.27.1.0", "bgra"},   {"3.27.3", "bgra"},
      {"3.28", "bgra"},        {"4.0", "bgra"},        {"garbage", nullptr},
      {"3", nullptr},          {"3.x", nullptr},       {"3.24-beta", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto layout = layout_for_firmware(c.version);
    if (c.layout == nullptr) {
      ASSERT_FALSE(layout) << c.version;
      EXPECT_EQ(layout.error(), "cannot read firmware version \"" + std::string(c.version) +
                                    "\": expected numbers such as 3.24.0.149");
    } else {
      ASSERT_TRUE(layout) << c.version << ": " << layout.error();
      EXPECT_EQ(layout->name, c.layout) << c.version;
    }
  }
}

TEST(LayoutByHand, TakesAPictureThatFitsAndRefusesOneThatDoesNot) {
  const auto layout = layout_by_hand(11'513'152, "1000000:1404:1872:4");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(*layout, (Layout{.name = "",
                             .pass_length = 11'513'152,
                             .offset = 1'000'000,
                             .width = 1404,
                             .height = 1872,
                             .format = PixelFormat::Bgra,
                             .upright = {}}));
  struct Case {
    std::size_t pass;
    const char* picture;
    const char* error;
  };
  const Case cases[] = {
      {11'513'151, "1000000:1404:1872:4",
       "a picture of 1404 x 1872 x 4 bytes at offset 1,000,000 does not fit in a pass of "
       "11,513,151 bytes"},
      {100, "200:1:1:1",
       "a picture of 1 x 1 x 1 bytes at offset 200 does not fit in a pass of 100 bytes"},
      {5'256'576, "0:1404:1872:3", "bytes per pixel must be 1, 2 or 4, not 3"},
      {5'256'576, "0:1404:1872",
       "picture \"0:1404:1872\" must be OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], for example "
       "0:1404:1872:2"},
      {5'256'576, "0:1404:1872:2:2816:1",
       "picture \"0:1404:1872:2:2816:1\" must be OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], for "
       "example 0:1404:1872:2"},
      {5'256'576, "0:1404:x:2", "height \"x\" is not an unsigned decimal number"},
      {5'256'576, "0:1404:1872:2:", "row bytes \"\" is not an unsigned decimal number"},
      {5'256'576, "0:0:1872:2", "a picture needs a width and a height"},
      // Padded rows: the row must hold its pixels, and the last row needs no padding after it.
      {5'271'552, "0:1404:1872:2:2806", "rows of 2,806 bytes cannot hold 1404 pixels of 2 bytes"},
      {5'271'543, "0:1404:1872:2:2816",
       "a picture of 1404 x 1872 x 2 bytes in rows of 2,816 bytes at offset 0 does not fit in a "
       "pass of 5,271,543 bytes"},
  };
  // The shortest pass a padded picture fits in ends with its last row's pixels.
  const auto padded = layout_by_hand(1871 * 2816 + 2808, "0:1404:1872:2:2816");
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(padded->padded_row, 2816u);
  EXPECT_EQ(padded->row_bytes(), 2816u);
  EXPECT_EQ(padded->picture_bytes(), 1871u * 2816 + 2808);
  // Rows as long as their pixels are no padding: the same layout as without the field.
  EXPECT_EQ(*layout_by_hand(5'256'576, "0:1404:1872:2:2808"),
            *layout_by_hand(5'256'576, "0:1404:1872:2"));
  for (const Case& c : cases) {
    const auto refused = layout_by_hand(c.pass, c.picture);
    ASSERT_FALSE(refused) << c.picture;
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(LayoutTexts, PinDescribeAndStreamEachLayout) {
  struct Case {
    Layout layout;
    const char* pinning;
    const char* description;
    const char* geometry;
  };
  Layout found_by_hand = *layout_by_hand(11'513'152, "1000000:1404:1872:4");
  found_by_hand.upright = {.rotate = 90, .flip = true};
  Layout renamed = named("rgb565");
  renamed.offset = 2;  // no longer the table's row, though it has its name
  renamed.pass_length += 2;
  // The reMarkable 1's screen: rows of 1408 pixels of which 1404 show, read as a whole.
  const Layout padded = *layout_by_hand(1872 * 2816, "0:1404:1872:2:2816");
  Layout padded_inside = *layout_by_hand(20'000'000, "4096:1620:2160:4:6528");
  const Case cases[] = {
      {padded, "--window 5271552 --picture 0:1404:1872:2:2816",
       "2-byte pixels, rows of 1404 in 2,816 bytes, picture at the start of a pass of 5,271,552 "
       "bytes",
       "-h 1872 -w 1408 -b 2"},
      {padded_inside, "--window 20000000 --picture 4096:1620:2160:4:6528",
       "4-byte pixels, rows of 1620 in 6,528 bytes, picture 4,096 bytes into a pass of "
       "20,000,000 bytes",
       "-h 1 -w 20000000 -b 1"},
      {named("gray8"), "--layout gray8",
       "1-byte pixels, rows of 1872, picture at the start of a pass of 2,628,288 bytes",
       "-h 1404 -w 1872 -b 1"},
      {named("rgb565-portrait"), "--layout rgb565-portrait",
       "2-byte pixels, rows of 1404, picture at the start of a pass of 5,256,576 bytes",
       "-h 1872 -w 1404 -b 2"},
      {named("bgra"), "--layout bgra",
       "4-byte pixels, rows of 1404, picture 2,629,632 bytes into a pass of 13,142,784 bytes",
       "-h 1 -w 13142784 -b 1"},
      {found_by_hand, "--window 11513152 --picture 1000000:1404:1872:4 --rotate 90 --flip",
       "4-byte pixels, rows of 1404, picture 1,000,000 bytes into a pass of 11,513,152 bytes",
       "-h 1 -w 11513152 -b 1"},
      {renamed, "--window 5256578 --picture 2:1872:1404:2 --rotate 90 --flip",
       "2-byte pixels, rows of 1872, picture 2 bytes into a pass of 5,256,578 bytes",
       "-h 1 -w 5256578 -b 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pinning_options(c.layout), c.pinning);
    EXPECT_EQ(describe(c.layout), c.description);
    EXPECT_EQ(pixrelay_geometry(c.layout), c.geometry);
  }
  EXPECT_EQ(with_commas(0), "0");
  EXPECT_EQ(with_commas(999), "999");
  EXPECT_EQ(with_commas(1000), "1,000");
  EXPECT_EQ(with_commas(13'142'784), "13,142,784");
}

}  // namespace
}  // namespace pixrelay::view

namespace pixrelay::view {
namespace {

// The table's turns, pinned by hand: a pass whose picture has four marked stored corners, and
// where each must land upright (1404 x 1872); and the other way, where the fixtures' encode_pass
// stores the four marked upright corners. Written out here rather than derived from the layouts,
// so that a wrong turn in the table, the conversion or the fixtures cannot agree with itself.
TEST(LayoutTable, TurnsEachRowsStoredCornersToWhereTheyBelongUpright) {
  struct Corner {
    std::size_t stored_x, stored_y;    // in the stored picture
    std::size_t upright_x, upright_y;  // in the picture shown
  };
  const struct {
    const char* name;
    Corner corners[4];  // stored top left, top right, bottom left, bottom right
  } rows[] = {
      // Rows of 1872, turned 90 degrees counter-clockwise: the stored top row is the left column,
      // read from the bottom up.
      {"gray8", {{0, 0, 0, 1871}, {1871, 0, 0, 0}, {0, 1403, 1403, 1871}, {1871, 1403, 1403, 0}}},
      // Rows of 1872, turned 90 degrees clockwise and flipped: the stored top row is the right
      // column, read from the bottom up.
      {"rgb565", {{0, 0, 1403, 1871}, {1871, 0, 1403, 0}, {0, 1403, 0, 1871}, {1871, 1403, 0, 0}}},
      // Rows of 1404 (a Qt image): as stored, the stored top row is the top row.
      {"rgb565-portrait",
       {{0, 0, 0, 0}, {1403, 0, 1403, 0}, {0, 1871, 0, 1871}, {1403, 1871, 1403, 1871}}},
      {"bgra", {{0, 0, 0, 0}, {1403, 0, 1403, 0}, {0, 1871, 0, 1871}, {1403, 1871, 1403, 1871}}},
  };
  const std::uint8_t marks[4] = {10, 60, 110, 160};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Layout& layout = named(row.name);
    std::vector<std::uint8_t> pass(layout.pass_length, 0xFF);
    const std::size_t bytes = bytes_of(layout.format);
    for (std::size_t i = 0; i < 4; ++i) {
      const Corner& c = row.corners[i];
      std::uint8_t* pixel =
          pass.data() + layout.offset + (c.stored_y * layout.width + c.stored_x) * bytes;
      const std::uint8_t g = marks[i];
      if (layout.format == PixelFormat::Rgb565) {
        // Gray g as RGB565 (green keeps 6 bits, which these marks survive exactly).
        const unsigned value = (g >> 3) << 11 | (g >> 2) << 5 | (g >> 3);
        pixel[0] = static_cast<std::uint8_t>(value);
        pixel[1] = static_cast<std::uint8_t>(value >> 8);
      } else {
        std::fill(pixel, pixel + bytes, g);
        if (layout.format == PixelFormat::Bgra) pixel[3] = 255;
      }
    }
    Picture out;
    convert_pass(pass, layout, {}, out);
    ASSERT_EQ(out.width, 1404u);
    ASSERT_EQ(out.height, 1872u);
    std::size_t marked = 0;
    for (const std::uint8_t g : out.pixels) marked += g != 0xFF;
    EXPECT_EQ(marked, 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const Corner& c = row.corners[i];
      const std::uint8_t want =
          layout.format == PixelFormat::Rgb565
              ? static_cast<std::uint8_t>((marks[i] >> 2) << 2 | marks[i] >> 6)
              : marks[i];
      EXPECT_EQ(out.pixels[c.upright_y * 1404 + c.upright_x], want)
          << "stored (" << c.stored_x << ", " << c.stored_y << ")";
    }

    Picture upright{
        .width = 1404, .height = 1872, .pixels = std::vector<std::uint8_t>(1404 * 1872, 0xFF)};
    for (std::size_t i = 0; i < 4; ++i) {
      const Corner& c = row.corners[i];
      upright.pixels[c.upright_y * 1404 + c.upright_x] = marks[i];
    }
    const auto stored = encode_pass(upright, layout, Filler::White);
    for (std::size_t i = 0; i < 4; ++i) {
      const Corner& c = row.corners[i];
      // The first byte of a pixel: gray itself, RGB565's low byte, or blue.
      const std::uint8_t g = marks[i];
      const std::uint8_t want = layout.format == PixelFormat::Rgb565
                                    ? static_cast<std::uint8_t>((g >> 2) << 5 | (g >> 3))
                                    : g;
      EXPECT_EQ(stored[layout.offset + (c.stored_y * layout.width + c.stored_x) * bytes], want)
          << "upright (" << c.upright_x << ", " << c.upright_y << ") stored by encode_pass";
    }
  }
}

}  // namespace
}  // namespace pixrelay::view
