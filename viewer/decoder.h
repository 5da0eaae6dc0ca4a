// The LZ4 frames of a pixrelay stream, decoded as their bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace pixrelay::view {

/// A stream of LZ4 frames, decoded incrementally with liblz4's frame decoder: every block as
/// soon as its last byte is in, never waiting for the frame's end. As `lz4 -d` reads it, a frame
/// that follows the end of another continues the stream and skippable frames are skipped. Each
/// frame's content checksum is verified at its end, unless the decoder is made without. Error
/// offsets name the element at fault (the frame's first byte for its header, a block's size word
/// for the block, the content checksum itself), however the bytes are split into calls.
/// Move-only; owns the decoder state.
class FrameDecoder {
 public:
  /// `verify_content`: sum the decoded bytes and compare them with each frame's content
  /// checksum. Without it, only the structure is checked (for a link that carries its own
  /// integrity and a frame that never ends).
  explicit FrameDecoder(bool verify_content = true);
  ~FrameDecoder();
  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;

  struct Step {
    std::size_t consumed = 0;  // bytes of `input` used
    std::size_t produced = 0;  // bytes written to the start of `output`
  };

  /// Decodes from the start of `input` into the start of `output` as far as both allow. Call
  /// again with the rest of the input and more room until the input is used up. The error text
  /// names the byte offset in the stream of the element at fault: "not a pixrelay stream: it
  /// starts with 3c 21 44 4f ...", "corrupt stream at byte N: ...", "wrong checksum at byte N:
  /// ...", "bytes at N after the end of a frame are not an LZ4 frame: ...". After an error,
  /// further calls repeat it.
  [[nodiscard]] std::expected<Step, std::string> decode(std::span<const std::uint8_t> input,
                                                        std::span<std::uint8_t> output);

  /// Bytes of the stream consumed so far.
  [[nodiscard]] std::uint64_t consumed() const;
  /// Whether the bytes consumed so far end where a frame ends (at least one frame was read, and
  /// nothing of another has begun): a stream that stops here ended as it should.
  [[nodiscard]] bool at_frame_end() const;
  /// For a stream that stops where it is now and is not at a frame's end: the error, when what
  /// it stopped in cannot be the start of anything (a few bytes after a frame that are not
  /// another); otherwise what it was cut off in, e.g. "no end mark", "inside the content
  /// checksum, after the end mark". Empty at a frame's end.
  [[nodiscard]] std::expected<std::string, std::string> cut_off() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixrelay::view
