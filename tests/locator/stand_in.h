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

// Waits for the test's next 'n' on standard input (other bytes are ignored); false once the
// input has ended.
inline bool next_picture_asked() {
  for (;;) {
    char command = 0;
    const ssize_t got = ::read(STDIN_FILENO, &command, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read a command");
    if (got == 0) return false;
    if (command == 'n') return true;
  }
}

}  // namespace pixrelay::testing
