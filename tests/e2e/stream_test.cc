// The whole program streaming a framebuffer file: its output decoded by the lz4 command (standard
// output) or by liblz4's frame decoder (TCP), compared with the window's passes, and the reports
// of a stream that fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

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

// A white screen with strokes and a stretch of noise longer than a block.
std::string screen_with_noise(std::size_t size) { return screen_bytes(size, 4300000, 3); }

// -h rows -w 1000 -b 2: a window of rows * 2000 bytes.
std::vector<std::string> window_of_rows(std::size_t rows, const std::string& file) {
  return window_args(rows, 1000, 2, file);
}

// `lz4 -d` reading from descriptor `fd`.
Command lz4_decoder_reading(int fd) {
  return {.argv = {"lz4", "-d", "-c"}, .in = Stream::descriptor(fd)};
}

TEST(Stream, AFileShorterThanItsWindowBecomesOneCompleteFrame) {
  TempDir dir;
  // Two blocks' worth and a bit; the window asks for more than the file holds, so the first
  // read at the end of the file returns 0 and the frame is finished.
  const std::string contents = screen_with_noise(2 * BLOCK + 4321);
  const std::string file = dir.write("fb", contents);
  Child pixrelay(Command{.argv = pixrelay_argv(window_of_rows(5000, file))});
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
  const std::string pass = screen_with_noise(1500 * 2000);
  const std::string file = dir.write("fb", pass);
  Child pixrelay(Command{.argv = pixrelay_argv(window_of_rows(1500, file))});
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
  const Outcome outcome = run({.argv = pixrelay_argv(window_of_rows(10, dir.path()))});
  EXPECT_EQ(outcome.out, FRAME_HEADER);
  EXPECT_EQ(outcome.err, READ_ERROR_REPORT);
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST(Stream, AReaderThatHasGoneIsAWriteFailureWithItsCause) {
  TempDir dir;
  const std::string file = dir.write("fb", screen_with_noise(2000 * 10));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const Outcome outcome =
      run({.argv = pixrelay_argv(window_of_rows(10, file)), .out = Stream::descriptor(ends[1])});
  ::close(ends[1]);
  EXPECT_EQ(outcome.err, write_error_report("Broken pipe (os error 32)"));
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST(Stream, ATcpClientReceivesOneCompleteFrame) {
  TempDir dir;
  const std::string contents = screen_with_noise(BLOCK + 999);
  const std::string file = dir.write("fb", contents);
  const std::uint16_t port = free_port();
  Child pixrelay(Command{
      .argv = pixrelay_argv(listen_args(std::to_string(port), window_of_rows(5000, file)))});
  const UniqueFd client = connect_when_listening(port, 3s);
  ASSERT_TRUE(client.valid()) << os_error_text(errno);
  const std::string received = read_until_closed(client.get(), 60s);
  EXPECT_EQ(pixrelay.wait_for(60s), (Exit{.exited = true, .status = 0}));

  const auto frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_TRUE(frame.complete);
  EXPECT_TRUE(content_of(frame) == contents);
}

}  // namespace
}  // namespace pixrelay::testing
