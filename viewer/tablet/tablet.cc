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
#include <thread>

#include "decoder.h"
#include "detect.h"
#include "pipeline.h"
#include "tablet/probe.h"
#include "tablet/process.h"
#include "tablet/ssh.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// pixrelay's :mem: starts this many bytes into the mapping after /dev/fb0.
constexpr std::size_t MEM_START = 8;
// The longest window a calibration pass reads: xochitl's mapping may be longer than the screen.
constexpr std::size_t MAX_CALIBRATION_WINDOW = std::size_t{64} << 20;
// pixrelay --listen waits this long for its one client.
constexpr auto LISTEN_WAIT = 3s;
constexpr auto LONGEST_BACKOFF = 30s;

const std::string VIEWER_PIXRELAY = "pixrelay " PIXRELAY_VERSION;
// What the install script says once the new pixrelay has taken the old one's place.
constexpr std::string_view INSTALLED_NOTE = "pixrelay-view: installed";
// What the stream's remote command says first on standard error: its process id.
constexpr std::string_view PID_NOTE = "pixrelay-view pid ";
// More than a pass on its way between pixrelay and the viewer is falling behind: the picture
// shown is then older than the tablet's own rate explains (a change shows within two passes
// when the link keeps up) ...
constexpr double BEHIND_PASSES = 1.0;
// ... and the time they take to arrive is one a person notices.
constexpr double BEHIND_SECONDS = 0.25;

std::string os_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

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
    if (!line.starts_with("[rM] ") && !line.starts_with(PID_NOTE)) kept.append(line).append("\n");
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

// Whether the stream falls behind: how many bytes of it are on their way between pixrelay and
// the viewer. Over ssh's standard output that is what pixrelay has written (its wchar in
// /proc/PID/io) less what the viewer has decoded: the bytes in pipes, ssh's buffers and the
// network. Over --tcp pixrelay sends on its socket (which wchar does not count), and the
// bytes its socket still holds are read from the tablet's /proc/net/tcp. A loop on the tablet
// prints the figure once a second. More than a couple of passes on the way, and a noticeable
// time for them at the rate they arrive, means that the link, not the tablet, sets the pace
// and every picture arrives late by that much: the user is told so, with the figures, and
// again when it keeps up. The figures undercount a little (the bytes that arrive while a
// figure travels), so no delay is claimed that is not there. A tablet without the counters
// gets no notes.
class QueueWatch {
 public:
  /// `tcp_port`: the stream goes over --tcp on that port.
  QueueWatch(SshConnection& ssh, ChildProcess& stream, std::optional<unsigned> tcp_port,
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
      const std::string said = stream_.errors.text();
      const std::size_t at = said.find(PID_NOTE);
      const std::size_t end = at == std::string::npos ? at : said.find('\n', at);
      if (end != std::string::npos) {
        std::string pid = said.substr(at + PID_NOTE.size(), end - at - PID_NOTE.size());
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) return pid;
        return std::nullopt;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The loop on the tablet: one figure a line, as long as pixrelay runs.
  std::string counter_script(const std::string& pid) const {
    std::string script = "p=/proc/" + pid + "\nwhile [ -d \"$p\" ]; do\n";
    if (tcp_port_) {
      // The established socket on pixrelay's port; tx_queue is the hex before the ':'.
      char port[8];
      std::snprintf(port, sizeof port, "%04X", *tcp_port_);
      script +=
          "  while read -r n l r s q rest; do\n"
          "    case $l in *:" +
          std::string(port) +
          ") if [ \"$s\" = 01 ]; then echo \"${q%%:*}\"; fi;; esac\n"
          "  done < /proc/net/tcp\n";
    } else {
      script += "  sed -n 's/^wchar: //p' \"$p/io\" 2>/dev/null || exit\n";
    }
    return script + "  sleep 1\ndone\n";
  }

  // Bytes on their way, from one line of the loop.
  std::optional<double> on_the_way(const std::string& line, const StreamFigures& figures) const {
    if (tcp_port_) return static_cast<double>(std::strtoull(line.c_str(), nullptr, 16));
    const std::uint64_t written = std::strtoull(line.c_str(), nullptr, 10);
    if (written <= figures.compressed_bytes) return 0.0;
    return static_cast<double>(written - figures.compressed_bytes);
  }

  void judge(double bytes, const StreamFigures& figures) {
    const double pass_bytes = figures.kilobytes_per_pass * 1000;
    const double rate = pass_bytes * figures.passes_per_second;  // bytes a second arriving
    if (pass_bytes <= 0 || rate <= 0) return;
    const double passes = bytes / pass_bytes, seconds = bytes / rate;
    if (!behind_ && passes > BEHIND_PASSES && seconds > BEHIND_SECONDS) {
      // Twice in a row, so that one burst on its way is not taken for a queue.
      if (++over_ < 2) return;
      behind_ = true;
      char late[32];
      std::snprintf(late, sizeof late, "%.1f", seconds);
      say_("falling behind: " + with_commas(static_cast<std::size_t>(bytes)) +
           " bytes of the stream (" + std::to_string(std::lround(passes)) +
           " passes) are on their way, so the picture shows the tablet about " + late +
           " s late: the link is slower than the tablet");
    } else if (behind_ && (passes < 0.5 || seconds < BEHIND_SECONDS / 2)) {
      behind_ = false;
      over_ = 0;
      say_("keeping up again");
    } else if (passes <= BEHIND_PASSES || seconds <= BEHIND_SECONDS) {
      over_ = 0;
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
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        const StreamFigures figures = exchange_.state().figures;
        if (auto bytes = on_the_way(line, figures)) judge(*bytes, figures);
      }
    }
    counter->stop(0ms);
  }

  SshConnection& ssh_;
  ChildProcess& stream_;
  std::optional<unsigned> tcp_port_;
  PictureExchange& exchange_;
  std::function<void(const std::string&)> say_;
  bool behind_ = false;
  int over_ = 0;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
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
  std::expected<Layout, Failure> calibrate(std::size_t mapping);
  // Streams until the stream ends (its reason) or the user quits (empty reason).
  std::expected<std::string, Failure> stream(const Layout& layout);

  std::string pixrelay_command(const std::string& geometry, std::optional<unsigned> listen) const;
  Failure broken_connection(const std::string& what);
  std::expected<UniqueFd, Failure> connect_tcp(unsigned port, ChildProcess& remote);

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
  bool streamed_ = false;        // a stream has delivered pictures since the start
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
  auto opened = SshConnection::open(target_, [this] { return stopping(); });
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
  ProbeReport report = parse_probe(ran->out);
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
  // the tablet is written.
  const std::string directory =
      root_ + std::string(TABLET_PIXRELAY.substr(0, TABLET_PIXRELAY.rfind('/')));
  std::string script = R"sh(d=@DIR@
t="$d/.pixrelay-view.$$.tmp"
trap 'rm -f "$t"' EXIT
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
  if (!ran) return std::unexpected(broken_connection(ran.error()));
  // The note parts copying (its errors on standard error) from the new pixrelay's answer.
  const std::string note = std::string(INSTALLED_NOTE) + "\n";
  if (!ran->out.starts_with(note)) {
    const std::string said = trimmed(ran->err);
    return std::unexpected(broken_connection("cannot install pixrelay on the tablet" +
                                             (said.empty() ? "" : ": " + said)));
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

std::string Tablet::pixrelay_command(const std::string& geometry,
                                     std::optional<unsigned> listen) const {
  // exec: pixrelay takes the shell's place, so when the connection goes nothing is left whose
  // output has nowhere to go; pixrelay then fails its next write and ends.
  // The shell's process id is pixrelay's after exec: the queue watch reads its counters.
  std::string command = "printf '" + std::string(PID_NOTE) + "%s\\n' \"$$\" >&2; exec " +
                        sh_quote(pixrelay_) + " " + geometry + " -f :mem:";
  if (listen) command += " --listen " + std::to_string(*listen);
  return command;
}

std::expected<std::vector<std::uint8_t>, Failure> Tablet::read_one_pass(std::size_t window) {
  auto started = ssh_->start(pixrelay_command("-h 1 -w " + std::to_string(window) + " -b 1", {}),
                             ChildStream::null(), ChildStream::pipe());
  if (!started) return std::unexpected(Failure{started.error()});
  ChildProcess& remote = **started;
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
  remote.stop();
  return pass;
}

std::expected<Layout, Failure> Tablet::calibrate(std::size_t mapping) {
  const std::size_t window = std::min(mapping - MEM_START, MAX_CALIBRATION_WINDOW);
  say("finding the layout from one pass over xochitl's " + with_commas(window) +
      " bytes of screen memory");
  auto pass = read_one_pass(window);
  if (!pass) return std::unexpected(pass.error());
  auto found = find_picture(*pass);
  if (!found) {
    return std::unexpected(Failure{"cannot find the screen's picture in xochitl's memory (" +
                                   found.error() +
                                   "); name the layout with --layout or --window and --picture"});
  }
  // The smallest window that covers the picture: what pixrelay then reads again and again.
  Layout layout = *found;
  layout.pass_length = layout.offset + layout.picture_bytes();
  layout.name.clear();
  for (const Layout& known : known_layouts()) {
    Layout unnamed = known;
    unnamed.name.clear();
    if (unnamed == layout) layout = known;
  }
  say("found the layout: " + describe(layout) + "; pin it with " + pinning_options(layout));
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
  if (settings_.layout) return *layout;

  const std::optional<std::size_t> mapping =
      report.mapping ? mapping_length(*report.mapping) : std::nullopt;
  if (!mapping || *mapping <= MEM_START) {
    return std::unexpected(Failure{"xochitl (process " + report.xochitl +
                                   ") has no mapping after /dev/fb0 in its memory map: is it "
                                   "the tablet's user interface?"});
  }
  // A layout found before is tried first, as the firmware's would be.
  if (found_) layout = found_;
  if (layout && layout->pass_length + MEM_START <= *mapping) {
    auto pass = read_one_pass(layout->pass_length);
    if (!pass) return std::unexpected(pass.error());
    if (looks_right(*pass, *layout)) return *layout;
    say("the picture does not look right in the expected layout (" + describe(*layout) + ")");
  } else if (layout) {
    say("the expected layout (" + describe(*layout) + ") does not fit in xochitl's mapping of " +
        with_commas(*mapping) + " bytes");
  }
  auto calibrated = calibrate(*mapping);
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
        return socket;
      }
      last = os_text(error);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected(Failure{"cannot connect to pixrelay at " + host + " port " +
                                 std::to_string(port) + " within 3 s: " + last});
}

std::expected<std::string, Failure> Tablet::stream(const Layout& layout) {
  const std::string geometry = pixrelay_geometry(layout);
  const bool tcp = options_.tcp_port.has_value();
  auto started = ssh_->start(pixrelay_command(geometry, options_.tcp_port), ChildStream::null(),
                             tcp ? ChildStream::null() : ChildStream::pipe());
  if (!started) return std::unexpected(Failure{started.error()});
  std::unique_ptr<ChildProcess> remote = std::move(*started);
  UniqueFd socket;
  if (tcp) {
    auto connected = connect_tcp(*options_.tcp_port, *remote);
    if (!connected) return std::unexpected(connected.error());
    socket = std::move(*connected);
  }
  const int fd = tcp ? socket.get() : remote->out.get();

  if (streamed_) {
    exchange_.set_live();
    say("streaming again");
  }
  // The frame never ends, so its content checksum is never reached; ssh's MAC or TCP's
  // checksum guards the bytes on the way.
  const PipelineSettings pipeline{
      .layout = layout, .turn = settings_.turn, .say = settings_.say, .verify_content = false};
  const std::uint64_t before = exchange_.state().newest;
  std::optional<QueueWatch> watch;
  watch.emplace(*ssh_, *remote, options_.tcp_port, exchange_, settings_.say);
  auto end = run_pipeline(fd, pipeline, exchange_);
  watch.reset();
  if (exchange_.state().newest > before) streamed_ = true;

  // The stream's end first, so that pixrelay sees its reader gone; then ssh.
  socket.reset();
  const bool ended_by_itself = remote->wait_for(end && end->stopped ? 0ms : 1000ms).has_value();
  remote->stop();
  if (end && end->stopped) return std::string();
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
      return stream(*layout);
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
    say(why + "; connecting again in " + std::to_string(backoff.count()) + " s");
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
