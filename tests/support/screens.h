// Framebuffer contents for the suites, and checking that what a viewer decoded is passes of a
// window.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace pixrelay::testing {

/// Incompressible bytes, the same for the same seed.
std::string random_bytes(std::size_t count, unsigned seed = 1);

/// A white screen with short dark strokes, and `noise` bytes of noise from a third of the way in:
/// blocks are compressed and (where the noise fills them) stored. Every stroke starts with a
/// counter, so that a byte that is lost, doubled or moved shows. The same for the same seed.
std::string screen_bytes(std::size_t size, std::size_t noise = 1500000, unsigned seed = 7);

/// `pass` `times` over.
std::string repeated(const std::string& pass, int times);

/// Success when `content` is whole passes of `pass` followed by the first bytes of one more, in
/// order; the failure names the first byte that differs.
::testing::AssertionResult is_passes_of(const std::string& content, const std::string& pass);

}  // namespace pixrelay::testing
