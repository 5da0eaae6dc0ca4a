#include "tablet/tablet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "decoder.h"
#include "detect.h"
#include "error/agreements.h"
#include "os_text.h"
#include "pipeline.h"
#include "report.h"
#include "tablet/lateness.h"
#include "tablet/pen_channel.h"
#include "tablet/probe.h"
#include "tablet/process.h"
#include "tablet/ssh.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// pixrelay's :mem: starts this many bytes into the mapping after /dev/fb0.
constexpr std::size_t MEM_START = agreed::MEM_FRAMEBUFFER_OFFSET;
// The longest window a calibration pass reads: xochitl's mapping may be longer than the screen.
constexpr std::size_t MAX_CALIBRATION_WINDOW = std::size_t{64} << 20;
// pixrelay --listen waits this long for its one client.
constexpr auto LISTEN_WAIT = 3s;
constexpr auto LONGEST_BACKOFF = 30s;
// After a look that found the picture where it was, how long before the next: a screen that
// keeps looking moved where it is costs the tablet a calibration pass at most this often.
constexpr auto LOOK_QUIET = 30s;

const std::string VIEWER_PIXRELAY = agreed::version_line();
// What the install script says once the new pixrelay has taken the old one's place.
constexpr std::string_view INSTALLED_NOTE = "pixrelay-view: installed";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// pixrelay's standard error less its notes about the TCP connection ("[rM] listening ...",
// "[rM] connection received ..."), which come on every run with --listen.
std::string report_lines(const std::string& errors) {
  std::string kept;
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    const std::string_view line(errors.data() + start, end - start);
    if (!line.starts_with(agreed::NOTE_PREFIX) && !line.starts_with(REMOTE_PID_NOTE))
      kept.append(line).append("\n");
    start = end + 1;
  }
  return trimmed(kept);
}

// "pixrelay on the tablet: Error: ..." with pixrelay's own words, as it wrote them.
std::string pixrelay_report(const std::string& report) {
  return "pixrelay on the tablet: " + report;
}

// A failure of one attempt, and whether waiting cannot help (the next attempt would fail the
// same way whatever the tablet does).
struct Failure {
  std::string text;
  bool lasting = false;
};

// Whether the stream falls behind. A loop on the tablet, started through the same connection,
// prints once a second the tablet's clock (/proc/uptime) and the bytes its kernel still holds to
// send: over --tcp those of pixrelay's socket, over ssh those of the ssh connection itself (found
// from SSH_CONNECTION), both from /proc/net/tcp. The stock kernel has no I/O accounting
// (/proc/PID/io), so pixrelay's own count is not used. Over ssh the loop's lines travel behind
// the stream's bytes in the same connection, so each arrives as late as the stream's bytes do:
// its delay (arrival here less the tablet's clock, whatever the two clocks' offset) above the
// smallest delay seen so far is how late the picture is. Over --tcp the lines travel on another
// connection, so the lateness is the bytes queued at the rate they arrive. More than a
// noticeable time, twice in a row, means that the link, not the tablet, sets the pace: the user
// is told so, and again when it keeps up.
class QueueWatch {
 public:
  /// `tcp_port`: the stream goes over --tcp on that port.
  QueueWatch(SshConnection& ssh, RemoteCommand& stream, std::optional<unsigned> tcp_port,
             PictureExchange& exchange, std::function<void(const std::string&)> say)
      : ssh_(ssh), stream_(stream), tcp_port_(tcp_port), exchange_(exchange), say_(std::move(say)) {
    thread_ = std::thread([this] { watch(); });
  }
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;
  ~QueueWatch() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::optional<std::string> remote_pid() {
    for (int i = 0; i < 100 && !quit_; ++i) {
      if (auto pid = stream_.pid(std::chrono::milliseconds(50))) return std::to_string(*pid);
      if (stream_.client().poll()) return std::nullopt;
    }
    return std::nullopt;
  }

  // The loop on the tablet: "<uptime> <bytes queued, hex>" a line, as long as pixrelay runs.
  std::string counter_script(const std::string& pid) const {
    // The established socket whose local port is `l` (and remote port `r`, when given);
    // tx_queue is the hex before the ':' of the fifth field.
    std::string ports;
    if (tcp_port_) {
      char port[8];
      std::snprintf(port, sizeof port, "%04X", *tcp_port_);
      ports = "l=" + std::string(port) + " r=\n";
    } else {
      ports =
          "set -- $SSH_CONNECTION\n"
          "l=$(printf '%04X' \"$4\") r=$(printf '%04X' \"$2\")\n";
    }
    return "p=/proc/" + pid + "\n" + ports +
           "while [ -d \"$p\" ]; do\n"
           "  q=0\n"
           "  while read -r n a b s t rest; do\n"
           "    case $a in *:$l) ;; *) continue;; esac\n"
           "    if [ -n \"$r\" ]; then case $b in *:$r) ;; *) continue;; esac; fi\n"
           "    if [ \"$s\" = 01 ]; then q=${t%%:*}; fi\n"
           "  done < /proc/net/tcp\n"
           "  read -r u rest < /proc/uptime\n"
           "  echo \"$u $q\"\n"
           "  sleep 1\n"
           "done\n";
  }

  void judge(const LatenessReport& report, const StreamFigures& figures) {
    const auto judged = lateness_.add(report, figures, tcp_port_.has_value());
    if (!judged) return;
    if (judged->behind) {
      char late[32];
      std::snprintf(late, sizeof late, "%.1f", judged->seconds);
      say_("falling behind: the picture shows the tablet about " + std::string(late) +
           " s late, with " + with_commas(judged->queued) +
           " bytes of the stream waiting on the tablet: the link is slower than the tablet");
    } else {
      say_("keeping up again");
    }
  }

  void watch() {
    const auto pid = remote_pid();
    if (!pid) return;
    auto started = ssh_.start(counter_script(*pid), ChildStream::null(), ChildStream::pipe());
    if (!started) return;
    std::unique_ptr<ChildProcess> counter = std::move(*started);
    std::string pending;
    char buffer[256];
    while (!quit_) {
      pollfd ready{.fd = counter->out.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(counter->out.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      const auto arrived = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (auto report = parse_lateness_line(line, arrived)) {
          judge(*report, exchange_.state().figures);
        }
      }
    }
    counter->stop(0ms);
  }

  SshConnection& ssh_;
  RemoteCommand& stream_;
  std::optional<unsigned> tcp_port_;
  PictureExchange& exchange_;
  std::function<void(const std::string&)> say_;
  Lateness lateness_;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

// A stream that stops without ending: the tablet's side is silent (a pulled cable over --tcp,
// which nothing reports until the kernel gives up many minutes later; pixrelay stopped), or the
// ssh connection master is gone while the TCP stream it started still looks open. Ten times a
// second the watch looks at how much of the stream has arrived and whether the master lives;
// when the stream has been silent for STALL_LIMIT, or the master is gone, it cuts the stream's
// socket off (or ends the ssh client that carries it), so that the pipeline returns, the picture
// is marked stale with the reason, and the viewer connects again. pixrelay writes passes without
// pause, so silence is never its normal state while it streams; a tablet made to rest on purpose
// must hold the watch (`hold`).
class StallWatch {
 public:
  static constexpr auto STALL_LIMIT = std::chrono::seconds(5);

  StallWatch(SshConnection& ssh, RemoteCommand& command, int socket, PictureExchange& exchange)
      : ssh_(ssh), command_(command), socket_(socket), exchange_(exchange) {
    thread_ = std::thread([this] { watch(); });
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  /// While true the stream may be silent for as long as it likes (the tablet rests).
  void hold(bool held) { held_ = held; }
  /// Why the watch cut the stream off; empty when it did not.
  std::string reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  void watch() {
    std::uint64_t seen = exchange_.state().figures.compressed_bytes;
    auto last_progress = Clock::now();
    while (!quit_) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t now_seen = exchange_.state().figures.compressed_bytes;
      if (now_seen != seen || held_) {
        seen = now_seen;
        last_progress = Clock::now();
      }
      std::string why;
      if (!ssh_.alive()) {
        why = ssh_.failure();
      } else if (Clock::now() - last_progress >= STALL_LIMIT) {
        why = "no data from the tablet for " + std::to_string(STALL_LIMIT.count()) +
              " s: the link or the tablet stopped";
      }
      if (why.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        reason_ = why;
      }
      if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
      } else {
        command_.client().stop(0ms);
      }
      return;
    }
  }

  SshConnection& ssh_;
  RemoteCommand& command_;
  int socket_;
  PictureExchange& exchange_;
  std::atomic<bool> held_ = false;
  std::atomic<bool> quit_ = false;
  mutable std::mutex mutex_;
  std::string reason_;
  std::thread thread_;
};

// Writing on the tablet changes its screen within a pass or two. When the pen has touched the
// screen and the window has shown no change for UNSEEN_WRITING since, the picture is no longer
// in the window (xochitl drew it elsewhere): asked by the pipeline a few times a second, on its
// thread, it then gives the reason to look for it, once a touch.
class UnseenWriting {
 public:
  static constexpr auto UNSEEN_WRITING = std::chrono::seconds(3);

  explicit UnseenWriting(PictureExchange& exchange)
      : exchange_(exchange), pen_(exchange.subscribe()) {}

  std::string operator()() {
    if (pen_->take_pen(reports_)) {
      for (const PenReport& report : reports_) {
        if (report.touching && !since_) {
          since_ = report.arrived;
          seen_ = exchange_.state().newest;
        }
      }
    }
    if (!since_) return {};
    if (exchange_.state().newest != seen_) {
      since_.reset();
      return {};
    }
    if (Clock::now() - *since_ < UNSEEN_WRITING) return {};
    since_.reset();
    return "the pen wrote on the tablet and the window has not changed for " +
           std::to_string(UNSEEN_WRITING.count()) + " s";
  }

 private:
  PictureExchange& exchange_;
  std::unique_ptr<Subscription> pen_;
  std::vector<PenReport> reports_;
  std::optional<Clock::time_point> since_;  // the first touch not yet followed by a change
  std::uint64_t seen_ = 0;                  // the newest picture then
};

class Tablet {
 public:
  Tablet(const TabletSettings& settings, PictureExchange& exchange)
      : settings_(settings), options_(*settings.options), exchange_(exchange) {
    target_ = {.host = options_.host,
               .user = options_.user,
               .port = options_.ssh_port,
               .identity = options_.identity,
               .options = options_.ssh_options};
    root_ = options_.tablet_root.value_or("");
    pixrelay_ = root_ + std::string(TABLET_PIXRELAY);
  }

  std::expected<void, std::string> run();

 private:
  void say(const std::string& text) const {
    if (settings_.say) settings_.say(text);
  }
  bool stopping() const { return exchange_.stopping(); }
  // Waits `delay`, or less when the user quits; false then.
  bool pause(std::chrono::milliseconds delay) const;

  std::expected<void, Failure> connect();
  std::expected<ProbeReport, Failure> probe();
  std::expected<void, Failure> install(const ProbeReport& report);
  void announce(const ProbeReport& report);
  std::expected<Layout, Failure> choose_layout(const ProbeReport& report);
  std::expected<std::vector<std::uint8_t>, Failure> read_one_pass(std::size_t window);
  // `why`: why the layout is looked for, for a report.
  std::expected<Layout, Failure> calibrate(std::size_t mapping, const std::string& why);
  void keep_choice(const std::string& how) const {
    if (settings_.report) settings_.report->keep_choice(how);
  }
  // One calibration pass over xochitl's mapping: every picture in it, each in its own window.
  // `expected`, when it looks right there, stands for the search.
  std::expected<std::vector<Layout>, Failure> search_mapping(
      std::size_t mapping, const std::optional<Layout>& expected = std::nullopt);
  Layout covering(std::vector<Layout> regions);
  // The picture looked for over xochitl's mapping again while streaming `shown` (`why`; with
  // `copy_distance` when the shown picture was seen again that far on): the layout to stream
  // next.
  std::expected<Layout, Failure> look_again(const ProbeReport& report, const Layout& shown,
                                            const std::string& why,
                                            std::optional<std::size_t> copy_distance);
  // The place among the window's pictures whose pixels changed first, as its own window.
  Layout choose_changed_first(const Layout& chosen);
  // Streams until the stream ends (its reason) or the user quits (empty reason).
  std::expected<std::string, Failure> stream(const Layout& layout, const ProbeReport& report);

  // pixrelay on the tablet, reading `geometry` from xochitl's memory.
  std::expected<std::unique_ptr<RemoteCommand>, Failure> start_pixrelay(
      const std::string& geometry, std::optional<unsigned> listen, ChildStream out);
  Failure broken_connection(const std::string& what);
  std::expected<UniqueFd, Failure> connect_tcp(unsigned port, ChildProcess& client);

  const TabletSettings& settings_;
  const ViewOptions& options_;
  PictureExchange& exchange_;
  SshTarget target_;
  std::string root_;
  std::string pixrelay_;
  std::unique_ptr<SshConnection> ssh_;
  bool install_checked_ = false;
  std::string said_probe_;
  std::optional<Layout> found_;  // the layout calibration found, reused when it still fits
  // Other places calibration found a picture at, streamed beside found_ until one changes.
  std::vector<Layout> rivals_;
  // Why the last stream ended to look for the picture again, or the place that changed first.
  std::string look_again_;
  std::optional<std::size_t> copy_distance_;
  std::optional<Layout> changed_first_;
  bool continuing_ = false;  // the next stream goes on from the last without a break
  // Where the picture was before a look that found it at several places.
  std::optional<std::size_t> moved_from_;
  // A look that found the picture where it was: no other look before then.
  Clock::time_point look_quiet_until_{};
  bool streamed_ = false;  // a stream has delivered pictures since the start
  PenNotes pen_notes_;     // what was said about the pen, once a run
};

bool Tablet::pause(std::chrono::milliseconds delay) const {
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (stopping()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(100ms, until - Clock::now()));
  }
  return !stopping();
}

std::expected<void, Failure> Tablet::connect() {
  if (ssh_ && ssh_->alive()) return {};
  ssh_.reset();
  auto opened = SshConnection::open(target_, [this] { return stopping(); },
                                    {.note = settings_.say, .verbose = settings_.verbose});
  if (!opened) return std::unexpected(Failure{opened.error()});
  ssh_ = std::move(*opened);
  return {};
}

Failure Tablet::broken_connection(const std::string& what) {
  if (ssh_ && !ssh_->alive()) return {ssh_->failure()};
  return {what};
}

std::expected<ProbeReport, Failure> Tablet::probe() {
  auto ran = ssh_->run(probe_script(root_));
  if (!ran) return std::unexpected(broken_connection(ran.error()));
  if (!ran->exit.exited || ran->exit.status != 0) {
    std::string said = trimmed(ran->err);
    return std::unexpected(broken_connection("the tablet could not run the viewer's questions" +
                                             (said.empty() ? "" : ": " + said)));
  }
  if (settings_.verbose) {
    for (std::string_view rest = ran->out; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      if (end != 0) settings_.verbose("the tablet answered: " + std::string(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  ProbeReport report = parse_probe(ran->out);
  if (settings_.report) settings_.report->keep_probe(report);
  const std::string found = "found \"" + report.machine + "\"" +
                            (report.firmware.empty() ? "" : ", firmware " + report.firmware);
  if (report.machine.empty()) {
    return std::unexpected(
        Failure{options_.host + " is not a reMarkable: it has no /sys/devices/soc0/machine" +
                    (report.firmware.empty() ? "" : " (firmware " + report.firmware + ")"),
                true});
  }
  if (!report.machine.starts_with("reMarkable")) {
    return std::unexpected(Failure{options_.host + " is not a reMarkable (" + found +
                                       "): not supported yet; pixrelay-view knows the "
                                       "reMarkable 2 only",
                                   true});
  }
  if (!report.machine.starts_with("reMarkable 2")) {
    return std::unexpected(Failure{"the " + report.machine + " is not supported yet (" + found +
                                       "); pixrelay-view knows the reMarkable 2 only",
                                   true});
  }
  if (report.xochitl.empty()) {
    return std::unexpected(Failure{"xochitl, the tablet's user interface, is not running on " +
                                   options_.host +
                                   " (pidof found none); start it, or restart "
                                   "the tablet"});
  }
  if (report.maps_unreadable) {
    return std::unexpected(
        Failure{"the login as " + options_.user + " may not read the memory of xochitl (process " +
                    report.xochitl + ") on " + options_.host + "; pixrelay needs root there",
                true});
  }
  if (report.xochitl.find(' ') != std::string::npos) {
    return std::unexpected(Failure{"several xochitl processes run on " + options_.host + " (" +
                                   report.xochitl +
                                   "); pixrelay cannot tell which one shows "
                                   "the screen"});
  }
  return report;
}

std::optional<std::string> default_tablet_build() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return (self.parent_path().parent_path() / "armhf" / "pixrelay").string();
}

std::expected<void, Failure> Tablet::install(const ProbeReport& report) {
  const bool current = report.pixrelay_present && report.pixrelay_status == 0 &&
                       report.pixrelay_version == VIEWER_PIXRELAY;
  if (current || install_checked_) return {};
  install_checked_ = true;
  const std::string had = !report.pixrelay_present ? "it had none"
                          : report.pixrelay_status != 0
                              ? "the one there does not run: " +
                                    (report.pixrelay_version.empty()
                                         ? "exit status " + std::to_string(report.pixrelay_status)
                                         : report.pixrelay_version)
                              : "it had " + report.pixrelay_version;
  if (options_.no_install) {
    return std::unexpected(Failure{"the tablet needs " + VIEWER_PIXRELAY + " as " +
                                       std::string(TABLET_PIXRELAY) + " (" + had +
                                       "), and --no-install forbids installing it",
                                   true});
  }
  std::string source;
  if (options_.install_from) {
    source = *options_.install_from;
  } else if (auto built = default_tablet_build()) {
    source = *built;
  }
  struct stat info {};
  const int fd = source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  UniqueFd file(fd);
  const bool readable = file.valid() && ::fstat(file.get(), &info) == 0;
  if (!readable || !S_ISREG(info.st_mode)) {
    const std::string why = source.empty() ? ""
                            : readable     ? " (" + source + " is not a file)"
                                           : " (" + source + ": " + os_text(errno) + ")";
    return std::unexpected(Failure{
        "no tablet build of pixrelay to install" + why + " and the tablet needs one (" + had +
            "): build it with scripts/setup.sh --armhf, or name one with --install-from FILE",
        true});
  }
  // Into a temporary name first, checked, then renamed over the old one: a copy cut off midway
  // never takes pixrelay's place, and a pixrelay still running keeps its file. Nothing else on
  // the tablet is written. A shell killed by a signal runs no EXIT trap (BusyBox's sh, dash), so
  // the signals that end it when the copy is cut off (the connection gone, the viewer stopped)
  // exit through it.
  const std::string directory =
      root_ + std::string(TABLET_PIXRELAY.substr(0, TABLET_PIXRELAY.rfind('/')));
  std::string script = R"sh(d=@DIR@
t="$d/.pixrelay-view.$$.tmp"
trap 'rm -f "$t"' EXIT
trap 'exit 1' HUP PIPE TERM INT
cat > "$t" || exit 1
n=$(wc -c < "$t")
if [ $n -ne @SIZE@ ]; then echo "only $n of @SIZE@ bytes arrived" >&2; exit 1; fi
chmod 755 "$t" && mv -f "$t" "$d/pixrelay" || exit 1
echo @NOTE@
"$d/pixrelay" -V 2>&1
)sh";
  const auto fill = [&script](std::string_view name, const std::string& value) {
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
      script.replace(at, name.size(), value);
    }
  };
  fill("@DIR@", sh_quote(directory));
  fill("@SIZE@", std::to_string(info.st_size));
  fill("@NOTE@", sh_quote(INSTALLED_NOTE));
  auto ran = ssh_->run(script, ChildStream::descriptor(file.get()), 120s);
  if (stopping()) return std::unexpected(Failure{});
  const std::string cannot = "cannot install pixrelay on the tablet: ";
  if (!ran) return std::unexpected(Failure{cannot + broken_connection(ran.error()).text});
  // The note parts copying (its errors on standard error) from the new pixrelay's answer.
  const std::string note = std::string(INSTALLED_NOTE) + "\n";
  if (!ran->out.starts_with(note)) {
    const std::string said = trimmed(ran->err);
    // A connection cut off ends the copy before the master has noticed: a moment to see it.
    if (said.empty()) ssh_->wait_for_end(1000ms);
    const std::string why = !ssh_->alive()  ? ssh_->failure()
                            : !said.empty() ? said
                            : ran->exit.exited
                                ? "exit status " + std::to_string(ran->exit.status)
                                : "killed by signal " + std::to_string(ran->exit.signal);
    return std::unexpected(Failure{cannot + why});
  }
  const std::string answer = trimmed(ran->out.substr(note.size()));
  if (!ran->exit.exited || ran->exit.status != 0) {
    const std::string what =
        answer.empty() ? "exit status " + std::to_string(ran->exit.status) : answer;
    return std::unexpected(Failure{"installed " + source + " as " + std::string(TABLET_PIXRELAY) +
                                       ", but it does not run on the tablet (" + what +
                                       "): is it the tablet build, from scripts/setup.sh --armhf?",
                                   true});
  }
  say("installed " + answer + " from " + source + " as " + std::string(TABLET_PIXRELAY) +
      " on the tablet (" + had + "); nothing else on the tablet was changed");
  if (answer != VIEWER_PIXRELAY) {
    say("note: the viewer is " + VIEWER_PIXRELAY + "; the installed one is " + answer);
  }
  return {};
}

std::expected<std::unique_ptr<RemoteCommand>, Failure> Tablet::start_pixrelay(
    const std::string& geometry, std::optional<unsigned> listen, ChildStream out) {
  // In the shell's place, with its process id known: the viewer ends it on the tablet when it
  // is done with it, whatever the ssh server does with a channel whose reader went away.
  std::string arguments = geometry + " -f :mem:";
  if (listen) arguments += " --listen " + std::to_string(*listen);
  auto started = ssh_->start_remote(pixrelay_, arguments, ChildStream::null(), out);
  if (!started) return std::unexpected(Failure{started.error()});
  return std::move(*started);
}

std::expected<std::vector<std::uint8_t>, Failure> Tablet::read_one_pass(std::size_t window) {
  auto started =
      start_pixrelay("-h 1 -w " + std::to_string(window) + " -b 1", {}, ChildStream::pipe());
  if (!started) return std::unexpected(started.error());
  RemoteCommand& command = **started;
  ChildProcess& remote = command.client();
  std::vector<std::uint8_t> pass(window);
  std::vector<std::uint8_t> input(256 << 10);
  FrameDecoder decoder;
  std::size_t filled = 0;
  while (filled < window) {
    if (stopping()) return std::unexpected(Failure{});
    pollfd ready{.fd = remote.out.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    const ssize_t got = ::read(remote.out.get(), input.data(), input.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      remote.wait_for(2s);
      const std::string errors = report_lines(remote.errors.text(500ms));
      if (!errors.empty() && ssh_->alive())
        return std::unexpected(Failure{pixrelay_report(errors)});
      return std::unexpected(broken_connection("the stream ended after " + with_commas(filled) +
                                               " of the " + with_commas(window) +
                                               " bytes of its first pass"));
    }
    std::span<const std::uint8_t> rest(input.data(), static_cast<std::size_t>(got));
    while (!rest.empty() && filled < window) {
      auto step = decoder.decode(rest, {pass.data() + filled, window - filled});
      if (!step) return std::unexpected(Failure{step.error()});
      rest = rest.subspan(step->consumed);
      filled += step->produced;
      if (step->consumed == 0 && step->produced == 0) break;
    }
  }
  command.end();
  return pass;
}

// The smallest window that covers the picture: what pixrelay then reads again and again.
Layout own_window(Layout layout) {
  layout.pass_length = layout.offset + layout.picture_bytes();
  layout.name.clear();
  for (const Layout& known : known_layouts()) {
    Layout unnamed = known;
    unnamed.name.clear();
    if (unnamed == layout) layout = known;
  }
  return layout;
}

// "7,886,208 bytes into xochitl's screen memory": where a picture starts, counted from where
// pixrelay's :mem: starts.
std::string place_of(const Layout& layout) {
  return with_commas(layout.offset) + " bytes into xochitl's screen memory";
}

std::string moved_note(const Layout& layout) {
  return "the picture moved in xochitl's memory; found it again at " + place_of(layout);
}

// What tells pictures at several places apart: how much ink each shows, and which hold the same
// pixels.
std::string appearance(std::span<const std::uint8_t> pass, const Layout& layout,
                       const std::vector<Layout>& others) {
  constexpr std::size_t STRIDE = 61;  // prime, so that the samples do not follow the columns
  std::size_t ink = 0, sampled = 0;
  std::uint8_t gray = 0;
  const std::size_t bytes = bytes_of(layout.format);
  for (std::size_t i = 0; i < layout.width * layout.height; i += STRIDE, ++sampled) {
    const std::size_t at =
        layout.offset + i / layout.width * layout.row_bytes() + i % layout.width * bytes;
    pixels_to_gray(pass.data() + at, 1, layout.format, &gray);
    ink += gray < 128;
  }
  char share[32];
  std::snprintf(share, sizeof share, "%.2f",
                100.0 * static_cast<double>(ink) / static_cast<double>(sampled));
  std::string text = "ink in " + std::string(share) + "% of its pixels";
  for (const Layout& other : others) {
    if (other.offset == layout.offset) continue;
    const bool same = other.picture_bytes() == layout.picture_bytes() &&
                      std::memcmp(pass.data() + other.offset, pass.data() + layout.offset,
                                  layout.picture_bytes()) == 0;
    text +=
        (same ? ", the same pixels as at " : ", other pixels than at ") + with_commas(other.offset);
  }
  return text;
}

std::expected<std::vector<Layout>, Failure> Tablet::search_mapping(
    std::size_t mapping, const std::optional<Layout>& expected) {
  const std::size_t window = std::min(mapping - MEM_START, MAX_CALIBRATION_WINDOW);
  auto pass = read_one_pass(window);
  if (!pass) return std::unexpected(pass.error());
  if (settings_.report) settings_.report->keep_calibration(*pass);
  if (expected && looks_right(*pass, *expected)) return std::vector<Layout>{*expected};
  auto found = find_pictures(*pass);
  if (!found) {
    return std::unexpected(Failure{"cannot find the screen's picture in xochitl's memory (" +
                                   found.error() +
                                   "); name the layout with --layout or --window and --picture"});
  }
  if (found->size() > 1 && settings_.verbose) {
    for (const Layout& region : *found) {
      settings_.verbose("a picture at " + place_of(region) + ": " + describe(own_window(region)) +
                        "; " + appearance(*pass, region, *found));
    }
  }
  std::vector<Layout> regions;
  for (const Layout& region : *found) regions.push_back(own_window(region));
  return regions;
}

// The first region, in a window long enough for all; the others become the rivals.
Layout Tablet::covering(std::vector<Layout> regions) {
  std::size_t length = 0;
  for (const Layout& region : regions) length = std::max(length, region.pass_length);
  for (Layout& region : regions) region.pass_length = length;
  Layout first = regions.front();
  if (regions.size() > 1) first.name.clear();
  rivals_.assign(regions.begin() + 1, regions.end());
  return first;
}

std::expected<Layout, Failure> Tablet::calibrate(std::size_t mapping, const std::string& why) {
  const std::size_t window = std::min(mapping - MEM_START, MAX_CALIBRATION_WINDOW);
  say("finding the layout from one pass over xochitl's " + with_commas(window) +
      " bytes of screen memory");
  keep_choice("found in one pass over xochitl's " + with_commas(window) +
              " bytes of screen memory (calibration.lz4), because " + why);
  auto regions = search_mapping(mapping);
  if (!regions) return std::unexpected(regions.error());
  const Layout layout = covering(*regions);
  if (rivals_.empty()) {
    say("found the layout: " + describe(layout) + "; pin it with " + pinning_options(layout));
  } else {
    say("found pictures at " + std::to_string(regions->size()) +
        " places in xochitl's memory: showing the one at " + place_of(layout) +
        (settings_.once ? std::string() : " until one of them changes before the others"));
  }
  return layout;
}

std::expected<Layout, Failure> Tablet::look_again(const ProbeReport& report, const Layout& shown,
                                                  const std::string& why,
                                                  std::optional<std::size_t> copy_distance) {
  if (settings_.verbose) settings_.verbose("looking for the picture again: " + why);
  const std::optional<std::size_t> mapping =
      report.mapping ? mapping_length(*report.mapping) : std::nullopt;
  if (!mapping || *mapping <= MEM_START) {
    return std::unexpected(Failure{"xochitl's mapping after /dev/fb0 is gone"});
  }
  // A copy of the picture further on: drawn there since, the old place keeping the picture
  // before. Otherwise of several pictures the one shown is the one that stopped following the
  // screen.
  std::optional<Layout> copy;
  if (copy_distance) {
    copy = shown;
    copy->offset += *copy_distance;
    copy = own_window(*copy);
  }
  auto regions = search_mapping(*mapping, copy);
  if (!regions) return std::unexpected(regions.error());
  if (regions->size() > 1) {
    std::erase_if(*regions, [&](const Layout& region) { return region.offset == shown.offset; });
    if (regions->empty()) regions->push_back(own_window(shown));
  }
  const Layout layout = covering(*regions);
  if (rivals_.empty() && layout.offset == shown.offset && layout.format == shown.format &&
      layout.width == shown.width) {
    if (settings_.verbose) settings_.verbose("the picture is still at " + place_of(layout));
    look_quiet_until_ = Clock::now() + LOOK_QUIET;
    return shown;
  }
  found_ = layout;
  if (!rivals_.empty()) {
    // Said once the one to show is known.
    moved_from_ = shown.offset;
    if (settings_.verbose) {
      settings_.verbose("pictures at " + std::to_string(rivals_.size() + 1) +
                        " places: showing the one that changes first");
    }
    return layout;
  }
  say(moved_note(layout));
  return layout;
}

Layout Tablet::choose_changed_first(const Layout& chosen) {
  const Layout layout = own_window(chosen);
  if (moved_from_ && *moved_from_ != layout.offset) say(moved_note(layout));
  moved_from_.reset();
  say("of the " + std::to_string(rivals_.size() + 1) +
      " pictures in xochitl's memory, showing the one at " + place_of(layout) +
      ": its pixels changed first (xochitl draws the next screen there before it shows it); pin "
      "it with " +
      pinning_options(layout));
  rivals_.clear();
  found_ = layout;
  return layout;
}

std::string probe_line(const ProbeReport& report, const std::optional<Layout>& layout, bool named) {
  std::string line = report.machine + ", firmware " +
                     (report.firmware.empty() ? std::string("unknown") : report.firmware) + ": ";
  if (!layout) return line + "a layout the viewer does not know; it finds it from the screen";
  line += std::to_string(bytes_of(layout->format)) + "-byte pixels, picture ";
  line += layout->offset == 0 ? "at the start of the window"
                              : with_commas(layout->offset) + " bytes into the window";
  return named ? line + " (the layout given)" : line;
}

// The layout named on the command line, or else the firmware's row of the table.
std::optional<Layout> expected_layout(const TabletSettings& settings, const ProbeReport& report) {
  if (settings.layout) return settings.layout;
  if (report.firmware.empty()) return std::nullopt;
  auto known = layout_for_firmware(report.firmware);
  if (!known) return std::nullopt;
  return *known;
}

void Tablet::announce(const ProbeReport& report) {
  // Once, and again only when something changed (a firmware update while the viewer ran).
  if (const std::string line =
          probe_line(report, expected_layout(settings_, report), settings_.layout.has_value());
      line != said_probe_) {
    say(line);
    said_probe_ = line;
  }
}

std::expected<Layout, Failure> Tablet::choose_layout(const ProbeReport& report) {
  std::optional<Layout> layout = expected_layout(settings_, report);
  if (settings_.layout) {
    if (settings_.verbose) settings_.verbose("the layout given: " + describe(*layout));
    keep_choice(options_.firmware ? "the table's row for firmware " + *options_.firmware +
                                        ", given with --firmware"
                                  : "given on the command line: " + pinning_options(*layout));
    return *layout;
  }

  const std::optional<std::size_t> mapping =
      report.mapping ? mapping_length(*report.mapping) : std::nullopt;
  if (!mapping || *mapping <= MEM_START) {
    return std::unexpected(Failure{"xochitl (process " + report.xochitl +
                                   ") has no mapping after /dev/fb0 in its memory map: is it "
                                   "the tablet's user interface?"});
  }
  // A layout found before is tried first, as the firmware's would be.
  if (found_) layout = found_;
  std::string why = report.firmware.empty()
                        ? "the tablet names no firmware"
                        : "the viewer cannot read the firmware's version " + report.firmware;
  if (layout && layout->pass_length + MEM_START <= *mapping) {
    auto pass = read_one_pass(layout->pass_length);
    if (!pass) return std::unexpected(pass.error());
    if (looks_right(*pass, *layout)) {
      if (settings_.verbose) {
        settings_.verbose("one pass looks right in the expected layout (" + describe(*layout) +
                          ")");
      }
      keep_choice((found_ ? std::string("found earlier in this run")
                          : "the table's row for the tablet's firmware " + report.firmware) +
                  ", and one pass looked right in it");
      return *layout;
    }
    why = "the picture does not look right in the expected layout (" + describe(*layout) + ")";
    say(why);
  } else if (layout) {
    why = "the expected layout (" + describe(*layout) + ") does not fit in xochitl's mapping of " +
          with_commas(*mapping) + " bytes";
    say(why);
  }
  auto calibrated = calibrate(*mapping, why);
  if (calibrated) found_ = *calibrated;
  return calibrated;
}

std::expected<UniqueFd, Failure> Tablet::connect_tcp(unsigned port, ChildProcess& remote) {
  // The host as ssh reaches it: HOST may be a name from the user's ssh configuration.
  std::string host = options_.host;
  {
    auto config = ChildProcess::start({.argv = config_argv(target_),
                                       .in = ChildStream::null(),
                                       .out = ChildStream::pipe(),
                                       .err = ChildStream::null(),
                                       .own_group = true});
    if (config) {
      std::string text;
      char buffer[4096];
      ssize_t got;
      while ((got = ::read((*config)->out.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
      (*config)->wait_for(2s);
      const std::size_t at = text.find("\nhostname ");
      if (at != std::string::npos) {
        const std::size_t start = at + 10;
        host = text.substr(start, text.find('\n', start) - start);
      }
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      error != 0) {
    return std::unexpected(
        Failure{"cannot find the address of " + host + ": " + gai_strerror(error)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  // pixrelay listens a moment after ssh starts it, and waits for its client only so long.
  const auto deadline = Clock::now() + LISTEN_WAIT;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    if (stopping()) return std::unexpected(Failure{});
    if (remote.poll()) {
      const std::string errors = report_lines(remote.errors.text(500ms));
      if (!errors.empty()) return std::unexpected(Failure{pixrelay_report(errors)});
      return std::unexpected(broken_connection("pixrelay on the tablet ended before it listened"));
    }
    for (addrinfo* address = addresses.get(); address; address = address->ai_next) {
      // Without blocking: a firewall that drops the port would hold a plain connect for
      // minutes, past pixrelay's wait and past the user's Ctrl-C.
      UniqueFd socket(::socket(address->ai_family,
                               address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               address->ai_protocol));
      if (!socket.valid()) continue;
      int error = 0;
      if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          pollfd ready{.fd = socket.get(), .events = POLLOUT, .revents = 0};
          socklen_t length = sizeof error;
          const bool answered =
              ::poll(&ready, 1, 500) == 1 &&
              ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0;
          if (!answered) error = ETIMEDOUT;
        }
      }
      if (error == 0) {
        ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A pulled cable: the kernel probes an idle connection after 2 s, once a second, and
        // gives up after 3 unanswered probes, so the read fails within seconds, not hours.
        // The probes are answered by the tablet's kernel, so a resting pixrelay keeps its link.
        const int idle = 2, interval = 1, count = 3;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        return socket;
      }
      last = os_text(error);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected(Failure{"cannot connect to pixrelay at " + host + " port " +
                                 std::to_string(port) + " within 3 s: " + last});
}

std::expected<std::string, Failure> Tablet::stream(const Layout& layout,
                                                   const ProbeReport& report) {
  const std::string geometry = pixrelay_geometry(layout);
  const bool tcp = options_.tcp_port.has_value();
  auto started =
      start_pixrelay(geometry, options_.tcp_port, tcp ? ChildStream::null() : ChildStream::pipe());
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<RemoteCommand> command = std::move(*started);
  ChildProcess* remote = &command->client();
  UniqueFd socket;
  if (tcp) {
    auto connected = connect_tcp(*options_.tcp_port, *remote);
    if (!connected) return std::unexpected(connected.error());
    socket = std::move(*connected);
  }
  const int fd = tcp ? socket.get() : remote->out.get();

  if (streamed_ && !continuing_) {
    exchange_.set_live();
    say("streaming again");
  }
  continuing_ = false;
  // The frame never ends, so its content checksum is never reached; ssh's MAC or TCP's
  // checksum guards the bytes on the way. A picture that xochitl moves is looked for again: the
  // firmwares that keep 4-byte pictures move them (not for one picture: it is taken before
  // anything could move).
  const bool watched = !settings_.once && layout.format == PixelFormat::Bgra;
  std::optional<UnseenWriting> unseen;
  if (watched) unseen.emplace(exchange_);
  PipelineSettings pipeline{.layout = layout,
                            .turn = settings_.turn,
                            .colours = options_.gray ? ColourMode::gray : ColourMode::colour,
                            .say = settings_.say,
                            .verify_content = false,
                            .report = settings_.report,
                            .watch_place = watched,
                            .watch_after = look_quiet_until_};
  if (watched) {
    pipeline.rivals = rivals_;
    pipeline.look_asked = [&]() -> std::string {
      if (Clock::now() < look_quiet_until_) return {};
      return (*unseen)();
    };
  }
  const std::uint64_t before = exchange_.state().newest;
  std::optional<QueueWatch> watch;
  watch.emplace(*ssh_, *command, options_.tcp_port, exchange_, settings_.say);
  std::optional<StallWatch> stall;
  stall.emplace(*ssh_, *command, tcp ? socket.get() : -1, exchange_);
  // The pen and the touch screen beside the stream, and resting on them; not for one picture.
  std::optional<PenChannel> pen;
  std::optional<RestWatch> rest;
  if (!settings_.once) {
    pen.emplace(
        *ssh_,
        PenChannel::Devices{.root = root_, .pen = report.pen_device, .touch = report.touch_device},
        exchange_, settings_.say, pen_notes_);
    const RestSettings resting{.enabled = !options_.no_rest && options_.rest_after > 0,
                               .after = std::chrono::seconds(options_.rest_after),
                               .check = std::chrono::seconds(std::max(1u, options_.rest_check)),
                               .look_passes = passes_for_a_fresh_one(layout.pass_length)};
    if (resting.enabled) {
      if (const auto pid = command->pid()) {
        rest.emplace(
            *ssh_, *pid, resting, *pen, exchange_, [&stall](bool held) { stall->hold(held); },
            settings_.verbose);
      }
    }
  }
  auto end = run_pipeline(fd, pipeline, exchange_);
  rest.reset();
  pen.reset();
  const std::string stalled = stall->reason();
  stall.reset();
  watch.reset();
  if (exchange_.state().newest > before) streamed_ = true;

  // The stream's end first, so that pixrelay sees its reader gone; then ssh.
  socket.reset();
  const bool looking = end && (!end->look_again.empty() || end->changed_first);
  const bool ended_by_itself =
      remote->wait_for(end && (end->stopped || looking) ? 0ms : 1000ms).has_value();
  command->end();
  if (end && end->stopped) return std::string();
  if (looking && ssh_->alive()) {
    look_again_ = end->look_again;
    copy_distance_ = end->copy_distance;
    changed_first_ = end->changed_first;
    return std::string();
  }
  if (!stalled.empty()) return std::unexpected(Failure{stalled});
  const std::string errors = report_lines(remote->errors.text(500ms));
  if (ended_by_itself && !errors.empty() && ssh_->alive()) {
    return std::unexpected(Failure{pixrelay_report(errors)});
  }
  if (!ssh_->alive()) return std::unexpected(Failure{ssh_->failure()});
  if (!end) return std::unexpected(Failure{end.error()});
  return end->reason;
}

std::expected<void, std::string> Tablet::run() {
  std::chrono::seconds backoff = 1s;
  for (;;) {
    std::string ended;
    auto attempt = [&]() -> std::expected<std::string, Failure> {
      if (auto connected = connect(); !connected) return std::unexpected(connected.error());
      auto report = probe();
      if (!report) return std::unexpected(report.error());
      announce(*report);
      if (auto installed = install(*report); !installed) {
        return std::unexpected(installed.error());
      }
      auto layout = choose_layout(*report);
      if (!layout) return std::unexpected(layout.error());
      // A stream ended to look for the picture elsewhere goes on in the window found.
      for (Layout shown = *layout;;) {
        auto ended = stream(shown, *report);
        if (!ended || stopping() || (look_again_.empty() && !changed_first_)) return ended;
        std::expected<Layout, Failure> next =
            changed_first_ ? choose_changed_first(*changed_first_)
                           : look_again(*report, shown, look_again_, copy_distance_);
        look_again_.clear();
        copy_distance_.reset();
        changed_first_.reset();
        if (!next) return std::unexpected(next.error());
        shown = *next;
        continuing_ = true;
      }
    }();
    if (stopping()) return {};
    // Before the first picture every failure is the answer; so it is with --snapshot, and
    // for what waiting cannot mend.
    if (!attempt) {
      if (settings_.once || !streamed_ || attempt.error().lasting) {
        return std::unexpected(attempt.error().text);
      }
    } else if (settings_.once) {
      if (exchange_.state().newest > 0) return {};
      return std::unexpected("the tablet's stream ended before its first complete picture: " +
                             *attempt);
    } else if (!streamed_) {
      return std::unexpected("the tablet's stream ended before its first complete picture: " +
                             *attempt);
    } else {
      backoff = 1s;
    }
    const std::string why = attempt ? *attempt : attempt.error().text;
    exchange_.set_stale(why, false);
    say(retry_line(why, backoff));
    if (!pause(backoff)) return {};
    backoff = std::min<std::chrono::seconds>(backoff * 2, LONGEST_BACKOFF);
  }
}

}  // namespace

std::expected<void, std::string> run_tablet(const TabletSettings& settings,
                                            PictureExchange& exchange) {
  Tablet tablet(settings, exchange);
  return tablet.run();
}

}  // namespace pixrelay::view
