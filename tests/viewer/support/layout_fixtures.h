// Sample screens of the tablet and passes built from them, for the layout and detection tests.
// The passes are made by the inverse of each layout's turn, written out pixel by pixel here, so
// that the tests do not check convert_pass against its own walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "layout.h"

namespace pixrelay::view::fixtures {

/// The tablet's screen upright (1404 x 1872 gray, 255 white) as its UI looks: mostly white, a
/// toolbar of small icons on the left (some of them the same icon), a page number, rows of
/// handwriting-like text and a few free pen strokes. The same on every run.
const Picture& sample_screen();
/// The sample screen with one more pen stroke: the screen a moment later.
const Picture& sample_screen_stroked();
/// An all-white screen.
Picture blank_screen();
/// A page of the tablet's lined template (rules of `ink` every `spacing` rows below a top
/// margin) or, with `grid`, its grid template (columns as well).
Picture ruled_screen(int spacing, std::uint8_t ink, bool grid = false);
/// A white screen with one small dot, and one with a short pen stroke: screens that say little.
Picture dot_screen();
Picture short_stroke_screen();
/// Random gray levels everywhere: no rows to line up.
Picture noise_screen();

/// The picture as it comes back from a layout of `format`: RGB565 keeps 6 bits of gray (the
/// green field), widened again as convert_pass does; the other formats keep all 8.
Picture quantised(const Picture& picture, PixelFormat format);

/// `picture` turned by `turn` (first `rotate` degrees clockwise, then flipped top to bottom),
/// pixel by pixel.
Picture turned(const Picture& picture, Orientation turn);

/// What fills a pass outside its picture.
enum class Filler { Zeros, Random, White };

/// One pass of `layout` holding `upright` (a 1404 x 1872 screen) stored as the layout stores
/// it: the inverse of its upright turn, the pixels in its format (gray in RGB565 as
/// r = g >> 3, g6 = g >> 2, b = g >> 3; gray in B, G, R, 255), the rest of the pass filled with
/// `filler` (Random: a fixed pseudo-random sequence).
std::vector<std::uint8_t> encode_pass(const Picture& upright, const Layout& layout,
                                      Filler filler = Filler::Zeros);

/// The passes one after the other, as the decoded stream holds them.
std::vector<std::uint8_t> stream_of(std::initializer_list<const std::vector<std::uint8_t>*> passes);

}  // namespace pixrelay::view::fixtures
