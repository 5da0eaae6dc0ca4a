// pixrelay-companion's loop: one thread, one poll over the viewer's words, the input devices and
// a signal descriptor, and a tick once a second for what is looked at on a clock.
//
//   pixrelay-companion --pixrelay PID [--inputs [--pen-name NAME] [--touch-name NAME]
//                      [--record-bytes 16|24]] [--queue ssh|PORT [--pace BYTES]]
//                      [--picture FILE:START:ROW_BYTES:ROWS] [--root DIR]
//   pixrelay-companion --relay -- PROGRAM [ARGS]   (see relay.cc)
//
// Whatever ends it (the viewer's side closing its standard input, a signal, a standard output
// nobody reads, pixrelay gone) lets a stopped pixrelay go on first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "companion.h"
#include "error/agreements.h"
#include "error/error.h"
#include "error/number.h"

namespace pixrelay::companion {
namespace {

namespace report = agreed::companion_report;

constexpr std::string_view USAGE =
    "Usage: pixrelay-companion --pixrelay PID [--inputs [--pen-name NAME] [--touch-name NAME]\n"
    "                          [--record-bytes 16|24]] [--queue ssh|PORT [--pace BYTES]]\n"
    "                          [--picture FILE:START:ROW_BYTES:ROWS] [--root DIR]\n"
    "       pixrelay-companion --relay -- PROGRAM [ARGS]\n"
    "Runs on the tablet beside pixrelay for pixrelay-view, which starts it; see the viewer's\n"
    "documentation.\n";
// More than this waiting for a reader and the pen's and touch screen's reports are left out:
// a report is worth something only while it is fresh.
constexpr std::size_t OUTPUT_LIMIT = 256 << 10;
// While pixrelay is held for the link, or the queue was high at the last look, the queue is
// looked at this often; else less often, which still catches a queue that starts to grow
// before it holds a noticeable time.
constexpr Lease::Ms PACE_CLOSE_MS = 10, PACE_LOOSE_MS = 50;
// How often pixrelay's standard output is looked at for a full pipe (pixrelay blocked on it).
constexpr Lease::Ms PIPE_LOOK_MS = 20;

Lease::Ms now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Lease::Ms>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

struct Settings {
  long pixrelay = 0;
  bool inputs = false;
  bool queue_over_ssh = false;
  std::optional<unsigned> queue_port;
  std::optional<PictureSample> picture;
  std::string root;
  std::uint64_t pace = 0;  // hold pixrelay while the queue is above this; 0: never
  DeviceNames names;
  std::size_t record_bytes = RECORD_BYTES;
};

[[noreturn]] void usage_error(const std::string& text) {
  write_text(STDERR_FILENO, "pixrelay-companion: " + text + "\n" + std::string(USAGE));
  std::exit(2);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  bool pid_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--version" || arg == "-V") {
      write_text(STDOUT_FILENO, agreed::companion_version_line() + "\n");
      std::exit(0);
    } else if (arg == "--help" || arg == "-h") {
      write_text(STDOUT_FILENO, USAGE);
      std::exit(0);
    } else if (arg == "--pixrelay") {
      const std::string_view text = value();
      const auto pid = parse_unsigned_as<unsigned>(text);
      if (!pid || *pid == 0)
        usage_error("--pixrelay wants a process id, not \"" + std::string(text) + "\"");
      settings.pixrelay = *pid;
      pid_given = true;
    } else if (arg == "--inputs") {
      settings.inputs = true;
    } else if (arg == "--queue") {
      const std::string_view text = value();
      if (text == "ssh") {
        settings.queue_over_ssh = true;
      } else if (const auto port = parse_unsigned_as<unsigned>(text);
                 port && *port > 0 && *port < 65536) {
        settings.queue_port = *port;
      } else {
        usage_error("--queue wants ssh or a port, not \"" + std::string(text) + "\"");
      }
    } else if (arg == "--picture") {
      const std::string_view text = value();
      settings.picture = parse_picture(text);
      if (!settings.picture) {
        usage_error("--picture wants FILE:START:ROW_BYTES:ROWS, not \"" + std::string(text) + "\"");
      }
    } else if (arg == "--root") {
      settings.root = value();
    } else if (arg == "--pen-name") {
      settings.names.pen = value();
    } else if (arg == "--touch-name") {
      settings.names.touch = value();
    } else if (arg == "--record-bytes") {
      const std::string_view text = value();
      if (text != "16" && text != "24") {
        usage_error("--record-bytes wants 16 or 24, not \"" + std::string(text) + "\"");
      }
      settings.record_bytes = text == "16" ? RECORD_BYTES : RECORD_BYTES_64;
    } else if (arg == "--pace") {
      const std::string_view text = value();
      const auto bytes = parse_unsigned_as<std::uint64_t>(text);
      if (!bytes || *bytes == 0) {
        usage_error("--pace wants a number of bytes, not \"" + std::string(text) + "\"");
      }
      settings.pace = *bytes;
    } else {
      usage_error("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (!pid_given) usage_error("--pixrelay PID is required");
  if (settings.pace && !settings.queue_over_ssh && !settings.queue_port) {
    usage_error("--pace needs --queue");
  }
  return settings;
}

// A whole small file (/proc's files say their size is 0, so it is read to its end).
std::optional<std::string> read_file(const std::string& path, int* error = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (error) *error = errno;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

class Companion {
 public:
  explicit Companion(Settings settings) : settings_(std::move(settings)) {
    if (settings_.queue_over_ssh) {
      const char* connection = std::getenv("SSH_CONNECTION");
      ports_ = connection ? ssh_ports(connection) : std::nullopt;
    } else if (settings_.queue_port) {
      ports_ = Ports{.local = *settings_.queue_port};
    }
  }

  int run();

 private:
  struct Input {
    Device device;
    UniqueFd fd;
    RecordFilter filter;
    std::string said;  // the last note about it, said once
  };

  void say(std::string line, bool droppable = false) {
    if (droppable && out_.size() > OUTPUT_LIMIT) return;
    out_ += line;
  }
  bool flush();
  // pixrelay is stopped while the lease or the link holds it.
  void hold();
  void follow_lease();
  std::optional<std::uint64_t> queued() const;
  void pace(Lease::Ms now);
  void look_at_pipe(Lease::Ms now);
  void word(std::string_view line);
  void open_inputs();
  void read_input(Input& input);
  void tick();
  void report_queue();
  bool look_at_picture(std::vector<std::uint8_t>& into);
  bool pixrelay_runs() const {
    return ::kill(static_cast<pid_t>(settings_.pixrelay), 0) == 0 || errno != ESRCH;
  }

  Settings settings_;
  std::optional<Ports> ports_;
  Lease lease_;
  bool resting_ = false;  // the lease holds pixrelay (said with "s" and "g")
  bool pacing_ = false;   // the viewer asked to pace the stream to the link
  bool paced_ = false;    // the link's queue holds it
  bool stopped_ = false;  // as signalled
  Lease::Ms paced_since_ = 0, held_ms_ = 0, next_pace_ = 0;
  Lease::Ms next_pipe_look_ = 0, last_pipe_look_ = 0;
  bool pipe_held_ = false;
  std::optional<long> relay_;  // pixrelay's parent
  std::uint64_t last_queued_ = 0;
  std::string out_;
  std::string in_;
  std::vector<Input> inputs_;
  UniqueFd picture_;
  std::vector<std::uint8_t> baseline_, sample_;
  bool baseline_taken_ = false, change_said_ = false, picture_failed_ = false;
  bool ending_ = false;
};

void Companion::hold() {
  const bool stopped = resting_ || paced_;
  if (stopped == stopped_) return;
  if (::kill(static_cast<pid_t>(settings_.pixrelay), stopped ? SIGSTOP : SIGCONT) != 0) {
    // pixrelay is gone: nothing left to hold.
    ending_ = true;
    return;
  }
  stopped_ = stopped;
  // The signal is delivered when pixrelay next runs: until its state says so it may still
  // write, and "s" promises that it does not.
  if (!stopped) return;
  const std::string stat = "/proc/" + std::to_string(settings_.pixrelay) + "/stat";
  for (int i = 0; i < 200; ++i) {
    const auto text = read_file(stat);
    const std::size_t close = text ? text->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= text->size()) return;
    const char state = (*text)[close + 2];
    if (state == 'T' || state == 't') return;
    ::usleep(1000);
  }
}

void Companion::follow_lease() {
  const bool resting = lease_.stopped(now_ms());
  if (resting == resting_) return;
  resting_ = resting;
  // The sample to compare with is taken before pixrelay stops, not after: a change made while
  // it is being stopped (after its last pass, before the stop lands) then differs from it and
  // wakes the stream at the next sample, instead of waiting for the full look.
  if (resting) {
    baseline_taken_ = look_at_picture(baseline_);
    change_said_ = false;
  }
  hold();
  if (ending_) return;
  say(std::string(1, resting ? report::STOPPED : report::GOING) + "\n");
}

std::optional<std::uint64_t> Companion::queued() const {
  if (!ports_) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const auto text = read_file(table)) {
      if (auto found = send_queue(*text, ports_->local, ports_->remote)) return found;
    }
  }
  return std::nullopt;
}

void Companion::pace(Lease::Ms now) {
  if (now < next_pace_) return;
  if (resting_) {
    // A rest holds pixrelay anyway; the link's hold starts afresh after it.
    if (paced_) held_ms_ += now - paced_since_;
    paced_ = false;
    next_pace_ = now + PACE_LOOSE_MS;
    return;
  }
  last_queued_ = queued().value_or(0);
  // Held above the bound, let go once half of it has gone: the stream waits on the tablet,
  // where a newer pass replaces it, rather than in the link, ahead of the pen's reports.
  if (!paced_ && last_queued_ > settings_.pace) {
    paced_ = true;
    paced_since_ = now;
    hold();
  } else if (paced_ && last_queued_ <= settings_.pace / 2) {
    paced_ = false;
    held_ms_ += now - paced_since_;
    hold();
  }
  next_pace_ = now + (paced_ || last_queued_ > settings_.pace / 4 ? PACE_CLOSE_MS : PACE_LOOSE_MS);
}

// How full the pipe at `path` (a process's descriptor in /proc) is, as (bytes waiting, its
// size); nullopt when it is not a pipe. Opened for a moment only: a reader held open would keep
// the pipe alive after its own reader has gone.
std::optional<std::pair<int, int>> pipe_fill(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  UniqueFd pipe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!pipe.valid()) return std::nullopt;
  int waiting = 0;
  const int size = ::fcntl(pipe.get(), F_GETPIPE_SZ);
  if (size <= 0 || ::ioctl(pipe.get(), FIONREAD, &waiting) != 0) return std::nullopt;
  return std::pair{waiting, size};
}

// pixrelay writes in large pieces: a pipe with less room than a page is one its writer waits on.
bool full(const std::optional<std::pair<int, int>>& fill) {
  return fill && fill->first > fill->second - 4096;
}

// Over ssh the relay (pixrelay's parent) passes the stream on only as far as the viewer has
// granted, so the link's slowness shows on the tablet neither in the kernel's send queue nor
// in the ssh server's buffers: the relay waits for a grant with pixrelay's pipe full and its own
// output, towards the server, not. That time counts as held for the link, as the pacing's holds
// do. (Both pipes full is the server or the viewer slower than pixrelay, not the link.)
void Companion::look_at_pipe(Lease::Ms now) {
  if (now < next_pipe_look_) return;
  next_pipe_look_ = now + PIPE_LOOK_MS;
  if (pipe_held_ && !resting_ && !paced_) held_ms_ += now - last_pipe_look_;
  last_pipe_look_ = now;
  pipe_held_ = false;
  if (resting_ || paced_) return;
  const std::string pixrelay = "/proc/" + std::to_string(settings_.pixrelay);
  if (!relay_) {
    const auto stat = read_file(pixrelay + "/stat");
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 4 >= stat->size()) return;
    relay_ = std::strtol(stat->c_str() + close + 4, nullptr, 10);
  }
  if (!full(pipe_fill(pixrelay + "/fd/1"))) return;
  const auto onwards = pipe_fill("/proc/" + std::to_string(*relay_) + "/fd/1");
  pipe_held_ = onwards && !full(onwards);
}

void Companion::word(std::string_view line) {
  if (line == "rest") {
    lease_.rest(now_ms(), agreed::REST_LEASE_MS);
  } else if (line == "wake") {
    lease_.wake();
  } else if (line == "pace" && settings_.pace) {
    pacing_ = true;
  }
  follow_lease();
}

bool Companion::flush() {
  while (!out_.empty()) {
    const ssize_t put = ::write(STDOUT_FILENO, out_.data(), out_.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return true;
    if (put <= 0) return false;
    out_.erase(0, static_cast<std::size_t>(put));
  }
  return true;
}

void Companion::open_inputs() {
  bool missing = false;
  for (const Input& input : inputs_) missing |= !input.fd.valid();
  if (!missing) return;
  int error = 0;
  const auto list = read_file(settings_.root + "/proc/bus/input/devices", &error);
  const DeviceNodes nodes = list ? find_devices(*list, settings_.names) : DeviceNodes{};
  for (Input& input : inputs_) {
    if (input.fd.valid()) continue;
    const std::string word(device_word(input.device));
    const auto& node = nodes.of(input.device);
    std::string note;
    if (!node) {
      note = std::string(1, report::CANNOT) + " " + word + " absent\n";
    } else {
      const std::string path = settings_.root + *node;
      input.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (input.fd.valid()) {
        input.filter.reset();
        note = std::string(1, report::OPENED) + " " + word + " " + *node + "\n";
      } else {
        note = std::string(1, report::CANNOT) + " " + word + " " + *node + ": " +
               os_error_text(errno) + "\n";
      }
    }
    // Each state once: a device that stays missing is not said again every second.
    if (note != input.said) {
      input.said = note;
      say(note);
    }
  }
}

void Companion::read_input(Input& input) {
  std::uint8_t buffer[RECORD_BYTES_64 * 64];
  std::vector<Record> records;
  for (;;) {
    const ssize_t got = ::read(input.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      // The device ended (removed, or its writer gone): opened again at the next tick.
      input.fd.reset();
      input.said.clear();
      break;
    }
    input.filter.feed({buffer, static_cast<std::size_t>(got)}, records);
  }
  if (records.empty()) return;
  if (input.device == Device::pen) {
    say(pen_line(records), true);
    return;
  }
  for (const Record& record : records) {
    if (record.type == EV_SYN && record.code == SYN_REPORT) {
      say(std::string(1, input.device == Device::touch ? report::TOUCH : report::KEY) + "\n", true);
      return;
    }
  }
}

void Companion::report_queue() {
  if (!ports_ || resting_) return;
  const auto uptime = read_file("/proc/uptime");
  if (!uptime) return;
  // How long the link held pixrelay since the last report.
  const Lease::Ms now = now_ms();
  Lease::Ms held = held_ms_;
  if (paced_) {
    held += now - paced_since_;
    paced_since_ = now;
  }
  held_ms_ = 0;
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "%llX %lld",
                static_cast<unsigned long long>(queued().value_or(0)),
                static_cast<long long>(held));
  say(std::string(1, report::QUEUE) + " " + uptime->substr(0, uptime->find(' ')) + " " + numbers +
      "\n");
}

bool Companion::look_at_picture(std::vector<std::uint8_t>& into) {
  if (!settings_.picture || picture_failed_) return false;
  const PictureSample& picture = *settings_.picture;
  const auto fail = [&](int error) {
    picture_failed_ = true;
    say(std::string(1, report::CANNOT) + " picture " + picture.file + ": " + os_error_text(error) +
        "\n");
    return false;
  };
  if (!picture_.valid()) {
    picture_.reset(::open(picture.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!picture_.valid()) return fail(errno);
  }
  into.resize(picture.bytes());
  std::size_t at = 0;
  for (std::size_t row = 0; row < picture.rows; row += picture.every) {
    const off_t where = static_cast<off_t>(picture.start + row * picture.row_bytes);
    std::size_t done = 0;
    while (done < picture.row_bytes) {
      const ssize_t got = ::pread(picture_.get(), into.data() + at + done, picture.row_bytes - done,
                                  where + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errno);
      if (got == 0) return fail(EIO);
      done += static_cast<std::size_t>(got);
    }
    at += picture.row_bytes;
  }
  return true;
}

void Companion::tick() {
  if (!pixrelay_runs()) {
    ending_ = true;
    return;
  }
  open_inputs();
  report_queue();
  if (resting_ && baseline_taken_ && !change_said_ && look_at_picture(sample_) &&
      sample_ != baseline_) {
    change_said_ = true;
    say(std::string(1, report::CHANGED) + "\n");
  }
}

int Companion::run() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, signal);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  if (settings_.inputs) {
    for (const Device device : DEVICES) {
      inputs_.push_back({.device = device, .filter = RecordFilter(settings_.record_bytes)});
    }
  }
  Lease::Ms next_tick = now_ms();
  while (!ending_) {
    Lease::Ms now = now_ms();
    if (now >= next_tick) {
      tick();
      next_tick = now + 1000;
      if (ending_) break;
    }
    follow_lease();
    if (pacing_) pace(now_ms());
    if (ports_) look_at_pipe(now_ms());
    if (ending_) break;
    Lease::Ms wake_at = next_tick;
    if (resting_) wake_at = std::min(wake_at, lease_.until());
    if (pacing_) wake_at = std::min(wake_at, next_pace_);
    if (ports_ && !resting_) wake_at = std::min(wake_at, next_pipe_look_);
    std::vector<pollfd> ready = {
        {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
        {.fd = signals.get(), .events = POLLIN, .revents = 0},
        {.fd = out_.empty() ? -1 : STDOUT_FILENO, .events = POLLOUT, .revents = 0}};
    for (const Input& input : inputs_)
      ready.push_back({.fd = input.fd.get(), .events = POLLIN, .revents = 0});
    const int timeout = static_cast<int>(std::max<Lease::Ms>(0, wake_at - now_ms()));
    if (::poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    if (ready[0].revents != 0) {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // the viewer's side closed: the viewer is done, however it went
      in_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = in_.find('\n')) != std::string::npos;) {
        word(std::string_view(in_).substr(0, end));
        in_.erase(0, end + 1);
      }
    }
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if (ready[3 + i].revents != 0 && inputs_[i].fd.valid()) read_input(inputs_[i]);
    }
    if (!flush()) break;
  }
  resting_ = paced_ = false;
  if (!ending_) hold();
  (void)flush();
  return 0;
}

}  // namespace
}  // namespace pixrelay::companion

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--relay" && std::string_view(argv[2]) == "--") {
    return pixrelay::companion::relay({argv + 3, static_cast<std::size_t>(argc - 3 + 1)});
  }
  pixrelay::companion::Companion companion(pixrelay::companion::parse(argc, argv));
  return companion.run();
}
