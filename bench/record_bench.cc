// pixrelay-view --record's costs, side by side in one run with what the viewer's y4m video
// piped into ffmpeg costs for the same minute of screen, and with the viewer's decoding side.
//
//   pixrelay_record_bench [--seconds S] [--work DIR] [--scenario NAME] [--keep] [--quick]
//                         [--preset P] [--tune T] [--crf C] [--x264-params KEY=VALUE:...]
//
// Four minutes of screen (S seconds each, default 60), on the sample pages (dense handwriting,
// a hard case for the encoders), as upright 8-bit gray pictures:
// - "lecture": a blank page written on, 12 changes a minute (the rows of a sample page appear,
//   a line every 5 s);
// - "still": a full page held still with 12 changes a minute: every 5 s one more line is written
//   (the rows of a line of the next page appear);
// - "writing": continuous writing, a change every 0.2 s, each a few rows more of the next page;
// - "turns": a page turned every 5 s, each a sample page of its own.
// For each:
// 1. The recorder: the viewer's RecordingFile, fed the changes with their times (no waiting: the
//    clock is the changes' own), the keyframes the recorder's KeyframeSchedule asks for (60 s)
//    and a repeat of the held picture every second, in the default codec (H.264) and --lossless
//    (x264 at qp 0); and the same file fed as the recorder was before (a keyframe at least every
//    10 s, no repeats, x264 as it was set then). The process's CPU for encoding and muxing, per
//    change and per minute, the file's size per minute, and its PSNR at six changes.
//    Then each at the other's PSNR: the CRF searched at which the recorder before reaches the
//    recorder's PSNR, and the one at which the recorder reaches the file before's, and the sizes
//    at those PSNRs. --preset, --tune, --crf and --x264-params set the recorder's x264 in place
//    of its own (to try settings); --quick leaves out lossless and the pipeline.
// 2. `pixrelay-view --y4m - | ffmpeg` at 30 frames a second: the frames the y4m output writes
//    for that minute (the newest picture at every tick), fed as fast as ffmpeg takes them to
//    `ffmpeg -f yuv4mpegpipe -i - -c:v libx264` (its defaults, the recorder's quality settings,
//    and lossless); ffmpeg's CPU (and this process's writing of the frames, as the viewer's y4m
//    output would spend it), the file's size and PSNR.
// 3. The viewer's decoding side (run_pipeline over pixrelay's stream of the changes' pictures),
//    CPU per pass, for scale.
// Goal: the still page's recording at least 4 times smaller than before at equal PSNR (at both
// of those PSNRs).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "layout.h"
#include "outputs/record.h"
#include "outputs/record_file.h"
#include "pipeline.h"
#include "write_all.h"

extern char** environ;

namespace {

using namespace pixrelay::view;

constexpr std::size_t WIDTH = 1404, HEIGHT = 1872, PIXELS = WIDTH * HEIGHT;
constexpr std::size_t PAGE_BYTES = PIXELS * 2;
constexpr int Y4M_FPS = 30;
// Sample pages made: two for the written scenarios, twelve turned.
constexpr std::size_t PAGES = 12;
constexpr double GOAL_SMALLER = 4;
// The recorder's x264 settings before each frame became a fragment of its own.
constexpr H264Tuning BEFORE_TUNING{
    .preset = "faster", .tune = "stillimage,zerolatency", .crf = 14, .params = "qcomp=1"};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "pixrelay_record_bench: %s\n", text.c_str());
  std::exit(1);
}

double ms_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start " + argv[0] + ": " + std::strerror(spawned));
  return pid;
}

// Waits for `pid`; returns its CPU in ms.
double wait_cpu_ms(pid_t pid, const std::string& name) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("waiting for " + name);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(name + " failed");
  return ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
}

std::string read_all(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      die("reading a child's output");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A change: the picture shown from `at_us` on.
struct Change {
  std::int64_t at_us;
  Picture picture;
};

struct Scenario {
  std::string name;
  std::string what;
  std::vector<Change> changes;
  std::int64_t end_us;
  std::vector<std::string> rgb565;  // each change's page as the tablet keeps it
};

// Page `from` with its first `rows` upright rows (of 1872) taken from page `to`.
std::string written(const std::string& from, const std::string& to, std::size_t rows) {
  // The page is kept as shown, top row first: upright row y is stored row y.
  std::string page = from;
  const std::size_t bytes = WIDTH * 2 * std::min(rows, HEIGHT);
  page.replace(0, bytes, to, 0, bytes);
  return page;
}

Picture upright_of(const std::string& rgb565) {
  Picture picture;
  convert_pass({reinterpret_cast<const std::uint8_t*>(rgb565.data()), rgb565.size()},
               *layout_named("rgb565-portrait"), {}, picture);
  return picture;
}

// Page turns: a page after another every `every_us`, each a page of its own.
Scenario turns(std::string name, std::string what, const std::vector<std::string>& pages,
               std::int64_t every_us, std::int64_t span_us) {
  Scenario made{.name = std::move(name),
                .what = std::move(what),
                .changes = {},
                .end_us = span_us,
                .rgb565 = {}};
  for (std::size_t i = 0; static_cast<std::int64_t>(i) * every_us < span_us; ++i) {
    made.rgb565.push_back(pages[i % pages.size()]);
    made.changes.push_back(
        {static_cast<std::int64_t>(i) * every_us, upright_of(made.rgb565.back())});
  }
  return made;
}

Scenario scenario(std::string name, std::string what, const std::string& from,
                  const std::string& to, std::int64_t every_us, std::int64_t span_us) {
  Scenario made{.name = std::move(name),
                .what = std::move(what),
                .changes = {},
                .end_us = span_us,
                .rgb565 = {}};
  const auto count = static_cast<std::size_t>(span_us / every_us);
  // The text starts a tenth of the way down; the writing covers the page by the end.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rows = i == 0 ? 0 : HEIGHT / 10 + i * (HEIGHT * 8 / 10) / count;
    made.rgb565.push_back(written(from, to, rows));
    made.changes.push_back(
        {static_cast<std::int64_t>(i) * every_us, upright_of(made.rgb565.back())});
  }
  return made;
}

struct Figures {
  double cpu_ms = 0;
  std::uintmax_t bytes = 0;
  std::size_t frames = 0;
};

// The recorder's work, as RecordOutput does it: each change encoded at its time, keyframes as
// the schedule asks, the picture repeated while it is held.
Figures record(const Scenario& scenario, const std::string& path, bool lossless,
               const H264Tuning& tuning, std::int64_t keyframe_interval_us = 60'000'000) {
  auto file = RecordingFile::create({.path = path,
                                     .container = container_of(path).value(),
                                     .lossless = lossless,
                                     .h264 = tuning,
                                     .existing = Existing::overwrite});
  if (!file) die(file.error());
  KeyframeSchedule schedule(keyframe_interval_us);
  PageTurnWatch pages;
  Figures figures;
  const double before = process_cpu_ms();
  for (const Change& change : scenario.changes) {
    while (schedule.repeat_due() && *schedule.repeat_due() < change.at_us) {
      if (auto repeated = (*file)->repeat(*schedule.repeat_due()); !repeated) {
        die(repeated.error());
      }
      schedule.encoded(*schedule.repeat_due(), false);
      ++figures.frames;
    }
    const bool turned = pages.turned(change.picture);
    auto added = (*file)->add(change.picture, change.at_us,
                              turned || schedule.change_needs_key(change.at_us));
    if (!added) die(added.error());
    schedule.encoded(change.at_us, *added);
    ++figures.frames;
  }
  while (schedule.repeat_due() && *schedule.repeat_due() < scenario.end_us) {
    if (auto repeated = (*file)->repeat(*schedule.repeat_due()); !repeated) die(repeated.error());
    schedule.encoded(*schedule.repeat_due(), false);
    ++figures.frames;
  }
  if (auto finished = (*file)->finish(scenario.end_us); !finished) die(finished.error());
  figures.cpu_ms = process_cpu_ms() - before;
  figures.bytes = std::filesystem::file_size(path);
  return figures;
}

// The recorder as it was before every frame became a fragment of its own, for comparison: a
// change a keyframe once 10 s had passed since the last, the picture repeated as a keyframe
// when a change had waited 10 s for one, and no repeats besides.
Figures record_as_before(const Scenario& scenario, const std::string& path,
                         const H264Tuning& tuning) {
  constexpr std::int64_t INTERVAL = 10'000'000;
  auto file = RecordingFile::create({.path = path,
                                     .container = container_of(path).value(),
                                     .h264 = tuning,
                                     .existing = Existing::overwrite});
  if (!file) die(file.error());
  Figures figures;
  const double before = process_cpu_ms();
  std::optional<std::int64_t> last_key;
  bool change_waits = false;
  const auto encoded = [&](std::int64_t at, bool key, bool repeat) {
    if (key) last_key = at;
    change_waits = key ? !repeat : true;
    ++figures.frames;
  };
  const Picture* shown = nullptr;
  for (const Change& change : scenario.changes) {
    while (shown && change_waits && *last_key + INTERVAL < change.at_us) {
      auto added = (*file)->add(*shown, *last_key + INTERVAL, true);
      if (!added) die(added.error());
      encoded(*last_key + INTERVAL, true, true);
    }
    const bool key = !last_key || change.at_us - *last_key >= INTERVAL;
    auto added = (*file)->add(change.picture, change.at_us, key);
    if (!added) die(added.error());
    encoded(change.at_us, *added, false);
    shown = &change.picture;
  }
  if (auto finished = (*file)->finish(scenario.end_us); !finished) die(finished.error());
  figures.cpu_ms = process_cpu_ms() - before;
  figures.bytes = std::filesystem::file_size(path);
  return figures;
}

// What `--y4m - | ffmpeg ...` costs for the scenario: the y4m frames at 30 a second, fed to
// ffmpeg as fast as it reads.
Figures y4m_pipeline(const Scenario& scenario, const std::string& path,
                     const std::vector<std::string>& codec, double& writing_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "yuv4mpegpipe", "-i", "-"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(path);
  const pid_t pid = spawn(argv, fds[0], -1);
  ::close(fds[0]);
  const std::string header = "YUV4MPEG2 W" + std::to_string(WIDTH) + " H" + std::to_string(HEIGHT) +
                             " F" + std::to_string(Y4M_FPS) + ":1 Ip A1:1 Cmono\n";
  const double before = process_cpu_ms();
  if (!pixrelay::bench::write_all(fds[1], header.data(), header.size())) die("writing to ffmpeg");
  Figures figures;
  std::size_t next = 0;
  const auto ticks = scenario.end_us * Y4M_FPS / 1'000'000;
  for (std::int64_t tick = 0; tick < ticks; ++tick) {
    const std::int64_t at = tick * 1'000'000 / Y4M_FPS;
    while (next + 1 < scenario.changes.size() && scenario.changes[next + 1].at_us <= at) ++next;
    const Picture& picture = scenario.changes[next].picture;
    static constexpr char FRAME[] = "FRAME\n";
    if (!pixrelay::bench::write_all(fds[1], FRAME, sizeof FRAME - 1) ||
        !pixrelay::bench::write_all(fds[1], picture.pixels.data(), picture.pixels.size())) {
      die("writing to ffmpeg");
    }
    ++figures.frames;
  }
  ::close(fds[1]);
  writing_ms = process_cpu_ms() - before;
  figures.cpu_ms = wait_cpu_ms(pid, "ffmpeg");
  figures.bytes = std::filesystem::file_size(path);
  return figures;
}

// The mean PSNR, in dB, of the frames that show six of the scenario's changes (spread over it)
// against the changes' pictures: each the first frame at or after its change's time, which is
// where `ffmpeg -ss` lands, in the recorder's files and the pipeline's alike.
double psnr_of(const Scenario& scenario, const std::string& path) {
  double sum = 0;
  int count = 0;
  const std::size_t step = std::max<std::size_t>(1, scenario.changes.size() / 6);
  for (std::size_t i = step / 2; i < scenario.changes.size(); i += step) {
    const Change& change = scenario.changes[i];
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    char at[32];
    std::snprintf(at, sizeof at, "%.6f", static_cast<double>(change.at_us) / 1e6);
    const pid_t pid = spawn({"ffmpeg", "-v", "error", "-ss", at, "-i", path, "-frames:v", "1", "-f",
                             "rawvideo", "-pix_fmt", "gray", "-"},
                            -1, fds[1]);
    ::close(fds[1]);
    const std::string frame = read_all(fds[0]);
    ::close(fds[0]);
    wait_cpu_ms(pid, "ffmpeg");
    if (frame.size() != PIXELS) die("ffmpeg gave no frame at " + std::string(at) + " of " + path);
    double squares = 0;
    for (std::size_t p = 0; p < PIXELS; ++p) {
      const double d = static_cast<unsigned char>(frame[p]) - change.picture.pixels[p];
      squares += d * d;
    }
    sum += squares == 0 ? 100 : 10 * std::log10(255.0 * 255.0 * PIXELS / squares);
    ++count;
  }
  return sum / count;
}

// A recording made at one CRF: its size and PSNR.
struct Point {
  double crf;
  std::uintmax_t bytes;
  double psnr;
};

// The size a recording made by `make` (a CRF in, the file's size and PSNR out) has at `target`
// dB, and the CRFs tried. The CRF is searched from `crf` on until two tries at most one step
// apart hold the target between them (or one is within 0.02 dB of it): x264 rounds each
// macroblock's quantiser, so some PSNRs are reached by no CRF. The size at the target is read
// between those two (the logarithm of the size taken as linear in PSNR, as rate curves are
// compared).
template <typename Make>
std::pair<double, std::vector<Point>> bytes_at_psnr(double target, double crf, Make make) {
  constexpr double DB_A_STEP = 0.5;  // about what a CRF step costs on these pages
  std::vector<Point> tried{make(crf)};
  const Point* above = nullptr;  // the tries nearest to the target on either side
  const Point* below = nullptr;
  for (;;) {
    // PSNR falls as the CRF grows: the nearest above has the largest CRF, the nearest below
    // the smallest (of tries that give one PSNR, the one nearer to the other side).
    above = below = nullptr;
    for (const Point& p : tried) {
      if (std::abs(p.psnr - target) <= 0.02) return {static_cast<double>(p.bytes), tried};
      if (p.psnr > target && (!above || p.crf > above->crf)) above = &p;
      if (p.psnr < target && (!below || p.crf < below->crf)) below = &p;
    }
    if (above && below && below->crf - above->crf <= 1) break;
    if (tried.size() == 16) die("no CRF reaches " + std::to_string(target) + " dB");
    double next = 0;
    if (above && below) {
      next = above->crf +
             (below->crf - above->crf) * (above->psnr - target) / (above->psnr - below->psnr);
      // Within a quarter step of an end (a quantiser step the end already fell on, often), the
      // middle instead, so that the bracket halves.
      if (next < above->crf + 0.25 || next > below->crf - 0.25) {
        next = (above->crf + below->crf) / 2;
      }
    } else {
      const Point& near = above ? *above : *below;
      const double step = std::clamp((near.psnr - target) / DB_A_STEP, -4.0, 4.0);
      next = near.crf + (step < 0 ? std::min(step, -1.0) : std::max(step, 1.0));
    }
    // CRF 0 is x264's lossless mode, not a point of the same curve.
    if (next < 1 || next > 51) die("no CRF reaches " + std::to_string(target) + " dB");
    tried.push_back(make(next));
  }
  const double part = (above->psnr - target) / (above->psnr - below->psnr);
  const double bytes = std::exp(std::log(static_cast<double>(above->bytes)) +
                                part * (std::log(static_cast<double>(below->bytes)) -
                                        std::log(static_cast<double>(above->bytes))));
  return {bytes, tried};
}

// The viewer's decoding side over pixrelay's stream of the scenario's pictures: CPU per pass.
double decoding_ms_per_pass(const Scenario& scenario, const std::string& work) {
  const std::string raw = work + "/passes.raw", stream = work + "/passes.lz4";
  {
    const int out = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("cannot write " + raw);
    for (const std::string& page : scenario.rgb565) {
      if (!pixrelay::bench::write_all(out, page.data(), page.size())) die("writing " + raw);
    }
    ::close(out);
  }
  const int out = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("cannot write " + stream);
  wait_cpu_ms(
      spawn({PIXRELAY_BENCH_PIXRELAY, "-h", std::to_string(HEIGHT * scenario.rgb565.size() + 1),
             "-w", std::to_string(WIDTH), "-b", "2", "-f", raw},
            -1, out),
      "pixrelay");
  ::close(out);
  const int in = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
  PictureExchange exchange;
  const PipelineSettings settings{
      .layout = *layout_named("rgb565-portrait"), .turn = {}, .say = {}};
  const double before = process_cpu_ms();
  auto end = run_pipeline(in, settings, exchange);
  const double cpu = process_cpu_ms() - before;
  ::close(in);
  if (!end || end->pictures != scenario.rgb565.size()) die("the viewer's pipeline failed");
  ::unlink(raw.c_str());
  ::unlink(stream.c_str());
  return cpu / static_cast<double>(scenario.rgb565.size());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::string work = "/tmp";
  std::string only;    // one scenario by name
  bool keep = false;   // the files stay in the work folder, to be looked at
  bool quick = false;  // only the recorder's files: no lossless, no pipeline
  H264Tuning tuning = H264_TUNING;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--scenario" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--preset" && i + 1 < argc) {
      tuning.preset = argv[++i];
    } else if (arg == "--tune" && i + 1 < argc) {
      tuning.tune = argv[++i];
    } else if (arg == "--crf" && i + 1 < argc) {
      tuning.crf = std::atof(argv[++i]);
    } else if (arg == "--x264-params" && i + 1 < argc) {
      tuning.params = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: pixrelay_record_bench [--seconds S] [--work DIR] [--scenario NAME] "
                   "[--keep] [--quick]\n"
                   "                             [--preset P] [--tune T] [--crf C] "
                   "[--x264-params KEY=VALUE:...]\n");
      return 2;
    }
  }
  if (seconds < 10) die("--seconds must be at least 10");
  work += "/pixrelay-record-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);

  int page_fds[2];
  if (::pipe2(page_fds, O_CLOEXEC) != 0) die("pipe");
  const pid_t sample =
      spawn({PIXRELAY_BENCH_SAMPLE_PAGE, "1", std::to_string(PAGES)}, -1, page_fds[1]);
  ::close(page_fds[1]);
  const std::string pages = read_all(page_fds[0]);
  ::close(page_fds[0]);
  wait_cpu_ms(sample, "pixrelay_sample_page");
  if (pages.size() != PAGES * PAGE_BYTES) die("the sample pages are not of the tablet's size");
  std::vector<std::string> page;
  for (std::size_t i = 0; i < PAGES; ++i) page.push_back(pages.substr(i * PAGE_BYTES, PAGE_BYTES));
  const std::string &first = page[0], &second = page[1];

  const auto span = static_cast<std::int64_t>(seconds * 1e6);
  const std::string white(PAGE_BYTES, '\xff');
  const Scenario scenarios[] = {
      scenario("lecture",
               "a blank page written on, 12 changes a minute (a line every 5 s, the page "
               "eight tenths full at the end)",
               white, second, 5'000'000, span),
      scenario("still", "a still page, 12 changes a minute (a line written every 5 s)", first,
               second, 5'000'000, span),
      scenario("writing", "continuous writing (a change every 0.2 s)", first, second, 200'000,
               span),
      turns("turns", "a page turned every 5 s (12 pages a minute)", page, 5'000'000, span),
  };
  const double per_minute = 60.0 / seconds;
  std::printf(
      "pixrelay-view --record against --y4m - | ffmpeg at %d fps, %g s of 1404 x 1872 "
      "sample pages each\n",
      Y4M_FPS, seconds);
  // The still page's two ratios at equal PSNR, once it ran.
  std::optional<std::pair<double, double>> still;
  for (const Scenario& s : scenarios) {
    if (!only.empty() && s.name != only) continue;
    std::printf("\n%s: %s, %zu changes\n", s.name.c_str(), s.what.c_str(), s.changes.size());
    std::printf("  %-52s %7s %12s %12s %10s %9s\n", "", "frames", "KB a minute", "CPU s a min",
                "ms/change", "PSNR dB");
    const auto row = [&](const std::string& label, const Figures& f, double extra_ms, double psnr) {
      const double cpu = f.cpu_ms + extra_ms;
      std::printf("  %-52s %7zu %12.0f %12.2f %10.1f", label.c_str(), f.frames,
                  static_cast<double>(f.bytes) / 1000 * per_minute, cpu / 1000 * per_minute,
                  cpu / static_cast<double>(s.changes.size()));
      if (psnr > 0) std::printf(" %9.1f", psnr);
      std::printf("\n");
    };
    const std::string base = work + "/" + s.name;
    const Figures h264 = record(s, base + ".mp4", false, tuning);
    const double h264_psnr = psnr_of(s, base + ".mp4");
    row("--record FILE.mp4 (H.264)", h264, 0, h264_psnr);
    const Figures before = record_as_before(s, base + "-before.mp4", BEFORE_TUNING);
    const double before_psnr = psnr_of(s, base + "-before.mp4");
    row("  ... as before (keyframes every 10 s, no repeats)", before, 0, before_psnr);
    // Each file at the other's PSNR: the recorder before at the CRF that reaches the recorder's
    // PSNR, and the recorder at the one that reaches the file it was before.
    const auto at_crf = [&](bool as_before) {
      return [&, as_before](double crf) {
        H264Tuning at = as_before ? BEFORE_TUNING : tuning;
        at.crf = crf;
        const std::string path = base + "-crf.mp4";
        const Figures made = as_before ? record_as_before(s, path, at) : record(s, path, false, at);
        return Point{.crf = crf, .bytes = made.bytes, .psnr = psnr_of(s, path)};
      };
    };
    const auto [before_at_ours, before_tries] =
        bytes_at_psnr(h264_psnr, BEFORE_TUNING.crf, at_crf(true));
    const auto [ours_at_before, ours_tries] = bytes_at_psnr(before_psnr, tuning.crf, at_crf(false));
    std::filesystem::remove(base + "-crf.mp4");
    const auto tries = [&](const std::vector<Point>& points) {
      std::string text;
      for (const Point& p : points) {
        char one[64];
        std::snprintf(one, sizeof one, "%s%g: %.0f KB %.2f dB", text.empty() ? "" : "; ", p.crf,
                      static_cast<double>(p.bytes) / 1000 * per_minute, p.psnr);
        text += one;
      }
      return text;
    };
    std::printf(
        "  at equal PSNR (KB a minute), the CRFs tried (KB, dB): before %s; the recorder %s\n",
        tries(before_tries).c_str(), tries(ours_tries).c_str());
    const double at_ours = before_at_ours / static_cast<double>(h264.bytes);
    const double at_before = static_cast<double>(before.bytes) / ours_at_before;
    std::printf("    at the recorder's %.2f dB: before %.0f, the recorder %.0f: %.2fx smaller\n",
                h264_psnr, before_at_ours / 1000 * per_minute,
                static_cast<double>(h264.bytes) / 1000 * per_minute, at_ours);
    std::printf("    at before's %.2f dB: before %.0f, the recorder %.0f: %.2fx smaller\n",
                before_psnr, static_cast<double>(before.bytes) / 1000 * per_minute,
                ours_at_before / 1000 * per_minute, at_before);
    if (s.name == "still") still = {at_ours, at_before};
    if (quick) continue;
    const Figures lossless = record(s, base + "-lossless.mp4", true, tuning);
    row("--record FILE.mp4 --lossless (x264, qp 0)", lossless, 0, 0);
    double writing_x264 = 0, writing_same = 0, writing_lossless = 0;
    const Figures x264 = y4m_pipeline(s, base + "-y4m.mp4", {"-c:v", "libx264"}, writing_x264);
    row("--y4m - | ffmpeg -c:v libx264", x264, writing_x264, psnr_of(s, base + "-y4m.mp4"));
    // The recorder's quality settings, ffmpeg's keyframes: the same quality, at 30 fps.
    char crf[32];
    std::snprintf(crf, sizeof crf, "%g", tuning.crf);
    const Figures same =
        y4m_pipeline(s, base + "-y4m-same.mp4",
                     {"-c:v", "libx264", "-preset", tuning.preset, "-tune", tuning.tune, "-crf",
                      crf, "-x264-params", tuning.params, "-pix_fmt", "yuv420p"},
                     writing_same);
    const double same_psnr = psnr_of(s, base + "-y4m-same.mp4");
    row("  ... at the recorder's x264 settings", same, writing_same, same_psnr);
    const Figures y4m_lossless =
        y4m_pipeline(s, base + "-y4m-lossless.mp4",
                     {"-c:v", "libx264", "-preset", "faster", "-qp", "0", "-pix_fmt", "yuv444p"},
                     writing_lossless);
    row("--y4m - | ffmpeg -c:v libx264 -qp 0 (lossless)", y4m_lossless, writing_lossless, 0);
    const double decoding = decoding_ms_per_pass(s, work);
    std::printf("  the viewer's decoding side: %.1f ms CPU a pass\n", decoding);
    const double than_pipeline = static_cast<double>(same.bytes) / static_cast<double>(h264.bytes);
    std::printf(
        "  the recorder's file is %.1fx smaller than the y4m pipeline at its settings (%.1f "
        "against %.1f dB), %.1fx smaller than its x264 defaults; lossless %.1fx smaller than the "
        "pipeline's\n",
        than_pipeline, h264_psnr, same_psnr,
        static_cast<double>(x264.bytes) / static_cast<double>(h264.bytes),
        static_cast<double>(y4m_lossless.bytes) / static_cast<double>(lossless.bytes));
  }
  if (keep) {
    std::printf("\nthe files are in %s\n", work.c_str());
  } else {
    std::filesystem::remove_all(work);
  }
  if (still) {
    // Met only at both PSNRs: at the recorder's own alone, a quality where the settings before
    // spend the most would decide it.
    std::printf(
        "\ngoal (the still page's recording at least %.0fx smaller than before, at equal "
        "PSNR): %s (%.2fx at the recorder's PSNR, %.2fx at before's)\n",
        GOAL_SMALLER, std::min(still->first, still->second) >= GOAL_SMALLER ? "met" : "NOT met",
        still->first, still->second);
  }
  return 0;
}
