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

/// `picture` (of either kind) turned by `turn` (first `rotate` degrees clockwise, then flipped
/// top to bottom), pixel by pixel.
Picture turned(const Picture& picture, Orientation turn);

/// What fills a pass outside its picture.
enum class Filler { Zeros, Random, White };

/// One pass of `layout` holding `upright` (a 1404 x 1872 screen) stored as the layout stores
/// it: the inverse of its upright turn, the pixels in its format (gray in RGB565 as
/// r = g >> 3, g6 = g >> 2, b = g >> 3; gray in B, G, R, 255), the rest of the pass filled with
/// `filler` (Random: a fixed pseudo-random sequence).
std::vector<std::uint8_t> encode_pass(const Picture& upright, const Layout& layout,
                                      Filler filler = Filler::Zeros);

/// A colour as the tablet stores it.
struct Colour {
  std::uint8_t blue, green, red;
};
/// The highlighter's yellow and a coloured pen's red.
inline constexpr Colour HIGHLIGHTER_YELLOW{.blue = 0, .green = 255, .red = 255};
inline constexpr Colour PEN_RED{.blue = 40, .green = 30, .red = 220};

/// A gray screen as a colour picture (blue = green = red = the gray level, then 255).
Picture in_colour(const Picture& gray);

/// Where `colour_screen` paints its strokes, in the upright screen's pixels: a highlighter's
/// band over a line of the sample screen's text, and a pen line below it.
inline constexpr std::size_t HIGHLIGHT_X = 200, HIGHLIGHT_Y = 412, HIGHLIGHT_WIDTH = 800,
                             HIGHLIGHT_HEIGHT = 36;
inline constexpr std::size_t PEN_X = 300, PEN_Y = 700, PEN_WIDTH = 700, PEN_HEIGHT = 5;

/// `screen` (a colour picture) with a highlighter stroke of `colour` over the rectangle: as the
/// tablet blends it, white turns into the colour and ink stays dark (each channel times the
/// colour's).
void highlight(Picture& screen, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
               Colour colour);
/// `screen` (a colour picture) with the rectangle painted over in `colour`, as a pen draws.
void paint(Picture& screen, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
           Colour colour);

/// The sample screen in colour, with a yellow highlighter stroke and a red pen line (above).
const Picture& colour_screen();

/// Whether the sample screen's paper is white for 4 pixels around (x, y) of the upright screen,
/// so that a stroke's colour there is its own even where scaling mixes neighbouring pixels.
bool white_paper_around(std::size_t x, std::size_t y);

/// One pass as a tablet of firmware 3.24 or later holds `upright` (1404 x 1872, gray or
/// colour): 2,629,632 bytes of `filler`, then the picture's rows in order, top row first, each
/// pixel blue, green, red, 255; 13,142,784 bytes in all.
std::vector<std::uint8_t> tablet_bgra_pass(const Picture& upright, Filler filler = Filler::Zeros);

/// The passes one after the other, as the decoded stream holds them.
std::vector<std::uint8_t> stream_of(std::initializer_list<const std::vector<std::uint8_t>*> passes);

}  // namespace pixrelay::view::fixtures
