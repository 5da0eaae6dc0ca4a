// Interim standard-output sink until the line writer and the TCP client land.
#include <unistd.h>

#include <cerrno>

#include "sink/sink.h"

namespace pixrelay::sink {

class OutputSink::Impl {
 public:
  Result<void> write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ChainedError::os(SystemError::last()));
      }
      if (written == 0)
        return std::unexpected(ChainedError::message("failed to write whole buffer"));
      data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
  }
};

OutputSink::OutputSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputSink::OutputSink(OutputSink&&) noexcept = default;
OutputSink& OutputSink::operator=(OutputSink&&) noexcept = default;
OutputSink::~OutputSink() = default;

Result<void> OutputSink::write_all(std::span<const std::uint8_t> data) {
  return impl_->write_all(data);
}

Result<OutputSink> open_output_sink(std::optional<std::size_t> port) {
  if (port) return std::unexpected(ChainedError::message("TCP output is not built yet"));
  return OutputSink(std::make_unique<OutputSink::Impl>());
}

void flush_stdout_at_exit() noexcept {}

}  // namespace pixrelay::sink
