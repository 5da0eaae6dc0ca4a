#pragma once

#include <cstddef>
#include <cstdint>

/// XXH32 (seed 0) of `data`, fed to a header-only XXH32 state `piece` bytes at a time.
std::uint32_t inline_xxh32_in_pieces(const std::uint8_t* data, std::size_t size, std::size_t piece);
