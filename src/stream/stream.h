// The compressed stream: the endless input written as one LZ4 frame. This header is the
// contract; the writer's template body and the frame's working state follow in
// stream/frame_writer.h, which it includes at its end.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace pixrelay::stream {

/// Input bytes per block of the program's frames: 4 MiB.
inline constexpr std::uint32_t DEFAULT_BLOCK_MAX_SIZE = 4194304;

/// The frame header of the default settings: magic number 184D2204 (little-endian), FLG 64
/// (version 1, independent blocks, content checksum), BD 70 (4 MiB blocks), header checksum B9.
inline constexpr std::array<std::uint8_t, 7> DEFAULT_FRAME_HEADER = {0x04, 0x22, 0x4D, 0x18,
                                                                     0x64, 0x70, 0xB9};

/// How the frame is laid out. The program always uses the defaults: blocks of 4 MiB of input,
/// independent of each other, no block checksums, a content checksum, no dictionary.
struct StreamSettings {
  /// Input bytes per block: 65536, 262144, 1048576 or 4194304; anything else is refused.
  std::uint32_t block_max_size = DEFAULT_BLOCK_MAX_SIZE;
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

/// Writes everything `reader` delivers to `sink` as one LZ4 frame, and takes both over for good.
///
/// Scope: one frame per call, on the calling thread, which alone uses the reader and the sink.
/// First the frame header, in one write_all; then, block after block: gathers up to
/// `block_max_size` bytes straight into the block buffer (reads repeated until the block is full
/// or a read returns 0; EINTR repeated), and writes the block as its size word and its data, two
/// write_all calls; the data is the block's LZ4 encoding when that is no longer than the input,
/// else the input as read (a stored block). A gathering that brings no byte at all finishes the
/// frame: the end mark, then the content checksum, in two writes. A reader that gives bytes again
/// after a 0 that ended a block keeps the stream going. The sink is never flushed.
///
/// Memory: the block buffer, the output area (`block_max_size` bytes each) and the encoder's state
/// are allocated once, after the header has been written; nothing is allocated while streaming.
///
/// Returns nothing once the frame is complete. Fails with UnsupportedBlockSize before anything is
/// read or written, ReadFailed when a read fails (the block being gathered is dropped, nothing more
/// is written), WriteFailed when a write fails (the frame stays unfinished). On every path the
/// sink and then the reader are released before it returns.
template <ByteReader R, ByteSink S>
[[nodiscard]] std::expected<void, StreamError> write_compressed_stream(
    const StreamSettings& settings, R reader, S sink);

}  // namespace pixrelay::stream

#include "stream/frame_writer.h"
