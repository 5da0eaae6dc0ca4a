// What the xochitl stand-ins share: failing with a reason, answering the test, and mapping memory
// at exactly the address the test expects.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace pixrelay::testing {

[[noreturn]] inline void fail(const std::string& what) {
  const std::string text = "xochitl stand-in: " + what + ": " + std::strerror(errno) + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(1);
}

inline void say(const std::string& text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("cannot answer");
  }
}

// Maps at exactly `address` or fails: an older kernel takes MAP_FIXED_NOREPLACE as a hint only.
inline void* map_at(std::uintptr_t address, std::size_t length, int protection, int flags, int fd) {
  void* wanted = reinterpret_cast<void*>(address);
  void* got = ::mmap(wanted, length, protection, flags | MAP_FIXED_NOREPLACE, fd, 0);
  if (got == MAP_FAILED) fail("cannot map at " + std::to_string(address));
  if (got != wanted) {
    errno = EEXIST;
    fail("mapped elsewhere than " + std::to_string(address));
  }
  return got;
}

}  // namespace pixrelay::testing
