// Process entry: start-up, the driver's sequence, and the exit report.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "error/error.h"
#include "sink/sink.h"
#include "source/source.h"
#include "stream/stream.h"

namespace pixrelay {
namespace {

// The standard streams must always refer to an open file, so that nothing this program opens
// can land on descriptor 1 and receive the stream by accident.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

// height x width x bytes as a 32-bit length. A product that does not fit is refused rather than
// wrapped: a wrapped window would silently stream the wrong bytes.
Result<std::uint32_t> window_length(const cli::Options& options) {
  if (options.height == 0 || options.width == 0 || options.bytes == 0) return 0u;
  std::uint32_t area = 0;
  std::uint32_t length = 0;
  if (__builtin_mul_overflow(options.height, options.width, &area) ||
      __builtin_mul_overflow(area, options.bytes, &length)) {
    return std::unexpected(
        ChainedError::message("Framebuffer size " + std::to_string(options.height) + " x " +
                              std::to_string(options.width) + " x " +
                              std::to_string(options.bytes) + " does not fit in 32 bits"));
  }
  return length;
}

Result<void> run(const cli::Options& options) {
  const auto length = window_length(options);
  if (!length) return std::unexpected(length.error());

  auto source = source::locate_framebuffer(options.path);
  if (!source) return std::unexpected(std::move(source).error());

  auto relayer = source::open_pix_relayer(*source, *length);
  if (!relayer) return std::unexpected(std::move(relayer).error());

  // On failure `relayer` is released here, before the error travels up.
  auto sink = sink::open_output_sink(options.port);
  if (!sink) return std::unexpected(std::move(sink).error());

  auto streamed = stream::write_compressed_stream(stream::StreamSettings{}, std::move(*relayer),
                                                  std::move(*sink));
  if (!streamed) {
    return std::unexpected(ChainedError::context("Error while compressing framebuffer stream",
                                                 streamed.error().to_chained()));
  }
  return {};
}

}  // namespace
}  // namespace pixrelay

int main(int argc, char** argv) {
  using namespace pixrelay;
  ensure_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);

  const cli::Options options = cli::parse_or_exit(argc, argv);
  const Result<void> outcome = run(options);
  int status = 0;
  if (!outcome) {
    write_text(STDERR_FILENO, exit_report(outcome.error()));
    status = 1;
    // The run has failed already; whatever of the frame is still buffered goes out if it can.
    (void)sink::flush_stdout_at_exit();
  } else if (auto flushed = sink::flush_stdout_at_exit(); !flushed) {
    // The end of a finished frame is still in the buffer: if it cannot be written, the viewer
    // never sees the frame end, so the run must not end as a success.
    write_text(STDERR_FILENO,
               exit_report(ChainedError::context(
                   "Error while compressing framebuffer stream",
                   stream::StreamError::write_failed(std::move(flushed).error()).to_chained())));
    status = 1;
  }
  // The acceptor thread may still be blocked in accept; nothing waits for it or tears down
  // state under it.
  std::_Exit(status);
}
