/*
 * Builds test contents from mt19937, whose sequence for a given seed is fixed by the C++ standard,
 * and compares decoded bytes with repeated passes of such contents.
 */
#include "support/screens.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace pixrelay::testing {

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string screen_bytes(std::size_t size, std::size_t noise, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\xFF');
  std::uint32_t stroke = 0;
  for (std::size_t at = 0; at < size;) {
    at += 100 + random() % 900;
    ++stroke;
    // The bound is drawn again at each step, so a stroke runs 8 to 47 bytes unless `size` cuts it.
    // Its first 4 bytes hold the counter, low byte first; the rest stay below 64, dark against the
    // 0xFF background.
    for (std::size_t k = 0; k < 8 + random() % 40 && at < size; ++k, ++at) {
      bytes[at] = static_cast<char>(k < 4 ? stroke >> (8 * k) : random() % 64);
    }
  }
  for (std::size_t at = size / 3; at < size / 3 + noise && at < size; ++at) {
    bytes[at] = static_cast<char>(random());
  }
  return bytes;
}

std::string repeated(const std::string& pass, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += pass;
  return all;
}

::testing::AssertionResult is_passes_of(const std::string& content, const std::string& pass) {
  for (std::size_t at = 0; at < content.size(); at += pass.size()) {
    // The last pass may be cut short: 25 bytes against a pass of 10 are compared as 10, 10 and 5.
    const std::size_t length = std::min(pass.size(), content.size() - at);
    if (content.compare(at, length, pass, 0, length) == 0) continue;
    std::size_t bad = 0;
    while (content[at + bad] == pass[bad]) ++bad;
    return ::testing::AssertionFailure()
           << "decoded byte " << at + bad << " (pass " << at / pass.size() << ", offset " << bad
           << ") differs from the window";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pixrelay::testing
