// The destination of the compressed stream: standard output, or one TCP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error/error.h"

namespace pixrelay::sink {

inline constexpr std::size_t STDOUT_BUFFER_CAPACITY = 1024;
inline constexpr int LISTEN_BACKLOG = 128;

/// Standard output (through the process's line buffer) or one accepted TCP connection.
/// Move-only; destroying it releases standard output or closes the connection.
class OutputSink {
 public:
  class Impl;
  explicit OutputSink(std::unique_ptr<Impl> impl);
  OutputSink(OutputSink&&) noexcept;
  OutputSink& operator=(OutputSink&&) noexcept;
  ~OutputSink();

  /// Hands on every byte of `data`, in order, retrying EINTR and continuing partial writes.
  /// Fails with the operating-system error of the first write that fails, or with
  /// "failed to write whole buffer" when a write reports 0 bytes.
  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> data);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Without a port: standard output. With a port: listens on 0.0.0.0:<port>, prints the
/// "[rM] " lines on standard error and waits up to 3 s for one client.
[[nodiscard]] Result<OutputSink> open_output_sink(std::optional<std::size_t> port);

/// Writes whatever the standard-output line buffer still holds, ignoring errors. Called once
/// as the process ends, after the exit report.
void flush_stdout_at_exit() noexcept;

}  // namespace pixrelay::sink
