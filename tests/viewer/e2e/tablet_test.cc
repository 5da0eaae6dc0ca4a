// pixrelay-view reaching the tablet over the system's ssh, for real: a local OpenSSH server plays
// the tablet, a stand-in xochitl holds a screen in a firmware's layout, the host build of
// pixrelay is installed as the tablet's and streams it from the stand-in's memory through the
// real /bin/pidof and /proc. The pictures are read back by ImageMagick (PNG) or from the
// YUV4MPEG2 stream (ffmpeg for video files, headless Chromium for the browser view), and /proc
// is searched afterwards for anything left running.
#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
#include "out/pointer_mark.h"
#include "support/layout_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "tablet/pen.h"
#include "tablet/ssh.h"
#include "tablet/sshd.h"
#include "web/chromium.h"
#include "web/served_viewer.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using view::Layout;
using view::Orientation;
using view::Picture;
using view::PixelFormat;
namespace fixtures = view::fixtures;

const std::string VIEWER = PIXRELAY_VIEW_BIN;
const std::string STAND_IN = XOCHITL_SCREEN_STAND_IN;

std::string pixrelay_build() {
  const char* bin = std::getenv("PIXRELAY_BIN");
  return bin && *bin ? bin : PIXRELAY_HOST_BIN;
}

const Layout& known(const char* name) {
  const Layout* layout = view::layout_named(name);
  if (!layout) throw std::runtime_error(std::string("no layout ") + name);
  return *layout;
}

// The 3.24 picture moved further into the window, as 3.27 is reported to do.
Layout moved_bgra() {
  Layout layout = known("bgra");
  layout.name.clear();
  layout.offset = 3'000'000;
  layout.pass_length = layout.offset + layout.picture_bytes();
  return layout;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Processes still running that belong to a run: any whose command line names the run's
// directory (ssh names its key and socket there, pixrelay its path on the tablet), and any
// session sshd still holds open.
// A file of /proc, or nothing once its process has gone (reading then fails with ESRCH, which
// the standard streams would throw).
std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  return got < 0 ? std::string() : text;
}

std::vector<std::string> leftovers(const std::string& mark, pid_t sshd, pid_t except) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {"cannot read /proc"};
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || pid == sshd || pid == except) continue;
    std::string cmdline = proc_file("/proc/" + name + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    const std::string stat = proc_file("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    if (stat[close + 2] == 'Z') continue;  // ended, only not yet reaped by its parent
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (contains(cmdline, mark) || parent == sshd) found.push_back(name + ": " + cmdline);
  }
  ::closedir(proc);
  return found;
}

// A picture decoded by ImageMagick.
std::string png_pixels(const std::string& path, std::size_t& width, std::size_t& height) {
  const Outcome size = run({.argv = {"identify", "-format", "%w %h", path}});
  if (size.exit.status != 0) return {};
  std::sscanf(size.out.c_str(), "%zu %zu", &width, &height);
  return run({.argv = {"convert", path, "-depth", "8", "gray:-"}}).out;
}

std::string as_bytes(const Picture& picture) {
  return {picture.pixels.begin(), picture.pixels.end()};
}

std::size_t differing(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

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
SshServer tested_server() {
  const char* name = std::getenv("PIXRELAY_TEST_SSH_SERVER");
  return name && std::string(name) == "dropbear" ? SshServer::Dropbear : SshServer::OpenSsh;
}

// Where root's home is on the stand-in tablet.
std::string tablet_home(const TempDir& dir) { return dir.file("tablet/home/root"); }

// One tablet: an ssh server, a root directory holding its files, the viewer's command line.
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
    // On the tablet the viewer writes pixrelay and nothing else (.ssh is the server's).
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(root("home/root"), error)) {
      const std::string name = entry.path().filename();
      if (name != "pixrelay" && name != ".ssh") strays.push_back(name);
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

// --- Each firmware's layout, and calibration ------------------------------------------------

struct FirmwareCase {
  const char* name;
  std::optional<std::string> firmware;  // IMG_VERSION; none: the line is missing
  Layout layout;                        // how the stand-in stores the screen
  std::size_t extra;                    // bytes of xochitl's mapping beyond the layout's window
  bool tcp;
  std::string said;    // a line the viewer prints about the tablet
  std::string pinned;  // calibration only: the option it prints
  // REMARKABLE_RELEASE_VERSION in usr/share/remarkable/update.conf; none: no such file
  std::optional<std::string> update_conf = std::nullopt;
  friend void PrintTo(const FirmwareCase& c, std::ostream* out) { *out << c.name; }
};

class FirmwareRows : public TabletTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareRows, SnapshotHoldsTheStandInsScreen) {
  const FirmwareCase& c = GetParam();
  set_firmware(c.firmware);
  if (c.update_conf) {
    std::filesystem::create_directories(root("usr/share/remarkable"));
    dir_.write("tablet/usr/share/remarkable/update.conf",
               "[General]\nREMARKABLE_RELEASE_VERSION=" + *c.update_conf +
                   "\nSERVER=https://updates.example\n");
  }
  hold(c.layout, {&fixtures::sample_screen()}, c.extra);
  std::vector<std::string> args{"--install-from", pixrelay_build()};
  if (c.tcp) args.insert(args.end(), {"--tcp", std::to_string(free_port())});

  const Outcome outcome = snapshot(args);
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), c.layout.format));
  EXPECT_TRUE(contains(outcome.err, c.said)) << outcome.err;
  if (!c.pinned.empty()) {
    EXPECT_TRUE(contains(outcome.err, "pin it with " + c.pinned + "\n")) << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, FirmwareRows,
    ::testing::Values(
        FirmwareCase{"before_3_6", "2.15.1.1189", known("gray8"), 0, false,
                     "reMarkable 2.0, firmware 2.15.1.1189: 1-byte pixels, picture at the start "
                     "of the window\n"},
        // Older firmware names its version only in update.conf, which wins where both exist.
        FirmwareCase{"before_3_11_update_conf", std::nullopt, known("gray8"), 0, false,
                     "reMarkable 2.0, firmware 3.5.2.1807: 1-byte pixels", "", "3.5.2.1807"},
        FirmwareCase{"update_conf_first", "3.20.0.92", known("gray8"), 0, false,
                     "firmware 2.15.1.1189: 1-byte pixels", "", "2.15.1.1189"},
        FirmwareCase{"from_3_6", "3.20.0.92", known("rgb565"), 0, false,
                     "firmware 3.20.0.92: 2-byte pixels, picture at the start of the window\n"},
        FirmwareCase{"from_3_24", "3.24.0.149", known("bgra"), 0, false,
                     "reMarkable 2.0, firmware 3.24.0.149: 4-byte pixels, picture 2,629,632 "
                     "bytes into the window\n"},
        FirmwareCase{"from_3_24_over_tcp", "3.24.0.149", known("bgra"), 0, true,
                     "firmware 3.24.0.149: 4-byte pixels"},
        FirmwareCase{"unknown_firmware", std::nullopt, known("rgb565"), 1 << 20, false,
                     "firmware unknown", "--layout rgb565"},
        FirmwareCase{"moved_picture", "3.27.0.1", moved_bgra(), 4096, false,
                     "the picture does not look right",
                     "--window 13513152 --picture 3000000:1404:1872:4"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A report a user can send --------------------------------------------------------------

struct ReportCase {
  const char* name;
  std::optional<std::string> firmware;  // IMG_VERSION; none: the line is missing
  Layout layout;                        // how the stand-in stores the screen
  std::size_t extra;                    // bytes of xochitl's mapping beyond the layout's window
  std::vector<std::string> args;
  std::string replay;  // the options layout.txt must name to replay pass.lz4
  std::string chosen;  // how layout.txt says the layout was chosen; WINDOW: the calibration's
  std::vector<std::string> files;  // in pixrelay-report/
  friend void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }
};

class Report : public TabletTest, public ::testing::WithParamInterface<ReportCase> {};

// A line of `text` that starts with `start`, without it; empty when there is none.
std::string line_after(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) return line.substr(start.size());
  }
  return "";
}

// A PNG's pixels as 8-bit RGB, whatever its kind, by ImageMagick.
std::string png_rgb(const std::string& path) {
  return run({.argv = {"convert", path, "-depth", "8", "rgb:-"}}).out;
}

// The report from the stand-in, unpacked with tar and replayed: pass.lz4 with the layout
// layout.txt names shows the picture shown.png holds, which is the stand-in's screen. A 3.24
// tablet's screen is in colour (held as the tablet holds it), the others gray.
TEST_P(Report, UnpacksWithTarAndItsPassReplaysAsShown) {
  const ReportCase& c = GetParam();
  set_firmware(c.firmware);
  const bool colour = c.layout.format == PixelFormat::Bgra;
  if (colour) {
    const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
    const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
    stand_in_ =
        std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size() + c.extra);
  } else {
    hold(c.layout, {&fixtures::sample_screen()}, c.extra);
  }
  std::vector<std::string> args{"--install-from", pixrelay_build(), "--report",
                                dir_.file("report.tar.gz")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome outcome = run(command(viewer(args)), 90s);
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  std::string names;
  for (const std::string& file : c.files) names += (names.empty() ? "" : ", ") + file;
  EXPECT_TRUE(contains(outcome.err, "pixrelay-view: wrote the report to " +
                                        dir_.file("report.tar.gz") + ": pixrelay-report/ with " +
                                        names +
                                        "\npixrelay-view: this archive holds a picture of your "
                                        "tablet's screen; look at it before you send it\n"))
      << outcome.err;
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("report.tar.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const Outcome listed = run({.argv = {"tar", "-tzvf", dir_.file("report.tar.gz")}});
  ASSERT_EQ(describe(listed.exit), "exit status 0") << listed.err;
  std::istringstream lines(listed.out);
  std::vector<std::string> modes, listed_names;
  for (std::string mode, owner, size, date, time, name;
       lines >> mode >> owner >> size >> date >> time >> name;) {
    modes.push_back(mode);
    listed_names.push_back(name);
  }
  std::vector<std::string> expected_names;
  for (const std::string& file : c.files) expected_names.push_back("pixrelay-report/" + file);
  EXPECT_EQ(listed_names, expected_names);
  EXPECT_EQ(modes, std::vector<std::string>(c.files.size(), "-rw-r--r--"));
  std::filesystem::create_directories(dir_.file("unpacked"));
  const Outcome unpacked =
      run({.argv = {"tar", "-xzf", dir_.file("report.tar.gz"), "-C", dir_.file("unpacked")}});
  ASSERT_EQ(describe(unpacked.exit), "exit status 0") << unpacked.err;
  const auto unpacked_file = [this](const std::string& name) {
    return dir_.file("unpacked/pixrelay-report/" + name);
  };

  // The tablet's answers, and none of the login's secrets.
  const std::string report = read_file(unpacked_file("report.txt"));
  EXPECT_TRUE(contains(report, "pixrelay-view " PIXRELAY_VERSION ", report made ")) << report;
  EXPECT_TRUE(contains(report, "  model: reMarkable 2.0\n")) << report;
  EXPECT_TRUE(contains(report, "    os-release: VERSION_ID=20240101\n")) << report;
  EXPECT_TRUE(contains(report, " " + dir_.file("dev/fb0") + "\n")) << report;
  EXPECT_TRUE(contains(report, "the tablet answered: machine=reMarkable 2.0")) << report;
  EXPECT_FALSE(contains(report, read_file(sshd_.key()))) << "the login's key is in the report";
  EXPECT_FALSE(contains(report, "PRIVATE KEY"));

  // The stand-in maps whole pages; pixrelay reads from 8 bytes into the mapping.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t window = (8 + c.layout.pass_length + c.extra + page - 1) / page * page - 8;
  std::string chosen = c.chosen;
  if (const std::size_t at = chosen.find("WINDOW"); at != std::string::npos) {
    chosen.replace(at, 6, view::with_commas(window));
  }
  const std::string layout = read_file(unpacked_file("layout.txt"));
  EXPECT_EQ(line_after(layout, "How it was chosen: "), chosen) << layout;
  const std::string replay = line_after(layout, "shown.png again from pass.lz4: pixrelay-view ");
  EXPECT_EQ(replay, "--input pass.lz4 " + c.replay + " --snapshot again.png") << layout;

  // pass.lz4 and calibration.lz4 are whole LZ4 frames, as `lz4` reads them, of exactly the
  // bytes pixrelay read: the stand-in's pass, and for the calibration the rest of its mapping
  // (zeros) too.
  const auto decoded = [](const std::string& path) {
    const Outcome lz4 = run({.argv = {"lz4", "-d", "-c", path}});
    EXPECT_EQ(describe(lz4.exit), "exit status 0") << path << lz4.err;
    return lz4.out;
  };
  const std::string stored = read_file(dir_.file("pass0"));
  EXPECT_TRUE(decoded(unpacked_file("pass.lz4")) == stored)
      << "pass.lz4 is not the stand-in's pass";
  if (c.extra > 0) {
    EXPECT_TRUE(decoded(unpacked_file("calibration.lz4")) ==
                stored + std::string(window - stored.size(), '\0'))
        << "calibration.lz4 is not the stand-in's mapping";
  }

  std::vector<std::string> replay_args{VIEWER, "--input", unpacked_file("pass.lz4")};
  std::istringstream options(c.replay);
  for (std::string option; options >> option;) replay_args.push_back(option);
  replay_args.insert(replay_args.end(), {"--snapshot", dir_.file("again.png")});
  const Outcome replayed = run({.argv = replay_args});
  ASSERT_EQ(describe(replayed.exit), "exit status 0") << replayed.err;
  const auto kind = [](const std::string& path) {
    return run({.argv = {"identify", "-format", "%w %h %[channels]", path}}).out;
  };
  EXPECT_EQ(kind(dir_.file("again.png")), kind(unpacked_file("shown.png")));
  EXPECT_EQ(differing(png_rgb(dir_.file("again.png")), png_rgb(unpacked_file("shown.png"))), 0u)
      << "the replay differs from shown.png";
  if (colour) {
    EXPECT_EQ(kind(unpacked_file("shown.png")), "1404 1872 srgb");
    std::string rgb;
    for (std::size_t i = 0; i < view::SCREEN_PIXELS; ++i) {
      for (const int channel : {2, 1, 0}) {
        rgb += static_cast<char>(fixtures::colour_screen().pixels[i * 4 + channel]);
      }
    }
    EXPECT_EQ(differing(png_rgb(unpacked_file("shown.png")), rgb), 0u)
        << "shown.png is not the stand-in's screen";
    return;
  }
  Orientation turn;
  if (c.args.size() == 2 && c.args[0] == "--rotate") turn.rotate = std::stoi(c.args[1]);
  const Picture expected =
      fixtures::turned(fixtures::quantised(fixtures::sample_screen(), c.layout.format), turn);
  std::size_t width = 0, height = 0;
  const std::string shown = png_pixels(unpacked_file("shown.png"), width, height);
  EXPECT_EQ(width, expected.width);
  EXPECT_EQ(height, expected.height);
  EXPECT_EQ(differing(shown, as_bytes(expected)), 0u) << "shown.png is not the stand-in's screen";
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Report,
    ::testing::Values(
        ReportCase{
            "firmware_row",
            "3.24.0.149",
            known("bgra"),
            0,
            {},
            "--layout bgra",
            "the table's row for the tablet's firmware 3.24.0.149, and one pass looked right "
            "in it",
            {"report.txt", "layout.txt", "pass.lz4", "shown.png"}},
        // Calibrated: the pass it was found in comes too, and the pass under the other layout of
        // its length.
        ReportCase{"calibrated_and_turned",
                   std::nullopt,
                   known("rgb565"),
                   1 << 20,
                   {"--rotate", "90"},
                   "--layout rgb565 --rotate 90",
                   "found in one pass over xochitl's WINDOW bytes of screen memory "
                   "(calibration.lz4), because the tablet names no firmware",
                   {"report.txt", "layout.txt", "pass.lz4", "calibration.lz4", "shown.png",
                    "layout-rgb565-portrait.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3.24 tablet's screen in colour (a yellow highlighter stroke, a red pen line), held as the
// tablet holds it (rows in order, top row first): the snapshot is an RGB PNG of exactly its
// colours, and with --gray an 8-bit gray one.
TEST_F(TabletTest, AColourScreenIsSavedInColourAndInGrayWithGray) {
  set_firmware("3.24.0.149");
  const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
  const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
  stand_in_ = std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size());
  const Outcome colour = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(colour.exit), "exit status 0") << colour.err << sshd_.log();
  const std::string png = dir_.file("out.png");
  EXPECT_EQ(run({.argv = {"identify", "-format", "%[channels]", png}}).out, "srgb");
  std::string rgb;
  for (std::size_t i = 0; i < view::SCREEN_PIXELS; ++i) {
    for (const int channel : {2, 1, 0}) {
      rgb += static_cast<char>(fixtures::colour_screen().pixels[i * 4 + channel]);
    }
  }
  EXPECT_EQ(differing(run({.argv = {"convert", png, "-depth", "8", "rgb:-"}}).out, rgb), 0u)
      << "the snapshot's colours differ from the stand-in's";

  const Outcome gray = snapshot({"--install-from", pixrelay_build(), "--gray"});
  ASSERT_EQ(describe(gray.exit), "exit status 0") << gray.err;
  EXPECT_EQ(run({.argv = {"identify", "-format", "%[channels]", png}}).out, "gray");
}

// --- One colour screen through every output --------------------------------------------------

// A picture as one output shows it, in 8-bit red, green, blue, and where the upright screen lies
// in it: the screen's point (x, y) is at (left + x * scale, top + y * scale).
struct Shown {
  std::string name;
  std::string rgb;
  std::size_t width = 0, height = 0;
  double left = 0, top = 0, scale = 1;

  std::array<int, 3> at(double x, double y) const {
    const auto px = static_cast<std::size_t>(left + (x + 0.5) * scale);
    const auto py = static_cast<std::size_t>(top + (y + 0.5) * scale);
    if (px >= width || py >= height) return {-1, -1, -1};
    const std::size_t i = (py * width + px) * 3;
    return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
            static_cast<std::uint8_t>(rgb[i + 2])};
  }
};

// An image read by ImageMagick as red, green, blue (any PNG, gray ones too).
Shown rgb_of_png(const std::string& name, const std::string& path) {
  Shown shown{.name = name};
  const Outcome size = run({.argv = {"identify", "-format", "%w %h", path}});
  std::sscanf(size.out.c_str(), "%zu %zu", &shown.width, &shown.height);
  shown.rgb = run({.argv = {"convert", path, "-depth", "8", "rgb:-"}}, 60s).out;
  return shown;
}

// The first frame of a video, decoded by ffmpeg to red, green, blue.
Shown first_frame(const std::string& name, const std::string& path) {
  return {.name = name,
          .rgb = run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"}},
                     60s)
                     .out,
          .width = view::SCREEN_WIDTH,
          .height = view::SCREEN_HEIGHT};
}

// With PIXRELAY_WEB_SHOTS set to a folder (where the browser's screenshots go too), `shown` is
// saved there as NAME.png, for a person to look at.
void keep_for_a_look(const Shown& shown) {
  const char* folder = std::getenv("PIXRELAY_WEB_SHOTS");
  if (!folder) return;
  const TempDir dir;
  const std::string raw = dir.write("raw.rgb", shown.rgb);
  (void)run({.argv = {"convert", "-size",
                      std::to_string(shown.width) + "x" + std::to_string(shown.height), "-depth",
                      "8", "rgb:" + raw, std::string(folder) + "/" + shown.name + ".png"}});
}

// What is wrong with `shown` as the colour screen (or, `gray`, as its gray version): the
// highlighter's band over white paper and the pen line at their upright places, yellow and red
// (in gray: the band at the highlighter's luma, 226, the line dark, and no pixel anywhere with
// a colour). Empty when it is right. Tolerances allow for 4:2:0 chroma, H.264 and scaling.
std::string wrong_in(const Shown& shown, bool gray) {
  if (shown.rgb.size() != shown.width * shown.height * 3 || shown.rgb.empty()) {
    return shown.name + ": " + std::to_string(shown.rgb.size()) + " bytes for " +
           std::to_string(shown.width) + " x " + std::to_string(shown.height) + " pixels\n";
  }
  std::string wrong;
  int faults = 0;
  const auto fault = [&](const std::string& what, double x, double y, std::array<int, 3> got) {
    if (++faults <= 4) {
      wrong += shown.name + ": " + what + " at " + std::to_string(static_cast<int>(x)) + "," +
               std::to_string(static_cast<int>(y)) + " is " + std::to_string(got[0]) + " " +
               std::to_string(got[1]) + " " + std::to_string(got[2]) + "\n";
    }
  };
  // Points of the band whose paper is white for 4 pixels around (scaling mixes neighbours).
  const auto& paper = fixtures::sample_screen().pixels;
  const auto white_around = [&](std::size_t x, std::size_t y) {
    for (std::size_t yy = y - 4; yy <= y + 4; ++yy) {
      for (std::size_t xx = x - 4; xx <= x + 4; ++xx) {
        if (paper[yy * view::SCREEN_WIDTH + xx] != 255) return false;
      }
    }
    return true;
  };
  int band = 0;
  for (std::size_t y = fixtures::HIGHLIGHT_Y + 6;
       y + 6 < fixtures::HIGHLIGHT_Y + fixtures::HIGHLIGHT_HEIGHT; y += 4) {
    for (std::size_t x = fixtures::HIGHLIGHT_X + 6;
         x + 6 < fixtures::HIGHLIGHT_X + fixtures::HIGHLIGHT_WIDTH; x += 4) {
      if (!white_around(x, y)) continue;
      ++band;
      const auto [r, g, b] = shown.at(x, y);
      const bool right = gray ? std::abs(r - 226) <= 8 : r >= 220 && g >= 220 && b <= 60;
      if (!right) fault("the highlighter", x, y, {r, g, b});
    }
  }
  if (band < 100) wrong += shown.name + ": only " + std::to_string(band) + " band points\n";
  const double line = fixtures::PEN_Y + fixtures::PEN_HEIGHT / 2.0;
  for (double x = fixtures::PEN_X + 8; x + 8 < fixtures::PEN_X + fixtures::PEN_WIDTH; x += 8) {
    const auto [r, g, b] = shown.at(x, line);
    const bool right = gray ? std::abs(r - 88) <= 30 : r >= 150 && g <= 110 && b <= 110;
    if (!right) fault("the pen line", x, line, {r, g, b});
  }
  if (gray) {
    for (std::size_t i = 0; i < shown.width * shown.height; ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(shown.rgb.data()) + i * 3;
      if (p[0] != p[1] || p[1] != p[2]) {
        fault("a coloured pixel", static_cast<double>(i % shown.width),
              static_cast<double>(i / shown.width), {p[0], p[1], p[2]});
      }
    }
  }
  return wrong;
}

// A 3.24 tablet's colour screen, held as the tablet holds it (rows in order, B, G, R, 255), with
// the window, the video, a recording and the browser view all at once: each shows it upright
// and in colour; with --gray each is gray.
class EveryOutput : public TabletTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryOutput, ShowsTheTabletsColourScreenUprightInColourOrAllGray) {
  const bool gray = GetParam();
  set_firmware("3.24.0.149");
  const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
  const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
  stand_in_ = std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size());
  const Xvfb display;  // 1280 x 1024
  Chromium page(600, 800);
  const std::uint16_t port = free_port();
  const std::string y4m = dir_.file("video.y4m"), mp4 = dir_.file("screen.mp4");
  std::vector<std::string> args{"--install-from", pixrelay_build(),
                                "--y4m",          y4m,
                                "--fps",          "2",
                                "--record",       mp4,
                                "--serve",        "127.0.0.1:" + std::to_string(port),
                                "--time-limit",   "20"};
  if (gray) args.push_back("--gray");
  Command cmd = command(viewer(args));
  cmd.set_env.insert(cmd.set_env.end(),
                     {{"DISPLAY", display.display()}, {"SDL_VIDEODRIVER", "x11"}});
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    cmd.set_env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  cmd.out = Stream::file("/dev/null", O_WRONLY);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  Child view(cmd);
  const auto said = [&] { return read_file(dir_.file("viewer.err")); };
  const std::string suffix = gray ? "-gray" : "-colour";

  // The browser view's picture as PNG, once there is one.
  HttpReply served;
  ASSERT_TRUE(
      eventually([&] { return (served = http_get(port, "/snapshot.png")).status == 200; }, 60s))
      << said();
  const Shown snapshot =
      rgb_of_png("tablet-snapshot" + suffix, dir_.write("served.png", served.body));
  EXPECT_EQ(snapshot.width, view::SCREEN_WIDTH);
  EXPECT_EQ(wrong_in(snapshot, gray), "");

  // The window, in a screenshot of the display: the picture scaled to fit, centred.
  const auto x_tool = [&](std::vector<std::string> argv) {
    return run({.argv = std::move(argv), .set_env = {{"DISPLAY", display.display()}}}, 20s).out;
  };
  const std::string found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  const std::string window = found.substr(0, found.find('\n'));
  ASSERT_FALSE(window.empty()) << said();
  std::string wrong = "no screenshot";
  Shown screen{.name = "tablet-window" + suffix, .width = 1280, .height = 1024};
  eventually(
      [&] {
        std::istringstream lines(x_tool({"xdotool", "getwindowgeometry", "--shell", window}));
        double x = 0, y = 0, width = 0, height = 0;
        for (std::string line; std::getline(lines, line);) {
          const double value = std::atof(line.c_str() + line.find('=') + 1);
          if (line.starts_with("X=")) x = value;
          if (line.starts_with("Y=")) y = value;
          if (line.starts_with("WIDTH=")) width = value;
          if (line.starts_with("HEIGHT=")) height = value;
        }
        screen.scale = std::min(width / view::SCREEN_WIDTH, height / view::SCREEN_HEIGHT);
        screen.left = x + (width - view::SCREEN_WIDTH * screen.scale) / 2;
        screen.top = y + (height - view::SCREEN_HEIGHT * screen.scale) / 2;
        screen.rgb = x_tool({"import", "-window", "root", "-depth", "8", "rgb:-"});
        return (wrong = wrong_in(screen, gray)).empty();
      },
      10s);
  EXPECT_EQ(wrong, "");
  keep_for_a_look(screen);

  // The page in headless Chromium, as it draws the picture.
  page.open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(page.wait_until("Number(document.body.dataset.picture || 0) >= 1", 20s)) << said();
  const Box box = page.box_of("#view");
  const std::string png = page.screenshot_png("tablet-page" + suffix);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGB;
  Shown shot{.name = "tablet-page" + suffix,
             .rgb = std::string(PNG_IMAGE_SIZE(image), '\0'),
             .width = image.width,
             .height = image.height,
             .left = box.left,
             .top = box.top,
             .scale = box.width / view::SCREEN_WIDTH};
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, shot.rgb.data(), 0, nullptr));
  EXPECT_EQ(wrong_in(shot, gray), "");

  // The run ends by its time limit, and the files are whole.
  const auto exit = view.wait_for(60s);
  ASSERT_TRUE(exit) << "the viewer did not end at its time limit: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
  const Shown video = first_frame("tablet-y4m" + suffix, y4m);
  EXPECT_EQ(wrong_in(video, gray), "");
  keep_for_a_look(video);
  const Shown recorded = first_frame("tablet-mp4" + suffix, mp4);
  EXPECT_EQ(wrong_in(recorded, gray), "");
  keep_for_a_look(recorded);
}

INSTANTIATE_TEST_SUITE_P(Tablet, EveryOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "gray" : "colour"; });

// --- Installing pixrelay ---------------------------------------------------------------------

struct InstallCase {
  const char* name;
  std::optional<std::string> before;  // what /home/root/pixrelay holds first; none: nothing
  bool installs;
  std::string said;
  friend void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }
};

class Install : public TabletTest, public ::testing::WithParamInterface<InstallCase> {};

// Every file under the tablet root but pixrelay, with its contents.
std::vector<std::string> tablet_files(const std::string& root, const std::string& except) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path() == except) continue;
    files.push_back(entry.path().string() +
                    (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(Install, PixrelayIsInstalledWhenMissingOrNotTheViewersAndNothingElseChanges) {
  const InstallCase& c = GetParam();
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  const std::string build = read_file(pixrelay_build());
  if (c.before) {
    dir_.write("tablet/home/root/pixrelay", *c.before == "build" ? build : *c.before);
    ::chmod(installed().c_str(), 0755);
  }
  struct stat first {};
  ::stat(installed().c_str(), &first);
  const auto others = tablet_files(root(), installed());

  const Outcome outcome = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err;
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Gray8));

  EXPECT_EQ(read_file(installed()), build);
  struct stat after {};
  ASSERT_EQ(::stat(installed().c_str(), &after), 0);
  EXPECT_TRUE(after.st_mode & S_IXUSR);
  EXPECT_EQ(contains(outcome.err, "installed pixrelay "), c.installs) << outcome.err;
  if (c.installs) {
    EXPECT_TRUE(contains(outcome.err, c.said)) << outcome.err;
  } else {
    EXPECT_EQ(after.st_ino, first.st_ino) << "an up-to-date pixrelay was replaced";
    EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  }
  EXPECT_EQ(tablet_files(root(), installed()), others) << "other files on the tablet changed";
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Install,
    ::testing::Values(InstallCase{"missing", std::nullopt, true, "(it had none)"},
                      InstallCase{"outdated", "#!/bin/sh\necho 'pixrelay 0.9.0'\n", true,
                                  "(it had pixrelay 0.9.0)"},
                      InstallCase{"broken", "#!/bin/sh\nexit 3\n", true, "does not run"},
                      InstallCase{"up_to_date", "build", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An install cut off midway leaves no partial copy on the tablet, however it is cut off: the
// user's Ctrl-C or SIGTERM, or the connection killed on the tablet's side (the shell there is
// then killed by a signal, which skips its EXIT trap).
enum class Cut { CtrlC, Term, ConnectionKilled };

class InterruptedInstall : public TabletTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(InterruptedInstall, LeavesNoPartialCopyAndSaysWhy) {
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  // Large enough that the copy is still on its way when it is cut off; sparse, so cheap here.
  const std::string build = dir_.file("big-build");
  { std::ofstream file(build); }
  std::filesystem::resize_file(build, std::uintmax_t{4} << 30);
  std::vector<std::string> argv =
      viewer({"--install-from", build, "--snapshot", dir_.file("a.png")});
  argv.insert(argv.begin(), "setsid");
  Command cmd = command(argv);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  Child view(cmd);
  const auto partial = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(root("home/root"))) {
      if (entry.path().filename().string().ends_with(".tmp")) return entry.path().string();
    }
    return std::string();
  };
  ASSERT_TRUE(eventually(
      [&] {
        const std::string path = partial();
        std::error_code error;
        return !path.empty() && std::filesystem::file_size(path, error) > (1u << 20);
      },
      30s))
      << read_file(dir_.file("viewer.err"));
  switch (GetParam()) {
    case Cut::CtrlC:
      ::kill(-view.pid(), SIGINT);
      break;
    case Cut::Term:
      view.kill(SIGTERM);
      break;
    case Cut::ConnectionKilled:
      // Every process serving a connection: the server's children.
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == sshd_.pid()) {
          ::kill(std::stoi(name), SIGKILL);
        }
      }
      break;
  }
  const auto exit = view.wait_for(20s);
  ASSERT_TRUE(exit) << "the viewer did not end: " << read_file(dir_.file("viewer.err"));
  const std::string said = read_file(dir_.file("viewer.err"));
  // Status 1 either way: no snapshot was written.
  EXPECT_EQ(describe(*exit), "exit status 1") << said;
  if (GetParam() == Cut::ConnectionKilled) {
    // The reason, not a bare "cannot install".
    EXPECT_TRUE(contains(said,
                         "pixrelay-view: cannot install pixrelay on the tablet: the ssh "
                         "connection to 127.0.0.1 ended"))
        << said;
  }
  EXPECT_TRUE(eventually([&] { return partial().empty(); }, 5s))
      << "left on the tablet: " << partial() << "\n"
      << said;
}

INSTANTIATE_TEST_SUITE_P(Tablet, InterruptedInstall,
                         ::testing::Values(Cut::CtrlC, Cut::Term, Cut::ConnectionKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Cut::CtrlC:
                               return "ctrl_c";
                             case Cut::Term:
                               return "sigterm";
                             case Cut::ConnectionKilled:
                               return "connection_killed";
                           }
                           return "";
                         });

// --- Errors ----------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string expected;                                          // in the viewer's last line
  std::function<std::vector<std::string>(TabletTest&)> prepare;  // the viewer's command line
  bool report = false;  // pixrelay's report, of several lines
  friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }
};

class Errors : public TabletTest, public ::testing::WithParamInterface<ErrorCase> {
 public:
  using TabletTest::dir_;
  using TabletTest::hold;
  using TabletTest::installed;
  using TabletTest::root;
  using TabletTest::second_stand_in_;
  using TabletTest::set_firmware;
  using TabletTest::set_machine;
  using TabletTest::sshd_;
  using TabletTest::viewer;
};

TEST_P(Errors, EndWithOnePlainLineAndStatusOne) {
  const ErrorCase& c = GetParam();
  set_firmware("2.15.1.1189");
  std::vector<std::string> argv = c.prepare(*this);
  argv.insert(argv.end(), {"--snapshot", dir_.file("out.png")});
  const Outcome outcome = run(command(argv), 60s);
  EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
  // The viewer's last message: one line, but for pixrelay's own report, forwarded as it is.
  const std::size_t last = outcome.err.rfind("pixrelay-view: ");
  ASSERT_NE(last, std::string::npos) << outcome.err;
  const std::string message = outcome.err.substr(last);
  EXPECT_TRUE(contains(message, c.expected)) << outcome.err;
  if (!c.report) {
    EXPECT_EQ(message.find('\n'), message.size() - 1) << outcome.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out.png")));
}

std::vector<std::string> with_build(TabletTest& test, std::vector<std::string> more = {}) {
  auto& t = static_cast<Errors&>(test);
  more.insert(more.end(), {"--install-from", pixrelay_build()});
  return t.viewer(more);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Errors,
    ::testing::Values(
        ErrorCase{"unreachable", "pixrelay-view: cannot reach the tablet at 127.0.0.1 (",
                  [](TabletTest& test) {
                    auto argv = with_build(test);
                    // A port nothing listens on.
                    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
                      if (argv[i] == "--port") argv[i + 1] = std::to_string(free_port());
                    }
                    return argv;
                  }},
        ErrorCase{"login_refused", "pixrelay-view: the tablet refused the login as ",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    return t.viewer({"--install-from", pixrelay_build()}, &t.sshd_.wrong_key());
                  }},
        ErrorCase{"not_a_remarkable",
                  "pixrelay-view: 127.0.0.1 is not a reMarkable (found \"Raspberry Pi 4 Model B "
                  "Rev 1.4\", firmware 2.15.1.1189): not supported yet",
                  [](TabletTest& test) {
                    static_cast<Errors&>(test).set_machine("Raspberry Pi 4 Model B Rev 1.4");
                    return with_build(test);
                  }},
        ErrorCase{"remarkable_1", "pixrelay-view: the reMarkable 1.0 is not supported yet",
                  [](TabletTest& test) {
                    static_cast<Errors&>(test).set_machine("reMarkable 1.0");
                    return with_build(test);
                  }},
        ErrorCase{"xochitl_not_running",
                  "pixrelay-view: xochitl, the tablet's user interface, is not running on "
                  "127.0.0.1",
                  [](TabletTest& test) { return with_build(test); }},
        ErrorCase{"no_tablet_build_named", "pixrelay-view: no tablet build of pixrelay to install",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    return t.viewer({"--install-from", t.dir_.file("no-such-build")});
                  }},
        ErrorCase{"no_tablet_build_beside_the_viewer",
                  "pixrelay-view: no tablet build of pixrelay to install",
                  [](TabletTest& test) {
                    // A viewer with no armhf build beside its own build folder.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    std::filesystem::create_directories(t.dir_.file("build/host"));
                    std::filesystem::copy_file(VIEWER, t.dir_.file("build/host/pixrelay-view"));
                    auto argv = t.viewer({});
                    argv[0] = t.dir_.file("build/host/pixrelay-view");
                    return argv;
                  }},
        ErrorCase{"no_install",
                  "pixrelay-view: the tablet needs pixrelay " PIXRELAY_VERSION
                  " as /home/root/pixrelay (it had none), and --no-install forbids installing it",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    return t.viewer({"--no-install"});
                  }},
        ErrorCase{"pixrelays_own_report", "pixrelay-view: pixrelay on the tablet: Error: ",
                  [](TabletTest& test) {
                    // A window longer than xochitl's mapping: pixrelay's read fails.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    return with_build(test, {"--layout", "bgra"});
                  },
                  true},
        ErrorCase{"two_xochitls", "pixrelay-view: several xochitl processes run on 127.0.0.1 (",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    const std::string pass = t.dir_.file("pass0");
                    t.second_stand_in_ = std::make_unique<StandIn>(t.dir_, std::vector{pass},
                                                                   8 + known("gray8").pass_length);
                    return with_build(test);
                  }},
        ErrorCase{"installed_build_does_not_run",
                  "as /home/root/pixrelay, but it does not run on the tablet (exit status 3)",
                  [](TabletTest& test) {
                    // A build for another machine: the tablet cannot run it.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    const std::string build = t.dir_.write("other-build", "#!/bin/sh\nexit 3\n");
                    return t.viewer({"--install-from", build});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Streaming, reconnecting, stopping -------------------------------------------------------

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

class Streaming : public TabletTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<Child> start_viewer() {
    set_firmware("3.20.0.92");
    std::vector<std::string> args{
        "--install-from", pixrelay_build(), "--no-window", "--y4m", "-", "--fps", "4"};
    if (GetParam()) args.insert(args.end(), {"--tcp", std::to_string(free_port())});
    // In a process group of its own, as a terminal's foreground job is: Ctrl-C there reaches
    // the whole group, the viewer and the ssh that logged in.
    std::vector<std::string> argv = viewer(args);
    argv.insert(argv.begin(), "setsid");
    Command cmd = command(argv);
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    return std::make_unique<Child>(cmd);
  }
  std::string said() const { return read_file(dir_.file("viewer.err")); }
};

TEST_P(Streaming, CtrlCEndsEverythingOnBothSides) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer();
  VideoReader video(view->out);
  const std::string screen =
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565));
  ASSERT_TRUE(video.wait_for(screen, 30s)) << said();
  // The remote pixrelay runs while the viewer streams: the check below would see it.
  EXPECT_FALSE(leftovers(installed(), -1, -1).empty()) << "no pixrelay is streaming";

  // Ctrl-C on a terminal: SIGINT to the foreground process group.
  ASSERT_EQ(::kill(-view->pid(), SIGINT), 0);
  const auto exit = view->wait_for(10s);
  ASSERT_TRUE(exit) << "the viewer did not end after Ctrl-C: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
  // The fixture's end checks that neither ssh nor pixrelay is left running.
}

TEST_P(Streaming, ReconnectsAfterXochitlRestartsAndShowsTheNewScreen) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer();
  VideoReader video(view->out);
  ASSERT_TRUE(video.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s))
      << said();

  // The tablet's UI restarts, showing another screen.
  stand_in_->end();
  std::this_thread::sleep_for(500ms);
  hold(known("rgb565"), {&fixtures::sample_screen_stroked()});
  EXPECT_TRUE(video.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen_stroked(), PixelFormat::Rgb565)), 60s))
      << said();
  const std::string text = said();
  EXPECT_TRUE(contains(text, "; connecting again in 1 s\n")) << text;
  EXPECT_TRUE(contains(text, "pixrelay-view: streaming again\n")) << text;

  view->kill(SIGTERM);
  const auto exit = view->wait_for(10s);
  ASSERT_TRUE(exit) << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

// The tablet has 1 GB: a pixrelay left from each connection (the layout check's, the one whose
// stream broke) would add up over a day of reconnects. Dropbear keeps a command's channel open
// until the command ends, so only the viewer can end them.
TEST_P(Streaming, OnePixrelayRunsOnTheTabletAfterFiveXochitlRestarts) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer();
  VideoReader video(view->out);
  const Picture* screens[2] = {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()};
  ASSERT_TRUE(video.wait_for(as_bytes(fixtures::quantised(*screens[0], PixelFormat::Rgb565)), 30s))
      << said();
  for (int restart = 1; restart <= 5; ++restart) {
    stand_in_->end();
    std::this_thread::sleep_for(300ms);
    const Picture& shown = *screens[restart % 2];
    hold(known("rgb565"), {&shown});
    ASSERT_TRUE(video.wait_for(as_bytes(fixtures::quantised(shown, PixelFormat::Rgb565)), 60s))
        << "restart " << restart << ": " << said();
  }
  std::vector<std::string> running;
  const bool one = eventually(
      [&] {
        running.clear();
        // The installed program itself, not the ssh clients that name it.
        for (const std::string& found : leftovers(installed(), -1, -1)) {
          if (contains(found, ": " + installed() + " ")) running.push_back(found);
        }
        return running.size() == 1;
      },
      5s);
  EXPECT_TRUE(one) << "pixrelay processes on the tablet: " << ::testing::PrintToString(running);

  view->kill(SIGTERM);
  ASSERT_TRUE(view->wait_for(10s)) << said();
}

// The pixrelay processes streaming on the stand-in tablet (not the layout check's, nor the ssh
// clients that name them): their ids.
std::vector<pid_t> streaming_pixrelays(const std::string& installed) {
  std::vector<pid_t> found;
  for (const std::string& line : leftovers(installed, -1, -1)) {
    if (contains(line, ": " + installed + " -h 1404 ")) found.push_back(std::stoi(line));
  }
  return found;
}

// A stream that stops without ending (pixrelay stopped; over --tcp a pulled cable looks the same
// to the viewer): marked stale with the reason within seconds, and streamed again.
TEST_P(Streaming, ASilentStreamIsNoticedWithinSecondsAndReplaced) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer();
  VideoReader video(view->out);
  ASSERT_TRUE(video.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s))
      << said();
  std::vector<pid_t> streaming;
  ASSERT_TRUE(
      eventually([&] { return (streaming = streaming_pixrelays(installed())).size() == 1; }, 10s));
  const pid_t stopped = streaming[0];
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return contains(said(), "no data from the tablet for 5 s"); }, 15s))
      << said();
  EXPECT_LT(std::chrono::steady_clock::now() - since, 10s);
  EXPECT_TRUE(eventually([&] { return contains(said(), "pixrelay-view: streaming again\n"); }, 20s))
      << said();
  // The stopped one is ended on the tablet, not left there stopped.
  EXPECT_TRUE(eventually([&] { return ::kill(stopped, 0) != 0; }, 10s)) << said();
  // The video is not read any more: closed, so that the viewer's writer is not left blocked.
  view->close_out();
  view->kill(SIGTERM);
  ASSERT_TRUE(view->wait_for(10s)) << said();
}

// The ssh connection killed on the tablet's side while the stream goes on (over --tcp the
// stream's own connection outlives it): said at once, and connected again.
TEST_P(Streaming, AConnectionKilledOnTheTabletIsNoticedAndMadeAgain) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer();
  VideoReader video(view->out);
  ASSERT_TRUE(video.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s))
      << said();
  for (const std::string& name : leftovers("", sshd_.pid(), -1)) {
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == sshd_.pid()) {
      ::kill(pid, SIGKILL);
    }
  }
  EXPECT_TRUE(
      eventually([&] { return contains(said(), "the ssh connection to 127.0.0.1 ended"); }, 10s))
      << said();
  EXPECT_TRUE(eventually([&] { return contains(said(), "pixrelay-view: streaming again\n"); }, 30s))
      << said();
  // The video is not read any more: closed, so that the viewer's writer is not left blocked.
  view->close_out();
  view->kill(SIGTERM);
  ASSERT_TRUE(view->wait_for(10s)) << said();
}

// A link slower than the tablet makes the stream: the note says so, and says again when the
// link keeps up, on a stand-in whose kernel has no I/O accounting to read (as the tablet's):
// the viewer uses the tablet's clock and its TCP queue only. Over ssh only: the cap is the ssh
// connection's (a ProxyCommand), and --tcp's stream goes around it.
TEST_P(Streaming, ASlowLinkIsNotedAndSoIsItsRecovery) {
  if (GetParam()) GTEST_SKIP() << "the cap is on the ssh connection";
  hold(known("rgb565"), {&fixtures::sample_screen()});
  const std::string cap = dir_.write("cap", "1000000\n");  // bytes a second
  set_firmware("3.20.0.92");
  std::vector<std::string> args{
      "--install-from",
      pixrelay_build(),
      "--no-window",
      "--y4m",
      "-",
      "--fps",
      "4",
      "--ssh-option",
      "ProxyCommand=" THROTTLE_PROXY " 127.0.0.1 " + std::to_string(sshd_.port()) + " " + cap};
  std::vector<std::string> argv = viewer(args);
  argv.insert(argv.begin(), "setsid");
  Command cmd = command(argv);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  auto view = std::make_unique<Child>(cmd);
  // The video is drained all along, as a player would.
  std::atomic<bool> reading = true;
  std::thread drain([&] {
    char buffer[1 << 16];
    while (reading && ::read(view->out, buffer, sizeof buffer) > 0) {
    }
  });
  // Whichever way the test leaves, the viewer ends and the drain with it (a thread left
  // joinable would end the whole test binary without saying what failed).
  struct Ending {
    std::unique_ptr<Child>& view;
    std::atomic<bool>& reading;
    std::thread& drain;
    ~Ending() {
      if (!drain.joinable()) return;
      view->kill(SIGKILL);
      (void)view->wait_for(10s);
      reading = false;
      drain.join();
    }
  } ending{view, reading, drain};
  // The tablet's kernel has no /proc/PID/io: hidden here for the streaming pixrelay, where the
  // server's commands see /proc. A pixrelay that ends between being seen and being hidden (one
  // that read a pass for the layout's check) is looked for again.
  std::string last_error;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> streaming = streaming_pixrelays(installed());
        if (streaming.size() != 1) return false;
        const Outcome hidden =
            run({.argv = {"nsenter", "--mount", "--target", std::to_string(sshd_.pid()), "mount",
                          "--bind", "/dev/null", "/proc/" + std::to_string(streaming[0]) + "/io"}});
        last_error = describe(hidden.exit) + ": " + hidden.err;
        return describe(hidden.exit) == "exit status 0" && ::kill(streaming[0], 0) == 0;
      },
      20s))
      << last_error << said();
  EXPECT_TRUE(eventually([&] { return contains(said(), "pixrelay-view: falling behind: "); }, 40s))
      << said();
  std::filesystem::remove(cap);
  EXPECT_TRUE(
      eventually([&] { return contains(said(), "pixrelay-view: keeping up again\n"); }, 30s))
      << said();
  view->kill(SIGTERM);
  const auto exit = view->wait_for(10s);
  reading = false;
  drain.join();
  ASSERT_TRUE(exit) << said();
}

TEST_P(Streaming, QInTheWindowEndsEverythingOnBothSides) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  set_firmware("3.20.0.92");
  const Xvfb display;
  std::vector<std::string> args{"--install-from", pixrelay_build()};
  if (GetParam()) args.insert(args.end(), {"--tcp", std::to_string(free_port())});
  Command cmd = command(viewer(args));
  // The X11 driver for certain: without it SDL would fall back to a window no one sees.
  cmd.set_env.insert(cmd.set_env.end(),
                     {{"DISPLAY", display.display()}, {"SDL_VIDEODRIVER", "x11"}});
  // Under AddressSanitizer: SDL's display libraries (X, D-Bus) keep allocations past SDL_Quit,
  // unloaded by exit, which the leak check cannot name; the window's own are freed.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    cmd.set_env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  Child view(cmd);
  const auto x_tool = [&](std::vector<std::string> argv) {
    return run({.argv = std::move(argv), .set_env = {{"DISPLAY", display.display()}}}, 20s);
  };
  const Outcome found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  ASSERT_EQ(found.exit.status, 0) << found.err << said();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  // Streaming: the window shows the stream's pictures while pixrelay runs on the tablet. (A
  // pixrelay alone is not enough: the one that reads the pass checking the layout ends before
  // the stream's own starts.)
  bool streaming = false;
  for (int i = 0; i < 600 && !streaming; ++i) {
    const std::string title = x_tool({"xdotool", "getwindowname", window}).out;
    streaming =
        title.find("passes/s") != std::string::npos && !leftovers(installed(), -1, -1).empty();
    if (!streaming) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(streaming) << "no pixrelay is streaming: " << said();

  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "q"});
  const auto exit = view.wait_for(10s);
  ASSERT_TRUE(exit) << "the viewer did not end after q: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

INSTANTIATE_TEST_SUITE_P(Tablet, Streaming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "stdout"; });

// --- Logging in as on the tablet: a password, an ssh-rsa host key -----------------------------

// Root's password on the tablet, typed once on the terminal: a mistyped one is refused with
// ssh's own words, and reconnecting after xochitl restarts asks nothing more.
class PasswordLogin : public TabletTest {
 protected:
  PasswordLogin()
      : TabletTest({.server = SshServer::Dropbear, .password = std::string("tablet pass")}) {}

  // What the terminal showed, read until it holds `part` (counted from `from`) or `timeout`.
  bool terminal_shows(const std::string& part, std::size_t from,
                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (terminal_.find(part, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string got = read_up_to(pty_, 1, 100ms);
      terminal_ += got;
    }
    return true;
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(pty_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int pty_ = -1;
  std::string terminal_;
};

TEST_F(PasswordLogin, TypedOnceEvenWhenMistypedFirst) {
  if (tested_server() != SshServer::Dropbear) GTEST_SKIP() << "runs with dropbear's suite";
  set_firmware("3.20.0.92");
  hold(known("rgb565"), {&fixtures::sample_screen()});
  std::vector<std::string> argv{VIEWER, "127.0.0.1"};
  for (const auto& option : sshd_.password_options()) argv.push_back(option);
  argv.insert(argv.end(), {"--tablet-root", root(), "--install-from", pixrelay_build(),
                           "--no-window", "--y4m", "-", "--fps", "4"});
  int video[2];
  ASSERT_EQ(::pipe(video), 0);
  const std::string tmp = dir_.file("tmp");
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t pid = ::forkpty(&pty_, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(video[1], STDOUT_FILENO);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(video[1]);
  const auto reap = [&](std::chrono::milliseconds timeout) {
    return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, timeout);
  };
  // Ended however the test ends, before the fixture looks for leftovers.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } ender{pid};
  ASSERT_TRUE(terminal_shows("password: ", 0, 20s)) << terminal_;
  type("mistyped\n");
  ASSERT_TRUE(terminal_shows("pixrelay-view: Permission denied, please try again", 0, 20s))
      << terminal_;
  // ssh asks again at once; the viewer's line comes a moment later, beside the prompt.
  ASSERT_TRUE(terminal_shows("password: ", terminal_.find("password: ") + 1, 20s)) << terminal_;
  type("tablet pass\n");
  VideoReader frames(video[0]);
  EXPECT_TRUE(frames.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s))
      << terminal_;
  const std::size_t logged_in = terminal_.size();

  stand_in_->end();
  std::this_thread::sleep_for(300ms);
  hold(known("rgb565"), {&fixtures::sample_screen_stroked()});
  EXPECT_TRUE(frames.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen_stroked(), PixelFormat::Rgb565)), 60s))
      << terminal_;
  EXPECT_TRUE(terminal_shows("streaming again", logged_in, 10s)) << terminal_;
  EXPECT_EQ(terminal_.find("password", logged_in), std::string::npos) << terminal_;

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(reap(10s)) << terminal_;
  ender.pid = -1;
  ::close(video[0]);
  ::close(pty_);
}

// Older firmware's dropbear offers only an ssh-rsa host key, which the ssh client refuses (here
// told so, since OpenSSH 9 still takes the RSA key's SHA-2 signatures): the line says which
// options make it work.
class RsaOnlyHostKey : public TabletTest {
 protected:
  RsaOnlyHostKey() : TabletTest({.server = SshServer::Dropbear, .rsa_host_key_only = true}) {}
};

TEST_F(RsaOnlyHostKey, RefusalNamesTheOptionsThatWork) {
  if (tested_server() != SshServer::Dropbear) GTEST_SKIP() << "runs with dropbear's suite";
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  std::vector<std::string> argv =
      viewer({"--install-from", pixrelay_build(), "--ssh-option", "HostKeyAlgorithms=ssh-ed25519"});
  argv.insert(argv.end(), {"--snapshot", dir_.file("out.png")});
  const Outcome outcome = run(command(argv), 60s);
  EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
  EXPECT_TRUE(contains(outcome.err,
                       "pixrelay-view: the tablet at 127.0.0.1 offers only the old "
                       "ssh-rsa host key"))
      << outcome.err;
  EXPECT_TRUE(contains(outcome.err,
                       "--ssh-option HostKeyAlgorithms=+ssh-rsa --ssh-option "
                       "PubkeyAcceptedAlgorithms=+ssh-rsa"))
      << outcome.err;
}

// --- The pen and resting -----------------------------------------------------------------------

using view::InputRecord;

// Reads the viewer's YUV4MPEG2 stream on a thread of its own, all along (a resting tablet still
// gets its video read), keeping the newest frame.
class FrameWatch {
 public:
  explicit FrameWatch(Child& viewer) : viewer_(viewer), reader_(viewer.out) {
    thread_ = std::thread([this] {
      while (auto frame = reader_.next(60s)) {
        std::lock_guard lock(mutex_);
        newest_ = std::move(*frame);
        ++frames_;
      }
    });
  }
  // The reader ends with the video, which ends with the viewer. A check that failed has left
  // the viewer running: it is ended here (as the tests stop it, then outright), so that the
  // failure is reported at once rather than as the suite's timeout.
  ~FrameWatch() {
    if (!viewer_.wait_for(0ms)) {
      viewer_.kill(SIGTERM);
      if (!viewer_.wait_for(10s)) viewer_.kill(SIGKILL);
    }
    thread_.join();
  }
  std::string newest() {
    std::lock_guard lock(mutex_);
    return newest_;
  }
  // A frame for which `check` holds, within `timeout`.
  bool wait_for(const std::function<bool(const std::string&)>& check,
                std::chrono::milliseconds timeout) {
    return eventually([&] { return check(newest()); }, timeout);
  }
  bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& frame) { return frame == wanted; }, timeout);
  }

 private:
  Child& viewer_;
  VideoReader reader_;
  std::mutex mutex_;
  std::string newest_;
  std::uint64_t frames_ = 0;
  std::thread thread_;
};

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 on: state is 3, utime 14, stime 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stol(field);
    if (number == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Processes whose command line holds `part`, with their state letters.
std::vector<std::string> processes_naming(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : leftovers(part, -1, -1)) {
    const pid_t pid = std::stoi(line);
    found.push_back(std::string(1, process_state(pid)) + " " + line);
  }
  return found;
}

constexpr std::uint16_t EV_KEY = 1, EV_ABS = 3;

std::string records(std::vector<InputRecord> list) {
  const auto bytes = view::encode_input_records(list);
  return {bytes.begin(), bytes.end()};
}
// A hover report of the pen at the digitizer's ABS_X, ABS_Y.
std::string hover_at(std::int32_t abs_x, std::int32_t abs_y) {
  return records({{.type = EV_KEY, .code = 0x140, .value = 1},
                  {.type = EV_ABS, .code = 0, .value = abs_x},
                  {.type = EV_ABS, .code = 1, .value = abs_y},
                  {}});
}
// A finger on the touch screen: one slot's position and a report.
std::string finger() {
  return records({{.type = EV_ABS, .code = 0x2f, .value = 0},
                  {.type = EV_ABS, .code = 0x35, .value = 700},
                  {.type = EV_ABS, .code = 0x36, .value = 900},
                  {}});
}

class PenAndRest : public TabletTest {
 protected:
  ~PenAndRest() override {
    for (const int fd : devices_) ::close(fd);
  }
  enum class Devices { all, no_list, pen_without_node };
  // The stand-in's input devices as the reMarkable 2 lists them; the pen and the touch screen
  // are FIFOs this test writes records into.
  void add_input_devices(Devices which = Devices::all) {
    if (which == Devices::no_list) return;
    std::filesystem::create_directories(root("proc/bus/input"));
    std::filesystem::create_directories(root("dev/input"));
    dir_.write("tablet/proc/bus/input/devices",
               "I: Bus=0019 Vendor=0000 Product=0000 Version=0000\n"
               "N: Name=\"30370000.snvs:snvs-powerkey\"\nH: Handlers=kbd event0 \n\n"
               "I: Bus=0018 Vendor=056a Product=0000 Version=0036\n"
               "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event1 \n\n"
               "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\n"
               "N: Name=\"pt_mt\"\nH: Handlers=event2 \n\n");
    for (const char* name : {"event1", "event2"}) {
      if (which == Devices::pen_without_node && std::string(name) == "event1") continue;
      const std::string path = root(std::string("dev/input/") + name);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // Read and write: opening does not wait for a reader, and records wait in the FIFO.
      devices_.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      (std::string(name) == "event1" ? pen_ : touch_) = devices_.back();
    }
  }
  void write_to(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::unique_ptr<Child> start_viewer(std::vector<std::string> more,
                                      std::optional<std::string> firmware = "3.20.0.92") {
    set_firmware(firmware);
    std::vector<std::string> args{
        "--install-from", pixrelay_build(), "--no-window", "--y4m", "-", "--fps", "10", "-v"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> argv = viewer(args);
    argv.insert(argv.begin(), "setsid");
    Command cmd = command(argv);
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    return std::make_unique<Child>(cmd);
  }
  std::string said() const { return read_file(dir_.file("viewer.err")); }
  pid_t streaming_pixrelay() {
    std::vector<pid_t> found;
    eventually([&] { return (found = streaming_pixrelays(installed())).size() == 1; }, 20s);
    return found.size() == 1 ? found[0] : -1;
  }
  void stop(Child& view) {
    view.kill(SIGTERM);
    const auto exit = view.wait_for(10s);
    ASSERT_TRUE(exit) << said();
    EXPECT_EQ(describe(*exit), "exit status 0") << said();
  }

  std::vector<int> devices_;
  int pen_ = -1;
  int touch_ = -1;
};

std::string screen(const Picture& picture) {
  return as_bytes(fixtures::quantised(picture, PixelFormat::Rgb565));
}

// The pen's records written on the stand-in come through ssh and put the pointer into the
// video where the pen is, turned with the picture; without --pointer-in-video the frames stay
// the picture.
TEST_F(PenAndRest, ThePointerIsInTheVideoOnlyWhenAskedAndWhereThePenIs) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  for (const bool in_video : {true, false}) {
    SCOPED_TRACE(in_video ? "--pointer-in-video" : "without it");
    std::vector<std::string> args{"--rotate", "90"};
    if (in_video) args.push_back("--pointer-in-video");
    auto view = start_viewer(args);
    FrameWatch video(*view);
    Picture upright = fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565);
    Picture picture;
    view::turn_picture(upright, {.rotate = 90, .flip = false}, picture);
    const std::string plain = as_bytes(picture);
    ASSERT_TRUE(video.wait_for(plain, 30s)) << said();
    // ABS_X 10483, ABS_Y 3145: (280.8, 936) in the upright picture.
    write_to(pen_, hover_at(10483, 3145));
    const view::PicturePoint at =
        view::turn_point({280.8, 936}, view::SCREEN_WIDTH, view::SCREEN_HEIGHT, {90, false});
    if (in_video) {
      std::string marked;
      ASSERT_TRUE(video.wait_for(
          [&](const std::string& frame) {
            marked = frame;
            return !frame.empty() && frame != plain;
          },
          10s))
          << said();
      // The changed pixels: all near the pen, centred on it.
      double sx = 0, sy = 0, farthest = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == plain[i]) continue;
        const double x = static_cast<double>(i % picture.width) + 0.5;
        const double y = static_cast<double>(i / picture.width) + 0.5;
        sx += x;
        sy += y;
        farthest = std::max(farthest, std::hypot(x - at.x, y - at.y));
        ++count;
      }
      ASSERT_GT(count, 100u);
      EXPECT_NEAR(sx / static_cast<double>(count), at.x, 3);
      EXPECT_NEAR(sy / static_cast<double>(count), at.y, 3);
      EXPECT_LT(farthest, 26);
      // Leaving range: the picture again.
      write_to(pen_, records({{.type = EV_KEY, .code = 0x140, .value = 0}, {}}));
      EXPECT_TRUE(video.wait_for(plain, 10s));
    } else {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(video.newest(), plain) << "a pointer in the video that was not asked for";
    }
    EXPECT_FALSE(contains(said(), "no pointer")) << said();
    stop(*view);
  }
}

// No pen device, or one that cannot be read: one note, and the screen as ever.
TEST_F(PenAndRest, WithoutAPenANoteAndAWorkingScreen) {
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  for (const auto& [devices, note] :
       {std::pair{Devices::no_list, "pixrelay-view: no pointer: the tablet has no pen device"},
        std::pair{Devices::pen_without_node,
                  "pixrelay-view: no pointer: cannot read the pen on the tablet ("}}) {
    SCOPED_TRACE(note);
    add_input_devices(devices);
    auto view = start_viewer({});
    FrameWatch video(*view);
    ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
    stand_in_->next();
    EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 10s)) << said();
    EXPECT_TRUE(eventually([&] { return contains(said(), note); }, 5s)) << said();
    const std::string text = said();
    EXPECT_EQ(text.find(note), text.rfind(note)) << "said more than once: " << text;
    stop(*view);
    stand_in_->next();
    std::filesystem::remove_all(root("dev"));
    std::filesystem::remove_all(root("proc"));
  }
}

// Resting: pixrelay on the stand-in takes a small part of what it takes streaming; the stream
// is neither stale nor made again; and the first pen report shows the screen as it is now.
TEST_F(PenAndRest, RestingCostsLittleAndThePenWakesItToTheScreenAsItIsNow) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  auto view = start_viewer({"--rest-after", "2", "--rest-check", "5"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_GT(pixrelay, 0) << said();

  // 20 s of writing: the pen hovers all along, and pixrelay streams.
  long before = cpu_ticks(pixrelay);
  for (int i = 0; i < 40; ++i) {
    write_to(pen_, hover_at(10000 + i, 5000));
    std::this_thread::sleep_for(500ms);
    ASSERT_NE(process_state(pixrelay), 'T') << "rested while the pen hovered";
  }
  const long streaming = cpu_ticks(pixrelay) - before;
  // The pen leaves; 20 s of rest.
  write_to(pen_, records({{.type = EV_KEY, .code = 0x140, .value = 0}, {}}));
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  before = cpu_ticks(pixrelay);
  std::this_thread::sleep_for(20s);
  const long resting = cpu_ticks(pixrelay) - before;
  EXPECT_GT(streaming, 100) << "pixrelay hardly worked while streaming";
  EXPECT_LE(resting * 20, streaming)
      << "resting took " << resting << " ticks, streaming " << streaming;

  // A change on the tablet while it rests, then the pen: shown within a second or two.
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s));
  stand_in_->next();
  write_to(pen_, hover_at(5000, 5000));
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 3s)) << said();
  EXPECT_NE(process_state(pixrelay), 'T');
  // One pixrelay run all along, never stale.
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  const std::string text = said();
  EXPECT_TRUE(contains(text, "pixrelay-view: resting: nobody writes\n")) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  stop(*view);
}

// A change made while the tablet rests, without pen or finger, shows within --rest-check and a
// pass; the touch screen wakes it as the pen does.
TEST_F(PenAndRest, AChangeDuringRestShowsWithinTheCheckAndAFingerWakesIt) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "3"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  stand_in_->next();
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 10s)) << said();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s + 2s) << said();
  // Resting again after the fresh pass.
  EXPECT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 5s)) << said();

  // A finger: pixrelay goes on, and stays on while the finger moves.
  stand_in_->next();
  for (int i = 0; i < 6; ++i) {
    write_to(touch_, finger());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 3s)) << said();
  EXPECT_NE(process_state(pixrelay), 'T');
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  stop(*view);
}

// A rest longer than the stall watch's limit (5 s of silence) with no fresh look in it is no
// stall: the stream is neither cut off nor made again, and the pen still wakes it.
TEST_F(PenAndRest, ARestLongerThanTheStallLimitIsNoStall) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "60"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  // Past the stall limit, with room for a cut-off stream to be noticed.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(process_state(pixrelay), 'T') << said();
  stand_in_->next();
  write_to(pen_, hover_at(5000, 5000));
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 3s)) << said();
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  const std::string text = said();
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  stop(*view);
}

// The viewer killed outright while the tablet rests: within 10 s nothing of it runs on the
// tablet, and nothing is left stopped there.
TEST_F(PenAndRest, KillingTheViewerWhileRestingLeavesNothingOnTheTablet) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "60"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  ASSERT_FALSE(processes_naming("kill -STOP").empty()) << "no controller runs";
  view->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  std::vector<std::string> left;
  const bool clean = eventually(
      [&] {
        left.clear();
        for (const std::string& line : leftovers(dir_.path(), sshd_.pid(), stand_in_->pid())) {
          left.push_back(std::string(1, process_state(std::stoi(line))) + " " + line);
        }
        for (const std::string& line : processes_naming("kill -STOP")) left.push_back(line);
        return left.empty();
      },
      10s);
  EXPECT_TRUE(clean) << "after 10 s: " << ::testing::PrintToString(left);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  // Killed outright, the viewer could not remove its private directory: the test does.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("tmp"))) {
    std::filesystem::remove_all(entry.path());
  }
}

// A key in the window wakes a resting tablet, and the title says when it rests.
TEST_F(PenAndRest, AKeyInTheWindowWakesIt) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  set_firmware("3.20.0.92");
  const Xvfb display;
  Command cmd = command(
      viewer({"--install-from", pixrelay_build(), "--rest-after", "3", "--rest-check", "60"}));
  cmd.set_env.insert(cmd.set_env.end(),
                     {{"DISPLAY", display.display()}, {"SDL_VIDEODRIVER", "x11"}});
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    cmd.set_env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  Child view(cmd);
  const auto x_tool = [&](std::vector<std::string> argv) {
    return run({.argv = std::move(argv), .set_env = {{"DISPLAY", display.display()}}}, 20s);
  };
  const Outcome found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  ASSERT_EQ(found.exit.status, 0) << found.err << said();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_GT(pixrelay, 0) << said();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  EXPECT_TRUE(eventually(
      [&] {
        return contains(x_tool({"xdotool", "getwindowname", window}).out, " - resting");
      },
      5s));
  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "space"});
  EXPECT_TRUE(eventually([&] { return process_state(pixrelay) != 'T'; }, 2s)) << said();
  EXPECT_TRUE(eventually(
      [&] {
        return !contains(x_tool({"xdotool", "getwindowname", window}).out, " - resting");
      },
      5s));
  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "q"});
  const auto exit = view.wait_for(10s);
  ASSERT_TRUE(exit) << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

// --- A picture that moves in xochitl's memory, and a second buffer ---------------------------

constexpr std::size_t BGRA_PICTURE = view::SCREEN_PIXELS * 4;

// A window of `length` bytes as the tablet holds it from 3.24 on, with `upright` at `offset`:
// rows in order from the top, each pixel blue, green, red, 255; zeros around it.
std::string stored_bgra(const Picture& upright, std::size_t offset, std::size_t length) {
  std::string pass(length, '\0');
  for (std::size_t i = 0; i < upright.pixels.size(); ++i) {
    char* pixel = pass.data() + offset + 4 * i;
    pixel[0] = pixel[1] = pixel[2] = static_cast<char>(upright.pixels[i]);
    pixel[3] = static_cast<char>(0xFF);
  }
  return pass;
}

// The pen down on the screen at the digitizer's ABS_X, ABS_Y.
std::string pen_down_at(std::int32_t abs_x, std::int32_t abs_y) {
  return records({{.type = EV_KEY, .code = 0x140, .value = 1},
                  {.type = EV_KEY, .code = 0x14a, .value = 1},
                  {.type = EV_ABS, .code = 0, .value = abs_x},
                  {.type = EV_ABS, .code = 1, .value = abs_y},
                  {.type = EV_ABS, .code = 0x18, .value = 2000},
                  {}});
}

// The pixrelay processes on the stand-in tablet (not the ssh clients that name them).
std::vector<std::string> pixrelays(const std::string& installed) {
  std::vector<std::string> running;
  for (const std::string& found : leftovers(installed, -1, -1)) {
    if (contains(found, ": " + installed + " ")) running.push_back(found);
  }
  return running;
}

struct MoveCase {
  const char* name;
  long long move;        // bytes further into xochitl's memory
  bool write_with_pen;   // after the move, the pen writes (a move that leaves the window still)
  std::string found_at;  // where the note says the picture is
  bool resting = false;  // the move comes while the tablet rests, and the pen wakes it
  bool tcp = false;      // the stream goes over --tcp
  friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
};

class MovingPicture : public PenAndRest, public ::testing::WithParamInterface<MoveCase> {};

// xochitl moves its picture while the viewer streams: the viewer finds it again within seconds,
// in a new window, and the video goes on to show the screen whole, with one pixrelay on the
// tablet.
TEST_P(MovingPicture, IsFoundAgainInANewWindowAndTheVideoGoesOn) {
  const MoveCase& c = GetParam();
  add_input_devices();
  const Layout& table = known("bgra");
  const std::string first =
      dir_.write("pass0", stored_bgra(fixtures::sample_screen(), table.offset, table.pass_length));
  const std::string second = dir_.write(
      "pass1", stored_bgra(fixtures::sample_screen_stroked(), table.offset, table.pass_length));
  // Room after the window for a picture moved past its end, as xochitl's mapping has.
  stand_in_ = std::make_unique<StandIn>(
      dir_, std::vector{first, second}, 8 + 3 * table.pass_length,
      std::vector<std::string>{"--picture",
                               std::to_string(table.offset) + ":" + std::to_string(BGRA_PICTURE)});
  // The video in gray, as the stand-in's pictures are.
  std::vector<std::string> more{"--gray"};
  if (c.resting) more.insert(more.end(), {"--rest-after", "1", "--rest-check", "60"});
  if (c.tcp) more.insert(more.end(), {"--tcp", std::to_string(free_port())});
  auto view = start_viewer(more, "3.27.0.1");
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 30s)) << said();
  if (c.resting) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto running = pixrelays(installed());
          return running.size() == 1 && process_state(std::stoi(running[0])) == 'T';
        },
        10s))
        << said();
  }

  stand_in_->move(c.move);
  const auto moved = std::chrono::steady_clock::now();
  stand_in_->next();
  if (c.write_with_pen) write_to(pen_, pen_down_at(5000, 5000));
  if (c.resting) write_to(pen_, hover_at(5000, 5000));
  const std::string note =
      "pixrelay-view: the picture moved in xochitl's memory; found it again at " + c.found_at +
      " bytes into xochitl's screen memory\n";
  ASSERT_TRUE(eventually([&] { return contains(said(), note); }, 20s)) << said();
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 10s) << said();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen_stroked()), 10s)) << said();
  // Drawn again at the new place: the window follows it.
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 10s)) << said();
  std::vector<std::string> running;
  EXPECT_TRUE(eventually([&] { return (running = pixrelays(installed())).size() == 1; }, 5s))
      << ::testing::PrintToString(running);
  const std::string text = said();
  EXPECT_EQ(text.find(note), text.rfind(note)) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  stop(*view);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, MovingPicture,
    ::testing::Values(
        // The window then holds the old place's top half above the new place's: the top of
        // the screen twice, its edges meeting in the middle.
        MoveCase{"by_half_the_picture", BGRA_PICTURE / 2, false, "7,886,208"},
        // The window keeps the old place's bytes, which no longer change as the pen writes.
        MoveCase{"past_the_end_of_the_window", BGRA_PICTURE + 1'000'000, true, "14,142,784"},
        // Found when the pen wakes the tablet.
        MoveCase{"while_resting", BGRA_PICTURE / 2, false, "7,886,208", true},
        MoveCase{"over_tcp", BGRA_PICTURE / 2, false, "7,886,208", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// xochitl keeps a second buffer, written before it is shown: both are named with --verbose, and
// the viewer shows the one whose pixels change first.
TEST_F(PenAndRest, OfTwoBuffersTheOneThatChangesFirstIsShown) {
  constexpr std::size_t FRONT = 1'000'000, BACK = FRONT + BGRA_PICTURE + 1'000'000;
  const std::size_t window = BACK + BGRA_PICTURE;
  const std::string first =
      dir_.write("pass0", stored_bgra(fixtures::sample_screen(), FRONT, window));
  const std::string second =
      dir_.write("pass1", stored_bgra(fixtures::sample_screen_stroked(), FRONT, window));
  stand_in_ = std::make_unique<StandIn>(
      dir_, std::vector{first, second}, 8 + window + 4096,
      std::vector<std::string>{"--picture",
                               std::to_string(FRONT) + ":" + std::to_string(BGRA_PICTURE), "--back",
                               std::to_string(BACK)});
  auto view = start_viewer({"--gray"}, std::nullopt);
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 40s)) << said();
  std::string text = said();
  for (const char* place : {"1,000,000", "12,513,152"}) {
    EXPECT_TRUE(contains(text, std::string("pixrelay-view: a picture at ") + place +
                                   " bytes into xochitl's screen memory: 4-byte pixels"))
        << text;
  }
  EXPECT_TRUE(contains(text, "the same pixels as at ")) << text;
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen_stroked()), 10s)) << said();
  const std::string chosen =
      "pixrelay-view: of the 2 pictures in xochitl's memory, showing the one at 12,513,152 bytes "
      "into xochitl's screen memory: its pixels changed first";
  EXPECT_TRUE(eventually([&] { return contains(said(), chosen); }, 10s)) << said();
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 10s)) << said();
  text = said();
  EXPECT_EQ(text.find(chosen), text.rfind(chosen)) << "said more than once: " << text;
  std::vector<std::string> running;
  EXPECT_TRUE(eventually([&] { return (running = pixrelays(installed())).size() == 1; }, 5s))
      << ::testing::PrintToString(running);
  stop(*view);
}

}  // namespace
}  // namespace pixrelay::testing
