// The whole program streaming a framebuffer file: its output decoded by the lz4 command (standard
// output) or by liblz4's frame decoder (TCP), compared with the window's passes, and the reports
// of a stream that fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/frame_bytes.h"
#include "support/lz4_frame.h"
#include "support/process.h"
#include "support/reports.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// A white screen with short dark strokes, and a long stretch of noise.
std::string screen_bytes(std::size_t size) {
  std::mt19937 random(3);
  std::string bytes(size, '\xFF');
  for (std::size_t at = 0; at < size;) {
    at += 100 + random() % 900;
    for (std::size_t k = 0; k < 4 + random() % 40 && at < size; ++k, ++at) {
      bytes[at] = static_cast<char>(random() % 64);
    }
  }
  for (std::size_t at = size / 3; at < size / 3 + 4300000 && at < size; ++at) {
    bytes[at] = static_cast<char>(random());
  }
  return bytes;
}

// -h rows -w 1000 -b 2: a window of rows * 2000 bytes.
std::vector<std::string> window_args(std::size_t rows, const std::string& file) {
  return {"-h", std::to_string(rows), "-w", "1000", "-b", "2", "-f", file};
}

std::string repeated(const std::string& pass, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += pass;
  return all;
}

// `lz4 -d` reading from descriptor `fd`.
Command lz4_decoder_reading(int fd) {
  return {.argv = {"lz4", "-d", "-c"}, .in = Stream::descriptor(fd)};
}

TEST(Stream, AFileShorterThanItsWindowBecomesOneCompleteFrame) {
  TempDir dir;
  // Two blocks' worth and a bit; the window asks for more than the file holds, so the first
  // read at the end of the file returns 0 and the frame is finished.
  const std::string contents = screen_bytes(2 * BLOCK + 4321);
  const std::string file = dir.write("fb", contents);
  Child pixrelay(Command{.argv = pixrelay_argv(window_args(5000, file))});
  Child decoder(lz4_decoder_reading(pixrelay.out));
  pixrelay.close_out();
  const std::string decoded = read_until_closed(decoder.out, 60s);
  EXPECT_EQ(read_until_closed(pixrelay.err, 60s), "");
  EXPECT_EQ(pixrelay.wait_for(60s), (Exit{.exited = true, .status = 0}));
  EXPECT_EQ(decoder.wait_for(60s), (Exit{.exited = true, .status = 0}));
  EXPECT_EQ(decoded.size(), contents.size());
  EXPECT_TRUE(decoded == contents);
}

TEST(Stream, AWindowTheFileHoldsDecodesToPassAfterPass) {
  TempDir dir;
  // 3,000,000 bytes a pass: block boundaries fall inside passes.
  const std::string pass = screen_bytes(1500 * 2000);
  const std::string file = dir.write("fb", pass);
  Child pixrelay(Command{.argv = pixrelay_argv(window_args(1500, file))});
  Child decoder(lz4_decoder_reading(pixrelay.out));
  pixrelay.close_out();
  const std::string decoded = read_up_to(decoder.out, 3 * pass.size(), 60s);
  EXPECT_EQ(decoded.size(), 3 * pass.size());
  EXPECT_TRUE(decoded == repeated(pass, 3));
  // Still streaming: the program ends only when it is stopped.
  EXPECT_EQ(pixrelay.wait_for(0ms), std::nullopt);
}

TEST(Stream, ADirectoryAsTheFileFailsToReadAfterTheHeader) {
  TempDir dir;
  const Outcome outcome = run({.argv = pixrelay_argv(window_args(10, dir.path()))});
  EXPECT_EQ(outcome.out, FRAME_HEADER);
  EXPECT_EQ(outcome.err, READ_ERROR_REPORT);
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST(Stream, AReaderThatHasGoneIsAWriteFailureWithItsCause) {
  TempDir dir;
  const std::string file = dir.write("fb", screen_bytes(2000 * 10));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const Outcome outcome =
      run({.argv = pixrelay_argv(window_args(10, file)), .out = Stream::descriptor(ends[1])});
  ::close(ends[1]);
  EXPECT_EQ(outcome.err, write_error_report("Broken pipe (os error 32)"));
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

// A port the kernel just handed out and nobody holds now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:`port`, trying again until the program listens or `timeout` passes.
int connect_when_listening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<std::uint16_t>(port)),
                        .sin_addr = {htonl(INADDR_LOOPBACK)}};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Stream, ATcpClientReceivesOneCompleteFrame) {
  TempDir dir;
  const std::string contents = screen_bytes(BLOCK + 999);
  const std::string file = dir.write("fb", contents);
  const int port = free_port();
  std::vector<std::string> args = window_args(5000, file);
  args.insert(args.begin(), {"--listen", std::to_string(port)});
  Child pixrelay(Command{.argv = pixrelay_argv(args)});
  const int client = connect_when_listening(port, 3s);
  ASSERT_GE(client, 0);
  const std::string received = read_until_closed(client, 60s);
  ::close(client);
  EXPECT_EQ(pixrelay.wait_for(60s), (Exit{.exited = true, .status = 0}));

  const auto frame =
      decode_lz4_frame({reinterpret_cast<const std::uint8_t*>(received.data()), received.size()});
  EXPECT_EQ(frame.error, "");
  EXPECT_TRUE(frame.complete);
  EXPECT_TRUE(std::string(frame.content.begin(), frame.content.end()) == contents);
}

}  // namespace
}  // namespace pixrelay::testing
