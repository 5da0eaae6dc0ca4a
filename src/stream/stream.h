// The compressed stream: the endless input written as one LZ4 frame.
#pragma once

#include <array>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace pixrelay::stream {

/// How the frame is laid out. The program always uses the defaults: blocks of 4 MiB of input,
/// independent of each other, no block checksums, a content checksum, no dictionary.
struct StreamSettings {
  /// Input bytes per block: 65536, 262144, 1048576 or 4194304; anything else is refused.
  std::uint32_t block_max_size = 4194304;
  /// Announces that no block refers to an earlier one. Either way every block is encoded from its
  /// own bytes alone, which a decoder accepts under both announcements.
  bool block_independence = true;
  /// Follows each block's data with the XXH32 of that data as written.
  bool block_checksum = false;
  /// Follows the end mark with the XXH32 of all input.
  bool content_checksum = true;
  /// Accepted for completeness but not used by the encoder: blocks never refer to it, so a decoder
  /// decodes them with or without it.
  std::optional<std::vector<std::uint8_t>> dictionary;
  /// Written into the header's dictionary-ID field when set.
  std::optional<std::uint32_t> dictionary_id;
};

/// Why the writer stopped. Each kind has a fixed text holding no detail of the failure.
class StreamError {
 public:
  enum class Kind { ReadFailed, WriteFailed, UnsupportedBlockSize };

  [[nodiscard]] static StreamError read_failed(SystemError error) {
    return StreamError(Kind::ReadFailed, error, std::nullopt);
  }
  [[nodiscard]] static StreamError write_failed(ChainedError sink_error) {
    return StreamError(Kind::WriteFailed, std::nullopt, std::move(sink_error));
  }
  [[nodiscard]] static StreamError unsupported_block_size() {
    return StreamError(Kind::UnsupportedBlockSize, std::nullopt, std::nullopt);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  /// "error reading from the input you gave me", "error writing to the output you gave me" or
  /// "the block size you asked for is not supported".
  [[nodiscard]] std::string_view text() const;
  /// The failed read's operating-system error (ReadFailed only). Kept for whoever wants it, but
  /// not offered as a cause: a report shows the kind's text alone.
  [[nodiscard]] const std::optional<SystemError>& system_error() const { return system_error_; }
  /// The sink's error, unchanged (WriteFailed only).
  [[nodiscard]] const std::optional<ChainedError>& cause() const { return cause_; }
  /// The kind's text, with the sink's error as its cause for WriteFailed.
  [[nodiscard]] ChainedError to_chained() const;

 private:
  StreamError(Kind kind, std::optional<SystemError> system_error, std::optional<ChainedError> cause)
      : kind_(kind), system_error_(system_error), cause_(std::move(cause)) {}

  Kind kind_;
  std::optional<SystemError> system_error_;
  std::optional<ChainedError> cause_;
};

/// What the writer reads from: `read` places up to buffer.size() bytes and returns the count,
/// 0 meaning no input is left.
template <class R>
concept ByteReader = std::movable<R> && requires(R& reader, std::span<std::uint8_t> buffer) {
  { reader.read(buffer) } -> std::same_as<std::expected<std::size_t, SystemError>>;
};

/// What the writer writes to.
template <class S>
concept ByteSink = std::movable<S> && requires(S& sink, std::span<const std::uint8_t> data) {
  { sink.write_all(data) } -> std::same_as<Result<void>>;
};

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

/// Writes everything `reader` delivers to `sink` as one LZ4 frame, and takes both over for good.
///
/// First the frame header, in one write_all; then, block after block: gathers up to
/// `block_max_size` bytes straight into the block buffer (reads repeated until the block is full
/// or a read returns 0; EINTR repeated), and writes the block as its size word and its data, two
/// write_all calls. A gathering that brings no byte at all finishes the frame: the end mark, then
/// the content checksum, in two writes. A reader that gives bytes again after a 0 that ended a
/// block keeps the stream going. The sink is never flushed.
///
/// Returns nothing once the frame is complete. Fails with UnsupportedBlockSize before anything is
/// read or written, ReadFailed when a read fails (the block being gathered is dropped, nothing more
/// is written), WriteFailed when a write fails (the frame stays unfinished). On every path the
/// sink and then the reader are released before it returns.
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
