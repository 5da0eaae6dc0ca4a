// pixrelay's speed and memory, measured side by side with the lz4 command and with the floor
// (pixrelay_floor: the same frame with nothing but reads, XXH32, LZ4 and writes).
//
//   pixrelay_bench [--rounds N] [--pages N] [--seconds S] [--work DIR]
//
// 1. Makes a corpus of N distinct sample screens (default 20 of 1404 x 1872 x 2 bytes, 105 MB)
//    in one file, and checks once that pixrelay's frame of it equals the floor's byte for byte
//    and that `lz4 -d` gives the corpus back.
// 2. Times, in each of the rounds (default 11), the whole corpus through pixrelay (a window one
//    row longer than the file, so the run ends at the file's end), through `lz4 -1 -c` and
//    through the floor, each with standard output on /dev/null and on a pipe that this program
//    drains (the way pixrelay is used: piped into ssh or a viewer). The order of the runs turns
//    from round to round, so that a machine that gets busier slows them alike.
// 3. Runs pixrelay endlessly over one screen of the rM2 at 2 and at 4 bytes a pixel for S
//    seconds each (default 3), counting the blocks it writes, and reads its peak resident size
//    (VmHWM) before stopping it, and the size of its pipe: how many passes of stream a reader
//    that is slower than pixrelay finds queued in front of the newest picture.
//
// Times are medians of wall-clock time; only the ratios of one run mean much on a shared machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK = pixrelay::stream::DEFAULT_BLOCK_MAX_SIZE;
constexpr std::uint32_t WIDTH = 1404;
constexpr std::uint32_t HEIGHT = 1872;
constexpr std::size_t DRAIN_CHUNK = 1 << 20;

// The goals this benchmark checks.
constexpr double GOAL_LZ4_RATIO = 1.5;     // lz4's time / pixrelay's time, at least
constexpr double GOAL_FLOOR_RATIO = 1.15;  // pixrelay's time / the floor's time, at most
constexpr double GOAL_PEAK_MIB = 10;       // peak resident size of an endless run, at most

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pixrelay_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

struct Settings {
  int rounds = 11;
  int pages = 20;
  double seconds = 3;
  std::string work;
};

Settings parse(int argc, char** argv) {
  Settings settings;
  const std::string self(argv[0]);
  settings.work = self.substr(0, self.rfind('/') + 1) + "bench-work";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    if (i + 1 >= argc)
      die("usage: pixrelay_bench [--rounds N] [--pages N] [--seconds S] [--work DIR]");
    const char* value = argv[++i];
    if (flag == "--rounds") {
      settings.rounds = std::max(1, std::atoi(value));
    } else if (flag == "--pages") {
      settings.pages = std::max(1, std::atoi(value));
    } else if (flag == "--seconds") {
      settings.seconds = std::max(0.5, std::atof(value));
    } else if (flag == "--work") {
      settings.work = value;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  return settings;
}

// A child process with its standard output on `out_fd` and its standard error in `err_path`.
pid_t spawn(const std::vector<std::string>& args, int out_fd, const std::string& err_path,
            int close_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    errno = failed;
    die_errno("starting " + args[0]);
  }
  return pid;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  double wall_ms;
  double cpu_ms;
};

// Waits for `pid`; a status other than 0 ends the benchmark, showing the child's error output.
Outcome finish(pid_t pid, Clock::time_point start, const std::string& name,
               const std::string& err_path) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die_errno("waiting for " + name);
  }
  const std::chrono::duration<double, std::milli> wall = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(name + " failed (status " + std::to_string(status) + "): " + read_text(err_path));
  }
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {wall.count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Runs `args` to the end with standard output on `out_path`.
Outcome run_to_file(const std::vector<std::string>& args, const std::string& out_path,
                    const std::string& err_path) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die_errno("opening " + out_path);
  const auto start = Clock::now();
  const pid_t pid = spawn(args, out, err_path);
  ::close(out);
  return finish(pid, start, args[0], err_path);
}

// Counts the blocks of an LZ4 frame as its bytes go by: the 7-byte header, then size words,
// each followed by that many data bytes (stored blocks flagged in bit 31).
class BlockCounter {
 public:
  void feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (header_left_ > 0) {
        const std::size_t take = std::min(size, header_left_);
        header_left_ -= take;
        data += take;
        size -= take;
      } else if (data_left_ > 0) {
        const std::size_t take = std::min<std::size_t>(size, data_left_);
        data_left_ -= take;
        data += take;
        size -= take;
      } else {
        word_ |= static_cast<std::uint32_t>(*data) << (8 * word_bytes_);
        ++data;
        --size;
        if (++word_bytes_ == 4) {
          data_left_ = word_ & 0x7FFFFFFF;
          if (data_left_ > 0) ++blocks_;
          word_ = 0;
          word_bytes_ = 0;
        }
      }
    }
  }
  [[nodiscard]] std::uint64_t blocks() const { return blocks_; }

 private:
  std::size_t header_left_ = pixrelay::stream::DEFAULT_FRAME_HEADER.size();
  std::uint64_t data_left_ = 0;
  std::uint32_t word_ = 0;
  int word_bytes_ = 0;
  std::uint64_t blocks_ = 0;
};

// Reads `fd` until it ends, or until `deadline` when one is given; returns the bytes read.
std::uint64_t drain(int fd, std::vector<std::uint8_t>& buffer, BlockCounter* counter,
                    std::optional<Clock::time_point> deadline) {
  std::uint64_t total = 0;
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return total;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) die_errno("reading a pipe");
    if (got == 0) return total;
    if (counter) counter->feed(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
}

enum class Output { DevNull, Pipe };

// Runs `args` to the end with standard output on /dev/null or on a pipe drained here.
Outcome run_timed(const std::vector<std::string>& args, Output output, const std::string& err_path,
                  std::vector<std::uint8_t>& buffer) {
  if (output == Output::DevNull) return run_to_file(args, "/dev/null", err_path);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die_errno("making a pipe");
  const auto start = Clock::now();
  const pid_t pid = spawn(args, ends[1], err_path);
  ::close(ends[1]);
  drain(ends[0], buffer, nullptr, std::nullopt);
  ::close(ends[0]);
  return finish(pid, start, args[0], err_path);
}

bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  if (!in_a || !in_b) die("cannot read " + a + " or " + b);
  std::vector<char> chunk_a(DRAIN_CHUNK);
  std::vector<char> chunk_b(DRAIN_CHUNK);
  for (;;) {
    in_a.read(chunk_a.data(), static_cast<std::streamsize>(chunk_a.size()));
    in_b.read(chunk_b.data(), static_cast<std::streamsize>(chunk_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (!std::equal(chunk_a.begin(), chunk_a.begin() + in_a.gcount(), chunk_b.begin())) {
      return false;
    }
    if (in_a.gcount() == 0) return true;
  }
}

std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) die_errno("stat " + path);
  return static_cast<std::uint64_t>(info.st_size);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Peak resident size of a live process in KiB, from /proc/<pid>/status; -1 when not found.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct EndlessRun {
  double passes_per_second;
  double cpu_ms_per_pass;
  long peak_kib;
  double stream_bytes_per_pass;
  int pipe_capacity;  // what the pipe holds once pixrelay has run: the queue before a slow reader
};

// pixrelay over one screen, window = the screen, for `seconds`, its stream drained and counted.
EndlessRun run_endless(const std::string& pixrelay, const std::string& page, std::uint32_t bytes,
                       double seconds, const std::string& err_path,
                       std::vector<std::uint8_t>& buffer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die_errno("making a pipe");
  const auto start = Clock::now();
  const pid_t pid = spawn({pixrelay, "-h", std::to_string(HEIGHT), "-w", std::to_string(WIDTH),
                           "-b", std::to_string(bytes), "-f", page},
                          ends[1], err_path);
  ::close(ends[1]);
  BlockCounter counter;
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const std::uint64_t streamed = drain(ends[0], buffer, &counter, deadline);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const long peak = peak_rss_kib(pid);
  const int pipe_capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  ::kill(pid, SIGTERM);
  ::close(ends[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die_errno("waiting for pixrelay");
  }
  if (!WIFSIGNALED(status) || peak < 0) {
    die("the endless run ended by itself (status " + std::to_string(status) +
        "): " + read_text(err_path));
  }
  const double passes =
      static_cast<double>(counter.blocks()) * BLOCK / (static_cast<double>(WIDTH) * HEIGHT * bytes);
  const double cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                        usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  return {passes / elapsed.count(), cpu_ms / passes, peak, static_cast<double>(streamed) / passes,
          pipe_capacity};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const std::string pixrelay = PIXRELAY_BENCH_PIXRELAY;
  const std::string floor = PIXRELAY_BENCH_FLOOR;
  const std::string sample_page = PIXRELAY_BENCH_SAMPLE_PAGE;
  const std::string& work = settings.work;
  if (::mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) die_errno("making " + work);
  const std::string corpus = work + "/corpus.raw";
  const std::string page2 = work + "/page-2bpp.raw";
  const std::string page4 = work + "/page-4bpp.raw";
  const std::string err = work + "/stderr.txt";
  std::vector<std::uint8_t> buffer(DRAIN_CHUNK);

  // The corpus and the two screens.
  run_to_file({sample_page, "1", std::to_string(settings.pages)}, corpus, err);
  run_to_file({sample_page, "1"}, page2, err);
  run_to_file({sample_page, "--bgra", "1"}, page4, err);
  const std::uint64_t input = file_size(corpus);
  const std::uint64_t rows = input / (WIDTH * 2) + 1;
  const std::vector<std::string> pixrelay_args = {
      pixrelay, "-h", std::to_string(rows), "-w", std::to_string(WIDTH), "-b", "2", "-f", corpus};
  const std::vector<std::string> lz4_args = {"lz4", "-1", "-c", corpus};
  const std::vector<std::string> floor_args = {floor, corpus};

  // Once, to files: the three see the same input, and the floor writes what pixrelay writes.
  const std::string pixrelay_out = work + "/pixrelay.lz4";
  const std::string floor_out = work + "/floor.lz4";
  const std::string decoded = work + "/decoded.raw";
  run_to_file(pixrelay_args, pixrelay_out, err);
  run_to_file(floor_args, floor_out, err);
  run_to_file({"lz4", "-d", "-c", pixrelay_out}, decoded, err);
  const std::uint64_t stream = file_size(pixrelay_out);
  if (!same_bytes(pixrelay_out, floor_out)) die("pixrelay's frame differs from the floor's");
  if (!same_bytes(decoded, corpus)) die("lz4 -d did not give the corpus back");
  ::unlink(decoded.c_str());
  ::unlink(floor_out.c_str());
  ::unlink(pixrelay_out.c_str());

  std::printf("corpus: %d distinct screens of %u x %u x 2 bytes, %llu bytes in one file\n",
              settings.pages, WIDTH, HEIGHT, static_cast<unsigned long long>(input));
  std::printf(
      "pixrelay's frame: %llu bytes (%.1f : 1), equal to the floor's; lz4 -d gives the "
      "corpus back\n",
      static_cast<unsigned long long>(stream), static_cast<double>(input) / stream);

  struct Subject {
    const char* name;
    const std::vector<std::string>* args;
    Output output;
    std::vector<double> wall;
    std::vector<double> cpu;
  };
  std::vector<Subject> subjects = {
      {"pixrelay > /dev/null", &pixrelay_args, Output::DevNull, {}, {}},
      {"lz4 -1 -c > /dev/null", &lz4_args, Output::DevNull, {}, {}},
      {"floor > /dev/null", &floor_args, Output::DevNull, {}, {}},
      {"pixrelay | pipe", &pixrelay_args, Output::Pipe, {}, {}},
      {"lz4 -1 -c | pipe", &lz4_args, Output::Pipe, {}, {}},
      {"floor | pipe", &floor_args, Output::Pipe, {}, {}},
  };
  for (int round = 0; round < settings.rounds; ++round) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      Subject& subject = subjects[(i + static_cast<std::size_t>(round)) % subjects.size()];
      const Outcome outcome = run_timed(*subject.args, subject.output, err, buffer);
      subject.wall.push_back(outcome.wall_ms);
      subject.cpu.push_back(outcome.cpu_ms);
    }
  }

  std::printf("\nwhole corpus, medians of %d interleaved rounds:\n", settings.rounds);
  std::printf("  %-24s %9s %9s %10s\n", "", "wall ms", "cpu ms", "MB/s");
  std::array<double, 6> wall{};
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    wall[i] = median(subjects[i].wall);
    std::printf("  %-24s %9.1f %9.1f %10.0f\n", subjects[i].name, wall[i], median(subjects[i].cpu),
                static_cast<double>(input) / (wall[i] * 1e3));
  }

  // Each round ran all six one after the other, so a ratio within one round compares runs that
  // saw the machine alike; the median of those ratios is steadier than a ratio of medians.
  const auto ratio = [&](std::size_t top, std::size_t bottom) {
    std::vector<double> per_round;
    for (int round = 0; round < settings.rounds; ++round) {
      per_round.push_back(subjects[top].wall[static_cast<std::size_t>(round)] /
                          subjects[bottom].wall[static_cast<std::size_t>(round)]);
    }
    const auto [low, high] = std::minmax_element(per_round.begin(), per_round.end());
    return std::array<double, 3>{median(per_round), *low, *high};
  };
  const auto lz4_pipe = ratio(4, 3);
  const auto lz4_null = ratio(1, 0);
  const auto floor_pipe = ratio(3, 5);
  const auto floor_null = ratio(0, 2);
  std::printf(
      "\nratios of wall-clock times, median (lowest-highest) of the %d rounds' ratios;\n"
      "the goals apply to the pipe, the way pixrelay is used:\n",
      settings.rounds);
  std::printf("  %-31s %-18s %-18s %s\n", "", "pipe", "/dev/null", "goal");
  const auto row = [](const char* name, const std::array<double, 3>& pipe,
                      const std::array<double, 3>& null, const char* relation, double goal,
                      bool met) {
    std::printf("  %-31s %4.2f (%4.2f-%4.2f)   %4.2f (%4.2f-%4.2f)   %s %.2f: %s\n", name, pipe[0],
                pipe[1], pipe[2], null[0], null[1], null[2], relation, goal, verdict(met));
  };
  row("lz4's time / pixrelay's time", lz4_pipe, lz4_null, ">=", GOAL_LZ4_RATIO,
      lz4_pipe[0] >= GOAL_LZ4_RATIO);
  row("pixrelay's time / floor's time", floor_pipe, floor_null, "<=", GOAL_FLOOR_RATIO,
      floor_pipe[0] <= GOAL_FLOOR_RATIO);

  std::printf("\nendless runs over one rM2 screen (%u x %u), %g s each, stream on a pipe:\n",
              WIDTH, HEIGHT, settings.seconds);
  long peak = 0;
  for (const auto& [bytes, page] : {std::pair{2u, page2}, std::pair{4u, page4}}) {
    const EndlessRun run = run_endless(pixrelay, page, bytes, settings.seconds, err, buffer);
    peak = std::max(peak, run.peak_kib);
    std::printf("  %u bytes a pixel: %7.1f passes/s, %5.2f ms of CPU a pass, peak RSS %.1f MiB\n",
                bytes, run.passes_per_second, run.cpu_ms_per_pass, run.peak_kib / 1024.0);
    // A reader slower than pixrelay finds the pipe full: that many passes of stream stand
    // between it and the newest picture.
    std::printf("  %17s %.0f KB of stream a pass; the pipe holds %d KiB, %.1f passes\n", "",
                run.stream_bytes_per_pass / 1e3, run.pipe_capacity / 1024,
                run.pipe_capacity / run.stream_bytes_per_pass);
  }
  std::printf("  peak RSS (VmHWM) %.1f MiB                                <= %.0f MiB: %s\n",
              peak / 1024.0, GOAL_PEAK_MIB, verdict(peak / 1024.0 <= GOAL_PEAK_MIB));
  ::unlink(err.c_str());
  return 0;
}
