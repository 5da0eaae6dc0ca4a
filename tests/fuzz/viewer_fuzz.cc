// The viewer's decoding side under fuzzing: the real pipeline (decoding, the comparison of each
// pass with the one before, conversion upright) over streams built from the input, and the
// layout detection over the input's raw bytes.
//
// The first input byte picks what the rest is:
//  - a stream as it is (any bytes): whatever the pipeline accepts, an independent decoder
//    (liblz4 frame by frame, skippable frames skipped, as `lz4 -d`) must accept too, and the
//    newest picture must be the reference conversion of the last complete pass;
//  - a small picture and its passes in a hand-made layout, compressed in frames the input
//    describes, perhaps with a byte flipped: an untouched stream must come back as the
//    reference conversion of its last pass, with the turn the input asks for;
//  - bytes for detection: find_layout, find_picture, looks_right and the pass length must not
//    fail, and what they return must fit what they were given.
// The reference conversion below is written out pixel by pixel, independently of layout.cc.
#include <lz4frame.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect.h"
#include "pipeline.h"

namespace {

using namespace pixrelay::view;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void broken(const std::string& rule) {
  std::fprintf(stderr, "viewer_fuzz: %s\n", rule.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : (byte() | byte() << 8) % n; }
  std::span<const std::uint8_t> rest() { return {data_ + at_, size_ - at_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

// Where stored pixel (x, y) of a w x h picture lands after `turn`: turned clockwise, then
// flipped top to bottom; and the turned picture's size.
struct Spot {
  std::size_t x, y, w, h;
};
Spot turn_spot(std::size_t x, std::size_t y, std::size_t w, std::size_t h, Orientation turn) {
  Spot s{x, y, w, h};
  for (int q = (turn.rotate / 90) % 4; q > 0; --q) s = {s.h - 1 - s.y, s.x, s.h, s.w};
  if (turn.flip) s.y = s.h - 1 - s.y;
  return s;
}

std::uint8_t reference_gray(const std::uint8_t* p, PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8:
      return p[0];
    case PixelFormat::Rgb565: {
      const unsigned value = p[0] | static_cast<unsigned>(p[1]) << 8;
      const unsigned green = (value >> 5) & 0x3F;
      return static_cast<std::uint8_t>(green * 4 + green / 16);
    }
    case PixelFormat::Bgra:
      return static_cast<std::uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) / 256);
  }
  return 0;
}

// The picture of `pass` upright by the layout's own turn, then by `turn`.
Picture reference_picture(std::span<const std::uint8_t> pass, const Layout& layout,
                          Orientation turn) {
  Picture out;
  const std::size_t bytes = bytes_of(layout.format);
  for (std::size_t y = 0; y < layout.height; ++y) {
    for (std::size_t x = 0; x < layout.width; ++x) {
      const Spot up = turn_spot(x, y, layout.width, layout.height, layout.upright);
      const Spot s = turn_spot(up.x, up.y, up.w, up.h, turn);
      if (out.pixels.empty()) {
        out.width = s.w;
        out.height = s.h;
        out.pixels.assign(s.w * s.h, 0);
      }
      out.pixels[s.y * s.w + s.x] = reference_gray(
          pass.data() + layout.offset + y * layout.row_bytes() + x * bytes, layout.format);
    }
  }
  return out;
}

// The stream as `lz4 -d` reads it: frames one after another, skippable frames skipped. nullopt
// when it is not such a stream; a stream cut off keeps what its complete blocks held.
std::optional<Bytes> reference_decode(std::span<const std::uint8_t> stream) {
  Bytes out;
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return std::nullopt;
  std::size_t at = 0;
  bool ok = true;
  Bytes buffer(1 << 16);
  while (ok && at < stream.size()) {
    const std::size_t left = stream.size() - at;
    if (left >= 4 && (stream[at] & 0xF0) == 0x50 && stream[at + 1] == 0x2A &&
        stream[at + 2] == 0x4D && stream[at + 3] == 0x18) {
      if (left < 8) break;
      const std::size_t length = stream[at + 4] | stream[at + 5] << 8 | stream[at + 6] << 16 |
                                 static_cast<std::size_t>(stream[at + 7]) << 24;
      if (length > left - 8) break;
      at += 8 + length;
      continue;
    }
    if (left >= 4 && !(stream[at] == 0x04 && stream[at + 1] == 0x22 && stream[at + 2] == 0x4D &&
                       stream[at + 3] == 0x18)) {
      ok = false;
      break;
    }
    // One frame, to its end or the stream's.
    for (;;) {
      std::size_t in = stream.size() - at, room = buffer.size();
      const std::size_t hint =
          LZ4F_decompress(context, buffer.data(), &room, stream.data() + at, &in, nullptr);
      if (LZ4F_isError(hint)) {
        ok = false;
        break;
      }
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(room));
      at += in;
      if (hint == 0) break;
      if (in == 0 && room == 0) break;  // the stream ended inside the frame
    }
    if (at >= stream.size()) break;
  }
  LZ4F_freeDecompressionContext(context);
  if (!ok) return std::nullopt;
  return out;
}

struct Outcome {
  std::expected<StreamEnd, std::string> end;
  std::uint64_t pictures = 0;
  Picture newest;
};

Outcome run(std::span<const std::uint8_t> stream, const PipelineSettings& settings) {
  const int fd = ::memfd_create("stream", MFD_CLOEXEC);
  if (fd < 0) broken("cannot make a file in memory");
  for (std::size_t at = 0; at < stream.size();) {
    const ssize_t wrote = ::write(fd, stream.data() + at, stream.size() - at);
    if (wrote <= 0) broken("cannot write the stream");
    at += static_cast<std::size_t>(wrote);
  }
  ::lseek(fd, 0, SEEK_SET);
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  Outcome outcome{run_pipeline(fd, settings, exchange)};
  ::close(fd);
  outcome.pictures = exchange.state().newest;
  TakenPicture taken;
  if (subscription->take(taken)) outcome.newest = *taken.picture;
  return outcome;
}

// A small layout from the input: up to 24 x 24 pixels, in a pass with room before and after.
Layout small_layout(Input& input) {
  const PixelFormat formats[] = {PixelFormat::Gray8, PixelFormat::Rgb565, PixelFormat::Bgra};
  Layout layout;
  layout.format = formats[input.byte() % 3];
  layout.width = 1 + input.byte() % 24;
  layout.height = 1 + input.byte() % 24;
  layout.offset = input.byte() % 40;
  // Rows padded beyond their pixels, by any number of bytes.
  if (const std::size_t padding = input.byte() % 8; padding != 0) {
    layout.padded_row = layout.pixel_bytes() + padding;
  }
  layout.pass_length = layout.offset + layout.picture_bytes() + input.byte() % 40;
  layout.upright = {.rotate = 90 * (input.byte() % 4), .flip = (input.byte() & 1) != 0};
  return layout;
}

void check_outcome(const Outcome& outcome, std::span<const std::uint8_t> decoded,
                   const Layout& layout, Orientation turn) {
  const std::size_t passes = decoded.size() / layout.pass_length;
  if (passes == 0) {
    if (outcome.end) broken("a stream without a complete pass ended with a picture");
    return;
  }
  const auto last = decoded.subspan((passes - 1) * layout.pass_length, layout.pass_length);
  const Picture want = reference_picture(last, layout, turn);
  if (outcome.newest.width != want.width || outcome.newest.height != want.height ||
      outcome.newest.pixels != want.pixels) {
    broken("the newest picture is not the reference conversion of the last pass");
  }
  if (outcome.end->pictures != passes) broken("the pipeline counted another number of passes");
}

void fuzz_raw_stream(Input& input) {
  const Layout layout = small_layout(input);
  const auto stream = input.rest();
  const Outcome outcome =
      run(stream, {.layout = layout, .turn = {}, .say = {}, .verify_content = true});
  const auto reference = reference_decode(stream);
  if (!outcome.end) return;
  if (!reference) broken("the pipeline took a stream the reference decoder refuses");
  check_outcome(outcome, *reference, layout, {});
}

void fuzz_built_stream(Input& input) {
  const Layout layout = small_layout(input);
  const Orientation turn{.rotate = 90 * (input.byte() % 4), .flip = (input.byte() & 1) != 0};
  const std::size_t passes = 1 + input.byte() % 4;
  // Passes from the input's bytes; each either a copy of the one before or new.
  Bytes decoded;
  for (std::size_t p = 0; p < passes; ++p) {
    const bool same = p > 0 && (input.byte() & 1);
    for (std::size_t i = 0; i < layout.pass_length; ++i) {
      decoded.push_back(same ? decoded[decoded.size() - layout.pass_length] : input.byte());
    }
  }
  // The decoded bytes in one frame or several, each with the preferences the input picks.
  Bytes stream;
  std::size_t at = 0;
  while (at < decoded.size() || stream.empty()) {
    const std::size_t part = std::min(decoded.size() - at, 1 + input.below(decoded.size()));
    LZ4F_preferences_t prefs{};
    const std::uint8_t flags = input.byte();
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = (flags & 1) ? LZ4F_blockIndependent : LZ4F_blockLinked;
    prefs.frameInfo.contentChecksumFlag =
        (flags & 2) ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag =
        (flags & 4) ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.frameInfo.contentSize = (flags & 8) ? part : 0;
    Bytes frame(LZ4F_compressFrameBound(part, &prefs));
    const std::size_t size =
        LZ4F_compressFrame(frame.data(), frame.size(), decoded.data() + at, part, &prefs);
    if (LZ4F_isError(size)) broken("liblz4 could not compress");
    if (flags & 16) stream.insert(stream.end(), {0x50, 0x2A, 0x4D, 0x18, 1, 0, 0, 0, 0xEE});
    stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    at += part;
    if (part == 0) break;
  }
  const bool spoil = input.byte() & 1;
  if (spoil) {
    const std::size_t where = input.below(stream.size());
    stream[where] = static_cast<std::uint8_t>(stream[where] ^ (1 + input.byte() % 255));
  }
  const bool verify = !(input.byte() & 1);
  const Outcome outcome =
      run(stream, {.layout = layout, .turn = turn, .say = {}, .verify_content = verify});
  if (!spoil && !outcome.end) {
    // A named layout is refused only when its first picture does not look right.
    const bool refused = outcome.end.error().starts_with("the stream's passes do not fit") &&
                         !looks_right(std::span(decoded).first(layout.pass_length), layout);
    if (!refused) broken("a sound stream failed: " + outcome.end.error());
    return;
  }
  if (!outcome.end) return;
  if (!spoil) {
    check_outcome(outcome, decoded, layout, turn);
    return;
  }
  // Spoiled, yet taken (a flipped bit in a skippable frame, in literals without a checksum):
  // the pictures must still be those of what a decoder makes of the bytes.
  if (const auto reference = reference_decode(stream); reference && verify) {
    check_outcome(outcome, *reference, layout, turn);
  }
}

void fuzz_detection(Input& input) {
  const auto bytes = input.rest();
  // Now and then the input stands for a pass repeated, to reach the sizes detection looks at
  // (slowly: most runs keep to the quick refusals of short stretches).
  Bytes tiled;
  std::span<const std::uint8_t> stretch = bytes;
  if (!bytes.empty() && (bytes[0] & 15) == 1) {
    const std::size_t target = 2 * SCREEN_PIXELS + bytes.size();
    tiled.reserve(target);
    while (tiled.size() < target) tiled.insert(tiled.end(), bytes.begin(), bytes.end());
    stretch = tiled;
  }
  if (const auto length = find_pass_length(stretch)) {
    if (*length < SCREEN_PIXELS || 2 * *length > stretch.size()) broken("a pass length too long");
  }
  if (const auto found = find_layout(stretch, input.byte())) {
    if (!check_layout(found->layout) ||
        found->first_pass + found->layout.pass_length > stretch.size()) {
      broken("find_layout gave a layout that does not fit what it was given");
    }
    if (!looks_right(stretch.subspan(found->first_pass, found->layout.pass_length),
                     found->layout) &&
        found->doubt.empty()) {
      broken("find_layout is sure of a layout that does not look right");
    }
  }
  if (stretch.size() >= SCREEN_PIXELS) {
    const auto picture = find_picture(stretch.first(std::min(stretch.size(), MAX_DETECTED_PASS)));
    if (!picture) broken("find_picture failed on a pass that holds a screen");
    if (!check_layout(*picture)) broken("find_picture gave a layout that does not fit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  switch (input.byte() % 3) {
    case 0:
      fuzz_raw_stream(input);
      break;
    case 1:
      fuzz_built_stream(input);
      break;
    default:
      fuzz_detection(input);
      break;
  }
  return 0;
}
