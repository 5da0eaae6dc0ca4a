// Finding the layout from the stream's bytes: the pass length, and the picture in a pass, for
// the table's rows and for layouts outside it; and telling a wrong layout from a right one.
#include "detect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/layout_fixtures.h"

namespace pixrelay::view {
namespace {

using fixtures::blank_screen;
using fixtures::encode_pass;
using fixtures::Filler;
using fixtures::quantised;
using fixtures::sample_screen;
using fixtures::sample_screen_stroked;
using fixtures::stream_of;

const Layout& named(std::string_view name) {
  const Layout* layout = layout_named(name);
  if (layout == nullptr) throw std::runtime_error("no layout " + std::string(name));
  return *layout;
}

std::string shown(const Layout& layout) {
  return (layout.name.empty() ? std::string("(unnamed)") : layout.name) + ": " + describe(layout) +
         ", turn " + std::to_string(layout.upright.rotate) +
         (layout.upright.flip ? " flipped" : "");
}

class KnownLayoutDetection : public ::testing::TestWithParam<const char*> {};

// Not named, the table's row is found from the pixels, and its picture comes back upright.
TEST_P(KnownLayoutDetection, FindsTheRowFromThePass) {
  const Layout& layout = named(GetParam());
  const auto pass = encode_pass(sample_screen(), layout, Filler::Random);
  EXPECT_TRUE(looks_right(pass, layout));
  const auto found = find_picture(pass);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, layout) << shown(*found);
  Picture out;
  convert_pass(pass, *found, {}, out);
  EXPECT_EQ(out.pixels, quantised(sample_screen(), layout.format).pixels);
}

// The pass length of a still screen, one with a pen stroke added between passes, and three
// passes of which the last changed.
TEST_P(KnownLayoutDetection, FindsThePassLength) {
  const Layout& layout = named(GetParam());
  const auto still = encode_pass(sample_screen(), layout, Filler::Random);
  const auto stroked = encode_pass(sample_screen_stroked(), layout, Filler::Random);
  ASSERT_NE(still, stroked);
  const struct {
    const char* what;
    std::vector<std::uint8_t> stream;
  } cases[] = {
      {"still, two passes", stream_of({&still, &still})},
      {"a stroke between two passes", stream_of({&still, &stroked})},
      {"three passes, the last stroked", stream_of({&still, &still, &stroked})},
      {"two passes and a half",
       [&] {
         auto stream = stream_of({&stroked, &stroked, &stroked});
         stream.resize(stream.size() - layout.pass_length / 2);
         return stream;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_pass_length(c.stream), layout.pass_length) << c.what;
    EXPECT_TRUE(passes_agree(c.stream, layout.pass_length)) << c.what;
  }
  // Less than two passes does not show it yet.
  auto short_stream = stream_of({&still, &still});
  short_stream.pop_back();
  EXPECT_EQ(find_pass_length(short_stream), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, KnownLayoutDetection,
                         ::testing::Values("gray8", "rgb565", "rgb565-portrait", "bgra"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(PassLength, IsNotShownByABlankScreen) {
  for (const char* name : {"gray8", "rgb565", "bgra"}) {
    const auto pass = encode_pass(blank_screen(), named(name), Filler::White);
    const auto stream = stream_of({&pass, &pass, &pass});
    EXPECT_EQ(find_pass_length(stream), std::nullopt) << name;
    // ... which agrees with any length, and looks right in any layout.
    EXPECT_TRUE(passes_agree(stream, 3'000'000)) << name;
    for (const Layout& layout : known_layouts()) {
      if (layout.pass_length == pass.size()) {
        EXPECT_TRUE(looks_right(pass, layout)) << name;
      }
    }
  }
}

TEST(PassLength, ABlankScreenBesideAFillerStillShowsIt) {
  // White picture after a prefix of zeros: the only thing that repeats is the seam.
  const auto pass = encode_pass(blank_screen(), named("bgra"), Filler::Zeros);
  EXPECT_EQ(find_pass_length(stream_of({&pass, &pass})), pass.size());
  const auto found = find_picture(pass);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "bgra") << shown(*found);
}

// Layouts outside the table: the pass length, then the picture's place, row length, pixel size
// and turn are all found from the bytes.
TEST(UnknownLayout, IsFoundFromTheBytes) {
  struct Case {
    const char* what;
    Layout layout;  // the turn is the expected one
    Filler filler;
    bool white_padding = false;  // padded rows' padding white (255s) instead of the filler
  };
  const Orientation as_stored{.rotate = 0, .flip = false};
  const Orientation like_rgb565{.rotate = 90, .flip = true};
  const Case cases[] = {
      {"4-byte after a million zeros",
       {"", 1'000'000 + 10'513'152, 1'000'000, 1404, 1872, PixelFormat::Bgra, as_stored},
       Filler::Zeros},
      {"4-byte after a million random bytes",
       {"", 1'000'000 + 10'513'152, 1'000'000, 1404, 1872, PixelFormat::Bgra, as_stored},
       Filler::Random},
      {"4-byte after a million white bytes",
       {"", 1'000'000 + 10'513'152, 1'000'000, 1404, 1872, PixelFormat::Bgra, as_stored},
       Filler::White},
      {"4-byte, rows of 1872, between random bytes",
       {"", 12'000'000, 700'000, 1872, 1404, PixelFormat::Bgra, like_rgb565},
       Filler::Random},
      {"4-byte, the table's picture moved by 4 rows",
       {"", 13'142'784, 2'629'632 - 4 * 5616, 1404, 1872, PixelFormat::Bgra, as_stored},
       Filler::Zeros},
      {"2-byte, rows of 1404, after a prefix of zeros",
       {"", 5'256'576 + 40'000, 40'000, 1404, 1872, PixelFormat::Rgb565, as_stored},
       Filler::Zeros},
      {"2-byte, rows of 1872, random bytes after it",
       {"", 5'256'576 + 1'234, 0, 1872, 1404, PixelFormat::Rgb565, like_rgb565},
       Filler::Random},
      {"1-byte, rows of 1404, random bytes after it",
       {"", 2'628'288 + 1'000'000, 0, 1404, 1872, PixelFormat::Gray8, as_stored},
       Filler::Random},
      {"1-byte, rows of 1404, in the table's 1-byte pass",
       {"", 2'628'288, 0, 1404, 1872, PixelFormat::Gray8, as_stored},
       Filler::Zeros},
      {"2-byte, rows of 1404 padded to 1408 pixels of zeros (the reMarkable 1's screen)",
       {"", 1872 * 2816, 0, 1404, 1872, PixelFormat::Rgb565, as_stored, 2816},
       Filler::Zeros},
      {"4-byte, rows of 1404 padded by 8 white pixels, after a million zeros",
       {"", 1'000'000 + 1871 * 5648 + 5616 + 4096, 1'000'000, 1404, 1872, PixelFormat::Bgra,
        as_stored, 5648},
       Filler::Zeros,
       true},
      {"1-byte, rows of 1872, after a prefix of zeros",
       {"", 2'628'288 + 6'000, 6'000, 1872, 1404, PixelFormat::Gray8, {.rotate = 270}},
       Filler::Zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto still = encode_pass(sample_screen(), c.layout, c.filler);
    auto stroked = encode_pass(sample_screen_stroked(), c.layout, c.filler);
    if (c.white_padding) {
      for (auto* pass : {&still, &stroked}) {
        for (std::size_t y = 0; y + 1 < c.layout.height; ++y) {
          const std::size_t row_end =
              c.layout.offset + y * c.layout.row_bytes() + c.layout.pixel_bytes();
          std::fill_n(pass->begin() + static_cast<std::ptrdiff_t>(row_end),
                      c.layout.row_bytes() - c.layout.pixel_bytes(), 0xFF);
        }
      }
    }
    EXPECT_EQ(find_pass_length(stream_of({&still, &stroked})), c.layout.pass_length);
    const auto found = find_picture(stroked);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.layout) << shown(*found);
    Picture out;
    convert_pass(stroked, *found, {}, out);
    EXPECT_EQ(out.pixels, quantised(sample_screen_stroked(), c.layout.format).pixels);
  }
}

TEST(FindPicture, RefusesAPassTooShortForTheScreen) {
  const std::vector<std::uint8_t> pass(SCREEN_PIXELS - 1, 0x80);
  const auto found = find_picture(pass);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "a pass of 2,628,287 bytes cannot hold the 1404 x 1872 picture (at least 2,628,288 "
            "bytes)");
}

TEST(FindPicture, TakesTheTableRowForABlankScreen) {
  for (const Layout& layout : known_layouts()) {
    const auto pass = encode_pass(blank_screen(), layout, Filler::White);
    const auto found = find_picture(pass);
    ASSERT_TRUE(found) << found.error();
    // Both 2-byte rows have this pass length; the first is the table's guess.
    EXPECT_EQ(found->name, layout.name == "rgb565-portrait" ? "rgb565" : layout.name);
  }
}

// White passes just big enough for a picture: the 4-byte one's alpha bytes can only start at
// byte 3, and a longer stretch puts the picture at the pass's end.
TEST(FindPicture, PlacesAPictureInAWhitePassThatBarelyHoldsIt) {
  struct Case {
    std::size_t size, offset, width;
    PixelFormat format;
  };
  const Case cases[] = {
      {SCREEN_PIXELS, 0, 1872, PixelFormat::Gray8},
      {SCREEN_PIXELS + 3, 0, 1872, PixelFormat::Gray8},
      {4 * SCREEN_PIXELS, 0, 1404, PixelFormat::Bgra},
      {4 * SCREEN_PIXELS + 5, 5, 1404, PixelFormat::Bgra},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> pass(c.size, 0xFF);
    const auto found = find_picture(pass);
    ASSERT_TRUE(found) << c.size << ": " << found.error();
    EXPECT_EQ(found->offset, c.offset) << c.size;
    EXPECT_EQ(found->width, c.width) << c.size;
    EXPECT_EQ(found->format, c.format) << c.size;
    EXPECT_TRUE(looks_right(pass, *found)) << c.size;
  }
}

// `screen` as the tablet stores it from 3.24 on, at `offset` in `length` bytes of zeros: rows in
// order from the top, each pixel blue, green, red, 255.
std::vector<std::uint8_t> stored_bgra(const Picture& screen, std::size_t offset,
                                      std::size_t length) {
  std::vector<std::uint8_t> pass(length, 0);
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    std::uint8_t* pixel = pass.data() + offset + 4 * i;
    pixel[0] = pixel[1] = pixel[2] = screen.pixels[i];
    pixel[3] = 255;
  }
  return pass;
}

constexpr std::size_t BGRA_PICTURE = 4 * SCREEN_PIXELS;

// Pictures at several places of one pass (xochitl's second buffer, or a moved picture beside
// its old place) are each found, find_picture's choice first; one picture is found once.
TEST(FindPictures, NamesEveryPlaceThatHoldsAPicture) {
  const struct {
    const char* what;
    std::vector<std::size_t> places;
    std::size_t length;
  } cases[] = {
      {"one picture", {2'629'632}, 2'629'632 + BGRA_PICTURE},
      {"two apart", {1'000'000, 1'000'000 + BGRA_PICTURE + 4096}, 2 * BGRA_PICTURE + 1'100'000},
      {"three apart", {0, BGRA_PICTURE + 400, 2 * BGRA_PICTURE + 800}, 3 * BGRA_PICTURE + 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> pass(c.length, 0);
    for (const std::size_t place : c.places) {
      const auto one = stored_bgra(sample_screen(), place, place + BGRA_PICTURE);
      std::copy(one.begin() + static_cast<std::ptrdiff_t>(place), one.end(),
                pass.begin() + static_cast<std::ptrdiff_t>(place));
    }
    const auto found = find_pictures(pass);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::size_t> offsets;
    for (const Layout& layout : *found) {
      offsets.push_back(layout.offset);
      EXPECT_EQ(layout.format, PixelFormat::Bgra);
      EXPECT_EQ(layout.width, SCREEN_WIDTH);
    }
    EXPECT_EQ(offsets, c.places);
    const auto first = find_picture(pass);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, c.places.front());
  }
}

// A picture drawn at a new place beside its old one repeats itself at the distance it moved; a
// written page, and the same page moved by less than the shortest distance asked for, do not.
TEST(FindRepeat, GivesTheDistanceAPictureWasCopiedAt) {
  const std::vector<std::uint8_t> still = stored_bgra(sample_screen(), 0, BGRA_PICTURE);
  const std::vector<std::uint8_t> stroked = stored_bgra(sample_screen_stroked(), 0, BGRA_PICTURE);
  // The old place's bytes up to `distance`, then the picture drawn again from there on.
  const auto moved = [&](std::size_t distance, const std::vector<std::uint8_t>& drawn) {
    std::vector<std::uint8_t> window = still;
    std::copy(drawn.begin(), drawn.end() - static_cast<std::ptrdiff_t>(distance),
              window.begin() + static_cast<std::ptrdiff_t>(distance));
    return window;
  };
  const std::size_t row = 4 * SCREEN_WIDTH;
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> distance;
  } cases[] = {
      {"a written page", still, std::nullopt},
      {"moved by half", moved(BGRA_PICTURE / 2, still), BGRA_PICTURE / 2},
      {"moved by a quarter, a stroke drawn since", moved(BGRA_PICTURE / 4, stroked),
       BGRA_PICTURE / 4},
      {"moved by 300 rows and 8 bytes", moved(300 * row + 8, still), 300 * row + 8},
      {"moved by less than asked for", moved(100 * row, still), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_repeat(c.bytes, BGRA_PICTURE / 8), c.distance) << c.what;
  }
}

// A layout named for a stream that is not its own: the passes do not agree, or the picture
// does not look right.
TEST(WrongLayout, IsToldFromTheRightOne) {
  const auto gray8 = encode_pass(sample_screen(), named("gray8"));
  const auto rgb565 = encode_pass(sample_screen(), named("rgb565"));
  const auto bgra = encode_pass(sample_screen(), named("bgra"), Filler::Random);
  const auto gray8_stream = stream_of({&gray8, &gray8, &gray8, &gray8});
  const auto rgb565_stream = stream_of({&rgb565, &rgb565});
  const auto bgra_stream = stream_of({&bgra, &bgra});

  EXPECT_FALSE(passes_agree(rgb565_stream, named("gray8").pass_length));
  EXPECT_FALSE(passes_agree(bgra_stream, named("gray8").pass_length));
  EXPECT_FALSE(passes_agree(bgra_stream, named("rgb565").pass_length));
  EXPECT_FALSE(passes_agree(gray8_stream, named("gray8").pass_length + 4));
  EXPECT_TRUE(passes_agree(rgb565_stream, named("rgb565").pass_length));
  // Two gray passes make one of twice the length: they agree, but do not look like RGB565.
  EXPECT_TRUE(passes_agree(gray8_stream, named("rgb565").pass_length));
  EXPECT_FALSE(looks_right(std::span(gray8_stream).first(5'256'576), named("rgb565")));

  // A sheared picture: the right pixels with the wrong row length.
  EXPECT_TRUE(looks_right(rgb565, named("rgb565")));
  EXPECT_FALSE(looks_right(rgb565, named("rgb565-portrait")));
  Layout gray8_portrait = named("gray8");
  std::swap(gray8_portrait.width, gray8_portrait.height);
  EXPECT_FALSE(looks_right(gray8, gray8_portrait));
  // The 4-byte picture's alpha bytes tell a start two bytes off.
  Layout bgra_off = named("bgra");
  bgra_off.offset += 2;
  bgra_off.pass_length += 2;
  auto bgra_longer = bgra;
  bgra_longer.insert(bgra_longer.end(), {0, 0});
  EXPECT_FALSE(looks_right(bgra_longer, bgra_off));
  // A layout that does not fit in the pass never looks right.
  EXPECT_FALSE(looks_right(std::span(bgra).first(bgra.size() - 1), named("bgra")));
}

}  // namespace
}  // namespace pixrelay::view
