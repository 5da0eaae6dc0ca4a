#include "detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace pixrelay::view {
namespace {

// ---------------------------------------------------------------------------------------------
// Pass length
//
// Two stretches of the stream are compared in spans of SPAN bytes. A span that is equal on both
// sides counts as evidence for the length only when it is not a run of one pixel value
// (periodic with period 4 covers white, black and any flat gray in all three pixel formats):
// flat areas are equal under any guess. A span that differs counts against it.

constexpr std::size_t SPAN = 64;
constexpr std::size_t SAMPLED_SPANS = 4096;
// Below this much evidence from the sampled spans, the whole overlap is compared.
constexpr std::size_t DENSE_BELOW = 32;
constexpr std::size_t DENSE_CHUNK = 4096;
// passes_agree judges a length only with this many bytes beyond the first pass.
constexpr std::size_t AGREE_AFTER = std::size_t{64} << 10;

// splitmix64: a deterministic jitter for sample positions, so that a stride that happens to be
// a multiple of the row length does not sample one column over and over.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool flat(const std::uint8_t* bytes, std::size_t size) {
  return size <= 4 || std::memcmp(bytes, bytes + 4, size - 4) == 0;
}

struct Agreement {
  std::size_t matched = 0;   // equal spans that are not flat
  std::size_t differed = 0;  // spans that differ
  [[nodiscard]] std::size_t evidence() const { return matched + differed; }
  [[nodiscard]] double disagreement() const {
    return evidence() == 0 ? 1.0 : static_cast<double>(differed) / static_cast<double>(evidence());
  }
};

void count_span(const std::uint8_t* a, const std::uint8_t* b, std::size_t size, Agreement& out) {
  if (std::memcmp(a, b, size) != 0) {
    ++out.differed;
  } else if (!flat(a, size)) {
    ++out.matched;
  }
}

// Bytes [0, N - length) against [length, N), in SAMPLED_SPANS spans spread over the overlap.
Agreement compare_sampled(std::span<const std::uint8_t> data, std::size_t length) {
  Agreement agreement;
  if (length == 0 || data.size() <= length) return agreement;
  const std::size_t overlap = data.size() - length;
  const std::uint8_t* a = data.data();
  const std::uint8_t* b = data.data() + length;
  if (overlap <= SPAN) {
    count_span(a, b, overlap, agreement);
    return agreement;
  }
  const std::size_t last = overlap - SPAN;
  const std::size_t stride = std::max<std::size_t>(1, last / SAMPLED_SPANS);
  for (std::size_t k = 0; k < SAMPLED_SPANS; ++k) {
    const std::size_t at = k * stride + static_cast<std::size_t>(mix(k) % stride);
    if (at > last) break;
    count_span(a + at, b + at, SPAN, agreement);
  }
  return agreement;
}

// The whole overlap in chunks, for a screen so blank that the samples saw (almost) nothing. It
// stops early once the two sides clearly disagree.
Agreement compare_dense(std::span<const std::uint8_t> data, std::size_t length) {
  Agreement agreement;
  if (length == 0 || data.size() <= length) return agreement;
  const std::size_t overlap = data.size() - length;
  const std::uint8_t* a = data.data();
  const std::uint8_t* b = data.data() + length;
  for (std::size_t at = 0; at < overlap; at += DENSE_CHUNK) {
    // Each chunk reaches 4 bytes into the next, so that a seam on a chunk boundary counts.
    count_span(a + at, b + at, std::min(DENSE_CHUNK + 4, overlap - at), agreement);
    if (agreement.differed >= 16 && agreement.differed > agreement.matched) break;
  }
  return agreement;
}

Agreement compare_passes(std::span<const std::uint8_t> data, std::size_t length) {
  Agreement agreement = compare_sampled(data, length);
  if (agreement.evidence() < DENSE_BELOW) agreement = compare_dense(data, length);
  return agreement;
}

// A length is taken when at least four in five of the spans that tell show the same bytes: a
// pen stroke between the passes changes a few spans, a wrong length nearly all that hold ink.
bool accepted(const Agreement& agreement) {
  return agreement.matched >= 1 && agreement.differed * 4 <= agreement.matched;
}

struct Candidate {
  std::size_t length;
  Agreement agreement;
};

// The accepted lengths nearly as good as the best, shortest first: a multiple of the pass length
// agrees as well as the pass length itself (or a little worse on a changing screen), and so may
// a fraction of it on a screen that repeats itself (a ruled page), which only the picture tells.
std::vector<std::size_t> choose(std::vector<Candidate> candidates) {
  double best = 1.0;
  bool any = false;
  for (const Candidate& candidate : candidates) {
    if (!accepted(candidate.agreement)) continue;
    any = true;
    best = std::min(best, candidate.agreement.disagreement());
  }
  std::vector<std::size_t> lengths;
  if (!any) return lengths;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& x, const Candidate& y) { return x.length < y.length; });
  for (const Candidate& candidate : candidates) {
    if (accepted(candidate.agreement) && candidate.agreement.disagreement() <= best + 0.05) {
      lengths.push_back(candidate.length);
    }
  }
  return lengths;
}

// The table's pass lengths, and those of their whole fractions that could still hold a screen
// (a pass can be no shorter than the picture at one byte a pixel): if a table length agrees
// because the true pass is a half or a fifth of it, the smaller one must win.
std::vector<std::size_t> table_lengths(std::size_t available) {
  std::vector<std::size_t> lengths;
  for (const Layout& layout : known_layouts()) {
    for (std::size_t parts = 1; parts <= 5; ++parts) {
      if (layout.pass_length % parts != 0) continue;
      const std::size_t length = layout.pass_length / parts;
      if (length < SCREEN_PIXELS || length > MAX_DETECTED_PASS || 2 * length > available) continue;
      lengths.push_back(length);
    }
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  return lengths;
}

// Anchors: windows of distinctive bytes in the first half of the data, whose next appearances
// at least a screen's worth of bytes further on propose pass lengths.
constexpr std::size_t ANCHOR = 32;
constexpr std::size_t ANCHORS = 16;
constexpr std::size_t WINDOW_TRIES = 64;
constexpr std::size_t OCCURRENCES = 3;
// memchr stops for the anchor's rarest byte: beyond this many the anchor is given up.
constexpr std::size_t HIT_BUDGET = std::size_t{1} << 17;

struct ByteCounts {
  std::array<std::uint32_t, 256> counts{};
  std::uint32_t total = 0;
};

ByteCounts count_bytes(std::span<const std::uint8_t> data) {
  ByteCounts counts;
  const std::size_t stride = std::max<std::size_t>(1, data.size() / 65536) | 1;
  for (std::size_t at = 0; at < data.size(); at += stride) {
    ++counts.counts[data[at]];
    ++counts.total;
  }
  return counts;
}

// The first position at or after `from` (and before `to`) where data[i] != data[i + 4].
std::optional<std::size_t> next_change(std::span<const std::uint8_t> data, std::size_t from,
                                       std::size_t to) {
  constexpr std::size_t STEP = 256;
  to = std::min(to, data.size() - 4);
  const std::uint8_t* d = data.data();
  std::size_t at = from;
  while (at + STEP <= to && std::memcmp(d + at, d + at + 4, STEP) == 0) at += STEP;
  for (; at < to; ++at) {
    if (d[at] != d[at + 4]) return at;
  }
  return std::nullopt;
}

struct Anchor {
  std::size_t at;   // the window's start
  std::size_t key;  // the index in the window of its rarest byte
};

// A distinctive window in [from, to): one that is not flat, whose rarest byte is rare in the
// data (so that memchr for it skips most bytes). The rarest of the windows tried.
std::optional<Anchor> find_anchor(std::span<const std::uint8_t> data, const ByteCounts& counts,
                                  std::size_t from, std::size_t to) {
  std::optional<Anchor> best;
  std::uint32_t best_count = 0;
  std::size_t at = from;
  for (std::size_t tries = 0; tries < WINDOW_TRIES; ++tries) {
    const auto change = next_change(data, at, to);
    if (!change) break;
    const std::size_t start = *change >= ANCHOR / 2 ? *change - ANCHOR / 2 : 0;
    if (start + ANCHOR > to) break;
    std::size_t key = 0;
    for (std::size_t i = 1; i < ANCHOR; ++i) {
      if (counts.counts[data[start + i]] < counts.counts[data[start + key]]) key = i;
    }
    const std::uint32_t count = counts.counts[data[start + key]];
    if (!best || count < best_count) {
      best = Anchor{.at = start, .key = key};
      best_count = count;
    }
    // Rare enough: fewer than one byte in a thousand.
    if (static_cast<std::uint64_t>(best_count) * 1000 <= counts.total) break;
    at = start + ANCHOR;
  }
  // More common than one byte in a hundred: memchr would stop too often to be quick.
  if (best && static_cast<std::uint64_t>(best_count) * 100 > counts.total) return std::nullopt;
  return best;
}

// The distances, between `low` and `high`, from the anchor to its next appearances.
std::vector<std::size_t> recurrences(std::span<const std::uint8_t> data, const Anchor& anchor,
                                     std::size_t low, std::size_t high) {
  std::vector<std::size_t> distances;
  const std::uint8_t* d = data.data();
  const std::uint8_t* needle = d + anchor.at;
  const std::uint8_t key = needle[anchor.key];
  const std::size_t first = anchor.at + low;
  const std::size_t last = std::min(anchor.at + high, data.size() - ANCHOR);  // window starts
  if (first > last) return distances;
  const std::uint8_t* at = d + first + anchor.key;
  const std::uint8_t* end = d + last + anchor.key + 1;
  for (std::size_t hits = 0; at < end && hits < HIT_BUDGET; ++hits) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, key, static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    const std::uint8_t* window = at - anchor.key;
    if (std::memcmp(window, needle, ANCHOR) == 0) {
      distances.push_back(static_cast<std::size_t>(window - needle));
      if (distances.size() == OCCURRENCES) break;
    }
    ++at;
  }
  return distances;
}

// ---------------------------------------------------------------------------------------------
// Picture

void to_gray(const std::uint8_t* row, std::size_t n, PixelFormat format, std::uint8_t* out) {
  pixels_to_gray(row, n, format, out);
}

// A gray level stored as RGB565 has equal red and blue fields and a green field of one more
// bit that agrees with them (allowing for rounding).
inline bool gray_rgb565(const std::uint8_t* pixel) {
  const unsigned value = pixel[0] | static_cast<unsigned>(pixel[1]) << 8;
  const unsigned red = value >> 11, green = (value >> 5) & 63, blue = value & 31;
  const unsigned half_green = green >> 1;
  return red == blue && (half_green > red ? half_green - red : red - half_green) <= 1;
}

constexpr std::size_t SAMPLED_ROW_PAIRS = 96;
constexpr unsigned INK = 128;        // a gray below this is ink
constexpr unsigned CLOSE = 64;       // two levels this close continue a stroke
constexpr std::size_t MIN_INK = 64;  // fewer ink positions than this: a blank screen
constexpr double LINED_UP = 0.25;    // how much more ink continues below than beside
// Fewer ink positions than this in the sampled rows: a guess that more content may overturn.
constexpr std::size_t EVIDENT_INK = 1024;

// What sampled pairs of neighbouring rows show about a layout's picture. Ink that continues in
// the row below is counted, and, as a baseline, ink that "continues" a third of a row aside in
// the row below: in a picture that lines up the first is far more common than the second; in a
// sheared one, or in noise, they are about as common.
struct RowStats {
  std::size_t ink = 0;        // positions with ink in either row of a pair (pairs not flat)
  std::size_t continued = 0;  // ... of which the ink continues in the other row
  std::size_t ink_aside = 0;  // the same, against the other row's pixel a third of a row aside
  std::size_t continued_aside = 0;
  std::size_t kind_checked = 0;  // pixels whose kind could be checked
  std::size_t kind_ok = 0;       // ... and that are of the layout's kind
  [[nodiscard]] bool blank() const { return ink < MIN_INK; }
  [[nodiscard]] double lined_up() const {
    if (blank()) return 0.0;
    const double below = static_cast<double>(continued) / static_cast<double>(ink);
    const double aside =
        ink_aside == 0 ? 0.0
                       : static_cast<double>(continued_aside) / static_cast<double>(ink_aside);
    return below - aside;
  }
};

bool flat_row(const std::vector<std::uint8_t>& row) {
  return std::all_of(row.begin(), row.end(), [&](std::uint8_t v) { return v == row.front(); });
}

// Counts, over n positions, those where a or b holds ink and those of them where the two levels
// are close. Branch-free and vectorisable: on noise the branches would be taken at random.
inline void count_ink(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t& ink,
                      std::size_t& continued) {
  std::uint32_t inks = 0, close = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const int u = a[x], v = b[x];
    const std::uint32_t is_ink = std::min(u, v) < static_cast<int>(INK);
    const int d = u - v;
    inks += is_ink;
    close += is_ink & static_cast<std::uint32_t>(d <= static_cast<int>(CLOSE) &&
                                                 d >= -static_cast<int>(CLOSE));
  }
  ink += inks;
  continued += close;
}

// One pair of rows (or row pieces) of gray levels, into `stats`. Two rows of one and the same
// value tell nothing about the row length.
void compare_rows(const std::vector<std::uint8_t>& here, const std::vector<std::uint8_t>& there,
                  RowStats& stats) {
  const std::size_t n = here.size();
  if (n == 0 || (flat_row(here) && flat_row(there) && here.front() == there.front())) return;
  count_ink(here.data(), there.data(), n, stats.ink, stats.continued);
  // here[x] against there[(x + aside) mod n].
  const std::size_t aside = n / 3;
  count_ink(here.data(), there.data() + aside, n - aside, stats.ink_aside, stats.continued_aside);
  count_ink(here.data() + (n - aside), there.data(), aside, stats.ink_aside, stats.continued_aside);
}

RowStats sample_rows(std::span<const std::uint8_t> pass, const Layout& layout) {
  RowStats stats;
  const std::size_t width = layout.width, height = layout.height;
  const std::size_t row_bytes = layout.row_bytes();
  if (height < 2 || width == 0) return stats;
  std::vector<std::uint8_t> upper(width), lower(width);
  const std::size_t pairs = std::min(SAMPLED_ROW_PAIRS, height - 1);
  for (std::size_t k = 0; k < pairs; ++k) {
    // Evenly spread from the first pair to the last.
    const std::size_t y = pairs == 1 ? 0 : k * (height - 2) / (pairs - 1);
    const std::uint8_t* row = pass.data() + layout.offset + y * row_bytes;
    to_gray(row, width, layout.format, upper.data());
    to_gray(row + row_bytes, width, layout.format, lower.data());
    for (const std::uint8_t* r : {row, row + row_bytes}) {
      if (layout.format == PixelFormat::Bgra) {
        for (std::size_t x = 0; x < width; ++x) stats.kind_ok += r[x * 4 + 3] == 255;
        stats.kind_checked += width;
      } else if (layout.format == PixelFormat::Rgb565) {
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint8_t* pixel = r + x * 2;
          const bool trivial = (pixel[0] == 0xFF && pixel[1] == 0xFF) || (pixel[0] | pixel[1]) == 0;
          if (trivial) continue;
          ++stats.kind_checked;
          stats.kind_ok += gray_rgb565(pixel);
        }
      }
    }
    compare_rows(upper, lower, stats);
  }
  return stats;
}

// Pixels of the layout's kind: every fourth byte 255 in a 4-byte picture; in a 2-byte one,
// nearly all pixels that are neither white nor black a gray in RGB565.
bool of_its_kind(const RowStats& stats, PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
      return true;
    case PixelFormat::Rgb565:
      return stats.kind_checked < 32 || stats.kind_ok * 10 >= stats.kind_checked * 9;
    case PixelFormat::Bgra:
      return stats.kind_ok == stats.kind_checked;
  }
  return false;
}

bool fits(std::span<const std::uint8_t> pass, const Layout& layout) {
  return check_layout(layout).has_value() && layout.offset + layout.picture_bytes() <= pass.size();
}

bool looks_right(const RowStats& stats, const Layout& layout) {
  if (!of_its_kind(stats, layout.format)) return false;
  return stats.blank() || stats.lined_up() >= LINED_UP;
}

// How a picture stored as (format, row length) is turned upright: as the table's layout of that
// shape, or by analogy a landscape picture (rows of 1872) as the 2-byte one and a portrait one
// (rows of 1404) as stored, top row first, as the portrait rows of the table are.
Orientation upright_for(PixelFormat format, std::size_t width) {
  for (const Layout& known : known_layouts()) {
    if (known.format == format && known.width == width) return known.upright;
  }
  return width == SCREEN_HEIGHT ? Orientation{.rotate = 90, .flip = true} : Orientation{};
}

Layout found(std::size_t pass_length, std::size_t offset, std::size_t width, PixelFormat format) {
  Layout layout{.name = "",
                .pass_length = pass_length,
                .offset = offset,
                .width = width,
                .height = SCREEN_PIXELS / width,
                .format = format,
                .upright = upright_for(format, width)};
  for (const Layout& known : known_layouts()) {
    Layout unnamed = known;
    unnamed.name.clear();
    if (unnamed == layout) return known;
  }
  return layout;
}

// A stretch in which every fourth byte is 255, as the positions of its first and last such byte
// (the first at byte 3 or later, as a pixel's alpha byte is). The pass is read once, in blocks
// whose four byte lanes are ANDed together.
struct AlphaRun {
  std::size_t first = 0, last = 0;
  [[nodiscard]] std::size_t count() const { return (last - first) / 4 + 1; }
};

// Every such stretch that could hold the picture (at least SCREEN_PIXELS alpha bytes), longest
// first; of stretches that overlap (white is 255 in every byte lane) only the longest.
std::vector<AlphaRun> alpha_runs(std::span<const std::uint8_t> pass) {
  constexpr std::size_t BLOCK = 4096;
  const std::size_t blocks = pass.size() / BLOCK;
  const std::uint8_t* d = pass.data();
  std::vector<std::uint8_t> lanes(blocks);  // bit j: every byte at j mod 4 in the block is 255
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t all = ~std::uint64_t{0};
    const std::uint8_t* block = d + b * BLOCK;
    for (std::size_t at = 0; at < BLOCK; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, block + at, 8);
      all &= word;
    }
    std::uint8_t bytes[8];
    std::memcpy(bytes, &all, 8);
    std::uint8_t mask = 0;
    for (unsigned j = 0; j < 4; ++j) mask |= ((bytes[j] & bytes[j + 4]) == 0xFF) << j;
    lanes[b] = mask;
  }
  std::vector<AlphaRun> runs;
  for (unsigned j = 0; j < 4; ++j) {
    for (std::size_t b = 0; b < blocks;) {
      if (!(lanes[b] >> j & 1)) {
        ++b;
        continue;
      }
      std::size_t e = b;
      while (e < blocks && (lanes[e] >> j & 1)) ++e;
      // Whole blocks [b, e); reach into the blocks around them byte by byte.
      AlphaRun run{.first = b * BLOCK + j, .last = e * BLOCK - 4 + j};
      while (run.first >= 4 && d[run.first - 4] == 255) run.first -= 4;
      while (run.last + 4 < pass.size() && d[run.last + 4] == 255) run.last += 4;
      // An alpha byte is a pixel's fourth: none before byte 3.
      if (run.first < 3) run.first += 4;
      if (run.first <= run.last && run.count() >= SCREEN_PIXELS) runs.push_back(run);
      b = e;
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const AlphaRun& x, const AlphaRun& y) { return x.count() > y.count(); });
  std::vector<AlphaRun> kept;
  for (const AlphaRun& run : runs) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const AlphaRun& other) {
      return run.first <= other.last + 3 && other.first <= run.last + 3;
    });
    if (!overlaps) kept.push_back(run);
  }
  return kept;
}

// Whether `length` bytes from `from` line up, row piece by row piece, with the bytes one row
// further on (`step` = the row length) or one row back (`step` = minus it): are they more of the
// picture, or a filler beside it?
RowStats stretch_stats(std::span<const std::uint8_t> pass, std::size_t from, std::size_t length,
                       std::ptrdiff_t step, std::size_t row_bytes, PixelFormat format) {
  RowStats stats;
  const std::size_t bytes = bytes_of(format);
  std::vector<std::uint8_t> here, there;
  for (std::size_t piece = from; piece < from + length; piece += row_bytes) {
    const std::size_t pixels = std::min(row_bytes, from + length - piece) / bytes;
    const std::uint8_t* a = pass.data() + piece;
    const std::uint8_t* b = a + step;
    here.resize(pixels);
    there.resize(pixels);
    to_gray(a, pixels, format, here.data());
    to_gray(b, pixels, format, there.data());
    compare_rows(here, there, stats);
  }
  return stats;
}

// Of two places for a picture of `picture` bytes in rows of `row_bytes`, `first` and `second`
// (second > first), the one whose left-out bytes look like a filler rather than picture: the
// bytes between the two starts are the first place's top rows, and those between the two ends
// the second place's bottom rows. Each is compared with the row next to it inside the picture
// (up to eight rows of it). When neither tells, `preferred`.
std::size_t choose_place(std::span<const std::uint8_t> pass, std::size_t first, std::size_t second,
                         std::size_t picture, std::size_t row_bytes, PixelFormat format,
                         std::size_t preferred) {
  const std::size_t apart = second - first, most = 8 * row_bytes;
  const std::size_t head_length = std::min(apart, most);
  const RowStats head = stretch_stats(pass, second - head_length, head_length,
                                      static_cast<std::ptrdiff_t>(row_bytes), row_bytes, format);
  const RowStats tail = stretch_stats(pass, first + picture, head_length,
                                      -static_cast<std::ptrdiff_t>(row_bytes), row_bytes, format);
  const auto filler = [](const RowStats& s) { return !s.blank() && s.lined_up() < LINED_UP; };
  if (filler(head) && !filler(tail)) return second;
  if (filler(tail) && !filler(head)) return first;
  return preferred;
}

struct Scored {
  Layout layout;
  RowStats stats;
};

// The widest padding a row is searched for, in pixels.
constexpr std::size_t MAX_PADDING = 64;
// Rows whose padding is compared with the first row's.
constexpr std::size_t PADDING_ROWS = 32;

// Whether the bytes after each row's pixels, up to the next row, are the same in every sampled
// row: padding that no drawing reaches stays as it was set.
bool constant_padding(std::span<const std::uint8_t> pass, const Layout& layout) {
  const std::size_t length = layout.row_bytes() - layout.pixel_bytes();
  const std::uint8_t* first = pass.data() + layout.offset + layout.pixel_bytes();
  for (std::size_t k = 1; k < PADDING_ROWS; ++k) {
    // The last row has no padding after it.
    const std::size_t y = k * (layout.height - 2) / (PADDING_ROWS - 1);
    if (std::memcmp(first, first + y * layout.row_bytes(), length) != 0) return false;
  }
  return true;
}

// The place's layout with the padding whose rows line up best, when they line up clearly better
// than `plain` (the rows following each other) and the padding is constant; nullopt when no
// padding does. A padded picture starts where the place starts or ends where it ends
// (`picture_end`): both are tried.
std::optional<Scored> with_padding(std::span<const std::uint8_t> pass, const Layout& layout,
                                   std::size_t picture_end, const RowStats& plain) {
  std::optional<Scored> best;
  if (layout.height < 3) return best;
  for (std::size_t pixels = 1; pixels <= MAX_PADDING; ++pixels) {
    Layout padded = layout;
    padded.padded_row = layout.pixel_bytes() + pixels * bytes_of(layout.format);
    if (!fits(pass, padded)) break;  // wider rows fit no better
    const std::size_t start = layout.offset, length = padded.picture_bytes();
    const std::size_t ending = picture_end >= start + length ? picture_end - length : start;
    const std::size_t offsets[] = {start, ending};
    for (std::size_t i = 0; i < (ending == start ? 1 : 2); ++i) {
      padded.offset = offsets[i];
      if (!fits(pass, padded) || !constant_padding(pass, padded)) continue;
      const RowStats stats = sample_rows(pass, padded);
      if (!looks_right(stats, padded) || stats.blank()) continue;
      // Of two that line up about as well, the first tried (the narrower padding, the picture
      // at the place's start) stays: black padding beside the picture lines up too.
      if (!best || stats.lined_up() > best->stats.lined_up() + 0.05) best = Scored{padded, stats};
    }
  }
  if (best && best->stats.lined_up() <= plain.lined_up() + 0.05) best.reset();
  return best;
}

struct Judged {
  Layout layout;
  RowStats stats;
  bool right = false;
};

}  // namespace

std::vector<std::size_t> pass_lengths(std::span<const std::uint8_t> start) {
  const std::size_t size = start.size();
  if (size < 2 * SCREEN_PIXELS) return {};
  // One pixel value throughout: a blank screen repeats at any length.
  if (flat(start.data(), size)) return {};

  std::vector<Candidate> candidates;
  for (const std::size_t length : table_lengths(size)) {
    candidates.push_back({length, compare_passes(start, length)});
  }
  if (auto chosen = choose(candidates); !chosen.empty()) return chosen;

  const std::size_t half = size / 2;
  const std::size_t high = std::min(half, MAX_DETECTED_PASS);
  const ByteCounts counts = count_bytes(start.subspan(0, half));
  std::vector<std::size_t> tried;
  // Anchors spread over the first half, coarsely first: 0, 1/2, 1/4, 3/4, 1/8 ...
  for (std::size_t i = 0; i < ANCHORS; ++i) {
    std::size_t index = 0;
    for (std::size_t bit = 0; (std::size_t{1} << bit) < ANCHORS; ++bit) {
      index |= ((i >> bit) & 1) << (3 - bit);  // bit reversal over 4 bits
    }
    const std::size_t from = index * (half / ANCHORS);
    const std::size_t to = from + half / ANCHORS;
    const auto anchor = find_anchor(start, counts, from, to);
    if (!anchor) continue;
    candidates.clear();
    for (const std::size_t length : recurrences(start, *anchor, SCREEN_PIXELS, high)) {
      if (std::find(tried.begin(), tried.end(), length) != tried.end()) continue;
      tried.push_back(length);
      candidates.push_back({length, compare_passes(start, length)});
    }
    if (auto chosen = choose(candidates); !chosen.empty()) return chosen;
  }
  return {};
}

std::optional<std::size_t> find_pass_length(std::span<const std::uint8_t> start) {
  const auto lengths = pass_lengths(start);
  if (lengths.empty()) return std::nullopt;
  return lengths.front();
}

bool passes_agree(std::span<const std::uint8_t> start, std::size_t length) {
  if (length == 0) return false;
  // Too little beyond the first pass to judge.
  if (start.size() < length + AGREE_AFTER) return true;
  const Agreement agreement = compare_passes(start, length);
  if (agreement.evidence() == 0) return true;  // a blank screen agrees with any length
  // Lenient: a slowly changing screen may change many spans between passes.
  return agreement.differed <= agreement.matched;
}

bool looks_right(std::span<const std::uint8_t> pass, const Layout& layout) {
  if (!fits(pass, layout)) return false;
  return looks_right(sample_rows(pass, layout), layout);
}

namespace {

// The layouts tried for `pass`, best first. A table layout that looks right ends the search,
// unless `every_place`: then the search's places follow it (a second buffer elsewhere).
std::expected<std::vector<Judged>, std::string> judge_pictures(std::span<const std::uint8_t> pass,
                                                               bool every_place = false) {
  const std::size_t size = pass.size();
  if (size < SCREEN_PIXELS) {
    return std::unexpected("a pass of " + with_commas(size) + " bytes cannot hold the " +
                           std::to_string(SCREEN_WIDTH) + " x " + std::to_string(SCREEN_HEIGHT) +
                           " picture (at least " + with_commas(SCREEN_PIXELS) + " bytes)");
  }

  // The table first: its layouts of this pass length that look right, the best lined up.
  std::vector<Judged> table;
  for (const Layout& known : known_layouts()) {
    if (known.pass_length != size || !fits(pass, known)) continue;
    Judged judged{known, sample_rows(pass, known), true};
    if (!looks_right(judged.stats, known)) continue;
    table.push_back(judged);
  }
  if (!table.empty()) {
    std::stable_sort(table.begin(), table.end(), [](const Judged& x, const Judged& y) {
      return x.stats.lined_up() > y.stats.lined_up();
    });
    if (!every_place) return table;
  }

  // The search. A 4-byte picture shows itself by its alpha bytes: a stretch of at least a
  // picture's worth of 255s every fourth byte, which can lie anywhere in the pass. 1- and 2-byte
  // pictures are looked for at the pass's start and at its end only. Between two places the
  // bytes that one includes and the other leaves out decide (choose_place); when they cannot
  // (a white filler), a 4-byte picture ends where the stretch does if that is the pass's end,
  // otherwise starts where the stretch starts, and a 1- or 2-byte one starts at the pass's start.
  // Both row lengths are tried in each place; the one whose rows line up best wins.
  struct Place {
    PixelFormat format;
    std::size_t first, second, preferred;
  };
  std::vector<Place> places;
  if (const auto runs = alpha_runs(pass); !runs.empty()) {
    for (const AlphaRun& run : runs) {
      const std::size_t picture = SCREEN_PIXELS * 4;
      // The picture's first alpha byte no earlier than the stretch's, its last no later.
      const std::size_t first = run.first - 3, second = run.last + 1 - picture;
      places.push_back(
          {PixelFormat::Bgra, first, second, second + picture == size ? second : first});
    }
  } else {
    for (const PixelFormat format : {PixelFormat::Rgb565, PixelFormat::Gray8}) {
      const std::size_t picture = SCREEN_PIXELS * bytes_of(format);
      if (picture <= size) places.push_back({format, 0, size - picture, 0});
    }
  }
  std::vector<Scored> scored;
  for (const Place& place : places) {
    // The table's row length for the format first, for when nothing tells them apart.
    const bool portrait = place.format == PixelFormat::Bgra;
    for (const std::size_t width :
         {portrait ? SCREEN_WIDTH : SCREEN_HEIGHT, portrait ? SCREEN_HEIGHT : SCREEN_WIDTH}) {
      const std::size_t row_bytes = width * bytes_of(place.format);
      const std::size_t offset = place.first == place.second
                                     ? place.first
                                     : choose_place(pass, place.first, place.second,
                                                    SCREEN_PIXELS * bytes_of(place.format),
                                                    row_bytes, place.format, place.preferred);
      Layout layout = found(size, offset, width, place.format);
      scored.push_back({layout, sample_rows(pass, layout)});
      // Rows padded beyond the picture (wider than the screen shows): the picture then starts
      // where the place does.
      Layout unpadded = found(size, place.first, width, place.format);
      const RowStats plain =
          unpadded.offset == layout.offset ? scored.back().stats : sample_rows(pass, unpadded);
      const std::size_t end = place.second + SCREEN_PIXELS * bytes_of(place.format);
      if (auto padded = with_padding(pass, unpadded, end, plain)) scored.push_back(*padded);
    }
  }
  // RGB565 pixels that are gray are hard to come by otherwise: when they show, only 2-byte
  // pictures are considered; when other pixels show, none are.
  bool rgb565_shown = false, rgb565_refuted = false;
  for (const Scored& s : scored) {
    if (s.layout.format != PixelFormat::Rgb565 || s.stats.kind_checked < 32) continue;
    (of_its_kind(s.stats, PixelFormat::Rgb565) ? rgb565_shown : rgb565_refuted) = true;
  }
  // Those of their kind, in the order they were tried; a later one goes ahead of an earlier only
  // with a clear lead (rows that line up a little better by chance do not displace the earlier,
  // more likely, guess).
  std::vector<Judged> judged;
  for (const Scored& s : scored) {
    const bool kind = of_its_kind(s.stats, s.layout.format) &&
                      !(rgb565_shown && s.layout.format == PixelFormat::Gray8) &&
                      !(!rgb565_shown && rgb565_refuted && s.layout.format == PixelFormat::Rgb565);
    if (!kind) continue;
    Judged j{s.layout, s.stats, looks_right(s.stats, s.layout)};
    if (!judged.empty() && j.stats.lined_up() > judged.front().stats.lined_up() + 0.05) {
      judged.insert(judged.begin(), j);
    } else {
      judged.push_back(j);
    }
  }
  judged.insert(judged.begin(), table.begin(), table.end());
  if (judged.empty()) judged.push_back({scored.front().layout, scored.front().stats, false});
  return judged;
}

// Whether the bytes of `pass` read as 2-byte pixels: every pair at an even offset one byte twice
// (white and black as RGB565), or nearly all pairs gray in RGB565.
bool could_be_two_byte(std::span<const std::uint8_t> pass) {
  constexpr std::size_t SAMPLES = std::size_t{1} << 18;
  const std::size_t pairs = pass.size() / 2;
  const std::size_t stride = std::max<std::size_t>(1, pairs / SAMPLES);
  std::size_t unequal = 0, checked = 0, gray = 0;
  for (std::size_t i = 0; i < pairs; i += stride) {
    const std::uint8_t* pixel = pass.data() + 2 * i;
    unequal += pixel[0] != pixel[1];
    const bool trivial = (pixel[0] == 0xFF && pixel[1] == 0xFF) || (pixel[0] | pixel[1]) == 0;
    if (trivial) continue;
    ++checked;
    gray += gray_rgb565(pixel);
  }
  return unequal == 0 || (checked >= 32 && gray * 10 >= checked * 9);
}

// Two layouts that take the same picture out of a pass (one may be of a multiple of the other's
// pass length).
bool same_picture(const Layout& a, const Layout& b) {
  return a.offset == b.offset && a.width == b.width && a.height == b.height &&
         a.padded_row == b.padded_row && a.format == b.format && a.upright == b.upright;
}

// The pixels themselves prove the kind: a 4-byte picture's alpha, a 2-byte picture's gray
// fields; a 1-byte picture has nothing of the kind to show.
bool kind_shown(const RowStats& stats, PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
      return false;
    case PixelFormat::Rgb565:
      return stats.kind_checked >= 32 && of_its_kind(stats, format);
    case PixelFormat::Bgra:
      return stats.kind_checked > 0 && stats.kind_ok == stats.kind_checked;
  }
  return false;
}

}  // namespace

std::expected<Layout, std::string> find_picture(std::span<const std::uint8_t> pass) {
  auto judged = judge_pictures(pass);
  if (!judged) return std::unexpected(judged.error());
  return judged->front().layout;
}

std::expected<std::vector<Layout>, std::string> find_pictures(std::span<const std::uint8_t> pass) {
  auto judged = judge_pictures(pass, true);
  if (!judged) return std::unexpected(judged.error());
  std::vector<Layout> regions;
  for (const Judged& j : *judged) {
    if (!j.right) continue;
    const std::size_t start = j.layout.offset, end = start + j.layout.picture_bytes();
    const bool overlaps = std::any_of(regions.begin(), regions.end(), [&](const Layout& other) {
      return start < other.offset + other.picture_bytes() && other.offset < end;
    });
    if (!overlaps) regions.push_back(j.layout);
  }
  // None looks right: the best guess, as find_picture gives it.
  if (regions.empty()) regions.push_back(judged->front().layout);
  return regions;
}

std::optional<std::size_t> find_repeat(std::span<const std::uint8_t> bytes, std::size_t shortest) {
  const std::size_t size = bytes.size();
  if (shortest == 0 || size < shortest + 2 * SPAN || flat(bytes.data(), size)) return std::nullopt;
  // Anchors in the stretch that a repeat at `shortest` or more could copy, coarsely spread; each
  // distance they reappear at is taken when the sampled spans of the whole overlap agree. A
  // picture holds look-alike pieces (letters, icons) at other distances, so an anchor's every
  // reappearance counts, up to a few.
  constexpr std::size_t REPEAT_ANCHORS = 8, REAPPEARANCES = 16;
  const std::size_t head = size - shortest;
  const ByteCounts counts = count_bytes(bytes.first(head));
  std::vector<std::size_t> tried;
  const std::uint8_t* d = bytes.data();
  for (std::size_t i = 0; i < REPEAT_ANCHORS; ++i) {
    const std::size_t from = i * (head / REPEAT_ANCHORS), to = from + head / REPEAT_ANCHORS;
    const auto anchor = find_anchor(bytes, counts, from, to);
    if (!anchor) continue;
    const std::uint8_t* needle = d + anchor->at;
    const std::uint8_t key = needle[anchor->key];
    if (anchor->at + shortest > size - ANCHOR) continue;
    const std::uint8_t* at = needle + shortest + anchor->key;
    const std::uint8_t* end = d + (size - ANCHOR) + anchor->key + 1;
    std::size_t seen = 0;
    for (std::size_t hits = 0; at < end && hits < HIT_BUDGET && seen < REAPPEARANCES;
         ++hits, ++at) {
      at = static_cast<const std::uint8_t*>(
          std::memchr(at, key, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
      const std::uint8_t* window = at - anchor->key;
      if (std::memcmp(window, needle, ANCHOR) != 0) continue;
      ++seen;
      const std::size_t distance = static_cast<std::size_t>(window - needle);
      if (std::find(tried.begin(), tried.end(), distance) != tried.end()) continue;
      tried.push_back(distance);
      // The old place's bytes reach up to the new place only: the copy is the next `distance`
      // bytes (or what of them there is).
      const Agreement agreement =
          compare_passes(bytes.first(std::min(size, 2 * distance)), distance);
      if (accepted(agreement) && agreement.matched >= DENSE_BELOW) return distance;
    }
  }
  return std::nullopt;
}

std::optional<Finding> find_layout(std::span<const std::uint8_t> stretch, std::uint64_t origin) {
  if (stretch.size() < 2 * SCREEN_PIXELS || flat(stretch.data(), stretch.size())) {
    return std::nullopt;
  }
  struct Tried {
    Judged judged;
    std::size_t first_pass;
  };
  std::vector<Tried> tried;
  for (const std::size_t length : pass_lengths(stretch)) {
    const std::size_t first = static_cast<std::size_t>((length - origin % length) % length);
    if (first + length > stretch.size()) continue;
    auto judged = judge_pictures(stretch.subspan(first, length));
    if (!judged) continue;
    for (const Judged& j : *judged) tried.push_back({j, first});
  }
  if (tried.empty()) return std::nullopt;
  // The best: a picture that looks right before one that does not, one whose pixels prove their
  // kind before one that cannot, then rows that line up clearly better; otherwise the shorter
  // pass, tried first.
  // A 1-byte picture whose bytes read as 2-byte pixels, beside a 2-byte picture of twice the pass
  // that looks at least as right: the 2-byte one explains the same bytes with fewer
  // coincidences.
  std::vector<bool> halved(tried.size(), false);
  for (std::size_t i = 0; i < tried.size(); ++i) {
    const Layout& one = tried[i].judged.layout;
    if (one.format != PixelFormat::Gray8) continue;
    bool twice = false;
    for (const Tried& other : tried) {
      twice |= (other.judged.right || !tried[i].judged.right) &&
               other.judged.layout.format == PixelFormat::Rgb565 &&
               other.judged.layout.pass_length == 2 * one.pass_length;
    }
    halved[i] = twice && could_be_two_byte(stretch.subspan(tried[i].first_pass, one.pass_length));
  }
  const auto rank = [&](const Tried& t) {
    const std::size_t i = static_cast<std::size_t>(&t - tried.data());
    return 4 * int{t.judged.right} + 2 * int{kind_shown(t.judged.stats, t.judged.layout.format)} +
           int{!halved[i]};
  };
  const auto better = [&](const Tried& x, const Tried& y) {
    if (rank(x) != rank(y)) return rank(x) > rank(y);
    return x.judged.stats.lined_up() > y.judged.stats.lined_up() + 0.05;
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < tried.size(); ++i) {
    if (better(tried[i], tried[best])) best = i;
  }
  const Tried& chosen = tried[best];
  Finding finding{.layout = chosen.judged.layout, .first_pass = chosen.first_pass, .doubt = {}};
  // Bytes that read as 2-byte pixels may be half of a 2-byte pass (a ruled page repeats within
  // one): only two of the longer pass can tell.
  const std::size_t length = finding.layout.pass_length;
  if (finding.layout.format == PixelFormat::Gray8 &&
      chosen.first_pass + 4 * length > stretch.size() &&
      could_be_two_byte(stretch.subspan(chosen.first_pass, length))) {
    finding.wait = true;
  }
  const RowStats& stats = chosen.judged.stats;
  if (!chosen.judged.right) {
    finding.doubt = "the picture does not line up under any layout";
  } else if (stats.ink < EVIDENT_INK) {
    finding.doubt = "the screen shows too little yet";
  } else {
    for (std::size_t i = 0; i < tried.size(); ++i) {
      if (i == best || same_picture(tried[i].judged.layout, chosen.judged.layout)) continue;
      if (!better(chosen, tried[i])) {
        finding.doubt = "the screen looks right under more than one layout";
        break;
      }
    }
  }
  return finding;
}

bool shows_enough(std::span<const std::uint8_t> pass, const Layout& layout) {
  if (!fits(pass, layout)) return false;
  const RowStats stats = sample_rows(pass, layout);
  return looks_right(stats, layout) && stats.ink >= EVIDENT_INK;
}

bool blank_stretch(std::span<const std::uint8_t> stretch) {
  return flat(stretch.data(), stretch.size());
}

}  // namespace pixrelay::view
