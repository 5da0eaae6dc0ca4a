/*
 * Hides the choice between standard output and a TCP client behind one movable handle.
 * open_output_sink picks the Impl, and each write reaches it through a virtual call. The standard
 * output kind shares a mutex with flush_stdout_at_exit, so that sink must be destroyed before the
 * flush can write.
 */
#include <mutex>
#include <utility>

#include "sink/line_writer.h"
#include "sink/sink.h"
#include "sink/tcp_sink.h"

namespace pixrelay::sink {

class OutputSink::Impl {
 public:
  virtual ~Impl() = default;
  [[nodiscard]] virtual Result<void> write_all(std::span<const std::uint8_t> data) = 0;
};

namespace {

class StandardOutputSink final : public OutputSink::Impl {
 public:
  explicit StandardOutputSink(StandardOutput& output) : output_(output), held_(output.lock) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    return output_.writer.write_all(data);
  }

 private:
  StandardOutput& output_;
  // Locked in the constructor, which waits while another such sink lives; moving an OutputSink
  // moves only the pointer, so the lock stays put.
  std::unique_lock<std::mutex> held_;
};

class TcpClientSink final : public OutputSink::Impl {
 public:
  explicit TcpClientSink(UniqueFd connection) : connection_(std::move(connection)) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    return send_all(connection_.get(), data);
  }

 private:
  UniqueFd connection_;
};

}  // namespace

OutputSink::OutputSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputSink::OutputSink(OutputSink&&) noexcept = default;
OutputSink& OutputSink::operator=(OutputSink&&) noexcept = default;
// Defaulted here, where Impl is complete, because unique_ptr must delete it.
OutputSink::~OutputSink() = default;

Result<void> OutputSink::write_all(std::span<const std::uint8_t> data) {
  return impl_->write_all(data);
}

Result<OutputSink> open_output_sink(std::optional<std::size_t> port) {
  // Created here in both cases; the TCP kind never writes to it.
  StandardOutput& output = standard_output();
  if (!port) return OutputSink(std::make_unique<StandardOutputSink>(output));
  auto connection = accept_tcp_client(*port);
  if (!connection) return std::unexpected(std::move(connection).error());
  return OutputSink(std::make_unique<TcpClientSink>(std::move(*connection)));
}

Result<void> flush_stdout_at_exit() {
  StandardOutput& output = standard_output();
  // Trying instead of waiting keeps the exit from hanging on a sink that is still alive.
  std::unique_lock held(output.lock, std::try_to_lock);
  if (!held.owns_lock()) {
    return std::unexpected(ChainedError::message("standard output is still locked by its sink"));
  }
  return output.writer.flush();
}

}  // namespace pixrelay::sink
