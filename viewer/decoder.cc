#include "decoder.h"

#define LZ4F_STATIC_LINKING_ONLY  // LZ4F_getErrorCode, to tell a checksum from other faults
#include <lz4frame.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pixrelay::view {
namespace {

constexpr std::uint8_t FRAME_MAGIC[4] = {0x04, 0x22, 0x4D, 0x18};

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

FrameDecoder::FrameDecoder() {
  LZ4F_dctx* context = nullptr;
  // Only fails when out of memory, which the first decode then reports.
  if (!LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) context_ = context;
}

FrameDecoder::~FrameDecoder() {
  if (context_) LZ4F_freeDecompressionContext(static_cast<LZ4F_dctx*>(context_));
}

FrameDecoder::FrameDecoder(FrameDecoder&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      consumed_(other.consumed_),
      next_hint_(other.next_hint_),
      magic_seen_(other.magic_seen_),
      finished_(other.finished_) {
  std::memcpy(magic_, other.magic_, sizeof magic_);
}

FrameDecoder& FrameDecoder::operator=(FrameDecoder&& other) noexcept {
  if (this != &other) {
    if (context_) LZ4F_freeDecompressionContext(static_cast<LZ4F_dctx*>(context_));
    context_ = std::exchange(other.context_, nullptr);
    consumed_ = other.consumed_;
    next_hint_ = other.next_hint_;
    magic_seen_ = other.magic_seen_;
    finished_ = other.finished_;
    std::memcpy(magic_, other.magic_, sizeof magic_);
  }
  return *this;
}

std::expected<FrameDecoder::Step, std::string> FrameDecoder::decode(
    std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (finished_) return Step{.finished = true};
  if (!context_) return std::unexpected(std::string("cannot decode: out of memory"));
  // liblz4 also takes legacy and skippable frames; a pixrelay stream is one standard frame, so
  // anything else is refused before it reaches the decoder.
  if (magic_seen_ < sizeof magic_ && !input.empty()) {
    const std::size_t before = magic_seen_;
    const std::size_t take = std::min(sizeof magic_ - before, input.size());
    std::memcpy(magic_ + before, input.data(), take);
    magic_seen_ += take;
    if (std::memcmp(magic_, FRAME_MAGIC, magic_seen_) != 0) {
      finished_ = true;
      std::uint8_t start[8];
      const std::size_t shown = before + std::min(sizeof start - before, input.size());
      std::memcpy(start, magic_, before);
      std::memcpy(start + before, input.data(), shown - before);
      return std::unexpected("not a pixrelay stream: it starts with " + hex_bytes({start, shown}) +
                             ", not an LZ4 frame (04 22 4d 18)");
    }
  }

  Step step;
  while (step.consumed < input.size() || step.produced < output.size()) {
    // At most what the decoder asked for, so that each call starts at a block's beginning and
    // an error's offset names the block that failed.
    std::size_t in_size = std::min(input.size() - step.consumed, next_hint_);
    std::size_t out_size = output.size() - step.produced;
    if (in_size == 0 && out_size == 0) break;
    const std::size_t hint =
        LZ4F_decompress(static_cast<LZ4F_dctx*>(context_), output.data() + step.produced, &out_size,
                        input.data() + step.consumed, &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      // The offset of the first byte this call was given: the decoder takes a block at a time,
      // so that is where the block that failed (or its header) begins.
      const std::uint64_t at = consumed_;
      const LZ4F_errorCodes code = LZ4F_getErrorCode(hint);
      finished_ = true;  // nothing more can be decoded after a fault
      const bool checksum =
          code == LZ4F_ERROR_contentChecksum_invalid || code == LZ4F_ERROR_blockChecksum_invalid;
      return std::unexpected(std::string(checksum ? "wrong checksum" : "corrupt stream") +
                             " at byte " + std::to_string(at) + ": " + LZ4F_getErrorName(hint));
    }
    step.consumed += in_size;
    step.produced += out_size;
    consumed_ += in_size;
    next_hint_ = hint;
    if (hint == 0) {
      finished_ = true;
      step.finished = true;
      break;
    }
    if (in_size == 0 && out_size == 0) break;  // needs more input, or more room
  }
  return step;
}

}  // namespace pixrelay::view
