// The stream to one TCP client on loopback: announcing, accepting exactly one client, the
// connect time limit, set-up failures, and how a client that leaves or stops reading ends it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/frame_bytes.h"
#include "support/network.h"
#include "support/process.h"
#include "support/reports.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string listening_line(const std::string& port) {
  return "[rM] listening for a TCP connection on 0.0.0.0:" + port + "\n";
}

// The program listening on a free port for a framebuffer of random bytes: `side` x `side` x 3.
struct ListeningProgram {
  explicit ListeningProgram(std::size_t side = 64)
      : window(random_bytes(side * side * 3)),
        path(dir.write("fb", window)),
        port(free_port()),
        child({.argv = pixrelay_argv(
                   listen_args(std::to_string(port), window_args(side, side, 3, path))),
               .out = Stream::file("/dev/null", O_WRONLY)}) {
    announced = read_line(child.err, 20s);
  }

  /// Waits for the end of the run and returns the rest of standard error.
  std::string finish(std::chrono::milliseconds timeout) {
    exit = child.wait_for(timeout);
    return read_until_closed(child.err, 5s);
  }

  TempDir dir;
  std::string window;
  std::string path;
  std::uint16_t port;
  Child child;
  std::string announced;
  std::optional<Exit> exit;
};

TEST(TcpSink, ServesTheStreamToTheFirstClientOnly) {
  ListeningProgram program;
  ASSERT_EQ(program.announced, listening_line(std::to_string(program.port)));
  const UniqueFd client = connect_loopback(program.port);
  ASSERT_TRUE(client.valid()) << os_error_text(errno);
  EXPECT_EQ(read_line(program.child.err, 20s),
            "[rM] connection received from " + local_address(client.get()) + "\n");

  // No greeting: the first bytes the client gets are the frame header.
  EXPECT_EQ(read_up_to(client.get(), FRAME_HEADER.size(), 20s), FRAME_HEADER);

  // The port stopped listening after the one accept: a second client is refused, or, had it
  // slipped into the queue before the listener closed, reset without a byte.
  const UniqueFd second = connect_loopback(program.port);
  if (second.valid()) {
    EXPECT_EQ(read_until_closed(second.get(), 10s), "");
  } else {
    EXPECT_EQ(errno, ECONNREFUSED) << os_error_text(errno);
  }
}

TEST(TcpSink, AClientThatLeavesEndsTheRunWithBrokenPipeOrReset) {
  ListeningProgram program;
  ASSERT_EQ(program.announced, listening_line(std::to_string(program.port)));
  {
    const UniqueFd client = connect_loopback(program.port);
    ASSERT_TRUE(client.valid()) << os_error_text(errno);
    ASSERT_NE(read_line(program.child.err, 20s), "");
    ASSERT_NE(read_up_to(client.get(), 1000, 20s), "");
  }
  const std::string report = program.finish(30s);
  ASSERT_TRUE(program.exit) << "still running after its client left";
  EXPECT_EQ(*program.exit, (Exit{.exited = true, .status = 1})) << describe(*program.exit);
  EXPECT_TRUE(report == write_error_report("Broken pipe (os error 32)") ||
              report == write_error_report("Connection reset by peer (os error 104)"))
      << report;
}

TEST(TcpSink, AClientThatStopsReadingEndsTheRunWithinSeconds) {
  // Incompressible 1 MiB windows fill the socket buffers at once. A send that still moves part
  // of the data starts its 3 s anew, so the run ends once one send moves nothing at all.
  ListeningProgram program(592);
  ASSERT_EQ(program.announced, listening_line(std::to_string(program.port)));
  const UniqueFd client = connect_loopback(program.port, 4096);
  ASSERT_TRUE(client.valid()) << os_error_text(errno);
  ASSERT_NE(read_line(program.child.err, 20s), "");
  const std::string report = program.finish(60s);
  ASSERT_TRUE(program.exit) << "a client that reads nothing must not hold the program forever";
  EXPECT_EQ(*program.exit, (Exit{.exited = true, .status = 1}));
  EXPECT_EQ(report, write_error_report("Resource temporarily unavailable (os error 11)"));
}

TEST(TcpSink, NoClientEndsTheRunAboutThreeSecondsAfterTheListeningLine) {
  // Port 0 lets the system pick; the line still shows the port as given.
  TempDir dir;
  Child child(
      {.argv = pixrelay_argv(listen_args("0", window_args(2, 2, 1, dir.write("fb", "abcd"))))});
  EXPECT_EQ(read_line(child.err, 20s), listening_line("0"));
  const auto announced = Clock::now();
  const auto exit = child.wait_for(30s);
  const auto waited = Clock::now() - announced;
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1}));
  EXPECT_EQ(read_until_closed(child.err, 5s),
            "Error: Timeout while waiting for host to connect to reMarkable\n\nCaused by:\n"
            "    timed out waiting on channel\n");
  EXPECT_GE(waited, 2500ms);
  EXPECT_LE(waited, 15s);
  EXPECT_EQ(read_until_closed(child.out, 1s), "") << "the TCP kind never writes to standard output";
}

TEST(TcpSink, SetUpFailuresArePlainReportsWithoutAListeningLine) {
  TempDir dir;
  const std::string fb = dir.write("fb", "abcd");
  // A port held by a listening socket of someone else.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::uint16_t busy = free_port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(busy);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  struct Case {
    std::string port;
    std::string file;
    std::string report;
  };
  for (const Case& failure : {
           Case{"65536", fb, "Error: invalid port value\n"},
           Case{std::to_string(busy), fb, "Error: Address already in use (os error 98)\n"},
           // The framebuffer file is opened before any socket exists.
           Case{"0", dir.file("absent"), "Error: No such file or directory (os error 2)\n"},
       }) {
    SCOPED_TRACE(failure.port + " " + failure.file);
    const Outcome outcome =
        run({.argv = pixrelay_argv(listen_args(failure.port, window_args(2, 2, 1, failure.file)))});
    EXPECT_EQ(outcome.err, failure.report);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
  }
}

TEST(TcpSink, AnAcceptorThreadThatCannotStartStopsTheProgramWithStatus101) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit below leaves no room for the sanitizer";
#endif
  if (const char* emulator = std::getenv("PIXRELAY_EMULATOR"); emulator && *emulator) {
    GTEST_SKIP() << "an emulator reserves address space of its own";
  }
  // A thread's default stack is the stack limit; with 2 GB of it and 1 GB of address space
  // the thread's stack cannot be mapped.
  TempDir dir;
  const std::string command = "ulimit -s 2000000 && ulimit -v 1000000 && exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  for (auto& arg : pixrelay_argv(listen_args("0", window_args(2, 2, 1, dir.write("fb", "abcd"))))) {
    argv.push_back(std::move(arg));
  }
  const Outcome outcome = run({.argv = argv});
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 101})) << outcome.err;
  EXPECT_NE(outcome.err.find("failed to spawn thread"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("Error: "), std::string::npos) << "a fatal stop, not an exit report";
}

}  // namespace
}  // namespace pixrelay::testing
