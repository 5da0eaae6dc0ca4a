/*
 * Feeds an in-memory stream to liblz4 in a loop, gathering decoded bytes until the decoder reports
 * the frame's end, an error or no further progress. Failures come back in the result's fields,
 * beside whatever was decoded before them.
 */
#include "support/lz4_frame.h"

#include <lz4frame.h>

#include <memory>

namespace pixrelay::testing {

DecodedFrame decode_lz4_frame(std::span<const std::uint8_t> stream) {
  DecodedFrame frame;
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    frame.error = "cannot create a decompression context";
    return frame;
  }
  const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, &LZ4F_freeDecompressionContext);

  std::vector<std::uint8_t> chunk(1 << 20);
  std::size_t at = 0;
  for (;;) {
    // Both sizes go in as limits and come back as counts: room in the chunk becomes bytes written,
    // input left becomes bytes consumed. A 4 MiB block may need several rounds through the 1 MiB
    // chunk, so the loop goes on after the input is used up while output still comes.
    std::size_t out_size = chunk.size();
    std::size_t in_size = stream.size() - at;
    const std::size_t hint = LZ4F_decompress(context.get(), chunk.data(), &out_size,
                                             stream.data() + at, &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      frame.error = LZ4F_getErrorName(hint);
      return frame;
    }
    at += in_size;
    frame.content.insert(frame.content.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(out_size));
    if (hint == 0) {
      frame.complete = true;
      if (at != stream.size()) frame.error = "bytes after the end of the frame";
      return frame;
    }
    // Input used up and nothing more came out: the frame is unfinished.
    if (at == stream.size() && out_size == 0) return frame;
  }
}

DecodedFrame decode_lz4_frame(const std::string& stream) {
  return decode_lz4_frame({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
}

std::string content_of(const DecodedFrame& frame) {
  return std::string(frame.content.begin(), frame.content.end());
}

}  // namespace pixrelay::testing
