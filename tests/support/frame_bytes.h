// The bytes of the program's frames that the suites compare output with, written once from the
// stream's own constants (the writer's unit tests pin those against the format's bytes).
#pragma once

#include <cstddef>
#include <string>

#include "stream/stream.h"

namespace pixrelay::testing {

/// Input bytes per block.
inline constexpr std::size_t BLOCK = stream::DEFAULT_BLOCK_MAX_SIZE;

/// The frame header, the first 7 bytes of every stream.
inline const std::string FRAME_HEADER(stream::DEFAULT_FRAME_HEADER.begin(),
                                      stream::DEFAULT_FRAME_HEADER.end());

/// The whole frame of no input: the header, the end mark and the XXH32 of nothing.
inline const std::string EMPTY_FRAME = FRAME_HEADER + std::string("\0\0\0\0\x05\x5d\xcc\x02", 8);

}  // namespace pixrelay::testing
