// Decoding LZ4 frames in tests with liblz4's own frame decoder, the one a viewer uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pixrelay::testing {

struct DecodedFrame {
  std::vector<std::uint8_t> content;  // everything decoded, also from an unfinished frame
  bool complete = false;  // the end mark (and the content checksum, when announced) was checked
  std::string error;      // the decoder's error name; empty when it accepted every byte
};

/// Decodes `stream` as one LZ4 frame. A frame cut short is not an error: `complete` stays false
/// and `content` holds what the complete blocks carried. Bytes after a complete frame are.
DecodedFrame decode_lz4_frame(std::span<const std::uint8_t> stream);

/// The same for the bytes that arrived on a descriptor, as the end-to-end suites hold them.
DecodedFrame decode_lz4_frame(const std::string& stream);

/// What `frame` decoded to, as text to compare with a window.
std::string content_of(const DecodedFrame& frame);

}  // namespace pixrelay::testing
