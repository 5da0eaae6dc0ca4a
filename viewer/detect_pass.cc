#include "detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "detect_pass.h"

namespace pixrelay::view {

bool flat(const std::uint8_t* bytes, std::size_t size) {
  return size <= 4 || std::memcmp(bytes, bytes + 4, size - 4) == 0;
}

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

bool blank_stretch(std::span<const std::uint8_t> stretch) {
  return flat(stretch.data(), stretch.size());
}

}  // namespace pixrelay::view
