// What the fault suites share: framebuffer contents, checking what a viewer decoded from the
// bytes that arrived before a fault, and watching the program under test through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/lz4_frame.h"
#include "support/reports.h"

namespace pixrelay::testing {

/// A white screen with short dark strokes, a stretch of noise across a block boundary, and every
/// position told apart by a counter in the strokes: blocks are compressed and stored, and a byte
/// that is lost, doubled or moved shows.
inline std::string screen_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string bytes(size, '\xFF');
  std::uint32_t stroke = 0;
  for (std::size_t at = 0; at < size;) {
    at += 100 + random() % 900;
    ++stroke;
    for (std::size_t k = 0; k < 8 + random() % 40 && at < size; ++k, ++at) {
      bytes[at] = static_cast<char>(k < 4 ? stroke >> (8 * k) : random() % 64);
    }
  }
  for (std::size_t at = size / 3; at < size / 3 + 1500000 && at < size; ++at) {
    bytes[at] = static_cast<char>(random());
  }
  return bytes;
}

/// liblz4's frame decoder over `stream`, the bytes that arrived.
inline DecodedFrame decode(const std::string& stream) {
  return decode_lz4_frame({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
}

inline std::string content_of(const DecodedFrame& frame) {
  return std::string(frame.content.begin(), frame.content.end());
}

/// Success when `content` is whole passes of `pass` followed by the first bytes of one more, in
/// order; the failure names the first byte that differs.
inline ::testing::AssertionResult is_passes_of(const std::string& content,
                                               const std::string& pass) {
  for (std::size_t at = 0; at < content.size(); at += pass.size()) {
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

/// The state letter of process `pid` (R, S, T, Z, ...), or '?' when it cannot be read.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may hold anything.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

/// The number of the system call process `pid` is blocked in, -1 when it is running, -2 when
/// the kernel does not say.
inline long blocked_in_syscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(file >> first)) return -2;
  if (first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -2;
  }
}

/// Waits until `done()` holds or `timeout` passes; returns whether it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pixrelay::testing
