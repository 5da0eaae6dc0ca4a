// What the xochitl stand-in holds in memory, shared by it and the suite that streams from it.
#pragma once

#include <cstdint>

namespace pixrelay::testing {

// Where the stand-in maps its /dev/fb0 file: low enough that every address of it fits in 32 bits,
// as on the tablet, and far from where a 64-bit host puts anything by itself. Above 2 GiB, as
// mappings on the tablet can be, so that the tablet build reads /proc/<pid>/mem at offsets that
// a signed 32-bit file offset cannot hold; except under AddressSanitizer, whose shadow memory
// takes the range from 2 GiB on on x86-64 (that build is never the tablet's).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t DEVICE_MAPPING_ADDRESS = 0x30000000;
#else
constexpr std::uintptr_t DEVICE_MAPPING_ADDRESS = 0xA0000000;
#endif

// The framebuffer geometry the suite streams with; the window starts 8 bytes into the region
// that is mapped right after the device.
constexpr std::uint32_t HEIGHT = 100;
constexpr std::uint32_t WIDTH = 157;
constexpr std::uint32_t BYTES_PER_PIXEL = 2;
constexpr std::uint32_t WINDOW_LENGTH = HEIGHT * WIDTH * BYTES_PER_PIXEL;
constexpr std::uint32_t WINDOW_OFFSET = 8;
constexpr std::uint32_t REGION_LENGTH = WINDOW_OFFSET + WINDOW_LENGTH + 100;

/// The byte at `offset` of the region while the stand-in shows `generation`. Scrambled, so that
/// a window read from any other offset, or mixing generations, cannot pass for the right one.
constexpr std::uint8_t pattern_byte(std::uint32_t offset, std::uint32_t generation) {
  std::uint32_t x = offset * 0x9E3779B1u ^ (generation + 1) * 0x85EBCA77u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return static_cast<std::uint8_t>(x >> 24);
}

}  // namespace pixrelay::testing
