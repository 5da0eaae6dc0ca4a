// The line-buffered writer in front of standard output.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "error/error.h"
#include "sink/sink.h"

namespace pixrelay::sink {

/// A line buffer of STDOUT_BUFFER_CAPACITY bytes in front of one descriptor. Data that holds a
/// newline byte leaves through its last newline before `write_all` returns; newline-free data
/// waits in the buffer until a later newline, an overflow or `flush`; data too big for the
/// buffer goes straight to the descriptor. Bytes always leave in order, none twice.
/// Data too big for the buffer's free space is not copied: it leaves behind whatever the buffer
/// holds in the same gathered write, so a stream block leaves in one system call where a flush
/// and a write would take two (a tail of 1024 bytes or more after its last newline takes one more).
/// Not thread-safe: the process-wide instance is guarded by `StandardOutput::lock`.
class LineWriter {
 public:
  /// writev(2) or a stand-in for it (tests).
  using WriteCall = ssize_t (*)(int fd, const iovec* parts, int count);

  explicit LineWriter(int fd, WriteCall write_call = &::writev) noexcept
      : fd_(fd), write_call_(write_call) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Buffers or writes `data` by the rules above; every descriptor write loops until done and
  /// retries EINTR. Fails with the operating-system error of the first write that fails (EBADF
  /// included) or "failed to write whole buffer" for a write of 0 bytes. After a failure the
  /// buffer keeps exactly the bytes of it that did not go out, and nothing of `data` that was
  /// not yet taken is kept: what reached the descriptor plus the buffer is always a prefix of
  /// everything handed in.
  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> data);

  /// Writes the buffer out. On failure it keeps the bytes that did not go out.
  [[nodiscard]] Result<void> flush();

  [[nodiscard]] std::size_t buffered() const noexcept { return used_; }

 private:
  // Newline-free data: into the buffer, or straight out when it cannot fit even an empty one.
  [[nodiscard]] Result<void> buffer_or_write(std::span<const std::uint8_t> data);
  // The buffer's bytes and then `data` to the descriptor, each write gathering both. On failure
  // the buffer keeps what of it did not go out; the unsent rest of `data` is not kept.
  [[nodiscard]] Result<void> write_through(std::span<const std::uint8_t> data);

  int fd_;
  WriteCall write_call_;
  std::array<std::uint8_t, STDOUT_BUFFER_CAPACITY> buffer_{};
  std::size_t used_ = 0;
};

/// The process's standard output: one line writer over descriptor 1 and the lock that the
/// standard-output sink holds for as long as it lives.
struct StandardOutput {
  std::mutex lock;
  LineWriter writer{STDOUT_FILENO};
};

/// The process-wide standard output, created on first use. It is destroyed like any static object
/// at a normal exit, which this program never takes (it ends with std::_Exit), and destroying it
/// writes nothing: buffered bytes leave only through flush_stdout_at_exit.
[[nodiscard]] StandardOutput& standard_output() noexcept;

}  // namespace pixrelay::sink
