/*
 * Runs the viewer as a child process for tests: LZ4-compressed passes go into its standard input,
 * and a reader thread gathers its standard error. Passes share one LZ4 frame, begun in the
 * constructor and closed by end_stream, so none may follow that call. The reader fills the text
 * and the URL list under a mutex, and the waiting calls poll them. The free functions at the end
 * are plain socket clients that also work without a ServedViewer.
 */
#include "web/served_viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/layout_fixtures.h"
#include "support/network.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A URL is what follows this text up to the newline. It has to match the viewer's wording exactly,
// or urls() throws after its 10 s.
const std::string SERVED_AT = "pixrelay-view: the screen is served at ";

}  // namespace

// Owns the LZ4 context and the output buffer that every write reuses. The context carries the open
// frame's state from one pass to the next.
struct ServedViewer::Compressor {
  LZ4F_cctx* context = nullptr;
  std::vector<char> out;
  ~Compressor() {
    if (context != nullptr) LZ4F_freeCompressionContext(context);
  }
};

ServedViewer::ServedViewer(const std::string& program, const view::Layout& layout,
                           std::string serve, std::vector<std::string> extra)
    : layout_(layout), compressor_(std::make_unique<Compressor>()) {
  std::vector<std::string> argv = {program,       "--input", "-",   "--layout", layout.name,
                                   "--no-window", "--serve", serve, "-v"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(Command{.argv = argv,
                                           .in = Stream::pipe(),
                                           .out = Stream::file("/dev/null", O_WRONLY),
                                           .err = Stream::pipe()});
  pid_ = child_->pid();
  // Copied out so that the thread never touches child_; the destructor joins the thread before it
  // resets child_, which keeps the descriptor valid here.
  const int err = child_->err;
  reader_ = std::thread([this, err] {
    char buffer[4096];
    for (;;) {
      // Polled, so that the destructor can end the reading even should something else still
      // hold the pipe open after the viewer has gone.
      pollfd ready{.fd = err, .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, 100);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        // quit_ is looked at only when nothing was ready to read, so output still in the pipe is
        // taken before the thread ends.
        if (quit_) return;
        continue;
      }
      const ssize_t got = ::read(err, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::lock_guard lock(mutex_);
      err_.append(buffer, static_cast<std::size_t>(got));
      // The whole text is searched again after each read, since a line can arrive in pieces:
      // without its newline a URL is left for a later read. The search below for an equal URL
      // keeps the repeated scans from adding it twice.
      std::size_t at = 0;
      while ((at = err_.find(SERVED_AT, at)) != std::string::npos) {
        const std::size_t end = err_.find('\n', at);
        if (end == std::string::npos) break;
        const std::string url = err_.substr(at + SERVED_AT.size(), end - at - SERVED_AT.size());
        if (std::find(urls_.begin(), urls_.end(), url) == urls_.end()) urls_.push_back(url);
        at = end;
      }
    }
  });
  if (LZ4F_isError(LZ4F_createCompressionContext(&compressor_->context, LZ4F_VERSION))) {
    throw std::runtime_error("cannot make an LZ4 context");
  }
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max4MB;
  // Sized once for a full pass of this layout. LZ4F_compressUpdate refuses a buffer below its
  // bound, so raw_pass throws on input too long for it.
  compressor_->out.resize(LZ4F_compressBound(layout.pass_length, &preferences) + 64);
  const std::size_t header = LZ4F_compressBegin(compressor_->context, compressor_->out.data(),
                                                compressor_->out.size(), &preferences);
  if (LZ4F_isError(header)) throw std::runtime_error("cannot begin an LZ4 frame");
  // The frame header goes out before any pass, so the viewer has the start of a stream even if the
  // test writes no picture.
  write_all(compressor_->out.data(), header);
}

ServedViewer::~ServedViewer() {
  if (!ended_ && child_) {
    child_->kill(SIGINT);
    if (!child_->wait_for(10s)) child_->kill(SIGKILL);
    (void)child_->wait_for(10s);
  }
  // The viewer has ended: its standard error is read to its end, and only then closed.
  quit_ = true;
  // Joined before child_ is reset, as the thread still polls that descriptor.
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

void ServedViewer::write_all(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(child_->in, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("the viewer stopped reading its stream");
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

void ServedViewer::pass(const view::Picture& upright) {
  raw_pass(view::fixtures::encode_pass(upright, layout_, view::fixtures::Filler::White));
}

void ServedViewer::raw_pass(const std::vector<std::uint8_t>& pass) {
  std::size_t made =
      LZ4F_compressUpdate(compressor_->context, compressor_->out.data(), compressor_->out.size(),
                          pass.data(), pass.size(), nullptr);
  if (LZ4F_isError(made)) throw std::runtime_error("cannot compress a pass");
  // LZ4 holds back input that does not fill a block, here 4 MB, so a smaller pass could stay in
  // the context. The flush forces it out, appended after the `made` bytes already in the buffer.
  const std::size_t flushed = LZ4F_flush(compressor_->context, compressor_->out.data() + made,
                                         compressor_->out.size() - made, nullptr);
  if (LZ4F_isError(flushed)) throw std::runtime_error("cannot flush a pass");
  write_all(compressor_->out.data(), made + flushed);
}

void ServedViewer::end_stream() {
  const std::size_t made = LZ4F_compressEnd(compressor_->context, compressor_->out.data(),
                                            compressor_->out.size(), nullptr);
  if (LZ4F_isError(made)) throw std::runtime_error("cannot end the frame");
  write_all(compressor_->out.data(), made);
  // After the end mark the viewer's input also reaches end of file.
  child_->close_in();
}

int ServedViewer::stop() {
  child_->kill(SIGINT);
  const auto exit = child_->wait_for(10s);
  // Tells the destructor that the child has been dealt with, so it sends no further signals.
  ended_ = true;
  if (!exit) {
    child_->kill(SIGKILL);
    (void)child_->wait_for(10s);
    return -1;
  }
  // A death by signal is reported as a shell does: signal 9 gives 137. The -1 above means it
  // outlasted the 10 s and was killed.
  return exit->exited ? exit->status : 128 + exit->signal;
}

const std::vector<std::string>& ServedViewer::urls() {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!urls_.empty()) return urls_;
    }
    // said() locks mutex_ itself, so it must be called outside the block above: std::mutex cannot
    // be locked twice by one thread.
    if (Clock::now() >= deadline) throw std::runtime_error("the viewer printed no URL: " + said());
    std::this_thread::sleep_for(5ms);
  }
}

std::uint16_t ServedViewer::port() {
  const std::string& url = urls().front();
  const std::size_t colon = url.find(':', url.find("//") + 2);
  const std::size_t bracket = url.find("]:");
  const std::size_t at = bracket != std::string::npos ? bracket + 1 : colon;
  return static_cast<std::uint16_t>(std::stoi(url.substr(at + 1)));
}

std::string ServedViewer::said() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ServedViewer::says(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches everything said since the start, so text printed before the call counts too.
  return eventually([&] { return said().find(text) != std::string::npos; }, timeout);
}

long ServedViewer::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::chrono::microseconds ServedViewer::cpu_time() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // The command's name may itself hold spaces or parentheses, hence the split at the last ")". The
  // first word after it is field 3, where the count starts.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  // With 100 ticks a second, 250 ticks become 2,500,000 microseconds.
  return std::chrono::microseconds(ticks * 1'000'000 / ::sysconf(_SC_CLK_TCK));
}

UniqueFd connect_from(const std::string& from, std::uint16_t port) {
  if (from.empty()) return connect_loopback(port);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  // The port stays 0, so the kernel picks a free one at `from`.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return UniqueFd();
  }
  return socket;
}

std::string http_raw(std::uint16_t port, const std::string& raw, std::chrono::milliseconds timeout,
                     const std::string& from) {
  UniqueFd socket = connect_from(from, port);
  if (!socket.valid()) return "";
  for (std::size_t at = 0; at < raw.size();) {
    const ssize_t wrote = ::send(socket.get(), raw.data() + at, raw.size() - at, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered and closed before
    // taking the whole request, and that answer is still read below.
    if (wrote <= 0) break;
    at += static_cast<std::size_t>(wrote);
  }
  return read_until_closed(socket.get(), timeout);
}

int status_of(const std::string& reply) {
  // The prefix is 9 characters and the status the next 3, so "HTTP/1.1 404 Not Found" gives 404
  // and anything under 12 characters gives 0.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

HttpReply http_get(std::uint16_t port, const std::string& target, std::string host,
                   const std::string& from) {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  const std::string reply = http_raw(
      port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(10), from);
  const std::size_t end = reply.find("\r\n\r\n");
  // Without the blank line that ends the headers, even a partial reply counts as none: status 0
  // and empty strings.
  if (end == std::string::npos) return {};
  return {
      .status = status_of(reply), .headers = reply.substr(0, end), .body = reply.substr(end + 4)};
}

}  // namespace pixrelay::testing
