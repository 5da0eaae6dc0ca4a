// XXH32 built from the header alone (every function inline in this file), to compare with the
// library's build of the same checksum.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "xxh32_inline.h"

std::uint32_t inline_xxh32_in_pieces(const std::uint8_t* data, std::size_t size,
                                     std::size_t piece) {
  XXH32_state_t state;
  XXH32_reset(&state, 0);
  for (std::size_t at = 0; at < size; at += piece) {
    XXH32_update(&state, data + at, size - at < piece ? size - at : piece);
  }
  return XXH32_digest(&state);
}
