// The built viewer serving a stream that the test writes pass by pass (an LZ4 frame on its
// standard input, each pass flushed as it is written), the address it printed, what it says on
// standard error, and plain HTTP and WebSocket clients of it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.h"
#include "layout.h"
#include "support/process.h"

namespace pixrelay::testing {

/// The viewer `program` with `--input - --layout LAYOUT --no-window --serve SERVE -v`, and
/// `extra`.
class ServedViewer {
 public:
  ServedViewer(const std::string& program, const view::Layout& layout, std::string serve,
               std::vector<std::string> extra = {});
  ServedViewer(const ServedViewer&) = delete;
  ServedViewer& operator=(const ServedViewer&) = delete;
  /// Ends the viewer (Ctrl-C, then kill) if it still runs.
  ~ServedViewer();

  /// Writes one pass of the layout holding `upright` (a 1404 x 1872 screen), flushed. Returns
  /// when its last byte is written into the pipe.
  void pass(const view::Picture& upright);
  /// Writes an already encoded pass.
  void raw_pass(const std::vector<std::uint8_t>& pass);
  /// Ends the stream (the frame's end mark), so the viewer sees it end.
  void end_stream();
  /// Ctrl-C; waits for the viewer to end. Its status.
  int stop();

  /// The URLs it printed ("the screen is served at URL"), waiting up to 10 s for the first.
  const std::vector<std::string>& urls();
  /// The port of the first URL.
  std::uint16_t port();
  /// Everything it wrote on standard error so far.
  std::string said() const;
  /// Waits until standard error holds `text`.
  bool says(const std::string& text, std::chrono::milliseconds timeout) const;

  pid_t pid() const { return pid_; }
  /// The viewer's resident memory now, in KiB.
  long resident_kib() const;
  /// The viewer's CPU time (user + system) so far.
  std::chrono::microseconds cpu_time() const;

 private:
  void write_all(const void* data, std::size_t size);

  view::Layout layout_;
  std::unique_ptr<Child> child_;
  pid_t pid_ = -1;
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::thread reader_;
  std::atomic<bool> quit_ = false;  // the viewer has ended: the reader stops once nothing is left
  mutable std::mutex mutex_;
  std::string err_;
  std::vector<std::string> urls_;
  bool ended_ = false;
};

/// A socket connected to 127.0.0.1:`port` from the loopback address `from` ("127.0.0.2": to
/// the server another peer than 127.0.0.1); from the kernel's choice when `from` is empty. An
/// invalid one with errno set when it cannot connect.
UniqueFd connect_from(const std::string& from, std::uint16_t port);
/// One HTTP request written as it is (`raw`) to 127.0.0.1:`port` (from `from`, as
/// connect_from), and what came back until the server closed or `timeout` passed.
std::string http_raw(std::uint16_t port, const std::string& raw,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& from = "");
/// GET `target` (with "Connection: close" and Host 127.0.0.1:PORT unless `host` is given),
/// from `from` as connect_from.
struct HttpReply {
  int status = 0;  // 0: no reply
  std::string headers;
  std::string body;
};
HttpReply http_get(std::uint16_t port, const std::string& target, std::string host = "",
                   const std::string& from = "");
/// The status of a reply's first line, 0 when there is none.
int status_of(const std::string& reply);

}  // namespace pixrelay::testing
