// The compressed stream: the endless input written as one LZ4 frame.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "error/error.h"

namespace pixrelay::stream {

struct StreamSettings {
  std::uint32_t block_max_size = 4194304;
};

class StreamError {
 public:
  enum class Kind { ReadFailed, WriteFailed, UnsupportedBlockSize };
  // Interim until the LZ4 frame writer lands.
  [[nodiscard]] ChainedError to_chained() const {
    return ChainedError::message("the compressed stream is not built yet");
  }
};

/// What the writer reads from: `read` places up to buffer.size() bytes and returns the count,
/// 0 meaning no input is left.
template <class R>
concept ByteReader = requires(R& reader, std::span<std::uint8_t> buffer) {
  { reader.read(buffer) } -> std::same_as<std::expected<std::size_t, SystemError>>;
};

/// What the writer writes to.
template <class S>
concept ByteSink = requires(S& sink, std::span<const std::uint8_t> data) {
  { sink.write_all(data) } -> std::same_as<Result<void>>;
};

/// Interim until the LZ4 frame writer lands: takes the reader and sink and writes nothing.
template <ByteReader R, ByteSink S>
[[nodiscard]] std::expected<void, StreamError> write_compressed_stream(const StreamSettings&,
                                                                       R reader, S sink) {
  (void)reader;
  (void)sink;
  return std::unexpected(StreamError{});
}

}  // namespace pixrelay::stream
