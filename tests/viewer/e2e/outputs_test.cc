// pixrelay-view's outputs at the edges of a run: stopped before they have anything to show, and
// stopped while a reader of the video takes nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// The viewer's threads: once it runs three (main, the signal watcher, the producer), Ctrl-C is
// its own to handle.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

// Ctrl-C while the input has not yet brought a whole picture: no output may pass for done.
TEST(StoppedOutputs, CtrlCBeforeTheFirstPictureFailsWithOneLine) {
  const TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
    std::string empty_file;  // a file the run must leave empty ("": none)
  };
  const Case cases[] = {
      {"Snapshot",
       {"--snapshot", dir.file("shot.png")},
       "pixrelay-view: stopped before the first complete picture; no snapshot was written\n",
       ""},
      {"VideoFile",
       {"--y4m", dir.file("video.y4m")},
       "pixrelay-view: stopped before the first complete picture; the video " +
           dir.file("video.y4m") + " is empty\n",
       dir.file("video.y4m")},
      {"VideoOnStandardOutput",
       {"--y4m", "-"},
       "pixrelay-view: stopped before the first complete picture; the video on standard output "
       "is empty\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe input;  // stays open and silent
    std::vector<std::string> argv = {PIXRELAY_VIEW_BIN, "--input", "-", "--no-window"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child viewer({.argv = argv, .in = Stream::descriptor(input.read)});
    ASSERT_TRUE(eventually([&] { return threads_of(viewer.pid()) >= 3; }, 10s));
    viewer.kill(SIGINT);
    const auto exit = viewer.wait_for(10s);
    ASSERT_TRUE(exit) << "Ctrl-C did not end the viewer";
    EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
    EXPECT_EQ(read_until_closed(viewer.err, 5s), c.line);
    EXPECT_EQ(read_until_closed(viewer.out, 5s), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("shot.png")));
    if (!c.empty_file.empty()) {
      EXPECT_EQ(std::filesystem::file_size(c.empty_file), 0u);
    }
  }
}

// A video into a pipe nobody reads: the first frame fills the pipe and every write after it
// would wait for ever. Ctrl-C still ends the run, promptly and with the usual status.
TEST(StoppedOutputs, CtrlCEndsTheRunWhileNobodyReadsTheVideo) {
  const TempDir dir;
  const std::string page = run({.argv = {PIXRELAY_SAMPLE_PAGE, "2"}}, 60s).out;
  const std::string framebuffer = dir.write("page", page);
  // pixrelay streams the page pass after pass for as long as it is read.
  Child pixrelay({
      .argv = pixrelay_argv({"-h", "1872", "-w", "1404", "-b", "2", "-f", framebuffer}),
  });
  Pipe video;  // its reader is this test, which never reads
  Child viewer({.argv = {PIXRELAY_VIEW_BIN, "--input", "-", "--layout", "rgb565-portrait",
                         "--no-window", "--y4m", "-"},
                .in = Stream::descriptor(pixrelay.out),
                .out = Stream::descriptor(video.write)});
  pixrelay.close_out();
  video.close_write();
  // The video's header and first frame have filled the pipe (64 KiB, less what a write of less
  // than a page leaves unused): the writer is blocked on it.
  ASSERT_TRUE(eventually(
      [&] {
        int queued = 0;
        return ::ioctl(video.read, FIONREAD, &queued) == 0 && queued >= 60000;
      },
      20s));
  std::this_thread::sleep_for(300ms);
  viewer.kill(SIGINT);
  const auto exit = viewer.wait_for(5s);
  ASSERT_TRUE(exit) << "the viewer waited on the video's reader";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
  EXPECT_EQ(read_until_closed(viewer.err, 5s), "");
}

}  // namespace
}  // namespace pixrelay::testing
