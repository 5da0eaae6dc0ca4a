// The LZ4 frame of a pixrelay stream, decoded as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace pixrelay::view {

/// One LZ4 frame, decoded incrementally with liblz4's frame decoder: every block as soon as its
/// last byte is in, never waiting for the frame's end; at the end the content checksum is
/// verified. Move-only; owns the decoder state.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;

  struct Step {
    std::size_t consumed = 0;  // bytes of `input` used
    std::size_t produced = 0;  // bytes written to the start of `output`
    bool finished = false;     // the frame's end mark and checksum were read and hold
  };

  /// Decodes from the start of `input` into the start of `output` as far as both allow. Call
  /// again with the rest of the input and more room until the input is used up. The error text
  /// names the byte offset in the stream where decoding failed: "not a pixrelay stream: it
  /// starts with 3c 21 44 4f", "corrupt stream at byte N: ...", "wrong checksum at byte N: ...".
  /// After an error or the finish, further calls do nothing.
  [[nodiscard]] std::expected<Step, std::string> decode(std::span<const std::uint8_t> input,
                                                        std::span<std::uint8_t> output);

  /// Bytes of the stream consumed so far.
  [[nodiscard]] std::uint64_t consumed() const;
  [[nodiscard]] bool finished() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixrelay::view
