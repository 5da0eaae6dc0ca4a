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
// In the frame descriptor's flag byte, the fifth of the stream.
constexpr std::uint8_t FLAG_BLOCK_CHECKSUM = 0x10;
constexpr std::uint8_t FLAG_CONTENT_CHECKSUM = 0x04;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02x", text.empty() ? "" : " ", byte);
    text += pair;
  }
  return text;
}

}  // namespace

struct FrameDecoder::State {
  LZ4F_dctx* context = nullptr;
  XXH32_state_t* content_hash = nullptr;  // set when the viewer checks the content itself
  std::uint64_t consumed = 0;
  std::size_t next_hint = 7;   // the shortest frame header
  std::uint8_t start[5] = {};  // the magic number and the flag byte
  std::size_t start_seen = 0;
  std::uint8_t last[4] = {};  // the last 4 bytes consumed: at the end, the content checksum
  bool finished = false;

  ~State() {
    if (context) LZ4F_freeDecompressionContext(context);
    if (content_hash) XXH32_freeState(content_hash);
  }
  void remember_consumed(const std::uint8_t* data, std::size_t size) {
    if (size >= sizeof last) {
      std::memcpy(last, data + size - sizeof last, sizeof last);
    } else {
      std::memmove(last, last + size, sizeof last - size);
      std::memcpy(last + sizeof last - size, data, size);
    }
  }
};

FrameDecoder::FrameDecoder() : state_(std::make_unique<State>()) {
  // Only fails when out of memory, which the first decode then reports.
  if (LZ4F_isError(LZ4F_createDecompressionContext(&state_->context, LZ4F_VERSION))) {
    state_->context = nullptr;
  }
}

FrameDecoder::~FrameDecoder() = default;
FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;

std::uint64_t FrameDecoder::consumed() const { return state_->consumed; }
bool FrameDecoder::finished() const { return state_->finished; }

std::expected<FrameDecoder::Step, std::string> FrameDecoder::decode(
    std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  State& s = *state_;
  if (s.finished) return Step{.finished = true};
  if (!s.context) return std::unexpected(std::string("cannot decode: out of memory"));
  // liblz4 also takes legacy and skippable frames; a pixrelay stream is one standard frame, so
  // anything else is refused before it reaches the decoder.
  if (s.start_seen < sizeof s.start && !input.empty()) {
    const std::size_t before = s.start_seen;
    const std::size_t take = std::min(sizeof s.start - before, input.size());
    std::memcpy(s.start + before, input.data(), take);
    s.start_seen += take;
    // Only the magic number can mismatch, so `before` is less than its 4 bytes then.
    if (std::memcmp(s.start, FRAME_MAGIC, std::min(s.start_seen, sizeof FRAME_MAGIC)) != 0) {
      s.finished = true;
      std::uint8_t shown[8];
      const std::size_t count = before + std::min(sizeof shown - before, input.size());
      std::memcpy(shown, s.start, before);
      std::memcpy(shown + before, input.data(), count - before);
      return std::unexpected("not a pixrelay stream: it starts with " + hex_bytes({shown, count}) +
                             ", not an LZ4 frame (04 22 4d 18)");
    }
    // liblz4's own content checksum runs a slow build of XXH32 that costs more than decoding
    // itself; libxxhash computes the same sum several times faster. Block checksums (pixrelay
    // writes none) stay with liblz4, which can only skip all checksums or none.
    if (s.start_seen == sizeof s.start && (s.start[4] & FLAG_CONTENT_CHECKSUM) &&
        !(s.start[4] & FLAG_BLOCK_CHECKSUM)) {
      s.content_hash = XXH32_createState();
      if (!s.content_hash || XXH32_reset(s.content_hash, 0) != XXH_OK) {
        return std::unexpected(std::string("cannot decode: out of memory"));
      }
    }
  }
  // Until the flag byte is in, liblz4 reads only the frame's header, which holds no content.
  LZ4F_decompressOptions_t options{};
  options.skipChecksums = s.content_hash ? 1 : 0;
  Step step;
  while (step.consumed < input.size() || step.produced < output.size()) {
    // At most what the decoder asked for, so that each call starts at a block's beginning and
    // an error's offset names the block that failed.
    std::size_t in_size = std::min(input.size() - step.consumed, s.next_hint);
    std::size_t out_size = output.size() - step.produced;
    if (in_size == 0 && out_size == 0) break;
    const std::size_t hint = LZ4F_decompress(s.context, output.data() + step.produced, &out_size,
                                             input.data() + step.consumed, &in_size, &options);
    if (LZ4F_isError(hint)) {
      // The offset of the first byte this call was given: the decoder takes a block at a time,
      // so that is where the block that failed (or its header) begins.
      const LZ4F_errorCodes code = LZ4F_getErrorCode(hint);
      s.finished = true;  // nothing more can be decoded after a fault
      const bool checksum =
          code == LZ4F_ERROR_contentChecksum_invalid || code == LZ4F_ERROR_blockChecksum_invalid;
      return std::unexpected(std::string(checksum ? "wrong checksum" : "corrupt stream") +
                             " at byte " + std::to_string(s.consumed) + ": " +
                             LZ4F_getErrorName(hint));
    }
    if (s.content_hash && out_size > 0) {
      XXH32_update(s.content_hash, output.data() + step.produced, out_size);
    }
    s.remember_consumed(input.data() + step.consumed, in_size);
    step.consumed += in_size;
    step.produced += out_size;
    s.consumed += in_size;
    s.next_hint = hint;
    if (hint == 0) {
      s.finished = true;
      if (s.content_hash) {
        const std::uint32_t stored = static_cast<std::uint32_t>(s.last[0]) |
                                     static_cast<std::uint32_t>(s.last[1]) << 8 |
                                     static_cast<std::uint32_t>(s.last[2]) << 16 |
                                     static_cast<std::uint32_t>(s.last[3]) << 24;
        if (XXH32_digest(s.content_hash) != stored) {
          return std::unexpected("wrong checksum at byte " + std::to_string(s.consumed - 4) +
                                 ": the decoded content does not match the frame's checksum");
        }
      }
      step.finished = true;
      break;
    }
    if (in_size == 0 && out_size == 0) break;  // needs more input, or more room
  }
  return step;
}

}  // namespace pixrelay::view
