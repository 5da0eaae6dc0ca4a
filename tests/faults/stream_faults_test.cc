// Faults while the program streams, each with real processes and on loopback only: the program
// stopped and continued in the middle of a TCP send, a framebuffer file cut short in the middle
// of a pass, a standard-output reader that exits, a client that resets the connection. Every
// test decodes what arrived with liblz4 and checks that no byte before the fault was lost,
// doubled or moved.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/frame_bytes.h"
#include "support/lz4_frame.h"
#include "support/network.h"
#include "support/process.h"
#include "support/reports.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// -h rows -w 1000 -b 3: a window of rows * 3000 bytes.
std::vector<std::string> window_of_rows(std::size_t rows, const std::string& file) {
  return window_args(rows, 1000, 3, file);
}

TEST(StreamFaults, StopAndContinueDuringABlockedSendLoseNoByte) {
  // Incompressible, so the socket buffers fill at once and the program blocks in a send; the
  // window is longer than the file, so the frame ends where the file does.
  TempDir dir;
  const std::string contents = random_bytes(3 * BLOCK + 12345, 5);
  const std::string file = dir.write("fb", contents);
  const std::uint16_t port = free_port();
  const std::vector<std::string> args =
      listen_args(std::to_string(port), window_of_rows(contents.size() / 3000 + 10, file));
  Child program({.argv = pixrelay_argv(args), .out = Stream::file("/dev/null", O_WRONLY)});
  const std::string listening = read_line(program.err, 20s);
  ASSERT_EQ(listening,
            "[rM] listening for a TCP connection on 0.0.0.0:" + std::to_string(port) + "\n");
  const UniqueFd client = connect_loopback(port, 4096);
  ASSERT_TRUE(client.valid()) << os_error_text(errno);
  const std::string connected = read_line(program.err, 20s);
  ASSERT_EQ(connected, "[rM] connection received from " + local_address(client.get()) + "\n");

  // Each stop lands while the program waits in a send for room in the full buffers. When it
  // continues, a send that has moved nothing yet returns EINTR (a send with a time limit is not
  // restarted after a stop signal); it must be repeated and the stream go on exactly. The first
  // stop may catch a send that has moved part of its data, which then returns that count; the
  // later ones catch the fresh send that follows. Each round stays well inside the 3 s limit of
  // one send, and nothing is read meanwhile, so every send stays blocked.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("stop " + std::to_string(round));
    ASSERT_TRUE(eventually(
        [&] {
          return process_state(program.pid()) == 'S' &&
                 blocked_in_syscall(program.pid()) == SYS_sendto;
        },
        2s))
        << "the program is not blocked in a send";
    program.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return process_state(program.pid()) == 'T'; }, 2s));
    std::this_thread::sleep_for(50ms);
    program.kill(SIGCONT);
    ASSERT_TRUE(eventually([&] { return process_state(program.pid()) != 'T'; }, 2s));
  }

  const std::string received = read_until_closed(client.get(), 60s);
  const auto exit = program.wait_for(20s);
  ASSERT_TRUE(exit) << "still running after the frame";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
  EXPECT_EQ(read_until_closed(program.err, 5s), "");
  const DecodedFrame frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_TRUE(frame.complete) << "the frame is unfinished";
  EXPECT_EQ(frame.content.size(), contents.size());
  EXPECT_TRUE(is_passes_of(content_of(frame), contents));
}

TEST(StreamFaults, AFileCutShortInTheMiddleOfAPassEndsWithAFinishedFrame) {
  TempDir dir;
  const std::string pass = screen_bytes(1000 * 3000);
  const std::string file = dir.write("fb", pass);
  Child program({.argv = pixrelay_argv(window_of_rows(1000, file))});
  // Some passes go out; then the program waits in a write for the test to read on.
  std::string received = read_up_to(program.out, 3 * BLOCK, 20s);
  ASSERT_EQ(received.size(), 3 * BLOCK);
  ASSERT_TRUE(eventually([&] { return blocked_in_syscall(program.pid()) == SYS_writev; }, 10s));
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(pass.size() / 2)), 0);
  received += read_until_closed(program.out, 60s);

  const auto exit = program.wait_for(20s);
  ASSERT_TRUE(exit) << "still running after its file was cut short";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
  EXPECT_EQ(read_until_closed(program.err, 5s), "");
  const DecodedFrame frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_TRUE(frame.complete) << "the frame is unfinished";
  const std::string content = content_of(frame);
  EXPECT_TRUE(is_passes_of(content, pass));
  // The last pass stops where the file now ends, or, if the reader was already past that
  // point, where it was: never at a pass boundary.
  EXPECT_GE(content.size() % pass.size(), pass.size() / 2) << content.size();
  EXPECT_GT(content.size(), 3 * BLOCK);
}

TEST(StreamFaults, AStandardOutputReaderThatExitsGetsAPrefixOfTheStream) {
  TempDir dir;
  const std::string pass = screen_bytes(700 * 3000);
  const std::string file = dir.write("fb", pass);
  const std::string kept = dir.file("kept");
  Child program({.argv = pixrelay_argv(window_of_rows(700, file))});
  // A reader that takes a given count of bytes, in the middle of a block, and exits.
  const std::size_t count = 2 * BLOCK + 777777;
  Child reader({.argv = {"head", "-c", std::to_string(count)},
                .in = Stream::descriptor(program.out),
                .out = Stream::file(kept, O_WRONLY | O_CREAT | O_TRUNC)});
  program.close_out();  // the reader holds the only reading end
  EXPECT_EQ(reader.wait_for(60s), (Exit{.exited = true, .status = 0}));

  const auto exit = program.wait_for(20s);
  ASSERT_TRUE(exit) << "still running after its reader left";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
  EXPECT_EQ(read_until_closed(program.err, 5s), write_error_report("Broken pipe (os error 32)"));
  const std::string received = read_file(kept);
  ASSERT_EQ(received.size(), count);
  const DecodedFrame frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_FALSE(frame.complete);
  EXPECT_TRUE(is_passes_of(content_of(frame), pass));
  // Every block that arrived whole decodes: the blocks are at most a little over 4 MiB each.
  EXPECT_GE(frame.content.size(), BLOCK);
}

TEST(StreamFaults, AClientThatResetsTheConnectionGetsAPrefixOfTheStream) {
  TempDir dir;
  const std::string pass = screen_bytes(700 * 3000);
  const std::string file = dir.write("fb", pass);
  const std::uint16_t port = free_port();
  const std::vector<std::string> args =
      listen_args(std::to_string(port), window_of_rows(700, file));
  Child program({.argv = pixrelay_argv(args), .out = Stream::file("/dev/null", O_WRONLY)});
  ASSERT_NE(read_line(program.err, 20s), "");
  std::string received;
  {
    const UniqueFd client = connect_loopback(port);
    ASSERT_TRUE(client.valid()) << os_error_text(errno);
    ASSERT_NE(read_line(program.err, 20s), "");
    received = read_up_to(client.get(), 2 * BLOCK + 4321, 20s);
    // Closing with a zero linger time sends a reset instead of a normal end.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  }

  const auto exit = program.wait_for(20s);
  ASSERT_TRUE(exit) << "still running after its client reset the connection";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
  EXPECT_EQ(read_until_closed(program.err, 5s),
            write_error_report("Connection reset by peer (os error 104)"));
  ASSERT_EQ(received.size(), 2 * BLOCK + 4321);
  const DecodedFrame frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_FALSE(frame.complete);
  EXPECT_TRUE(is_passes_of(content_of(frame), pass));
  EXPECT_GE(frame.content.size(), BLOCK);
}

}  // namespace
}  // namespace pixrelay::testing
