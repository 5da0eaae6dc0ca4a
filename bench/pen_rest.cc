// The pen's pointer and resting, measured on the stand-in tablet over a local ssh server.
//
//   pixrelay_pen_rest [--rounds N] [--seconds S]
//
// A local OpenSSH server plays the tablet (keys made for the run), a stand-in xochitl holds the
// sample screen, the tablet's input devices are FIFOs named in a stand-in
// /proc/bus/input/devices, and the host build of pixrelay is installed as the tablet's. The
// real pixrelay-view runs against it:
//
// - The pointer: a pen report written into the pen's FIFO, to the window (under an Xvfb of its
//   own) presenting the pointer there, read from the window's own report of each pointer it
//   shows (PIXRELAY_VIEW_REPORT_DELAYS). Median and 90th percentile over N rounds (default 41),
//   over ssh and over --tcp, at 2 and at 4 bytes a pixel (a pass 2.5 times as long).
// - pixrelay's, the companion's and the relay's CPU on the stand-in (utime + stime from
// /proc/PID/stat) and
//   the bytes they read (rchar of /proc/PID/io, which the stand-in's kernel has and the
//   tablet's lacks) over S seconds (default 20) while the pen hovers, and over S seconds of
//   rest (a full look every S seconds, the companion's sample once a second), per minute and as
//   ratios, in the same run; the companion's memory.
// - The wake: from a pen report written while the tablet rests (after a change on its screen)
//   to the first video frame (--y4m at 60 frames a second, so up to 17 ms late) that shows the
//   change whole.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "stand_in_tablet.h"
#include "support/layout_fixtures.h"
#include "tablet/pen.h"
#include "tablet/process.h"

namespace pixrelay::bench {
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pixrelay_pen_rest: %s\n", what.c_str());
  std::exit(1);
}
}  // namespace pixrelay::bench

namespace {

using namespace pixrelay::bench;
using namespace pixrelay::view;
using namespace std::chrono_literals;

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string records(std::vector<InputRecord> list) {
  const auto bytes = encode_input_records(list);
  return {bytes.begin(), bytes.end()};
}
std::string hover_at(std::int32_t x, std::int32_t y) {
  return records({{.type = 1, .code = 0x140, .value = 1},
                  {.type = 3, .code = 0, .value = x},
                  {.type = 3, .code = 1, .value = y},
                  {}});
}
std::string leaves() { return records({{.type = 1, .code = 0x140, .value = 0}, {}}); }

struct Tablet {
  std::string dir;
  std::string root;
  int pen = -1;
  Sshd* sshd = nullptr;

  std::vector<std::string> viewer_argv(std::vector<std::string> more) const {
    std::vector<std::string> argv{PIXRELAY_BENCH_VIEWER,
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(sshd->port()),
                                  "--identity",
                                  sshd->key(),
                                  "--ssh-option",
                                  "StrictHostKeyChecking=no",
                                  "--ssh-option",
                                  "UserKnownHostsFile=" + dir + "/known_hosts",
                                  "--ssh-option",
                                  "IdentitiesOnly=yes",
                                  "--tablet-root",
                                  root,
                                  "--install-from",
                                  PIXRELAY_BENCH_PIXRELAY};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  void write_pen(const std::string& bytes) const {
    if (::write(pen, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      die("cannot write to the pen's FIFO");
    }
  }
  // The first process whose command line (arguments joined by spaces) `wanted` takes, or -1.
  static pid_t process(const std::function<bool(const std::string&)>& wanted) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream file(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(file)), {});
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (wanted(cmdline)) return std::stoi(name);
    }
    return -1;
  }
  // The streaming pixrelay on the stand-in, by its command line.
  pid_t pixrelay() const {
    // Not the pass that checks the layout (-h 1 -w N): the stream's -h 1404 or -h 1.
    return process([&](const std::string& cmdline) {
      return cmdline.starts_with(root + "/home/root/pixrelay ") &&
             cmdline.find(" -f :mem:") != std::string::npos &&
             cmdline.find("-b 1 -f") == std::string::npos;
    });
  }
  // The companion beside the stream (`relay` false), or the one the stream's bytes pass
  // through over ssh (`relay` true).
  pid_t companion(bool relay = false) const {
    const std::string program = root + "/home/root/pixrelay-companion ";
    return process([&](const std::string& cmdline) {
      return cmdline.starts_with(program) && cmdline.starts_with(program + "--relay ") == relay;
    });
  }
};

// A field of /proc/PID/io ("rchar") or /proc/PID/status ("VmHWM", in kB); -1 when missing.
long proc_field(pid_t pid, const char* file_name, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + file_name);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

char state_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), {});
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 ? '?' : stat[close + 2];
}

long cpu_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long total = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14 || number == 15) total += std::stol(field);
  }
  return total;
}

template <class Predicate>
bool within(std::chrono::milliseconds timeout, Predicate done) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The pointer's delay: pen report written to pointer presented, through the window's report.
std::vector<double> pointer_delays(const Tablet& tablet, bool tcp, const std::string& display,
                                   int rounds) {
  std::vector<std::string> more{"--no-rest"};
  if (tcp) more.insert(more.end(), {"--tcp", std::to_string(free_port())});
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  ::setenv("PIXRELAY_VIEW_REPORT_DELAYS", "1", 1);
  auto viewer = ChildProcess::start({.argv = tablet.viewer_argv(more),
                                     .in = ChildStream::null(),
                                     .out = ChildStream::null(),
                                     .err = ChildStream::pipe()});
  ::unsetenv("PIXRELAY_VIEW_REPORT_DELAYS");
  if (!viewer) die(viewer.error());
  ChildProcess& view = **viewer;
  if (!within(60s,
              [&] { return view.errors.text().find("picture 1 shown") != std::string::npos; })) {
    die("no picture in the window: " + view.errors.text());
  }
  std::this_thread::sleep_for(1s);
  std::vector<double> delays;
  std::mt19937 random(11);
  const std::string mark = "pointer shown ";
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
    const std::size_t seen = view.errors.text().size();
    const double written = seconds_now();
    tablet.write_pen(hover_at(2000 + static_cast<int>(random() % 16000),
                              1000 + static_cast<int>(random() % 13000)));
    std::size_t at = std::string::npos;
    if (!within(5s, [&] {
          return (at = view.errors.text().find(mark, seen)) != std::string::npos &&
                 view.errors.text().find('\n', at) != std::string::npos;
        })) {
      die("no pointer shown: " + view.errors.text().substr(seen));
    }
    const std::string text = view.errors.text();
    const std::size_t comma = text.find(", at ", at);
    delays.push_back((std::atof(text.c_str() + comma + 5) - written) * 1000);
  }
  view.stop();
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0 && !std::getenv("PIXRELAY_OWN_PID_NAMESPACE")) {
    ::setenv("PIXRELAY_OWN_PID_NAMESPACE", "1", 1);
    std::vector<char*> again{const_cast<char*>("unshare"), const_cast<char*>("--pid"),
                             const_cast<char*>("--fork"), const_cast<char*>("--mount-proc")};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execvp("unshare", again.data());
    std::fprintf(stderr, "cannot run unshare: the stand-in shares pidof with the machine\n");
  }
  int rounds = 41;
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  char pattern[] = "/tmp/pixrelay-pen-rest.XXXXXX";
  if (!::mkdtemp(pattern)) die("cannot make a directory");
  Tablet tablet{.dir = pattern, .root = std::string(pattern) + "/tablet"};
  for (const char* folder :
       {"home/root", "sys/devices/soc0", "etc", "proc/bus/input", "dev/input"}) {
    std::filesystem::create_directories(tablet.root + "/" + folder);
  }
  write_file(tablet.root + "/sys/devices/soc0/machine", "reMarkable 2.0\n");
  write_file(tablet.root + "/proc/bus/input/devices",
             "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event1 \n\n"
             "N: Name=\"pt_mt\"\nH: Handlers=event2 \n\n");
  for (const char* name : {"event1", "event2"}) {
    const std::string path = tablet.root + "/dev/input/" + name;
    if (::mkfifo(path.c_str(), 0600) != 0) die("cannot make " + path);
  }
  // Read and write: the FIFO stays open between the viewer's runs.
  tablet.pen = ::open((tablet.root + "/dev/input/event1").c_str(), O_RDWR | O_CLOEXEC);
  const int touch = ::open((tablet.root + "/dev/input/event2").c_str(), O_RDWR | O_CLOEXEC);
  if (tablet.pen < 0 || touch < 0) die("cannot open the input FIFOs");
  Sshd sshd(tablet.dir);
  tablet.sshd = &sshd;

  // An X display of our own for the window.
  const std::string display = ":" + std::to_string(70 + free_port() % 200);
  auto xvfb = ChildProcess::start(
      {.argv = {"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
       .in = ChildStream::null(),
       .out = ChildStream::null(),
       .err = ChildStream::pipe()});
  if (!xvfb) die(xvfb.error());
  std::this_thread::sleep_for(1s);

  std::printf("The pen's pointer and resting on the stand-in tablet, over local ssh\n\n");
  std::printf(
      "Pen report written on the tablet to the pointer presented in the window (%d rounds):\n",
      rounds);
  std::printf("%-7s %-12s %-7s %10s %10s\n", "pixel", "pass bytes", "mode", "median ms", "90% ms");
  struct Screens {
    const char* firmware;
    const char* layout;
  };
  for (const Screens& screens : {Screens{"3.20.0.92", "rgb565"}, Screens{"3.24.0.149", "bgra"}}) {
    const Layout& layout = *layout_named(screens.layout);
    write_file(tablet.root + "/etc/os-release",
               std::string("IMG_VERSION=\"") + screens.firmware + "\"\n");
    std::vector<std::string> passes;
    for (const Picture* picture :
         {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()}) {
      const auto pass = fixtures::encode_pass(*picture, layout);
      passes.push_back(tablet.dir + "/pass" + std::to_string(passes.size()));
      write_file(passes.back(), std::string(pass.begin(), pass.end()));
    }
    StandIn stand_in(tablet.dir, layout, passes);
    for (const bool tcp : {false, true}) {
      const auto delays = pointer_delays(tablet, tcp, display, rounds);
      std::printf("%-7s %-12s %-7s %10.1f %10.1f\n",
                  (std::to_string(bytes_of(layout.format)) + " B").c_str(),
                  with_commas(layout.pass_length).c_str(), tcp ? "tcp" : "ssh",
                  quantile(delays, 0.5), quantile(delays, 0.9));
      std::fflush(stdout);
    }
  }

  // CPU streaming against resting, and the wake, at 2 bytes a pixel over ssh.
  write_file(tablet.root + "/etc/os-release", "IMG_VERSION=\"3.20.0.92\"\n");
  const Layout& layout = *layout_named("rgb565");
  std::vector<std::string> passes;
  std::vector<std::string> pictures;
  for (const Picture* picture : {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()}) {
    const auto pass = fixtures::encode_pass(*picture, layout);
    passes.push_back(tablet.dir + "/pass" + std::to_string(passes.size()));
    write_file(passes.back(), std::string(pass.begin(), pass.end()));
    const Picture shown = fixtures::quantised(*picture, layout.format);
    pictures.emplace_back(shown.pixels.begin(), shown.pixels.end());
  }
  StandIn stand_in(tablet.dir, layout, passes);
  auto viewer = ChildProcess::start(
      {.argv = tablet.viewer_argv({"--no-window", "--y4m", "-", "--fps", "60", "--rest-after", "2",
                                   "--rest-check", std::to_string(seconds)}),
       .in = ChildStream::null(),
       .out = ChildStream::pipe(),
       .err = ChildStream::pipe()});
  if (!viewer) die(viewer.error());
  ChildProcess& view = **viewer;
  // The video read all along; the newest frame and when it came.
  std::mutex mutex;
  std::string newest;
  Clock::time_point newest_at{};
  std::atomic<bool> reading = true;
  std::thread reader([&] {
    const std::size_t frame = 6 + layout.width * layout.height;
    std::string header;
    char c;
    while (::read(view.out.get(), &c, 1) == 1 && c != '\n') header += c;
    std::string buffer(frame, '\0');
    while (reading) {
      std::size_t got = 0;
      while (got < frame) {
        const ssize_t n = ::read(view.out.get(), buffer.data() + got, frame - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(mutex);
      newest.assign(buffer, 6);
      newest_at = Clock::now();
    }
  });
  const auto showing = [&](std::size_t index) {
    std::lock_guard lock(mutex);
    return newest == pictures[index];
  };
  if (!within(60s, [&] { return showing(0); })) die("no picture: " + view.errors.text());
  pid_t pixrelay = -1;
  if (!within(10s, [&] { return (pixrelay = tablet.pixrelay()) > 0; })) die("no pixrelay streams");
  pid_t companion = -1;
  if (!within(10s, [&] { return (companion = tablet.companion()) > 0; })) die("no companion runs");
  // Over --tcp the stream needs no relay: -1, and its figures stay 0.
  const pid_t relay = tablet.companion(true);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // CPU seconds a minute and bytes read a minute, of pixrelay and of the companion, over one
  // window. The stock tablet kernel has no /proc/PID/io; the stand-in's has.
  struct Costs {
    double pixrelay_cpu = 0, companion_cpu = 0, pixrelay_read = 0, companion_read = 0;
    double relay_cpu = 0, relay_read = 0;
  };
  const auto relay_cpu = [&] { return relay > 0 ? cpu_ticks(relay) : 0; };
  const auto relay_read = [&] { return relay > 0 ? proc_field(relay, "io", "rchar") : 0; };
  const auto over_window = [&](const std::function<void()>& during) {
    const long cpu[3] = {cpu_ticks(pixrelay), cpu_ticks(companion), relay_cpu()};
    const long read[3] = {proc_field(pixrelay, "io", "rchar"), proc_field(companion, "io", "rchar"),
                          relay_read()};
    during();
    const double per_minute = 60.0 / seconds;
    return Costs{
        .pixrelay_cpu =
            static_cast<double>(cpu_ticks(pixrelay) - cpu[0]) / ticks_per_second * per_minute,
        .companion_cpu =
            static_cast<double>(cpu_ticks(companion) - cpu[1]) / ticks_per_second * per_minute,
        .pixrelay_read =
            static_cast<double>(proc_field(pixrelay, "io", "rchar") - read[0]) * per_minute,
        .companion_read =
            static_cast<double>(proc_field(companion, "io", "rchar") - read[1]) * per_minute,
        .relay_cpu = static_cast<double>(relay_cpu() - cpu[2]) / ticks_per_second * per_minute,
        .relay_read = static_cast<double>(relay_read() - read[2]) * per_minute};
  };
  const Costs streaming = over_window([&] {
    const auto hover_until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < hover_until) {
      tablet.write_pen(hover_at(10000, 5000));
      std::this_thread::sleep_for(500ms);
    }
  });
  tablet.write_pen(leaves());
  if (!within(10s, [&] { return state_of(pixrelay) == 'T'; })) die("the tablet did not rest");
  const Costs resting =
      over_window([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
  const auto percent = [](double part, double whole) { return whole > 0 ? part / whole * 100 : 0; };
  std::printf(
      "\nOn the stand-in, a minute's cost (%d s each, in one run; resting with a full look "
      "every %d s,\nmore often than the default minute, and the companion's sample of every "
      "32nd row once a second):\n",
      seconds, seconds);
  std::printf("  %-28s %12s %12s %12s\n", "", "streaming", "resting", "rest/stream");
  std::printf("  %-28s %12.2f %12.3f %11.2f%%\n", "pixrelay CPU s", streaming.pixrelay_cpu,
              resting.pixrelay_cpu, percent(resting.pixrelay_cpu, streaming.pixrelay_cpu));
  std::printf("  %-28s %12.2f %12.3f\n", "companion CPU s", streaming.companion_cpu,
              resting.companion_cpu);
  std::printf("  %-28s %12.2f %12.3f\n", "relay CPU s (the stream's way)", streaming.relay_cpu,
              resting.relay_cpu);
  const double cpu_streaming =
      streaming.pixrelay_cpu + streaming.companion_cpu + streaming.relay_cpu;
  const double cpu_resting = resting.pixrelay_cpu + resting.companion_cpu + resting.relay_cpu;
  std::printf("  %-28s %12.2f %12.3f %11.2f%%\n", "all CPU s", cpu_streaming, cpu_resting,
              percent(cpu_resting, cpu_streaming));
  std::printf("  %-28s %12.0f %12.0f %11.2f%%\n", "pixrelay MB read", streaming.pixrelay_read / 1e6,
              resting.pixrelay_read / 1e6, percent(resting.pixrelay_read, streaming.pixrelay_read));
  std::printf("  %-28s %12.2f %12.2f\n", "companion MB read", streaming.companion_read / 1e6,
              resting.companion_read / 1e6);
  std::printf("  %-28s %12.2f %12.2f\n", "relay MB read", streaming.relay_read / 1e6,
              resting.relay_read / 1e6);
  const double read_streaming =
      streaming.pixrelay_read + streaming.companion_read + streaming.relay_read;
  const double read_resting = resting.pixrelay_read + resting.companion_read + resting.relay_read;
  std::printf("  %-28s %12.0f %12.2f %11.2f%%   (goal: at most 2%%)\n", "all MB read",
              read_streaming / 1e6, read_resting / 1e6, percent(read_resting, read_streaming));
  std::printf("  companion's memory: %ld kB at most resident (VmHWM), %ld kB now\n",
              proc_field(companion, "status", "VmHWM"), proc_field(companion, "status", "VmRSS"));

  std::vector<double> wakes;
  std::size_t shown = 0;
  for (int round = 0; round < std::max(5, rounds / 4); ++round) {
    if (!within(10s, [&] { return state_of(pixrelay) == 'T'; })) die("the tablet did not rest");
    stand_in.next();
    shown = 1 - shown;
    std::this_thread::sleep_for(200ms);
    // Still at rest (not in a look): the wake, not a look, must bring the change.
    if (state_of(pixrelay) != 'T' || showing(shown)) {
      --round;
      continue;
    }
    const auto written = Clock::now();
    tablet.write_pen(hover_at(9000, 4000));
    if (!within(5s, [&] { return showing(shown); }))
      die("the change did not show after a pen report");
    Clock::time_point at;
    {
      std::lock_guard lock(mutex);
      at = newest_at;
    }
    wakes.push_back(std::chrono::duration<double, std::milli>(at - written).count());
    tablet.write_pen(leaves());
  }
  std::printf(
      "\nWake: a pen report on a resting tablet to the first frame showing a change made\n"
      "during the rest (%zu rounds; frames every 17 ms): median %.1f ms, 90%% %.1f ms\n",
      wakes.size(), quantile(wakes, 0.5), quantile(wakes, 0.9));
  reading = false;
  view.stop();
  reader.join();
  (*xvfb)->stop();
  std::error_code ignored;
  std::filesystem::remove_all(tablet.dir, ignored);
  return 0;
}
