// pixrelay-view reaching the tablet over the system's ssh, for real: a local OpenSSH server plays
// the tablet, a stand-in xochitl holds a screen in a firmware's layout, the host build of
// pixrelay is installed as the tablet's and streams it from the stand-in's memory through the
// real /bin/pidof and /proc. The pictures are read back by ImageMagick (PNG) or from the
// YUV4MPEG2 stream (ffmpeg for video files, headless Chromium for the browser view), and /proc
// is searched afterwards for anything left running.
//
// What the suite's files share: one stand-in tablet (an ssh server, a root directory holding its
// files, a stand-in xochitl), the viewer's command line for it, and the search for leftovers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "layout.h"
#include "outputs/pointer_mark.h"
#include "support/layout_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "tablet/pen.h"
#include "tablet/ssh.h"
#include "tablet/sshd.h"

namespace pixrelay::testing {

using namespace std::chrono_literals;
using view::Layout;
using view::Orientation;
using view::Picture;
using view::PixelFormat;
namespace fixtures = view::fixtures;

inline const std::string VIEWER = PIXRELAY_VIEW_BIN;
inline const std::string STAND_IN = XOCHITL_SCREEN_STAND_IN;

std::string pixrelay_build();

const Layout& known(const char* name);

// The 3.24 picture moved further into the window, as 3.27 is reported to do.
Layout moved_bgra();

bool contains(const std::string& text, const std::string& part);

// A file of /proc, or nothing once its process has gone (reading then fails with ESRCH, which
// the standard streams would throw).
std::string proc_file(const std::string& path);

// Processes still running that belong to a run: any whose command line names the run's
// directory (ssh names its key and socket there, pixrelay its path on the tablet), and any
// session sshd still holds open.
std::vector<std::string> leftovers(const std::string& mark, pid_t sshd, pid_t except);

// A picture decoded by ImageMagick.
std::string png_pixels(const std::string& path, std::size_t& width, std::size_t& height);

std::string as_bytes(const Picture& picture);

std::size_t differing(const std::string& a, const std::string& b);

// The stand-in process, holding passes written for it.
class StandIn {
 public:
  // `options`: the stand-in's own (--picture, --back), before the passes.
  StandIn(const TempDir& dir, const std::vector<std::string>& passes, std::size_t region,
          const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{STAND_IN, fb0(dir), std::to_string(region)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), passes.begin(), passes.end());
    child_ = std::make_unique<Child>(
        Command{.argv = argv, .in = Stream::pipe(), .err = Stream::inherit()});
    const std::string said = read_up_to(child_->out, 6, 10s);
    if (said != "ready\n") throw std::runtime_error("the stand-in did not start: " + said);
  }
  pid_t pid() const { return child_->pid(); }
  // The next picture; returns once it is in memory.
  void next() { ask("n"); }
  // The picture moves `bytes` further into xochitl's memory (with --picture); returns once it
  // is there.
  void move(long long bytes) { ask("m" + std::to_string(bytes) + "\n"); }
  void end() {
    child_->kill(SIGKILL);
    child_->wait_for(5s);
  }

 private:
  void ask(const std::string& command) {
    if (::write(child_->in, command.data(), command.size()) !=
        static_cast<ssize_t>(command.size())) {
      throw std::runtime_error("cannot talk to the stand-in");
    }
    char buffer[64];
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      const ssize_t got = ::read(child_->out, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("the stand-in went away");
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  static std::string fb0(const TempDir& dir) {
    std::filesystem::create_directories(dir.file("dev"));
    return dir.write("dev/fb0", std::string(4096, '\0'));
  }
  std::unique_ptr<Child> child_;
};

// The ssh server that plays the tablet: the suite runs once with each (PIXRELAY_TEST_SSH_SERVER).
SshServer tested_server();

// Where root's home is on the stand-in tablet.
std::string tablet_home(const TempDir& dir);

// One tablet: an ssh server, a root directory holding its files, the viewer's command line.
// The viewer in its window on a display of its own (Xvfb, and SDL's X11 driver for certain:
// without it SDL would fall back to a window no one sees), driven with xdotool.
struct WindowedViewer {
  /// Starts `viewer` (its command, standard error already placed) on the new display.
  explicit WindowedViewer(Command viewer);
  /// An X tool (xdotool) run on the display.
  Outcome x_tool(std::vector<std::string> argv) const;

  const Xvfb display;
  Child viewer;
};

class TabletTest : public ::testing::Test {
 protected:
  explicit TabletTest(SshdSettings settings = {.server = tested_server()})
      : sshd_(dir_, with_home(std::move(settings))) {
    std::filesystem::create_directories(root("home/root"));
    std::filesystem::create_directories(root("etc"));
    std::filesystem::create_directories(root("sys/devices/soc0"));
    std::filesystem::create_directories(dir_.file("tmp"));
    set_machine("reMarkable 2.0");
  }
  ~TabletTest() override {
    stand_in_.reset();
    second_stand_in_.reset();
    // Nothing of the run may outlive the viewer; sessions close a moment after it.
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
      left = leftovers(dir_.path(), sshd_.pid(), -1);
      if (left.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(left.empty()) << "left running: " << ::testing::PrintToString(left);
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp"), error))
        << "the viewer's private directory was left behind";
    // On the tablet the viewer writes pixrelay and its companion and nothing else (.ssh is
    // the server's).
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(root("home/root"), error)) {
      const std::string name = entry.path().filename();
      if (name != "pixrelay" && name != "pixrelay-companion" && name != ".ssh") {
        strays.push_back(name);
      }
    }
    EXPECT_TRUE(strays.empty()) << "left in root's home: " << ::testing::PrintToString(strays);
  }

  SshdSettings with_home(SshdSettings settings) const {
    settings.home = tablet_home(dir_);
    return settings;
  }

  std::string root(const std::string& path = "") const {
    return dir_.file("tablet") + (path.empty() ? "" : "/" + path);
  }
  std::string installed() const { return root("home/root/pixrelay"); }
  void set_machine(const std::string& machine) {
    dir_.write("tablet/sys/devices/soc0/machine", machine + "\n");
  }
  void set_firmware(const std::optional<std::string>& version) {
    dir_.write("tablet/etc/os-release",
               "NAME=\"Codex Linux\"\n" +
                   (version ? "IMG_VERSION=\"" + *version + "\"\n" : std::string()) +
                   "VERSION_ID=20240101\n");
  }

  // A stand-in holding `screens` (upright pictures) stored in `layout`.
  void hold(const Layout& layout, std::vector<const Picture*> screens, std::size_t extra = 0) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const auto pass = fixtures::encode_pass(*screens[i], layout);
      files.push_back(
          dir_.write("pass" + std::to_string(i), std::string(pass.begin(), pass.end())));
    }
    stand_in_.reset();
    stand_in_ = std::make_unique<StandIn>(dir_, files, 8 + layout.pass_length + extra);
  }

  std::vector<std::string> viewer(std::vector<std::string> args,
                                  const std::string* key = nullptr) const {
    std::vector<std::string> argv{VIEWER, "127.0.0.1"};
    for (auto& option : sshd_.login_options(key ? *key : sshd_.key())) argv.push_back(option);
    argv.insert(argv.end(), {"--tablet-root", root()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Command command(std::vector<std::string> argv) const {
    return {.argv = std::move(argv), .set_env = {{"TMPDIR", dir_.file("tmp")}}};
  }
  Outcome snapshot(std::vector<std::string> args, const std::string* key = nullptr) const {
    args.insert(args.end(), {"--snapshot", dir_.file("out.png")});
    return run(command(viewer(args, key)), 90s);
  }
  // The viewer with `args` in a window, its standard error in viewer.err.
  std::unique_ptr<WindowedViewer> windowed(std::vector<std::string> args) const {
    Command cmd = command(viewer(std::move(args)));
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    return std::make_unique<WindowedViewer>(std::move(cmd));
  }
  // The snapshot's pixels against `expected`, with a message for a mismatch.
  void expect_snapshot(const Picture& expected) const {
    std::size_t width = 0, height = 0;
    const std::string pixels = png_pixels(dir_.file("out.png"), width, height);
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    EXPECT_EQ(differing(pixels, as_bytes(expected)), 0u) << "pixels differ from the stand-in's";
  }

  TempDir dir_;
  LocalSshd sshd_;
  std::unique_ptr<StandIn> stand_in_;
  std::unique_ptr<StandIn> second_stand_in_;
};

// Reads pictures from a YUV4MPEG2 stream (the viewer's --y4m -).
class VideoReader {
 public:
  explicit VideoReader(int fd) : fd_(fd) {}
  // The next frame's picture, or nothing when the stream ends or `timeout` passes.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    if (frame_size_ == 0) {
      std::string header;
      while (!header.ends_with("\n")) {
        const std::string got = read_up_to(fd_, 1, timeout);
        if (got.empty()) return std::nullopt;
        header += got;
      }
      std::size_t width = 0, height = 0;
      std::sscanf(header.c_str(), "YUV4MPEG2 W%zu H%zu", &width, &height);
      frame_size_ = width * height;
    }
    const std::string frame = read_up_to(fd_, 6 + frame_size_, timeout);
    if (frame.size() != 6 + frame_size_) return std::nullopt;
    return frame.substr(6);
  }
  // Frames until one equals `wanted`; false when none did within `timeout`.
  bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frame = next(10s);
      if (!frame) return false;
      if (*frame == wanted) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::size_t frame_size_ = 0;
};

// The pixrelay processes streaming on the stand-in tablet (not the layout check's, nor the ssh
// clients that name them): their ids.
std::vector<pid_t> streaming_pixrelays(const std::string& installed);

// A stream that stops without ending (pixrelay stopped; over --tcp a pulled cable looks the same

}  // namespace pixrelay::testing
