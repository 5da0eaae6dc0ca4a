// The decoding side as a whole: an LZ4 frame of passes in, the pictures published and the notes
// said. Still passes are skipped and a change anywhere in the picture is shown; the layout is
// found from the pictures, and a guess made on a screen that shows little is made again once the
// screen shows more.
#include "pipeline.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/layout_fixtures.h"

namespace pixrelay::view {
namespace {

using fixtures::blank_screen;
using fixtures::dot_screen;
using fixtures::encode_pass;
using fixtures::Filler;
using fixtures::noise_screen;
using fixtures::quantised;
using fixtures::ruled_screen;
using fixtures::sample_screen;
using fixtures::sample_screen_stroked;
using fixtures::short_stroke_screen;
using Bytes = std::vector<std::uint8_t>;

const Layout& named(std::string_view name) {
  const Layout* layout = layout_named(name);
  if (layout == nullptr) throw std::runtime_error("no layout " + std::string(name));
  return *layout;
}

struct Ran {
  std::expected<StreamEnd, std::string> end;
  std::vector<std::string> said;
  std::uint64_t pictures = 0;  // published
  Picture newest;
  std::string all_said() const {
    std::string text;
    for (const std::string& line : said) text += line + "\n";
    return text;
  }
};

// The passes as one LZ4 frame (as pixrelay writes it, with a content checksum), read by the
// pipeline from a file in memory.
// `adjust` changes the settings further (a stream from the tablet's).
Ran run_passes(const std::vector<const Bytes*>& passes, std::optional<Layout> layout,
               const std::function<void(PipelineSettings&)>& adjust = {}) {
  Bytes decoded;
  for (const Bytes* pass : passes) decoded.insert(decoded.end(), pass->begin(), pass->end());
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  Bytes frame(LZ4F_compressFrameBound(decoded.size(), &prefs));
  const std::size_t size =
      LZ4F_compressFrame(frame.data(), frame.size(), decoded.data(), decoded.size(), &prefs);
  if (LZ4F_isError(size)) throw std::runtime_error(LZ4F_getErrorName(size));
  const int fd = ::memfd_create("stream", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, frame.data(), size) != static_cast<ssize_t>(size) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot make the stream's file");
  }
  Ran ran;
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  PipelineSettings settings{.layout = layout, .turn = {}, .say = [&](const std::string& line) {
                              ran.said.push_back(line);
                            }};
  if (adjust) adjust(settings);
  ran.end = run_pipeline(fd, settings, exchange);
  ::close(fd);
  ran.pictures = exchange.state().newest;
  TakenPicture taken;
  if (subscription->take(taken)) ran.newest = *taken.picture;
  return ran;
}

Picture upright(const Bytes& pass, const Layout& layout) {
  Picture out;
  convert_pass(pass, layout, {}, out);
  return out;
}

// Still passes, then one that differs in a single stored pixel: the change is shown wherever it
// lies in the picture, also in a picture that starts far into its pass, and a change outside the
// picture is not a new picture.
TEST(Pipeline, ShowsAChangeAnywhereInThePictureAfterStillPasses) {
  for (const char* name : {"bgra", "rgb565"}) {
    const Layout& layout = named(name);
    const Bytes still = encode_pass(sample_screen(), layout, Filler::Random);
    const std::size_t pixel = bytes_of(layout.format);
    const struct {
      const char* what;
      std::size_t at;  // the byte changed
      bool shown;
    } cases[] = {
        {"the first stored row's first pixel", layout.offset, true},
        {"the last stored row's last pixel", layout.offset + layout.picture_bytes() - pixel, true},
        {"the last byte before the picture",
         layout.offset == 0 ? std::size_t{0} : layout.offset - 1, layout.offset == 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.what);
      Bytes changed = still;
      changed[c.at] = static_cast<std::uint8_t>(changed[c.at] ^ 0xA0);
      for (const bool named_layout : {true, false}) {
        const Ran ran = run_passes({&still, &still, &still, &changed, &changed},
                                   named_layout ? std::optional<Layout>(layout) : std::nullopt);
        ASSERT_TRUE(ran.end) << ran.end.error();
        EXPECT_EQ(ran.end->pictures, 5u);
        EXPECT_EQ(ran.pictures, c.shown ? 2u : 1u) << ran.all_said();
        EXPECT_TRUE(ran.newest.pixels == upright(changed, layout).pixels);
      }
    }
  }
}

// `screen` as the tablet stores it from 3.24 on, at `offset` in `length` bytes of zeros: rows in
// order from the top, each pixel blue, green, red, 255.
Bytes stored_bgra(const Picture& screen, std::size_t offset, std::size_t length) {
  Bytes pass(length, 0);
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    std::uint8_t* pixel = pass.data() + offset + 4 * i;
    pixel[0] = pixel[1] = pixel[2] = screen.pixels[i];
    pixel[3] = 255;
  }
  return pass;
}

// A 4-byte picture at `offset` of a pass `length` bytes long, upright as stored.
Layout bgra_at(std::size_t offset, std::size_t length) {
  return {.name = "",
          .pass_length = length,
          .offset = offset,
          .width = SCREEN_WIDTH,
          .height = SCREEN_HEIGHT,
          .format = PixelFormat::Bgra,
          .upright = {}};
}

// A stream from the tablet whose picture moves in xochitl's memory: a pass that shows it moved
// is not shown and ends the stream, saying why (and, for a copy of itself, how far on the new
// place is); a pass that shows a change in place is shown as ever. With a second place in the
// window, the place that changes first ends it.
TEST(Pipeline, EndsTheStreamWhenThePictureMovesOrASecondPlaceChangesFirst) {
  constexpr std::size_t PICTURE = 4 * SCREEN_PIXELS;
  const Bytes still = stored_bgra(sample_screen(), 0, PICTURE);
  const Bytes stroked = stored_bgra(sample_screen_stroked(), 0, PICTURE);
  // Moved by half: the old place's first half, then the picture drawn again from there on.
  Bytes copied = still;
  std::copy(still.begin(), still.begin() + PICTURE / 2, copied.begin() + PICTURE / 2);
  // Its first rows given back and cleared: no picture's pixels there.
  Bytes cleared = still;
  std::fill(cleared.begin(), cleared.begin() + PICTURE / 4, 0);
  // A page that repeats itself from the start (its top quarter, four times, as a template
  // might); a stroke on it is a change in place.
  Picture page = sample_screen();
  for (std::size_t i = 0; i < page.pixels.size(); ++i) {
    page.pixels[i] = sample_screen().pixels[i % (SCREEN_PIXELS / 4)];
  }
  Picture written = page;
  for (std::size_t x = 500; x < 600; ++x) written.pixels[900 * SCREEN_WIDTH + x] = 0;
  const Bytes tiled = stored_bgra(page, 0, PICTURE),
              tiled_stroked = stored_bgra(written, 0, PICTURE);
  // Two places, the front one and the back one after it.
  const auto places = [&](const Bytes& in_front, const Bytes& in_back) {
    Bytes pass = in_front;
    pass.insert(pass.end(), in_back.begin(), in_back.end());
    return pass;
  };
  const Bytes both = places(still, still), back_first = places(still, stroked),
              front_first = places(stroked, still), both_changed = places(stroked, stroked);
  const Layout front = bgra_at(0, 2 * PICTURE), back = bgra_at(PICTURE, 2 * PICTURE);

  const struct {
    const char* what;
    std::vector<const Bytes*> passes;
    bool rivals;
    std::uint64_t shown;     // pictures published
    std::string look_again;  // why the stream ended; empty: it ran to its end
    std::optional<std::size_t> copy_distance;
    std::optional<std::size_t> changed_first;  // the offset of the place chosen
  } cases[] = {
      {"a stroke in place", {&still, &stroked, &still}, false, 3, "", std::nullopt, std::nullopt},
      {"moved by half",
       {&still, &copied, &stroked},
       false,
       1,
       "the picture shows a copy of itself, as when it is drawn at a new place",
       PICTURE / 2,
       std::nullopt},
      {"its place cleared",
       {&still, &cleared, &still},
       false,
       1,
       "the picture no longer looks right where it was",
       std::nullopt,
       std::nullopt},
      {"a page that repeats itself, written on",
       {&tiled, &tiled_stroked, &tiled},
       false,
       3,
       "",
       std::nullopt,
       std::nullopt},
      {"the back place first",
       {&both, &back_first, &both_changed},
       true,
       1,
       "",
       std::nullopt,
       PICTURE},
      {"the front place first", {&both, &front_first, &both_changed}, true, 1, "", std::nullopt, 0},
      {"both at once, then the back",
       {&both, &both_changed, &front_first},
       true,
       2,
       "",
       std::nullopt,
       PICTURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run_passes(c.passes, c.rivals ? front : bgra_at(0, PICTURE),
                               [&](PipelineSettings& settings) {
                                 settings.watch_place = true;
                                 if (c.rivals) settings.rivals = {back};
                               });
    ASSERT_TRUE(ran.end) << ran.end.error();
    EXPECT_EQ(ran.pictures, c.shown) << ran.all_said();
    EXPECT_EQ(ran.end->look_again, c.look_again);
    EXPECT_EQ(ran.end->copy_distance, c.copy_distance);
    ASSERT_EQ(ran.end->changed_first.has_value(), c.changed_first.has_value());
    if (c.changed_first) {
      EXPECT_EQ(ran.end->changed_first->offset, *c.changed_first);
    }
  }
}

struct Detection {
  const char* what;
  const char* layout;
  Picture first;   // the screen of the first passes
  Picture second;  // the screen after
};

// A screen that says little (a dot, a short stroke, a ruled page, white) then one that says more:
// the picture at the end is the later screen's, upright; a guess on the first is not stated as
// found, nor pinned.
TEST(Pipeline, FindsTheLayoutAgainWhenAGuessesScreenShowsMore) {
  const Detection cases[] = {
      {"a dot, then a written page, 1-byte", "gray8", dot_screen(), sample_screen()},
      {"a dot, then a written page, 2-byte portrait", "rgb565-portrait", dot_screen(),
       sample_screen()},
      {"a short stroke, then a written page, 2-byte", "rgb565", short_stroke_screen(),
       sample_screen()},
      {"white, then a written page, 4-byte", "bgra", blank_screen(), sample_screen()},
      {"a lined page, then writing, 2-byte", "rgb565", ruled_screen(54, 0), sample_screen()},
  };
  for (const Detection& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout& layout = named(c.layout);
    const Bytes first = encode_pass(c.first, layout, Filler::Random);
    const Bytes second = encode_pass(c.second, layout, Filler::Random);
    const Ran ran = run_passes({&first, &first, &first, &second, &second, &second}, std::nullopt);
    ASSERT_TRUE(ran.end) << ran.end.error() << "\n" << ran.all_said();
    ASSERT_TRUE(ran.end->layout);
    EXPECT_EQ(ran.end->layout->name, c.layout) << ran.all_said();
    EXPECT_TRUE(ran.newest.pixels == quantised(c.second, layout.format).pixels) << ran.all_said();
    ASSERT_FALSE(ran.said.empty());
    EXPECT_EQ(ran.said.back(),
              "found the layout: " + describe(layout) + "; pin it with --layout " + c.layout)
        << ran.all_said();
    // Before that, only what is not known yet.
    for (std::size_t i = 0; i + 1 < ran.said.size(); ++i) {
      EXPECT_EQ(ran.said[i].find("pin it"), std::string::npos) << ran.all_said();
    }
  }
}

// Ruled and grid pages (the tablet's templates) repeat within a pass; a still stream of them is
// found at its true pass length, not at the fraction of it a repeat suggests. Which way a page of
// plain rules is stored a still screen may not tell: then the layout is stated as a guess, and
// what is stated as found is right.
TEST(Pipeline, FindsAStillRuledPageAtItsTruePassLength) {
  for (const char* name : {"rgb565", "rgb565-portrait", "gray8", "bgra"}) {
    for (const int spacing : {27, 54, 78}) {
      for (const bool grid : {false, true}) {
        for (const std::uint8_t ink : {std::uint8_t{0}, std::uint8_t{160}}) {
          SCOPED_TRACE(std::string(name) + ", every " + std::to_string(spacing) +
                       (grid ? " grid" : " lined") + ", ink " + std::to_string(ink));
          const Layout& layout = named(name);
          const Picture page = ruled_screen(spacing, ink, grid);
          const Bytes pass = encode_pass(page, layout, Filler::Random);
          const Ran ran = run_passes({&pass, &pass, &pass}, std::nullopt);
          ASSERT_TRUE(ran.end) << ran.end.error();
          ASSERT_TRUE(ran.end->layout);
          EXPECT_EQ(ran.end->layout->pass_length, layout.pass_length) << ran.all_said();
          ASSERT_EQ(ran.said.size(), 1u) << ran.all_said();
          if (ran.said.front().starts_with("found the layout: ")) {
            EXPECT_EQ(*ran.end->layout, layout) << ran.all_said();
            EXPECT_TRUE(ran.newest.pixels == quantised(page, layout.format).pixels)
                << ran.all_said();
          } else {
            EXPECT_TRUE(ran.said.front().starts_with("guessed the layout: ")) << ran.all_said();
          }
          // The layout the tablet firmwares of 3.6 to 3.23 use is told on any of them.
          if (layout.name == "rgb565") {
            EXPECT_EQ(*ran.end->layout, layout) << ran.all_said();
          }
        }
      }
    }
  }
}

// What cannot be told is not stated: a white screen's layout is not known yet, and noise is a
// guess; neither gets a pin.
TEST(Pipeline, SaysWhenTheLayoutIsNotKnown) {
  const struct {
    const char* what;
    const char* layout;
    Picture screen;
    const char* says;
  } cases[] = {
      {"white, 4-byte", "bgra", blank_screen(),
       "the screen is blank, which any layout shows the same: the layout is not known yet"},
      {"white, 1-byte", "gray8", blank_screen(),
       "the screen is blank, which any layout shows the same: the layout is not known yet"},
      {"gray noise, 2-byte portrait", "rgb565-portrait", noise_screen(), "guessed the layout: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout& layout = named(c.layout);
    const Bytes pass = encode_pass(c.screen, layout, Filler::White);
    const Ran ran = run_passes({&pass, &pass, &pass}, std::nullopt);
    ASSERT_TRUE(ran.end) << ran.end.error();
    ASSERT_FALSE(ran.said.empty());
    EXPECT_EQ(ran.said.front().substr(0, std::string(c.says).size()), c.says) << ran.all_said();
    EXPECT_EQ(ran.all_said().find("pin it"), std::string::npos) << ran.all_said();
    EXPECT_EQ(ran.pictures, 1u);
  }
}

}  // namespace
}  // namespace pixrelay::view
