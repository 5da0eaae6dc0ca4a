#include "decoder.h"

#define LZ4F_STATIC_LINKING_ONLY  // LZ4F_getErrorCode, to tell a checksum from other faults
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pixrelay::view {
namespace {

constexpr std::uint8_t FRAME_MAGIC[4] = {0x04, 0x22, 0x4D, 0x18};
// In the frame descriptor's flag byte.
constexpr std::uint8_t FLAG_BLOCK_CHECKSUM = 0x10;
constexpr std::uint8_t FLAG_CONTENT_SIZE = 0x08;
constexpr std::uint8_t FLAG_CONTENT_CHECKSUM = 0x04;
constexpr std::uint8_t FLAG_DICTIONARY_ID = 0x01;
constexpr std::uint32_t UNCOMPRESSED_BLOCK = 0x80000000u;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", byte);
    text += pair;
  }
  return text;
}

std::uint32_t little_endian(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool skippable_magic(const std::uint8_t* bytes) {
  return (bytes[0] & 0xF0) == 0x50 && bytes[1] == 0x2A && bytes[2] == 0x4D && bytes[3] == 0x18;
}

// The parts of the stream, in the order they come. Those of a frame go through liblz4; the
// decoder follows them alongside, so that it knows which element a fault is in, and which a
// stream that stops was cut off in.
enum class Part {
  Magic,           // a frame's 4-byte magic number (collected before liblz4 sees it)
  Descriptor,      // the flag and block bytes
  DescriptorRest,  // content size, dictionary id, header checksum
  SizeWord,        // a block's size, or 0 for the end mark
  Body,            // a block's data
  BlockChecksum,
  ContentChecksum,
  SkipSize,  // a skippable frame's length
  SkipBody,
};

}  // namespace

struct FrameDecoder::State {
  bool verify = true;
  LZ4F_dctx* context = nullptr;
  XXH32_state_t* content_hash = nullptr;  // set while a frame's content is summed here
  std::uint64_t consumed = 0;
  std::uint64_t frames = 0;  // frames (of either kind) read to their end

  Part part = Part::Magic;
  std::uint64_t need = 4;      // bytes left in the current part
  std::uint64_t element = 0;   // where the element the current part belongs to starts
  std::uint8_t small[8] = {};  // the current part's bytes, for the parts read here
  std::size_t small_seen = 0;
  std::uint8_t flags = 0;  // the frame's flag byte
  std::string error;       // once set, the decoder's answer from then on

  ~State() {
    if (context) LZ4F_freeDecompressionContext(context);
    if (content_hash) XXH32_freeState(content_hash);
  }

  void begin(Part next, std::uint64_t length, bool new_element) {
    part = next;
    need = length;
    small_seen = 0;
    if (new_element) element = consumed;
  }
  void remember(const std::uint8_t* data, std::size_t size) {
    const std::size_t room = sizeof small - small_seen;
    const std::size_t take = std::min(room, size);
    std::memcpy(small + small_seen, data, take);
    small_seen += take;
  }
  std::unexpected<std::string> fail(std::string text) {
    error = std::move(text);
    return std::unexpected(error);
  }
  std::string offset() const { return std::to_string(element); }
};

FrameDecoder::FrameDecoder(bool verify_content) : state_(std::make_unique<State>()) {
  state_->verify = verify_content;
  // Only fails when out of memory, which the first decode then reports.
  if (LZ4F_isError(LZ4F_createDecompressionContext(&state_->context, LZ4F_VERSION))) {
    state_->context = nullptr;
  }
}

FrameDecoder::~FrameDecoder() = default;
FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;

std::uint64_t FrameDecoder::consumed() const { return state_->consumed; }

bool FrameDecoder::at_frame_end() const {
  const State& s = *state_;
  return s.error.empty() && s.frames > 0 && s.part == Part::Magic && s.small_seen == 0;
}

std::expected<std::string, std::string> FrameDecoder::cut_off() const {
  const State& s = *state_;
  if (!s.error.empty()) return std::unexpected(s.error);
  switch (s.part) {
    case Part::Magic:
      if (s.small_seen == 0) return std::string();
      if (s.frames > 0) {
        return std::unexpected("bytes at " + s.offset() +
                               " after the end of a frame are not an LZ4 frame: " +
                               hex_bytes({s.small, s.small_seen}));
      }
      return std::string("inside the frame's header");
    case Part::Descriptor:
    case Part::DescriptorRest:
      return std::string("inside the frame's header");
    case Part::SizeWord:
      return std::string(s.small_seen == 0 ? "no end mark" : "inside a block's size");
    case Part::Body:
    case Part::BlockChecksum:
      return std::string("inside a block");
    case Part::ContentChecksum:
      return std::string("inside the content checksum, after the end mark");
    case Part::SkipSize:
    case Part::SkipBody:
      return std::string("inside a skippable frame");
  }
  return std::string();
}

std::expected<FrameDecoder::Step, std::string> FrameDecoder::decode(
    std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  State& s = *state_;
  if (!s.error.empty()) return std::unexpected(s.error);
  if (!s.context) return s.fail("cannot decode: out of memory");
  Step step;
  for (;;) {
    const std::size_t available = input.size() - step.consumed;
    const std::uint8_t* in = input.data() + step.consumed;

    if (s.part == Part::Magic) {
      if (available == 0) break;
      const std::size_t take = std::min<std::size_t>(4 - s.small_seen, available);
      if (s.small_seen == 0) s.element = s.consumed;
      s.remember(in, take);
      step.consumed += take;
      s.consumed += take;
      if (s.small_seen < 4) break;
      if (std::memcmp(s.small, FRAME_MAGIC, 4) == 0) {
        // The magic goes to liblz4 as the frame's first bytes; it buffers a header in parts.
        std::size_t in_size = 4, out_size = 0;
        const std::size_t hint =
            LZ4F_decompress(s.context, nullptr, &out_size, s.small, &in_size, nullptr);
        if (LZ4F_isError(hint) || in_size != 4) {
          return s.fail("corrupt stream at byte " + s.offset() + ": " + LZ4F_getErrorName(hint));
        }
        s.begin(Part::Descriptor, 2, false);
        continue;
      }
      if (skippable_magic(s.small)) {
        s.begin(Part::SkipSize, 4, false);
        continue;
      }
      // Show what follows the magic too, up to 8 bytes, as far as this input has them.
      std::uint8_t shown[8];
      std::memcpy(shown, s.small, 4);
      const std::size_t more = std::min<std::size_t>(4, input.size() - step.consumed);
      std::memcpy(shown + 4, input.data() + step.consumed, more);
      const std::string bytes = hex_bytes({shown, 4 + more});
      if (s.frames == 0) {
        return s.fail("not a pixrelay stream: it starts with " + bytes +
                      ", not an LZ4 frame (04 22 4d 18)");
      }
      return s.fail("bytes at " + s.offset() +
                    " after the end of a frame are not an LZ4 frame: " + bytes);
    }

    if (s.part == Part::SkipSize || s.part == Part::SkipBody) {
      if (available == 0) break;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.need, available));
      if (s.part == Part::SkipSize) s.remember(in, take);
      step.consumed += take;
      s.consumed += take;
      s.need -= take;
      if (s.need > 0) break;
      if (s.part == Part::SkipSize) {
        s.begin(Part::SkipBody, little_endian(s.small), false);
        if (s.need > 0) continue;
      }
      ++s.frames;
      s.begin(Part::Magic, 4, true);
      continue;
    }

    // A part of an LZ4 frame: at most to its end, so that a fault is found in the element it
    // belongs to, and liblz4 may hold decoded bytes back until there is room for them.
    std::size_t in_size = static_cast<std::size_t>(std::min<std::uint64_t>(s.need, available));
    std::size_t out_size = output.size() - step.produced;
    if (in_size == 0 && out_size == 0) break;
    LZ4F_decompressOptions_t options{};
    options.skipChecksums = (s.content_hash || !s.verify) ? 1 : 0;
    const std::size_t hint = LZ4F_decompress(s.context, output.data() + step.produced, &out_size,
                                             in, &in_size, &options);
    if (LZ4F_isError(hint)) {
      const LZ4F_errorCodes code = LZ4F_getErrorCode(hint);
      const bool checksum =
          code == LZ4F_ERROR_contentChecksum_invalid || code == LZ4F_ERROR_blockChecksum_invalid;
      return s.fail(std::string(checksum ? "wrong checksum" : "corrupt stream") + " at byte " +
                    s.offset() + ": " + LZ4F_getErrorName(hint));
    }
    if (s.content_hash && out_size > 0) {
      XXH32_update(s.content_hash, output.data() + step.produced, out_size);
    }
    if (s.part == Part::Descriptor || s.part == Part::SizeWord || s.part == Part::ContentChecksum) {
      s.remember(in, in_size);
    }
    step.consumed += in_size;
    step.produced += out_size;
    s.consumed += in_size;
    s.need -= in_size;
    if (s.need > 0) {
      if (in_size == 0 && out_size == 0) break;  // needs more input, or more room
      continue;
    }
    // The part is complete; liblz4 may still hold some of a block's decoded bytes.
    switch (s.part) {
      case Part::Descriptor: {
        s.flags = s.small[0];
        const std::uint64_t rest =
            ((s.flags & FLAG_CONTENT_SIZE) ? 8 : 0) + ((s.flags & FLAG_DICTIONARY_ID) ? 4 : 0) + 1;
        // liblz4's content checksum runs a slow build of XXH32 that costs more than decoding
        // itself; libxxhash computes the same sum several times faster. Block checksums
        // (pixrelay writes none) stay with liblz4, which can only skip all checksums or none.
        if (s.verify && (s.flags & FLAG_CONTENT_CHECKSUM) && !(s.flags & FLAG_BLOCK_CHECKSUM)) {
          if (!s.content_hash) s.content_hash = XXH32_createState();
          if (!s.content_hash || XXH32_reset(s.content_hash, 0) != XXH_OK) {
            return s.fail("cannot decode: out of memory");
          }
        } else if (s.content_hash) {
          XXH32_freeState(s.content_hash);
          s.content_hash = nullptr;
        }
        s.begin(Part::DescriptorRest, rest, false);
        break;
      }
      case Part::DescriptorRest:
        s.begin(Part::SizeWord, 4, true);
        break;
      case Part::SizeWord: {
        // liblz4 takes a size of 0 as the end mark, whatever the uncompressed bit says.
        const std::uint32_t size = little_endian(s.small) & ~UNCOMPRESSED_BLOCK;
        if (size == 0) {
          if (s.flags & FLAG_CONTENT_CHECKSUM) {
            s.begin(Part::ContentChecksum, 4, true);
          } else {
            ++s.frames;
            s.begin(Part::Magic, 4, true);
          }
        } else {
          s.begin(Part::Body, size, false);
        }
        break;
      }
      case Part::Body:
        if (s.flags & FLAG_BLOCK_CHECKSUM) {
          s.begin(Part::BlockChecksum, 4, false);
        } else {
          s.begin(Part::SizeWord, 4, true);
        }
        break;
      case Part::BlockChecksum:
        s.begin(Part::SizeWord, 4, true);
        break;
      case Part::ContentChecksum:
        if (s.content_hash && XXH32_digest(s.content_hash) != little_endian(s.small)) {
          return s.fail("wrong checksum at byte " + s.offset() +
                        ": the decoded content does not match the frame's checksum");
        }
        ++s.frames;
        s.begin(Part::Magic, 4, true);
        break;
      case Part::Magic:
      case Part::SkipSize:
      case Part::SkipBody:
        break;
    }
  }
  return step;
}

}  // namespace pixrelay::view
