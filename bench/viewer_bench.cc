// pixrelay-view's costs, measured side by side with the least work its stream costs (LZ4F
// decoding alone) and with the lz4 command's decoding of the same stream.
//
//   pixrelay_view_bench [--rounds N] [--pages N] [--rate PASSES_PER_S] [--seconds S]
//                       [--latency-passes N] [--work DIR]
//
// 1. Corpora: N distinct sample screens (default 12) laid out as the newer firmware keeps them
//    (4-byte pixels after 2,629,632 other bytes, 13,142,784 bytes a pass) and as the 2-byte
//    firmware does, each streamed by pixrelay over a file of those windows (a window one row
//    longer than the file, so that the frame ends): a "changing" stream, whose every pass differs
//    from the one before (the first screen comes twice, as a real screen holds still long enough
//    for the viewer to check the layout), and a "still" stream of the first screen repeated.
// 2. In interleaved rounds (default 7), the CPU time of this thread for each stream through
//    LZ4F decoding alone into two pass buffers (the floor), through the viewer's decoding side
//    (run_pipeline on the file, its pictures handed to an exchange nobody takes them from), and
//    through `lz4 -d` (a child's CPU); and of the conversion of one pass alone. The decoding side
//    and the conversion both in gray (--gray) and in colour (the viewer's default, which differs
//    for the 4-byte layout only). The window and the live stream below are in colour.
// 3. pixrelay's own pass rate on this machine: pixrelay endlessly over one screen, piped into the
//    viewer's decoding side for S seconds (default 3), with that side's CPU.
// 4. Under Xvfb: the real window in this process, fed the streams through a pipe at RATE passes a
//    second (default 10): the CPU of presenting (the process's CPU beyond the feeding and decoding
//    threads) for changing and for still passes, and the X server's CPU beside it.
// 5. The whole pixrelay-view under Xvfb, fed the changing stream at RATE passes a second: every
//    picture's delay from its pass's last byte to its presentation (the window's own figure,
//    and seen from here: the last byte written to the pipe to the viewer's report of it). Then
//    pixrelay-view's peak resident size in its three modes (window, snapshot, video).
//
// Figures are medians; only the ratios and shares of one run mean much on a shared machine.
#include <fcntl.h>
#include <lz4frame.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange.h"
#include "layout.h"
#include "outputs/window.h"
#include "pipeline.h"
#include "write_all.h"

extern char** environ;

namespace {

using namespace pixrelay::view;
using namespace std::chrono_literals;

// As the viewer reads its stream.
constexpr std::size_t READ_CHUNK = std::size_t{256} << 10;

// The goals the figures are held against.
constexpr double GOAL_PICTURE_MS = 5;      // decoding, converting and presenting a 4-byte picture
constexpr double GOAL_STILL_PERCENT = 1;   // of a core for a still screen, beyond decoding
constexpr double GOAL_PEAK_MIB = 64;       // peak resident size of pixrelay-view
constexpr double ASSUMED_REFRESH_HZ = 60;  // a common display's refresh, for the latency goal
constexpr double GOAL_OF_FLOOR = 0.5;      // the decoding side, of LZ4F's frame decoder alone

// Passes a second for a memory run paced as a stream from a tablet comes, which the tablet and
// the link hold far below the rate a file decodes at here.
constexpr int PACED_RATE = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pixrelay_view_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

struct Settings {
  int rounds = 7;
  int pages = 12;
  double rate = 10;
  double seconds = 3;
  int latency_passes = 40;
  std::string work;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  const std::string self(argv[0]);
  settings.work = self.substr(0, self.rfind('/') + 1) + "viewer-bench-work";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    if (i + 1 >= argc) {
      die("usage: pixrelay_view_bench [--rounds N] [--pages N] [--rate PASSES_PER_S] "
          "[--seconds S] [--latency-passes N] [--work DIR]");
    }
    const char* value = argv[++i];
    if (flag == "--rounds") {
      settings.rounds = std::max(1, std::atoi(value));
    } else if (flag == "--pages") {
      settings.pages = std::max(2, std::atoi(value));
    } else if (flag == "--rate") {
      settings.rate = std::clamp(std::atof(value), 1.0, 100.0);
    } else if (flag == "--seconds") {
      settings.seconds = std::max(0.5, std::atof(value));
    } else if (flag == "--latency-passes") {
      settings.latency_passes = std::max(5, std::atoi(value));
    } else if (flag == "--work") {
      settings.work = value;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  return settings;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ms_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
}

// User and system time of another process of ours, from /proc.
double other_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
  std::size_t at = name_end + 2;
  for (int field = 3; field < 14; ++field) at = text.find(' ', at) + 1;
  char* end = nullptr;
  const double user = std::strtod(text.c_str() + at, &end);
  const double system = std::strtod(end, nullptr);
  return (user + system) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Files {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

pid_t spawn(const std::vector<std::string>& args, Files files,
            const std::vector<std::string>& extra_env = {}, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto attach = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  attach(files.in, STDIN_FILENO, O_RDONLY);
  attach(files.out, STDOUT_FILENO, O_WRONLY);
  attach(files.err, STDERR_FILENO, O_WRONLY);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    errno = failed;
    die_errno("starting " + args[0]);
  }
  return pid;
}

struct Waited {
  int status = 0;
  double cpu_ms = 0;
  double peak_mib = 0;
};

Waited wait_for(pid_t pid, const std::string& name, bool must_succeed = true) {
  Waited waited;
  rusage usage{};
  while (::wait4(pid, &waited.status, 0, &usage) < 0) {
    if (errno != EINTR) die_errno("waiting for " + name);
  }
  if (must_succeed && (!WIFEXITED(waited.status) || WEXITSTATUS(waited.status) != 0)) {
    die(name + " failed (status " + std::to_string(waited.status) + ")");
  }
  waited.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  waited.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return waited;
}

int open_or_die(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) die_errno("opening " + path);
  return fd;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  const int fd = open_or_die(path, O_RDONLY);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  if (got < 0) die_errno("reading " + path);
  ::close(fd);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Corpora

struct Stream {
  std::string name;      // "changing", "still"
  const Layout* layout;  // the firmware's layout its passes are in
  std::string path;      // the compressed stream
  std::size_t passes = 0;
  std::vector<std::uint8_t> bytes;     // the compressed stream
  std::vector<std::size_t> pass_ends;  // after which byte of `bytes` each pass is decodable
};

// Where in the compressed stream each pass can first be decoded completely: the end of the
// block that holds its last byte (the last pass's takes the end mark and checksum with it).
std::vector<std::size_t> find_pass_ends(const std::vector<std::uint8_t>& frame,
                                        std::size_t pass_length) {
  if (frame.size() < 7) die("a stream too short for an LZ4 frame");
  const std::uint8_t flags = frame[4];
  std::size_t at = 6 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0) + 1;
  const bool block_checksums = (flags & 0x10) != 0;
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    die("cannot make an LZ4F context");
  std::vector<std::uint8_t> out(std::size_t{4} << 20);
  std::vector<std::size_t> ends;
  std::size_t fed = 0;
  std::uint64_t decoded = 0;
  const auto feed_to = [&](std::size_t end) {
    while (fed < end) {
      std::size_t source = end - fed, produced = out.size();
      const std::size_t hint =
          LZ4F_decompress(context, out.data(), &produced, frame.data() + fed, &source, nullptr);
      if (LZ4F_isError(hint)) die(std::string("decoding a stream: ") + LZ4F_getErrorName(hint));
      fed += source;
      decoded += produced;
      if (source == 0 && produced == 0) break;
    }
  };
  feed_to(at);
  for (;;) {
    if (at + 4 > frame.size()) die("a stream cut off in a block's size");
    std::uint32_t word = 0;
    std::memcpy(&word, frame.data() + at, 4);
    if (word == 0) break;
    at += 4 + (word & 0x7FFFFFFF) + (block_checksums ? 4 : 0);
    feed_to(at);
    while (decoded >= (ends.size() + 1) * pass_length) ends.push_back(at);
  }
  LZ4F_freeDecompressionContext(context);
  if (!ends.empty()) ends.back() = frame.size();
  return ends;
}

struct Corpus {
  const Layout* layout;
  std::vector<std::string> windows;  // the pages laid out as the firmware keeps them
  Stream changing, still;
};

struct Programs {
  std::string pixrelay = PIXRELAY_BENCH_PIXRELAY;
  std::string viewer = PIXRELAY_BENCH_VIEWER;
  std::string sample_page = PIXRELAY_BENCH_SAMPLE_PAGE;
  std::string tablet_screen = PIXRELAY_BENCH_TABLET_SCREEN;
};

// pixrelay over the windows `order` names, one after the other, as one file.
Stream compress(const Programs& programs, const Corpus& corpus, const std::string& work,
                const std::string& name, const std::vector<int>& order) {
  const std::string raw = work + "/" + corpus.layout->name + "-" + name + ".raw";
  {
    const int out = open_or_die(raw, O_WRONLY | O_CREAT | O_TRUNC);
    for (const int page : order) {
      const auto window = read_file(corpus.windows[static_cast<std::size_t>(page)]);
      if (!pixrelay::bench::write_all(out, window.data(), window.size()))
        die_errno("writing " + raw);
    }
    ::close(out);
  }
  Stream stream{.name = name,
                .layout = corpus.layout,
                .path = work + "/" + corpus.layout->name + "-" + name + ".lz4",
                .passes = order.size()};
  const int out = open_or_die(stream.path, O_WRONLY | O_CREAT | O_TRUNC);
  const pid_t pid = spawn({programs.pixrelay, "-h", std::to_string(order.size() + 1), "-w",
                           std::to_string(corpus.layout->pass_length), "-b", "1", "-f", raw},
                          {.out = out});
  ::close(out);
  wait_for(pid, "pixrelay");
  ::unlink(raw.c_str());
  stream.bytes = read_file(stream.path);
  stream.pass_ends = find_pass_ends(stream.bytes, corpus.layout->pass_length);
  if (stream.pass_ends.size() != stream.passes) {
    die("the " + name + " stream decodes to " + std::to_string(stream.pass_ends.size()) +
        " passes, not " + std::to_string(stream.passes));
  }
  return stream;
}

Corpus make_corpus(const Programs& programs, const Settings& settings, const char* layout_name) {
  Corpus corpus{.layout = layout_named(layout_name), .windows = {}, .changing = {}, .still = {}};
  if (corpus.layout == nullptr) die(std::string("no layout named ") + layout_name);
  for (int page = 1; page <= settings.pages; ++page) {
    const std::string screen = settings.work + "/screen-" + std::to_string(page) + ".raw";
    if (::access(screen.c_str(), R_OK) != 0) {
      const int out = open_or_die(screen, O_WRONLY | O_CREAT | O_TRUNC);
      wait_for(spawn({programs.sample_page, std::to_string(page), "1"}, {.out = out}),
               "pixrelay_sample_page");
      ::close(out);
    }
    const std::string window =
        settings.work + "/window-" + std::to_string(page) + "." + layout_name;
    const int in = open_or_die(screen, O_RDONLY);
    const int out = open_or_die(window, O_WRONLY | O_CREAT | O_TRUNC);
    wait_for(spawn({programs.tablet_screen, layout_name}, {.in = in, .out = out}),
             "pixrelay_tablet_screen");
    ::close(in);
    ::close(out);
    corpus.windows.push_back(window);
  }
  std::vector<int> changing{0}, still;
  for (int page = 0; page < settings.pages; ++page) changing.push_back(page);
  // Long enough that its one picture's conversion weighs little in the cost of a pass.
  still.assign(4 * changing.size(), 0);
  corpus.changing = compress(programs, corpus, settings.work, "changing", changing);
  corpus.still = compress(programs, corpus, settings.work, "still", still);
  return corpus;
}

// ---------------------------------------------------------------------------------------------
// Decoding side

struct Cost {
  double cpu_ms = 0;
  double wall_ms = 0;
};

// The floor: the stream read as the viewer reads it and decoded by LZ4F into two pass buffers
// in turn, nothing else. With `skip_checksums`, LZ4F neither computes nor checks the frame's
// content checksum (the viewer checks it): what the checksum costs; with `own_checksum` as well,
// the decoded bytes go through libxxhash's XXH32 instead (the one pixrelay writes with), and the
// sum is checked against the frame's.
Cost floor_run(const Stream& stream, bool skip_checksums, bool own_checksum = false) {
  const std::size_t pass = stream.layout->pass_length;
  const int fd = open_or_die(stream.path, O_RDONLY);
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  // Allocated for every run, as the viewer does for every stream.
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[READ_CHUNK]);
  std::unique_ptr<std::uint8_t[]> store(new std::uint8_t[2 * pass]);
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    die("cannot make an LZ4F context");
  LZ4F_decompressOptions_t options{};
  options.skipChecksums = skip_checksums ? 1 : 0;
  XXH32_state_t* sum = own_checksum ? XXH32_createState() : nullptr;
  if (sum != nullptr) XXH32_reset(sum, 0);
  std::size_t region = 0, in_region = 0;
  std::uint64_t total = 0;
  bool finished = false;
  ssize_t got;
  while (!finished && (got = ::read(fd, input.get(), READ_CHUNK)) > 0) {
    const std::uint8_t* from = input.get();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      std::size_t source = left, produced = pass - in_region;
      const std::size_t hint = LZ4F_decompress(context, store.get() + region * pass + in_region,
                                               &produced, from, &source, &options);
      if (LZ4F_isError(hint)) die(std::string("floor: ") + LZ4F_getErrorName(hint));
      if (sum != nullptr) XXH32_update(sum, store.get() + region * pass + in_region, produced);
      from += source;
      left -= source;
      in_region += produced;
      total += produced;
      if (in_region == pass) {
        region = 1 - region;
        in_region = 0;
      }
      if (hint == 0) {
        finished = true;
        break;
      }
      if (source == 0 && produced == 0) break;
    }
  }
  LZ4F_freeDecompressionContext(context);
  bool sum_holds = true;
  if (sum != nullptr) {
    // The frame ends with its content checksum, little-endian.
    const std::uint32_t digest = XXH32_digest(sum);
    XXH32_freeState(sum);
    const std::uint8_t* tail = stream.bytes.data() + stream.bytes.size() - 4;
    sum_holds = digest == (tail[0] | tail[1] << 8 | tail[2] << 16 |
                           static_cast<std::uint32_t>(tail[3]) << 24);
  }
  const Cost cost{
      thread_cpu_ms() - cpu,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
  ::close(fd);
  if (!finished || total != stream.passes * pass) {
    die("floor: the " + stream.name + " stream decoded to " + std::to_string(total) + " bytes");
  }
  if (!sum_holds) die("floor: the " + stream.name + " stream's content checksum does not hold");
  return cost;
}

// The viewer's decoding side over the stream's file, its layout named as --layout does; without
// `verify`, the content checksum skipped as for a stream from the tablet. Gray pictures (as
// --gray makes them) or, with `colours`, colour ones where the layout holds colour (as the
// viewer makes them by default).
Cost pipeline_run(const Stream& stream, std::uint64_t expected_pictures, bool verify = true,
                  ColourMode colours = ColourMode::gray) {
  const int fd = open_or_die(stream.path, O_RDONLY);
  PictureExchange exchange;
  const PipelineSettings settings{.layout = *stream.layout,
                                  .turn = {},
                                  .colours = colours,
                                  .say = {},
                                  .verify_content = verify};
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  auto end = run_pipeline(fd, settings, exchange);
  const Cost cost{
      thread_cpu_ms() - cpu,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
  ::close(fd);
  if (!end) die("the viewer's pipeline failed on the " + stream.name + " stream: " + end.error());
  if (!end->finished || end->pictures != stream.passes ||
      exchange.state().newest != expected_pictures) {
    die("the viewer's pipeline read " + std::to_string(end->pictures) + " passes and published " +
        std::to_string(exchange.state().newest) + " pictures of the " + stream.name + " stream");
  }
  return cost;
}

double lz4_run(const Stream& stream) {
  const int in = open_or_die(stream.path, O_RDONLY);
  const pid_t pid = spawn({"lz4", "-d", "-q", "-c"}, {.in = in});
  ::close(in);
  return wait_for(pid, "lz4 -d").cpu_ms;
}

// ---------------------------------------------------------------------------------------------
// The X server and the window

pid_t xvfb_pid = -1;

void stop_xvfb() {
  if (xvfb_pid <= 0) return;
  ::kill(xvfb_pid, SIGTERM);
  int status = 0;
  ::waitpid(xvfb_pid, &status, 0);
  xvfb_pid = -1;
}

// Starts Xvfb on a free display and points this process (and its children) at it. false when
// there is no Xvfb.
bool start_xvfb() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die_errno("making a pipe");
  const std::string xvfb = "Xvfb";
  std::vector<std::string> args{xvfb,           "-displayfd", "3",   "-screen", "0",
                                "1920x1200x24", "-nolisten",  "tcp", "-noreset"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int failed = posix_spawnp(&xvfb_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (failed != 0) {
    ::close(ready[0]);
    xvfb_pid = -1;
    return false;
  }
  std::atexit(stop_xvfb);
  std::string number;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  if (number.empty()) die("Xvfb did not say its display");
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::setenv("SDL_VIDEODRIVER", "x11", 1);
  return true;
}

// Writes each pass's bytes of `stream` into `fd`, one pass every 1/rate seconds, then closes it.
// `written` gets the time each pass's last byte went in.
void feed_paced(int fd, const Stream& stream, double rate,
                std::vector<std::chrono::steady_clock::time_point>* written, double* cpu_ms) {
  const double cpu = thread_cpu_ms();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  auto next = std::chrono::steady_clock::now();
  std::size_t from = 0;
  for (const std::size_t end : stream.pass_ends) {
    std::this_thread::sleep_until(next);
    next += period;
    if (!pixrelay::bench::write_all(fd, stream.bytes.data() + from, end - from)) break;
    if (written != nullptr) written->push_back(std::chrono::steady_clock::now());
    from = end;
  }
  ::close(fd);
  if (cpu_ms != nullptr) *cpu_ms = thread_cpu_ms() - cpu;
}

struct Presenting {
  std::string renderer;    // SDL's renderer: its name
  std::string details;     // and whether it waits for vsync, how large it draws
  double window_ms = 0;    // the process's CPU beyond feeding and decoding
  double decoding_ms = 0;  // the decoding thread's
  double x_server_ms = 0;  // Xvfb's (in clock ticks of 10 ms)
  double wall_ms = 0;
  std::uint64_t passes = 0;
  std::uint64_t pictures = 0;
};

// A running child's memory: its peak resident size so far (VmHWM) and, of what it holds now, its
// own (anonymous) memory and the mapped files' pages (the libraries' code among them), in MiB.
struct Memory {
  double peak = 0, anonymous = 0, files = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Memory memory;
  const auto field = [&](const char* name, double& into) {
    if (line.rfind(name, 0) == 0) into = std::atof(line.c_str() + std::strlen(name)) / 1024;
  };
  while (std::getline(in, line)) {
    field("VmHWM:", memory.peak);
    field("RssAnon:", memory.anonymous);
    field("RssFile:", memory.files);
  }
  return memory;
}

double clock_ms(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The real window in this process, shown the stream fed through a pipe at `rate` passes a
// second by the real decoding side. Measured from just after the first picture is shown (the
// window's first upload makes its texture) to just after the last pass.
Presenting present(const Stream& stream, double rate, const std::string& renderer,
                   ColourMode colours = ColourMode::colour) {
  if (renderer.empty()) {
    ::unsetenv("SDL_RENDER_DRIVER");
  } else {
    ::setenv("SDL_RENDER_DRIVER", renderer.c_str(), 1);
  }
  auto opened = Window::open({});
  ::unsetenv("SDL_RENDER_DRIVER");
  if (!opened) die(opened.error());
  std::unique_ptr<Window> window = std::move(*opened);
  Presenting result;
  for (Uint32 id = 1; id < 16; ++id) {
    SDL_Window* shown = SDL_GetWindowFromID(id);
    SDL_Renderer* used = shown != nullptr ? SDL_GetRenderer(shown) : nullptr;
    SDL_RendererInfo info{};
    if (used != nullptr && SDL_GetRendererInfo(used, &info) == 0) {
      int width = 0, height = 0;
      SDL_GetRendererOutputSize(used, &width, &height);
      result.renderer = info.name;
      result.details = std::string((info.flags & SDL_RENDERER_PRESENTVSYNC) != 0 ? "vsync asked for"
                                                                                 : "no vsync") +
                       ", drawing " + std::to_string(width) + " x " + std::to_string(height);
      break;
    }
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die_errno("making a pipe");
  PictureExchange exchange;
  std::atomic<bool> decoded{false}, sampled{false};
  std::string failure;
  // The workers stay until the end is sampled: a thread's CPU clock is read while it lives.
  const auto linger = [&] {
    while (!sampled) std::this_thread::sleep_for(2ms);
  };
  std::thread feeder([&] {
    feed_paced(pipe_fds[1], stream, rate, nullptr, nullptr);
    linger();
  });
  std::thread decoder([&] {
    const PipelineSettings settings{
        .layout = *stream.layout, .turn = {}, .colours = colours, .say = {}};
    auto end = run_pipeline(pipe_fds[0], settings, exchange);
    if (!end) failure = end.error();
    decoded = true;
    linger();
  });
  clockid_t feeder_clock{}, decoder_clock{};
  if (::pthread_getcpuclockid(feeder.native_handle(), &feeder_clock) != 0 ||
      ::pthread_getcpuclockid(decoder.native_handle(), &decoder_clock) != 0) {
    die("cannot read a thread's CPU clock");
  }
  struct Sample {
    double process, feeder, decoder, controller, x_server;
    std::chrono::steady_clock::time_point wall;
    std::uint64_t passes, pictures;
  };
  const auto sample = [&] {
    const PictureExchange::State state = exchange.state();
    return Sample{process_cpu_ms(),        clock_ms(feeder_clock),
                  clock_ms(decoder_clock), thread_cpu_ms(),
                  other_cpu_ms(xvfb_pid),  std::chrono::steady_clock::now(),
                  state.figures.passes,    state.newest};
  };
  const auto half_period = std::chrono::duration<double>(0.5 / rate);
  std::thread controller([&] {
    while (exchange.state().newest == 0 && !decoded) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(half_period);
    const Sample first = sample();
    while (!decoded) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(half_period);
    const Sample last = sample();
    sampled = true;
    result.window_ms = (last.process - first.process) - (last.feeder - first.feeder) -
                       (last.decoder - first.decoder) - (last.controller - first.controller);
    result.decoding_ms = last.decoder - first.decoder;
    result.x_server_ms = last.x_server - first.x_server;
    result.wall_ms = std::chrono::duration<double, std::milli>(last.wall - first.wall).count();
    result.passes = last.passes - first.passes;
    result.pictures = last.pictures - first.pictures;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  });
  auto ran = window->run(exchange);
  controller.join();
  feeder.join();
  decoder.join();
  ::close(pipe_fds[0]);
  window.reset();
  if (!ran) die("the window failed: " + ran.error());
  if (!failure.empty()) die("the viewer's pipeline failed: " + failure);
  return result;
}

// ---------------------------------------------------------------------------------------------
// pixrelay-view as a whole

struct Delays {
  std::vector<double> own;   // the window's figure, ms, for pictures 2 on
  std::vector<double> seen;  // from the last byte written here to the report read here
  double first_ms = 0;       // picture 1's (it waits for the layout to be found)
  Waited waited;
  Memory memory;  // just before it was told to quit
  std::uint64_t pictures = 0;
};

// `renderer`: SDL's render driver to ask for (SDL_RENDER_DRIVER), or empty for SDL's choice.
Delays viewer_latency(const Programs& programs, const Stream& stream, double rate,
                      const std::string& renderer) {
  int input[2], errors[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) die_errno("making a pipe");
  std::vector<std::string> env{"PIXRELAY_VIEW_REPORT_DELAYS=1"};
  if (!renderer.empty()) env.push_back("SDL_RENDER_DRIVER=" + renderer);
  const pid_t pid =
      spawn({programs.viewer, "--input", "-"}, {.in = input[0], .err = errors[1]}, env);
  ::close(input[0]);
  ::close(errors[1]);

  struct Report {
    std::uint64_t picture;
    double ms;
    std::chrono::steady_clock::time_point read;
  };
  std::vector<Report> reports;
  std::string other_lines;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread reader([&] {
    FILE* in = ::fdopen(errors[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      unsigned long long picture = 0;
      double ms = 0;
      std::lock_guard lock(mutex);
      if (std::sscanf(line, "pixrelay-view: picture %llu shown %lf ms", &picture, &ms) == 2) {
        reports.push_back({picture, ms, now});
      } else {
        other_lines += line;
        if (std::strstr(line, "the stream ended") != nullptr) {
          ended = true;
          ended_changed.notify_all();
        }
      }
    }
    std::fclose(in);
    std::lock_guard lock(mutex);
    ended = true;
    ended_changed.notify_all();
  });

  std::vector<std::chrono::steady_clock::time_point> written;
  // The window's start (SDL, the X connection) before the stream, as a user's viewer is open
  // before the tablet's screen changes.
  std::this_thread::sleep_for(1s);
  feed_paced(input[1], stream, rate, &written, nullptr);
  {
    std::unique_lock lock(mutex);
    ended_changed.wait_for(lock, 10s, [&] { return ended; });
  }
  // The last picture's presentation, dimmed as ended; then quit, as SDL turns SIGTERM into.
  std::this_thread::sleep_for(300ms);
  // Its own peak: wait4's would also count this process's, which the child shared until its exec.
  const Memory memory = memory_of(pid);
  ::kill(pid, SIGTERM);
  Delays delays;
  delays.waited = wait_for(pid, "pixrelay-view (window)", false);
  delays.waited.peak_mib = memory.peak;
  delays.memory = memory;
  reader.join();
  if (!WIFEXITED(delays.waited.status) || WEXITSTATUS(delays.waited.status) != 0) {
    die("pixrelay-view (window) failed (status " + std::to_string(delays.waited.status) +
        "): " + other_lines);
  }
  // Picture n is pass n + 1: the first two passes are one screen, and the first picture shows
  // when the layout is found, with the second pass.
  for (const Report& report : reports) {
    delays.pictures = std::max<std::uint64_t>(delays.pictures, report.picture);
    if (report.picture == 1) {
      delays.first_ms = report.ms;
      continue;
    }
    delays.own.push_back(report.ms);
    if (report.picture < written.size()) {
      delays.seen.push_back(
          std::chrono::duration<double, std::milli>(report.read - written[report.picture]).count());
    }
  }
  return delays;
}

// A run to its end, its peak resident size taken by /usr/bin/time, whose child starts from
// time's small memory (wait4's own figure would count this process's, which a spawned child
// shares until its exec).
Waited viewer_run(const Programs& programs, const std::string& work,
                  const std::vector<std::string>& options) {
  const std::string peak_file = work + "/peak.txt";
  std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", peak_file, programs.viewer};
  args.insert(args.end(), options.begin(), options.end());
  Waited waited = wait_for(spawn(args, {}), "pixrelay-view " + options.back());
  std::ifstream in(peak_file);
  double kib = 0;
  if (!(in >> kib)) die("/usr/bin/time gave no peak resident size");
  waited.peak_mib = kib / 1024;
  return waited;
}

// ---------------------------------------------------------------------------------------------
// pixrelay's own rate

struct Live {
  double passes_per_second = 0;
  double pipeline_ms_per_pass = 0;
  double pipeline_core_share = 0;  // of one core
};

Live live_rate(const Programs& programs, const Corpus& corpus, double seconds) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die_errno("making a pipe");
  const Layout& layout = *corpus.layout;
  const pid_t pid = spawn({programs.pixrelay, "-h", "1", "-w", std::to_string(layout.pass_length),
                           "-b", "1", "-f", corpus.windows[0]},
                          {.out = pipe_fds[1]});
  ::close(pipe_fds[1]);
  PictureExchange exchange;
  Live live;
  std::uint64_t passes = 0;
  double cpu = 0, wall = 0;
  std::thread decoder([&] {
    const PipelineSettings settings{
        .layout = layout, .turn = {}, .colours = ColourMode::colour, .say = {}};
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto end = run_pipeline(pipe_fds[0], settings, exchange);
    cpu = thread_cpu_ms() - cpu_start;
    wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!end) die("the viewer's pipeline failed on pixrelay's live stream: " + end.error());
    passes = end->pictures;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  exchange.request_stop();
  decoder.join();
  ::kill(pid, SIGTERM);
  wait_for(pid, "pixrelay", false);
  ::close(pipe_fds[0]);
  if (passes == 0) die("no pass of pixrelay's live stream arrived");
  live.passes_per_second = static_cast<double>(passes) / (wall / 1e3);
  live.pipeline_ms_per_pass = cpu / static_cast<double>(passes);
  live.pipeline_core_share = cpu / wall;
  return live;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const Programs programs;
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(settings.work.c_str(), 0755);

  std::printf("machine: %ld cores online; figures from one run, medians of %d rounds\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), settings.rounds);
  std::fflush(stdout);
  std::vector<Corpus> corpora;
  corpora.push_back(make_corpus(programs, settings, "bgra"));
  corpora.push_back(make_corpus(programs, settings, "rgb565"));
  for (const Corpus& corpus : corpora) {
    for (const Stream* stream : {&corpus.changing, &corpus.still}) {
      const double raw = static_cast<double>(stream->passes * corpus.layout->pass_length);
      std::printf("corpus %s %-8s: %zu passes of %s bytes, %.0f KB a pass compressed (%.0f : 1)\n",
                  corpus.layout->name.c_str(), stream->name.c_str(), stream->passes,
                  with_commas(corpus.layout->pass_length).c_str(),
                  static_cast<double>(stream->bytes.size()) / stream->passes / 1e3,
                  raw / static_cast<double>(stream->bytes.size()));
    }
  }

  // The decoding side, interleaved.
  std::vector<std::vector<std::uint8_t>> sample_windows;
  for (const Corpus& corpus : corpora) sample_windows.push_back(read_file(corpus.windows[1]));
  // Each kind's CPU a pass, for one corpus; `floor` is the kind it is compared with.
  struct Kind {
    const char* name;
    int floor;
    std::function<double(std::size_t corpus)> per_pass;
  };
  const auto passes = [&](std::size_t c, bool still) {
    return static_cast<double>((still ? corpora[c].still : corpora[c].changing).passes);
  };
  const auto stream_of = [&](std::size_t c, bool still) -> const Stream& {
    return still ? corpora[c].still : corpora[c].changing;
  };
  const auto convert_ms = [&](std::size_t c, ColourMode colours) {
    Picture picture;
    convert_pass(sample_windows[c], *corpora[c].layout, {}, picture, colours);
    constexpr int TIMES = 8;
    const double cpu = thread_cpu_ms();
    for (int i = 0; i < TIMES; ++i) {
      asm volatile("" ::: "memory");
      convert_pass(sample_windows[c], *corpora[c].layout, {}, picture, colours);
    }
    return (thread_cpu_ms() - cpu) / TIMES;
  };
  const std::vector<Kind> kinds = {
      {"LZ4F decode only (floor), changing", 0,
       [&](std::size_t c) {
         return floor_run(stream_of(c, false), false).cpu_ms / passes(c, false);
       }},
      {"LZ4F decode only (floor), still", 1,
       [&](std::size_t c) {
         return floor_run(stream_of(c, true), false).cpu_ms / passes(c, true);
       }},
      {"viewer pipeline, changing", 0,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, false), corpora[c].changing.passes - 1).cpu_ms /
                passes(c, false);
       }},
      {"viewer pipeline, still", 1,
       [&](std::size_t c) { return pipeline_run(stream_of(c, true), 1).cpu_ms / passes(c, true); }},
      {"lz4 -d, changing", 0,
       [&](std::size_t c) { return lz4_run(stream_of(c, false)) / passes(c, false); }},
      {"lz4 -d, still", 1,
       [&](std::size_t c) { return lz4_run(stream_of(c, true)) / passes(c, true); }},
      {"LZ4F, content checksum skipped, changing", 0,
       [&](std::size_t c) {
         return floor_run(stream_of(c, false), true).cpu_ms / passes(c, false);
       }},
      {"LZ4F, content checksum skipped, still", 1,
       [&](std::size_t c) { return floor_run(stream_of(c, true), true).cpu_ms / passes(c, true); }},
      {"LZ4F, checksum by libxxhash, changing", 0,
       [&](std::size_t c) {
         return floor_run(stream_of(c, false), true, true).cpu_ms / passes(c, false);
       }},
      {"LZ4F, checksum by libxxhash, still", 1,
       [&](std::size_t c) {
         return floor_run(stream_of(c, true), true, true).cpu_ms / passes(c, true);
       }},
      {"convert_pass of one pass alone", -1,
       [&](std::size_t c) { return convert_ms(c, ColourMode::gray); }},
      {"memcmp of two equal pictures alone", -1,
       [&](std::size_t c) {
         const Layout& layout = *corpora[c].layout;
         const std::vector<std::uint8_t> copy(sample_windows[c]);
         constexpr int TIMES = 8;
         int equal = 0;
         const double cpu = thread_cpu_ms();
         for (int i = 0; i < TIMES; ++i) {
           // Not hoisted out of the loop as a pure call with the same arguments: memory may
           // have changed, as far as the compiler knows.
           asm volatile("" ::: "memory");
           equal += std::memcmp(sample_windows[c].data() + layout.offset,
                                copy.data() + layout.offset, layout.picture_bytes()) == 0;
         }
         const double ms = (thread_cpu_ms() - cpu) / TIMES;
         if (equal != TIMES) die("a copy differs");
         return ms;
       }},
      {"viewer pipeline, checksum skipped, changing", 0,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, false), corpora[c].changing.passes - 1, false).cpu_ms /
                passes(c, false);
       }},
      {"viewer pipeline, checksum skipped, still", 1,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, true), 1, false).cpu_ms / passes(c, true);
       }},
      // The same in colour (the viewer's default; the same as gray for a 2-byte layout).
      {"viewer pipeline in colour, changing", 0,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, false), corpora[c].changing.passes - 1, true,
                             ColourMode::colour)
                    .cpu_ms /
                passes(c, false);
       }},
      {"viewer pipeline in colour, still", 1,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, true), 1, true, ColourMode::colour).cpu_ms /
                passes(c, true);
       }},
      {"viewer pipeline in colour, checksum skipped, changing", 0,
       [&](std::size_t c) {
         return pipeline_run(stream_of(c, false), corpora[c].changing.passes - 1, false,
                             ColourMode::colour)
                    .cpu_ms /
                passes(c, false);
       }},
      {"convert_pass in colour of one pass alone", -1,
       [&](std::size_t c) { return convert_ms(c, ColourMode::colour); }},
  };
  const std::size_t KINDS = kinds.size();
  std::vector<std::vector<std::vector<double>>> samples(corpora.size(),
                                                        std::vector<std::vector<double>>(KINDS));
  std::printf("\nmeasuring the decoding side (%d rounds) ...\n", settings.rounds);
  std::fflush(stdout);
  for (int round = 0; round < settings.rounds; ++round) {
    // The order turns from round to round, so that a machine that gets busier slows all alike.
    for (std::size_t k = 0; k < KINDS; ++k) {
      const std::size_t kind = (k + static_cast<std::size_t>(round)) % KINDS;
      for (std::size_t c = 0; c < corpora.size(); ++c) {
        samples[c][kind].push_back(kinds[kind].per_pass(c));
      }
    }
  }
  std::vector<std::vector<double>> med(corpora.size(), std::vector<double>(KINDS));
  for (std::size_t c = 0; c < corpora.size(); ++c) {
    std::printf("\n%s layout (%s bytes a pass), CPU a pass, median of %d rounds:\n",
                corpora[c].layout->name.c_str(),
                with_commas(corpora[c].layout->pass_length).c_str(), settings.rounds);
    std::printf("  %-54s %8s %13s  %s\n", "", "ms", "range", "x floor");
    for (std::size_t kind = 0; kind < KINDS; ++kind) {
      med[c][kind] = median(samples[c][kind]);
      const auto [low, high] =
          std::minmax_element(samples[c][kind].begin(), samples[c][kind].end());
      std::printf("  %-54s %8.3f %6.2f-%-6.2f", kinds[kind].name, med[c][kind], *low, *high);
      if (kinds[kind].floor >= 0) {
        std::printf("  %5.2f", med[c][kind] / med[c][static_cast<std::size_t>(kinds[kind].floor)]);
      }
      std::printf("\n");
    }
    std::printf("  %-54s %8.3f\n", "still pass beyond decoding (pipeline - floor)",
                med[c][3] - med[c][1]);
    // The pipeline with the content checksum summed (as for --input) against the same pipeline
    // with it skipped (as for the tablet), side by side in the same rounds.
    std::printf("  %-54s %8.2f\n", "pipeline, checksum summed / skipped, changing",
                med[c][2] / med[c][12]);
    std::printf("  %-54s %8.2f\n", "pipeline, checksum summed / skipped, still",
                med[c][3] / med[c][13]);
  }
  std::fflush(stdout);

  // pixrelay's own rate.
  std::printf("\npixrelay endlessly over one screen, piped into the viewer's pipeline for %g s:\n",
              settings.seconds);
  std::vector<Live> lives;
  for (const Corpus& corpus : corpora) {
    lives.push_back(live_rate(programs, corpus, settings.seconds));
    const Live& live = lives.back();
    std::printf("  %-7s %6.1f passes/s; pipeline %.3f ms CPU a pass, %.1f %% of a core\n",
                corpus.layout->name.c_str(), live.passes_per_second, live.pipeline_ms_per_pass,
                live.pipeline_core_share * 100);
  }
  std::fflush(stdout);

  // The window.
  const Corpus& bgra = corpora[0];
  // Longer streams for the window, as many passes as the latency run asks for: one whose every
  // pass differs from the one before (after the first two), and one that holds still.
  std::vector<int> order{0, 0};
  for (int i = 2; i < settings.latency_passes; ++i) order.push_back((i - 1) % settings.pages);
  const Stream moving = compress(programs, bgra, settings.work, "moving", order);
  const Stream holding =
      compress(programs, bgra, settings.work, "holding", std::vector<int>(order.size(), 0));
  const bool have_x = start_xvfb();
  // The window with the renderer SDL picks (on Xvfb: OpenGL drawn by Mesa on the CPU), and with
  // SDL's own software renderer.
  struct Shown {
    std::string asked;  // SDL_RENDER_DRIVER, or empty
    Presenting changing, still, changing_gray;
    Delays delays;
  };
  std::vector<Shown> shown;
  if (!have_x) {
    std::printf("\nno Xvfb: the window's figures are left out\n");
  } else {
    for (const char* asked : {"", "software"}) {
      Shown figures{.asked = asked, .changing = {}, .still = {}, .changing_gray = {}, .delays = {}};
      const std::string label =
          figures.asked.empty() ? "SDL's choice of renderer" : "SDL_RENDER_DRIVER=" + figures.asked;
      std::printf(
          "\nthe window in this process under Xvfb (display %s, 1920 x 1200), %s, fed %zu "
          "passes at %g passes/s through a pipe ...\n",
          std::getenv("DISPLAY"), label.c_str(), moving.passes, settings.rate);
      std::fflush(stdout);
      figures.changing = present(moving, settings.rate, figures.asked);
      figures.still = present(holding, settings.rate, figures.asked);
      figures.changing_gray = present(moving, settings.rate, figures.asked, ColourMode::gray);
      std::printf("  SDL renderer: %s (%s)\n", figures.changing.renderer.c_str(),
                  figures.changing.details.c_str());
      const Presenting& c = figures.changing;
      const Presenting& h = figures.still;
      const auto per = [](double ms, std::uint64_t count) {
        return ms / static_cast<double>(std::max<std::uint64_t>(1, count));
      };
      std::printf(
          "  changing: %llu passes, %llu pictures in %.2f s: window %.3f ms CPU a picture "
          "(%.2f %% of a core); decoding thread %.3f ms a pass; X server %.2f ms a "
          "picture\n",
          static_cast<unsigned long long>(c.passes), static_cast<unsigned long long>(c.pictures),
          c.wall_ms / 1e3, per(c.window_ms, c.pictures), 100 * c.window_ms / c.wall_ms,
          per(c.decoding_ms, c.passes), per(c.x_server_ms, c.pictures));
      std::printf(
          "  still:    %llu passes, %llu pictures in %.2f s: window %.3f ms CPU a pass "
          "(%.3f %% of a core); decoding thread %.3f ms a pass; X server %.2f ms a pass\n",
          static_cast<unsigned long long>(h.passes), static_cast<unsigned long long>(h.pictures),
          h.wall_ms / 1e3, per(h.window_ms, h.passes), 100 * h.window_ms / h.wall_ms,
          per(h.decoding_ms, h.passes), per(h.x_server_ms, h.passes));
      const Presenting& g = figures.changing_gray;
      std::printf(
          "  changing, --gray: %llu pictures: window %.3f ms CPU a picture; decoding thread "
          "%.3f ms a pass\n",
          static_cast<unsigned long long>(g.pictures), per(g.window_ms, g.pictures),
          per(g.decoding_ms, g.passes));
      std::printf("  (the X server's CPU is counted in clock ticks of 10 ms)\n");

      std::printf(
          "pixrelay-view --input - under Xvfb, %s, %zu changing passes at %g passes/s ...\n",
          label.c_str(), moving.passes, settings.rate);
      std::fflush(stdout);
      figures.delays = viewer_latency(programs, moving, settings.rate, figures.asked);
      const Delays& d = figures.delays;
      std::printf("  %llu pictures shown; delay from a pass's last byte to its presentation:\n",
                  static_cast<unsigned long long>(d.pictures));
      std::printf(
          "    the window's own figure: median %.2f ms, 90th percentile %.2f ms, max %.2f "
          "ms over %zu pictures (the first, held until the layout is found: %.2f ms)\n",
          median(d.own), percentile(d.own, 0.9), percentile(d.own, 1.0), d.own.size(), d.first_ms);
      std::printf(
          "    seen from here (last byte into the pipe -> the viewer's report read back): "
          "median %.2f ms, max %.2f ms\n",
          median(d.seen), percentile(d.seen, 1.0));
      std::printf(
          "  the whole run: %.0f ms CPU (%.2f ms a pass, start and end included); peak "
          "RSS %.1f MiB; at the end %.1f MiB its own, %.1f MiB of mapped files (libraries)\n",
          d.waited.cpu_ms, d.waited.cpu_ms / static_cast<double>(moving.passes), d.waited.peak_mib,
          d.memory.anonymous, d.memory.files);
      shown.push_back(std::move(figures));
    }
  }
  stop_xvfb();
  ::unlink(moving.path.c_str());
  ::unlink(holding.path.c_str());

  // Memory of the other modes.
  const std::string snapshot = settings.work + "/snapshot.png";
  const Waited snap =
      viewer_run(programs, settings.work, {"--input", bgra.changing.path, "--snapshot", snapshot});
  const Waited video =
      viewer_run(programs, settings.work,
                 {"--input", bgra.changing.path, "--no-window", "--y4m", "/dev/null"});
  // The same in gray: a colour picture is four times a gray one.
  const Waited snap_gray = viewer_run(
      programs, settings.work, {"--input", bgra.changing.path, "--snapshot", snapshot, "--gray"});
  const Waited video_gray =
      viewer_run(programs, settings.work,
                 {"--input", bgra.changing.path, "--no-window", "--y4m", "/dev/null", "--gray"});
  // Read as fast as it decodes, the file comes several times faster than a tablet sends, and a
  // new picture is made while the video still converts the one before; paced as the tablet
  // sends, that does not happen.
  const Waited video_paced =
      viewer_run(programs, settings.work,
                 {"--input", bgra.changing.path, "--input-rate", std::to_string(PACED_RATE),
                  "--no-window", "--y4m", "/dev/null"});
  std::printf(
      "\npixrelay-view over the %s changing stream (layout found from the stream): "
      "--snapshot peak RSS %.1f MiB (%.1f MiB with --gray); --no-window --y4m /dev/null peak RSS "
      "%.1f MiB (%.1f MiB with --gray; %.1f MiB at %d passes/s)\n",
      bgra.layout->name.c_str(), snap.peak_mib, snap_gray.peak_mib, video.peak_mib,
      video_gray.peak_mib, video_paced.peak_mib, PACED_RATE);

  // The summary.
  const std::vector<double>& b = med[0];
  const Live& live = lives[0];
  // A still pass's CPU beyond decoding, decoding side: against the decoding the viewer does
  // (LZ4F with the content checksum summed by libxxhash).
  const double beyond = b[15] - b[9];
  const auto per_picture = [](const Presenting& p) {
    return p.window_ms / static_cast<double>(std::max<std::uint64_t>(1, p.pictures));
  };
  std::printf("\nsummary, %s layout (1404 x 1872 x 4 bytes, %s bytes a pass), %ld cores:\n\n",
              bgra.layout->name.c_str(), with_commas(bgra.layout->pass_length).c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("| CPU a pass (median of %d rounds) | ms | x floor |\n|---|---|---|\n",
              settings.rounds);
  std::printf("| LZ4F decode only (floor), changing stream | %.2f | 1.00 |\n", b[0]);
  std::printf("| `lz4 -d`, changing stream | %.2f | %.2f |\n", b[4], b[4] / b[0]);
  std::printf("| LZ4F with the content checksum skipped, changing | %.2f | %.2f |\n", b[6],
              b[6] / b[0]);
  std::printf(
      "| LZ4F, its checksum done by libxxhash instead (as the viewer decodes), changing | %.2f | "
      "%.2f |\n",
      b[8], b[8] / b[0]);
  std::printf(
      "| viewer pipeline in colour, changing (decode, compare, convert, hand over) | %.2f | "
      "%.2f |\n",
      b[14], b[14] / b[0]);
  std::printf("| viewer pipeline in gray (--gray), changing | %.2f | %.2f |\n", b[2], b[2] / b[0]);
  std::printf("| convert_pass in colour alone | %.2f | |\n", b[17]);
  std::printf("| convert_pass in gray alone | %.2f | |\n", b[10]);
  std::printf("| LZ4F decode only (floor), still stream | %.2f | 1.00 |\n", b[1]);
  std::printf("| viewer pipeline in colour, still (decode, compare) | %.2f | %.2f |\n", b[15],
              b[15] / b[1]);
  std::printf("| viewer pipeline in gray, still | %.2f | %.2f |\n", b[3], b[3] / b[1]);
  std::printf("| memcmp of a still picture alone | %.2f | |\n", b[11]);
  for (const Shown& figures : shown) {
    std::printf(
        "| presenting a new picture in colour, %s (window thread: take, upload, draw, present) "
        "| %.2f | |\n| presenting a new picture in gray (--gray), %s | %.2f | |\n",
        figures.changing.renderer.c_str(), per_picture(figures.changing),
        figures.changing.renderer.c_str(), per_picture(figures.changing_gray));
  }
  std::printf("\n| pixrelay-view | delay, median (90th percentile) | peak RSS |\n|---|---|---|\n");
  for (const Shown& figures : shown) {
    std::printf("| window, %s | %.1f ms (%.1f ms) | %.1f MiB |\n",
                figures.changing.renderer.c_str(), median(figures.delays.own),
                percentile(figures.delays.own, 0.9), figures.delays.waited.peak_mib);
  }
  std::printf(
      "| --snapshot | | %.1f MiB |\n| --snapshot --gray | | %.1f MiB |\n| --no-window --y4m | | "
      "%.1f MiB |\n| --no-window --y4m --gray | | %.1f MiB |\n| --no-window --y4m, --input-rate "
      "%d | | %.1f MiB |\n",
      snap.peak_mib, snap_gray.peak_mib, video.peak_mib, video_gray.peak_mib, PACED_RATE,
      video_paced.peak_mib);

  std::printf("\ngoal 1, decoding + converting + presenting a picture <= %.0f ms of a core:\n",
              GOAL_PICTURE_MS);
  for (const Shown& figures : shown) {
    const double total = b[14] + per_picture(figures.changing);
    std::printf(
        "    %s: %.2f ms (pipeline in colour %.2f, of which decoding %.2f; window %.2f; X "
        "server not counted): %s\n",
        figures.changing.renderer.c_str(), total, b[14], b[8], per_picture(figures.changing),
        total <= GOAL_PICTURE_MS ? "met" : "missed");
  }
  std::printf("    the decoding side alone: %.2f ms: %s\n", b[14],
              b[14] <= GOAL_PICTURE_MS ? "met" : "missed");
  const double window_still_share =
      shown.empty() ? 0 : shown.front().still.window_ms / shown.front().still.wall_ms;
  const auto still_percent = [&](double rate) {
    return 100 * (beyond * rate / 1e3 + window_still_share);
  };
  std::printf(
      "goal 2, a still screen <= %.0f %% of a core beyond decoding: %.3f ms a pass beyond "
      "decoding (the one picture's conversion spread over %zu passes included), plus the "
      "window's %.3f %% of a core:\n",
      GOAL_STILL_PERCENT, beyond, bgra.still.passes, 100 * window_still_share);
  for (const double rate : {live.passes_per_second, 30.0, 10.0}) {
    std::printf("    at %5.1f passes/s%s: %.2f %% of a core: %s\n", rate,
                rate == live.passes_per_second ? " (pixrelay's rate here)" : "",
                still_percent(rate), still_percent(rate) <= GOAL_STILL_PERCENT ? "met" : "missed");
  }
  const double refresh = 1e3 / ASSUMED_REFRESH_HZ;
  std::printf(
      "goal 3, last byte to screen <= one refresh (%.1f ms at %.0f Hz; Xvfb has no "
      "refresh and no vsync, so this is the work, not a wait for a display):\n",
      refresh, ASSUMED_REFRESH_HZ);
  for (const Shown& figures : shown) {
    const Delays& d = figures.delays;
    std::printf("    %s: median %.2f ms, 90th percentile %.2f ms: %s\n",
                figures.changing.renderer.c_str(), median(d.own), percentile(d.own, 0.9),
                percentile(d.own, 0.9) <= refresh ? "met"
                : median(d.own) <= refresh        ? "met by the median only"
                                                  : "missed");
  }
  // The viewer's whole decoding side (its own decoding, comparing, converting, handing over)
  // against liblz4's frame decoder alone, in colour and in gray, from the same rounds.
  std::printf(
      "goal 5, the decoding side of a changing 4-byte stream <= %.1fx of LZ4F's frame decoder "
      "alone: in colour %.2fx (%.2f ms against %.2f): %s; in gray %.2fx (%.2f ms): %s\n",
      GOAL_OF_FLOOR, b[14] / b[0], b[14], b[0], b[14] / b[0] <= GOAL_OF_FLOOR ? "met" : "missed",
      b[2] / b[0], b[2], b[2] / b[0] <= GOAL_OF_FLOOR ? "met" : "missed");
  std::printf("goal 4, peak RSS <= %.0f MiB:", GOAL_PEAK_MIB);
  for (const Shown& figures : shown) {
    std::printf(" window (%s) %.1f MiB: %s;", figures.changing.renderer.c_str(),
                figures.delays.waited.peak_mib,
                figures.delays.waited.peak_mib <= GOAL_PEAK_MIB ? "met" : "missed");
  }
  std::printf(" --snapshot %.1f MiB: %s; --y4m %.1f MiB: %s (at %d passes/s %.1f MiB: %s)\n",
              snap.peak_mib, snap.peak_mib <= GOAL_PEAK_MIB ? "met" : "missed", video.peak_mib,
              video.peak_mib <= GOAL_PEAK_MIB ? "met" : "missed", PACED_RATE, video_paced.peak_mib,
              video_paced.peak_mib <= GOAL_PEAK_MIB ? "met" : "missed");
  return 0;
}
