/*
 * Draws synthetic tablet screens pixel by pixel, then turns, colours and packs them into raw byte
 * passes. The pictures start white; the drawn ones go through a small canvas that lays round dabs
 * along lines, with handwriting and pen strokes placed by random generators with fixed seeds. One
 * coordinate mapping serves both the turning of a picture and the encoder, which walks the stored
 * pixels and looks up the upright pixel each one shows. The sample screens are built on first use
 * and then shared by reference, the coloured one starting from the plain one. Pixels are written
 * last in a pass, over the filler, so filler survives only where no pixel lands.
 */
#include "layout_fixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "support/sample_random.h"

namespace pixrelay::view::fixtures {
namespace {

// Signed copies of the screen size, so that coordinates may go below zero before they are clamped
// and mix with int loop counters.
constexpr int W = static_cast<int>(SCREEN_WIDTH);
constexpr int H = static_cast<int>(SCREEN_HEIGHT);

using Random = pixrelay::testing::SampleRandom;

// Drawing on an upright screen; ink only darkens.
class Canvas {
 public:
  // Keeps a reference, so the picture must outlive the canvas. Pixels are addressed with one byte
  // each and a row length of SCREEN_WIDTH, so only a gray picture of full screen size fits.
  explicit Canvas(Picture& picture) : picture_(picture) {}

  // A round pen tip of `radius` at (x, y), with a one-pixel soft edge.
  void dab(double x, double y, double radius, int ink) {
    // The square is clipped to the screen, so a dab partly outside is cut off and one wholly
    // outside leaves an empty loop.
    const int x0 = std::max(0, static_cast<int>(x - radius - 1));
    const int x1 = std::min(W - 1, static_cast<int>(x + radius + 1));
    const int y0 = std::max(0, static_cast<int>(y - radius - 1));
    const int y1 = std::min(H - 1, static_cast<int>(y + radius + 1));
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        // Coverage falls from 1 to 0 over the pixel around the rim. With radius 2, a pixel 1.5
        // away is fully inked, one 2 away half, and one 2.5 away not at all; half cover of ink 0
        // gives level 128.
        const double cover = std::clamp(radius + 0.5 - std::hypot(px - x, py - y), 0.0, 1.0);
        if (cover <= 0) continue;
        const int level = static_cast<int>(std::lround(255 - cover * (255 - ink)));
        std::uint8_t& pixel =
            picture_
                .pixels[static_cast<std::size_t>(py) * SCREEN_WIDTH + static_cast<std::size_t>(px)];
        // Keeping the darker value stops overlapping dabs from adding up, so a line made of many
        // dabs keeps its soft edge and a lighter stroke does not wash out a darker one.
        pixel = static_cast<std::uint8_t>(std::min<int>(pixel, level));
      }
    }
  }

  void line(double xa, double ya, double xb, double yb, double radius, int ink) {
    // Spaces the dabs about half a pixel apart so that they merge into a smooth stroke. The
    // minimum of 1 avoids a division by zero for a line of no length, which then becomes a dot.
    const int steps = std::max(1, static_cast<int>(std::hypot(xb - xa, yb - ya) * 2));
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      dab(xa + (xb - xa) * t, ya + (yb - ya) * t, radius, ink);
    }
  }

  void box(double x0, double y0, double x1, double y1, double radius, int ink) {
    line(x0, y0, x1, y0, radius, ink);
    line(x1, y0, x1, y1, radius, ink);
    line(x1, y1, x0, y1, radius, ink);
    line(x0, y1, x0, y0, radius, ink);
  }

  // Approximates the circle by 48 chords; for r = 16 each is about 2 pixels long, so the corners
  // do not show.
  void ring(double cx, double cy, double r, double radius, int ink) {
    constexpr int STEPS = 48;
    for (int i = 0; i < STEPS; ++i) {
      const double a = 6.283185307 * i / STEPS, b = 6.283185307 * (i + 1) / STEPS;
      line(cx + r * std::cos(a), cy + r * std::sin(a), cx + r * std::cos(b), cy + r * std::sin(b),
           radius, ink);
    }
  }

 private:
  Picture& picture_;
};

// The left-hand toolbar: icons 48 pixels wide, 96 apart, a thin rule beside them. Three of
// them are the same (as a toolbar's layer or page buttons are), so that the screen repeats
// itself in places.
void toolbar(Canvas& canvas) {
  const double x0 = 34, x1 = 82;
  for (int i = 0; i < 12; ++i) {
    const double y0 = 60 + 96.0 * i, y1 = y0 + 48, cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    switch (i) {
      case 0:  // menu: three bars
        for (int bar = 0; bar < 3; ++bar)
          canvas.line(x0 + 4, y0 + 10 + 14 * bar, x1 - 4, y0 + 10 + 14 * bar, 2, 0);
        break;
      case 1:  // pen
        canvas.line(x0 + 6, y1 - 6, x1 - 8, y0 + 8, 4, 0);
        canvas.line(x0 + 4, y1 - 4, x0 + 10, y1 - 10, 1.5, 0);
        break;
      case 2:  // eraser
        canvas.box(x0 + 6, y0 + 14, x1 - 6, y1 - 14, 2, 0);
        canvas.line(cx, y0 + 14, cx, y1 - 14, 2, 0);
        break;
      case 3:  // lasso
        canvas.ring(cx, cy - 4, 16, 1.5, 0);
        canvas.line(cx - 4, cy + 12, cx - 10, y1 - 2, 1.5, 0);
        break;
      case 4:
      case 5:
      case 6:  // the same button three times
        canvas.box(x0 + 8, y0 + 8, x1 - 8, y1 - 8, 2, 40);
        canvas.line(x0 + 14, cy, x1 - 14, cy, 2, 40);
        break;
      case 7:  // undo
        canvas.ring(cx + 2, cy + 4, 14, 2, 0);
        canvas.line(x0 + 4, cy - 6, x0 + 12, cy + 4, 2, 0);
        break;
      case 8:  // redo
        canvas.ring(cx - 2, cy + 4, 14, 2, 0);
        canvas.line(x1 - 4, cy - 6, x1 - 12, cy + 4, 2, 0);
        break;
      default:  // a filled dot and a gray one
        // Index 9 gives a black dot of radius 14; 10 and 11 both give a gray one of radius 9.
        canvas.dab(cx, cy, i == 9 ? 14 : 9, i == 9 ? 0 : 128);
        break;
    }
  }
  // At radius 0.6 the centre column gets the full level 200, while the columns beside it get a
  // cover of only 0.1 and stay close to white.
  canvas.line(116, 0, 116, H - 1, 0.6, 200);
  // Page number at the bottom right: a few digits' strokes.
  for (int digit = 0; digit < 3; ++digit) {
    const double x = W - 120 + 20.0 * digit;
    canvas.box(x, H - 70, x + 12, H - 46, 1.2, 60);
  }
}

// Scribbles a letter-like shape as a chain of strokes, each starting where the last one ended.
// Some letters reach 14 pixels above the 22-pixel body and some 12 below the baseline. Each random
// draw has its own statement, which fixes their order; adding or removing one shifts all that is
// drawn later from the same generator.
void letter(Canvas& canvas, Random& random, double x, double baseline, double width, int ink) {
  const double x_height = 22;
  const double top = baseline - x_height - (random.between(0, 4) == 0 ? 14 : 0);
  const double bottom = baseline + (random.between(0, 6) == 0 ? 12 : 0);
  double px = x + random.unit() * width;
  double py = baseline - random.unit() * x_height;
  for (int stroke = random.between(3, 5); stroke > 0; --stroke) {
    const double nx = x + random.unit() * width;
    const double ny = top + random.unit() * (bottom - top);
    canvas.line(px, py, nx, ny, 1.6, ink);
    px = nx;
    py = ny;
  }
}

void text_rows(Canvas& canvas, Random& random) {
  const int left = 200, right = W - 110;
  const int ink = random.between(0, 40);
  // With H = 1872 the baselines run from 220 to 1692, which makes 33 rows at most, less those
  // skipped as breaks.
  for (double baseline = 220; baseline < H - 140; baseline += 46) {
    if (random.between(0, 4) == 0) continue;  // a paragraph break
    // A slope of at most 0.005 either way, so a full row of 1094 pixels drifts by no more than
    // about 5.5 pixels.
    const double slant = (random.unit() - 0.5) * 0.01;
    const int end = random.between(0, 2) == 0 ? random.between(left + 200, right) : right;
    double x = left + (random.between(0, 5) == 0 ? 60 : 0);
    // A word starts only with more than 40 pixels left, and its letters stop once x reaches the
    // end, so the last word may be cut short. The last letter can still run a little past the end.
    while (x < end - 40) {
      const int letters = random.between(2, 9);
      for (int i = 0; i < letters && x < end; ++i) {
        const double width = random.between(10, 18);
        letter(canvas, random, x, baseline + (x - left) * slant, width, ink);
        x += width + 3;
      }
      x += random.between(16, 30);
    }
  }
}

// Walks in steps of 2 pixels while the heading bends by a constant turn plus a slow sine wobble,
// which gives a long curved line. One ink and one radius hold for the whole stroke.
void pen_stroke(Canvas& canvas, Random& random) {
  const double radius = 1.5 + random.unit() * 2.5;
  const int ink = random.between(0, 90);
  double x = random.between(250, W - 150), y = random.between(150, H - 150);
  double heading = random.unit() * 6.2832;
  const double turn = (random.unit() - 0.5) * 0.08, wobble = random.unit() * 0.05;
  for (int step = random.between(150, 500); step > 0; --step) {
    const double nx = x + 2 * std::cos(heading), ny = y + 2 * std::sin(heading);
    // A step that would leave the area is not drawn: the heading is reversed and the position
    // stays, so the pen goes back the way it came. The step still counts, which keeps the loop
    // finite. The left limit of 150 keeps the stroke clear of the toolbar rule at 116.
    if (nx < 150 || nx > W - 20 || ny < 20 || ny > H - 20) {
      heading += 3.1416;
      continue;
    }
    canvas.line(x, y, nx, ny, radius, ink);
    x = nx;
    y = ny;
    heading += turn + wobble * std::sin(step * 0.05);
  }
}

Picture make_screen(int extra_strokes) {
  Picture picture = blank_screen();
  Canvas canvas(picture);
  // A fixed seed, and a fixed order of the calls below, which share this generator. Reordering
  // them or changing what one draws alters the sample screen.
  Random random(20240611);
  toolbar(canvas);
  text_rows(canvas, random);
  for (int i = 0; i < 4; ++i) pen_stroke(canvas, random);
  // Extra strokes have their own generator and come last, so a screen with one extra stroke equals
  // the plain screen plus that stroke, and the extra stroke does not depend on how many numbers
  // the base drawing used.
  Random later(77);
  for (int i = 0; i < extra_strokes; ++i) pen_stroke(canvas, later);
  return picture;
}

// Where the pixel at (x, y) of a width x height picture goes when the picture is turned by
// `turn`, and the turned picture's width and height.
struct Place {
  std::size_t x, y, width, height;
};
// Needs x < width and y < height, since the subtractions are unsigned. For a 1404 x 1872 picture
// turned by 90, (0, 0) goes to (1871, 0) in a picture 1872 wide and 1404 high.
Place place(std::size_t x, std::size_t y, std::size_t width, std::size_t height, Orientation turn) {
  Place p{};
  // Brings negative and large angles into 0 to 359: -90 becomes 270 and 450 becomes 90. An angle
  // such as 45 ends in the exception.
  switch (((turn.rotate % 360) + 360) % 360) {
    case 0:
      p = {x, y, width, height};
      break;
    case 90:  // clockwise: the left column becomes the top row
      p = {height - 1 - y, x, height, width};
      break;
    case 180:
      p = {width - 1 - x, height - 1 - y, width, height};
      break;
    case 270:  // counter-clockwise: the top row becomes the left column
      p = {y, width - 1 - x, height, width};
      break;
    default:
      throw std::invalid_argument("rotate must be 0, 90, 180 or 270");
  }
  // The flip is upside down and comes after the turn, so it has to use the turned height in p, not
  // the height passed in.
  if (turn.flip) p.y = p.height - 1 - p.y;
  return p;
}

}  // namespace

const Picture& sample_screen() {
  // Built on the first call and kept until the program ends, so callers share one picture and the
  // reference stays valid.
  static const Picture screen = make_screen(0);
  return screen;
}

const Picture& sample_screen_stroked() {
  static const Picture screen = make_screen(1);
  return screen;
}

Picture blank_screen() {
  return {.width = SCREEN_WIDTH,
          .height = SCREEN_HEIGHT,
          .pixels = std::vector<std::uint8_t>(SCREEN_PIXELS, 255)};
}

// Writes hard one-pixel lines straight into the pixels, without the canvas's soft edge. The
// spacing must be positive, since the loops advance by it. Grid columns begin at y = 120, level
// with the first row, so the band above stays blank.
Picture ruled_screen(int spacing, std::uint8_t ink, bool grid) {
  Picture picture = blank_screen();
  // A margin at the top and at the left, as the tablet's templates leave one.
  for (int y = 120; y < H; y += spacing) {
    for (int x = 0; x < W; ++x) picture.pixels[static_cast<std::size_t>(y * W + x)] = ink;
  }
  if (grid) {
    for (int x = 40; x < W; x += spacing) {
      for (int y = 120; y < H; ++y) picture.pixels[static_cast<std::size_t>(y * W + x)] = ink;
    }
  }
  return picture;
}

Picture dot_screen() {
  Picture picture = blank_screen();
  Canvas canvas(picture);
  canvas.dab(700, 900, 3, 0);
  return picture;
}

Picture short_stroke_screen() {
  Picture picture = blank_screen();
  Canvas canvas(picture);
  canvas.line(500, 700, 560, 720, 2, 0);
  return picture;
}

Picture noise_screen() {
  Picture picture = blank_screen();
  Random random(4242);
  // The shift keeps the high bits of each number, which become one gray level.
  for (std::uint8_t& g : picture.pixels) g = static_cast<std::uint8_t>(random.next() >> 56);
  return picture;
}

// Gives the levels that remain after a trip through the six green bits of RGB565, for comparison
// with a picture decoded from that format. Other formats come back unchanged.
Picture quantised(const Picture& picture, PixelFormat format) {
  Picture out = picture;
  if (format == PixelFormat::Rgb565) {
    for (std::uint8_t& g : out.pixels) {
      const unsigned six = g >> 2;
      // Refills the two lost low bits from the top two, so that the ends of the scale survive: 255
      // becomes 63 and then 255 again, while 100 becomes 25 and then 101.
      g = static_cast<std::uint8_t>(six << 2 | six >> 4);
    }
  }
  return out;
}

Picture turned(const Picture& picture, Orientation turn) {
  Picture out{.width = 0, .height = 0, .kind = picture.kind, .pixels = {}};
  const std::size_t bytes = bytes_of(picture.kind);
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      const Place p = place(x, y, picture.width, picture.height, turn);
      // The turned size is known only once place has answered, so the buffer is made at the first
      // pixel. A picture without pixels therefore comes back as 0 x 0.
      if (out.pixels.empty()) {
        out.width = p.width;
        out.height = p.height;
        out.pixels.assign(p.width * p.height * bytes, 0);
      }
      // Moves a whole pixel of one or four bytes at a time, so the channel order inside it is
      // untouched by the turn.
      std::copy_n(
          picture.pixels.begin() + static_cast<std::ptrdiff_t>((y * picture.width + x) * bytes),
          bytes, out.pixels.begin() + static_cast<std::ptrdiff_t>((p.y * p.width + p.x) * bytes));
    }
  }
  return out;
}

// Takes a gray picture, one byte per pixel; each level is repeated for blue, green and red, and
// the fourth byte is 255.
Picture in_colour(const Picture& gray) {
  Picture out{.width = gray.width, .height = gray.height, .kind = PixelKind::bgrx, .pixels = {}};
  out.pixels.reserve(gray.pixels.size() * 4);
  for (const std::uint8_t level : gray.pixels)
    out.pixels.insert(out.pixels.end(), {level, level, level, 255});
  return out;
}

// Tests the 9 x 9 square centred on (x, y) in the plain sample screen, whatever has been coloured
// elsewhere. The point must lie at least 4 pixels inside each edge, because the coordinates are
// unsigned and not clipped.
bool white_paper_around(std::size_t x, std::size_t y) {
  const Picture& paper = sample_screen();
  for (std::size_t row = y - 4; row <= y + 4; ++row) {
    for (std::size_t column = x - 4; column <= x + 4; ++column) {
      if (paper.pixels[row * paper.width + column] != 255) return false;
    }
  }
  return true;
}

// Multiplies each channel like see-through ink: white paper takes the colour itself and black
// writing stays black. A level of 128 under a channel of 200 gives 100. The picture must have four
// bytes per pixel and contain the whole rectangle.
void highlight(Picture& screen, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
               Colour colour) {
  for (std::size_t row = y; row < y + height; ++row) {
    for (std::size_t column = x; column < x + width; ++column) {
      std::uint8_t* pixel = screen.pixels.data() + (row * screen.width + column) * 4;
      pixel[0] = static_cast<std::uint8_t>(pixel[0] * colour.blue / 255);
      pixel[1] = static_cast<std::uint8_t>(pixel[1] * colour.green / 255);
      pixel[2] = static_cast<std::uint8_t>(pixel[2] * colour.red / 255);
    }
  }
}

// Replaces the colour outright, hiding what was below, and leaves the fourth byte alone. It has
// the same needs as highlight.
void paint(Picture& screen, std::size_t x, std::size_t y, std::size_t width, std::size_t height,
           Colour colour) {
  for (std::size_t row = y; row < y + height; ++row) {
    for (std::size_t column = x; column < x + width; ++column) {
      std::uint8_t* pixel = screen.pixels.data() + (row * screen.width + column) * 4;
      pixel[0] = colour.blue;
      pixel[1] = colour.green;
      pixel[2] = colour.red;
    }
  }
}

const Picture& colour_screen() {
  static const Picture screen = [] {
    Picture coloured = in_colour(sample_screen());
    highlight(coloured, HIGHLIGHT_X, HIGHLIGHT_Y, HIGHLIGHT_WIDTH, HIGHLIGHT_HEIGHT,
              HIGHLIGHTER_YELLOW);
    // Painted after the highlighter, so the pen's colour stays exact even where the two might
    // overlap.
    paint(coloured, PEN_X, PEN_Y, PEN_WIDTH, PEN_HEIGHT, PEN_RED);
    return coloured;
  }();
  return screen;
}

std::vector<std::uint8_t> tablet_bgra_pass(const Picture& upright, Filler filler) {
  // The pixels take 1404 x 1872 x 4 = 10,513,152 bytes, which together with the prefix is exactly
  // the pass, so only the prefix keeps its filler.
  constexpr std::size_t PREFIX = 2'629'632, PASS = 13'142'784;
  if (upright.width != SCREEN_WIDTH || upright.height != SCREEN_HEIGHT) {
    throw std::invalid_argument("tablet_bgra_pass takes an upright 1404 x 1872 screen");
  }
  std::vector<std::uint8_t> pass(PASS, filler == Filler::White ? 0xFF : 0);
  if (filler == Filler::Random) {
    // Seeded with the pass length, so passes of equal length get the same filler.
    Random random(PASS);
    for (std::uint8_t& byte : pass) byte = static_cast<std::uint8_t>(random.next() >> 56);
  }
  std::uint8_t* to = pass.data() + PREFIX;
  for (std::size_t i = 0; i < SCREEN_PIXELS; ++i, to += 4) {
    if (upright.kind == PixelKind::gray) {
      to[0] = to[1] = to[2] = upright.pixels[i];
    } else {
      // Copies blue, green and red only; the fourth byte is set to 255 below for both kinds of
      // picture.
      std::copy_n(upright.pixels.data() + i * 4, 3, to);
    }
    to[3] = 255;
  }
  return pass;
}

// Reads the picture as one byte per pixel, so it must be gray. The layout's rows must fit between
// its offset and pass_length; bytes outside the pixels, such as padding at the end of a row, keep
// the filler.
std::vector<std::uint8_t> encode_pass(const Picture& upright, const Layout& layout, Filler filler) {
  if (upright.width != SCREEN_WIDTH || upright.height != SCREEN_HEIGHT) {
    throw std::invalid_argument("encode_pass takes an upright 1404 x 1872 screen");
  }
  std::vector<std::uint8_t> pass(layout.pass_length, filler == Filler::White ? 0xFF : 0);
  if (filler == Filler::Random) {
    Random random(layout.pass_length);
    for (std::uint8_t& byte : pass) byte = static_cast<std::uint8_t>(random.next() >> 56);
  }
  const std::size_t bytes = bytes_of(layout.format);
  for (std::size_t sy = 0; sy < layout.height; ++sy) {
    for (std::size_t sx = 0; sx < layout.width; ++sx) {
      // The stored pixel (sx, sy) shows upright where the layout's turn takes it.
      const Place p = place(sx, sy, layout.width, layout.height, layout.upright);
      // Relies on the turned layout being 1404 wide. A layout stored 1872 x 1404 with a turn of 90
      // and no flip fills its first pixel from (1403, 0), the top right corner.
      const std::uint8_t g = upright.pixels[p.y * SCREEN_WIDTH + p.x];
      std::uint8_t* pixel = pass.data() + layout.offset + sy * layout.row_bytes() + sx * bytes;
      switch (layout.format) {
        case PixelFormat::Gray8:
          pixel[0] = g;
          break;
        case PixelFormat::Rgb565: {
          // Five bits of red, six of green and five of blue, low byte first. Level 100 gives 12,
          // 25 and 12, which is 0x632C, stored as 0x2C and then 0x63.
          const unsigned value = (g >> 3) << 11 | (g >> 2) << 5 | (g >> 3);
          pixel[0] = static_cast<std::uint8_t>(value);
          pixel[1] = static_cast<std::uint8_t>(value >> 8);
          break;
        }
        case PixelFormat::Bgra:
          pixel[0] = pixel[1] = pixel[2] = g;
          pixel[3] = 255;
          break;
      }
    }
  }
  return pass;
}

// Joins the passes in the order given, with nothing between them. The pointers must not be null;
// listing one twice repeats that pass.
std::vector<std::uint8_t> stream_of(
    std::initializer_list<const std::vector<std::uint8_t>*> passes) {
  std::vector<std::uint8_t> stream;
  for (const auto* pass : passes) stream.insert(stream.end(), pass->begin(), pass->end());
  return stream;
}

}  // namespace pixrelay::view::fixtures
