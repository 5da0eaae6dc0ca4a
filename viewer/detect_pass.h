// What detect_picture.cc needs of the pass length's half of detection (detect_pass.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pixrelay::view {

/// Whether `size` bytes are one 4-byte pattern throughout (white, black or any flat gray in
/// every pixel format): such bytes repeat at any length and show no picture.
[[nodiscard]] bool flat(const std::uint8_t* bytes, std::size_t size);

/// The pass lengths that the repeats in `start` allow, best first; empty when none does (too
/// short, a blank screen, no repeat).
[[nodiscard]] std::vector<std::size_t> pass_lengths(std::span<const std::uint8_t> start);

}  // namespace pixrelay::view
