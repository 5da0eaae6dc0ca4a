// The destination of the compressed stream: standard output, or one TCP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error/error.h"

namespace pixrelay::sink {

inline constexpr std::size_t STDOUT_BUFFER_CAPACITY = 1024;
inline constexpr int LISTEN_BACKLOG = 128;
/// Longest wait for the one TCP client, on the monotonic clock from the start of the wait.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{3};
/// Send time limit of the accepted connection, per send call.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{3};

/// Standard output (through the process's line buffer, locked while the sink lives) or one
/// accepted TCP connection. Move-only; destroying it unlocks standard output or closes the
/// connection (a plain close).
class OutputSink {
 public:
  class Impl;
  explicit OutputSink(std::unique_ptr<Impl> impl);
  OutputSink(OutputSink&&) noexcept;
  OutputSink& operator=(OutputSink&&) noexcept;
  ~OutputSink();

  /// Hands on every byte of `data`, in order. Scope: called from one thread only; allocates
  /// nothing. Guarantees: standard output passes the bytes through its 1024-byte line buffer
  /// (data with a newline byte leaves through its last newline before the call returns, other
  /// data may wait for a later write or the process's end); the TCP kind sends them all
  /// before returning, each send limited to WRITE_TIMEOUT. Writes are repeated until done and
  /// EINTR is retried. Fails with the operating-system error of the first write that fails
  /// (EPIPE or ECONNRESET when the reader has gone, EAGAIN when a TCP peer stopped reading,
  /// EBADF when standard output does not accept writes) or with "failed to write whole buffer"
  /// when a write reports 0 bytes. After a failure the bytes before the failed write have been
  /// handed on, the rest of `data` is not; the sink stays usable but nothing calls it again.
  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> data);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Builds the sink, once per run. Without `port`: locks standard output and returns it,
/// printing nothing and changing nothing about descriptor 1 (a pipe keeps the size its reader
/// gave it, so no more of the stream queues in front of the newest picture). With `port`: fails
/// with "invalid port value" above 65535 before any socket exists; otherwise binds 0.0.0.0:<port>
/// (SO_REUSEADDR, backlog LISTEN_BACKLOG), prints
/// "[rM] listening for a TCP connection on 0.0.0.0:<port>" on standard error, lets a detached
/// thread accept exactly one client, and waits up to CONNECT_TIMEOUT for it; on success prints
/// "[rM] connection received from <a.b.c.d>:<port>" and returns the connection with
/// WRITE_TIMEOUT as its send time limit. Failure values: the operating-system error of the
/// socket set-up, the accept or SO_SNDTIMEO, unchanged; or "Timeout while waiting for host to
/// connect to reMarkable" caused by "timed out waiting on channel" (nobody came) or "channel is
/// empty and sending half is closed" (the acceptor ended without a result). After a failure no
/// descriptor of this call stays open on this thread; a still-blocked acceptor keeps the
/// listener until the process exits, and closes any client it accepts too late.
/// A thread that cannot be started ends the process at once with status 101 and a message
/// containing "failed to spawn thread".
[[nodiscard]] Result<OutputSink> open_output_sink(std::optional<std::size_t> port);

/// Writes whatever the standard-output line buffer still holds. Called once as the process ends,
/// after any exit report, so the last bytes of a finished frame are not lost. Fails with the
/// error of the write that failed (the bytes it could not write stay in the buffer), or, while a
/// standard-output sink still holds the lock, with "standard output is still locked by its
/// sink", having written nothing.
[[nodiscard]] Result<void> flush_stdout_at_exit();

}  // namespace pixrelay::sink
