// The body of the writer declared in stream/stream.h: the frame's layout, its working state
// (allocated once, used for every block) and the loop that gathers, encodes and writes blocks.
// Included by stream.h; include that instead.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "stream/stream.h"

namespace pixrelay::stream {

namespace detail {

/// The frame header for `settings`: magic number, FLG, BD, the dictionary ID when set, then the
/// header checksum. 7 bytes with the defaults (04 22 4D 18 64 70 B9), 11 with a dictionary ID.
struct FrameHeader {
  std::array<std::uint8_t, 11> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

/// nullopt when `settings.block_max_size` has no block-maximum-size code.
[[nodiscard]] std::optional<FrameHeader> frame_header(const StreamSettings& settings);

using Word = std::array<std::uint8_t, 4>;

/// One block ready to be written: its size word, then its data, which lies either in the output
/// area (encoded) or in the block buffer (stored as gathered).
struct EncodedBlock {
  Word size_word;
  std::span<const std::uint8_t> data;
};

/// The writer's working state: the block buffer, the output area, the encoder's state and the
/// running content checksum. All of it is allocated by the constructor; nothing after that
/// allocates. `block_max_size` must have a code (checked by frame_header first).
class FrameState {
 public:
  explicit FrameState(const StreamSettings& settings);
  FrameState(const FrameState&) = delete;
  FrameState& operator=(const FrameState&) = delete;
  ~FrameState();

  /// The whole block buffer, `block_max_size` bytes; the reader fills it directly.
  [[nodiscard]] std::span<std::uint8_t> block_buffer();
  /// Adds the first `n` bytes of the block buffer (1 <= n <= block_max_size) to the content
  /// checksum and encodes them as one block from a fresh encoder state. The encoding is limited
  /// to n bytes; when it does not fit the block is stored (size word n + 0x80000000).
  [[nodiscard]] EncodedBlock encode(std::size_t n);
  /// XXH32 of `data`, little-endian, for a block checksum.
  [[nodiscard]] static Word checksum_of(std::span<const std::uint8_t> data);
  /// XXH32 of every byte passed to encode so far, little-endian.
  [[nodiscard]] Word content_checksum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Fills the free part of `buffer` from `reader` until it is full or a read returns 0. Every call
/// asks for all of the still free part; interrupted reads are repeated. Returns the bytes
/// gathered (0 only when the first read brought none) or the first other read error.
template <ByteReader R>
[[nodiscard]] std::expected<std::size_t, SystemError> gather_block(R& reader,
                                                                   std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto got = reader.read(buffer.subspan(filled));
    if (!got) {
      if (got.error().code == EINTR) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

template <ByteReader R, ByteSink S>
[[nodiscard]] std::expected<void, StreamError> stream_frame(const StreamSettings& settings,
                                                            R& reader, S& sink) {
  const auto header = frame_header(settings);
  if (!header) return std::unexpected(StreamError::unsupported_block_size());
  const auto put =
      [&sink](std::span<const std::uint8_t> bytes) -> std::expected<void, StreamError> {
    auto written = sink.write_all(bytes);
    if (!written) return std::unexpected(StreamError::write_failed(std::move(written).error()));
    return {};
  };
  if (auto written = put(header->view()); !written) return written;

  FrameState state(settings);
  const std::span<std::uint8_t> buffer = state.block_buffer();
  for (;;) {
    const auto gathered = gather_block(reader, buffer);
    if (!gathered) return std::unexpected(StreamError::read_failed(gathered.error()));
    if (*gathered == 0) break;

    const EncodedBlock block = state.encode(*gathered);
    if (auto written = put(block.size_word); !written) return written;
    if (auto written = put(block.data); !written) return written;
    if (settings.block_checksum) {
      if (auto written = put(FrameState::checksum_of(block.data)); !written) return written;
    }
  }

  if (auto written = put(Word{0, 0, 0, 0}); !written) return written;
  if (settings.content_checksum) {
    if (auto written = put(state.content_checksum()); !written) return written;
  }
  return {};
}

}  // namespace detail

template <ByteReader R, ByteSink S>
[[nodiscard]] std::expected<void, StreamError> write_compressed_stream(
    const StreamSettings& settings, R reader, S sink) {
  std::optional<R> owned_reader(std::move(reader));
  std::optional<S> owned_sink(std::move(sink));
  auto outcome = detail::stream_frame(settings, *owned_reader, *owned_sink);
  owned_sink.reset();
  owned_reader.reset();
  return outcome;
}

}  // namespace pixrelay::stream
