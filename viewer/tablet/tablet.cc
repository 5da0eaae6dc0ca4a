#include "tablet/tablet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "decoder.h"
#include "detect.h"
#include "error/agreements.h"
#include "os_text.h"
#include "pipeline.h"
#include "report.h"
#include "tablet/companion.h"
#include "tablet/credit.h"
#include "tablet/model.h"
#include "tablet/probe.h"
#include "tablet/process.h"
#include "tablet/session.h"
#include "tablet/ssh.h"
#include "tablet/watches.h"

namespace pixrelay::view::tablet_side {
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

// The end of the line for a tablet the viewer cannot show.
constexpr std::string_view MODELS_KNOWN =
    "pixrelay-view shows the reMarkable 1 and 2 and knows the reMarkable Paper Pro and Paper Pro "
    "Move";

// "pixrelay on the tablet: Error: ..." with pixrelay's own words, as it wrote them.
std::string pixrelay_report(const std::string& report) {
  return "pixrelay on the tablet: " + report;
}

}  // namespace

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

bool Tablet::back_off(std::chrono::milliseconds delay) const {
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
                                       "): not supported yet; " + std::string(MODELS_KNOWN),
                                   true});
  }
  model_ = model_of_machine(report.machine);
  if (!model_) {
    return std::unexpected(Failure{"the " + report.machine + " is not supported yet (" + found +
                                       "); " + std::string(MODELS_KNOWN),
                                   true});
  }
  build_ = build_for_machine(report.processor);
  if (!build_) {
    return std::unexpected(Failure{
        "the " + std::string(model_->name) + " at " + options_.host + " runs on " +
            (report.processor.empty() ? std::string("a processor uname -m does not name")
                                      : "\"" + report.processor + "\" (uname -m)") +
            ", and pixrelay is built for 32-bit ARM (armv7l, armv6l) and 64-bit ARM (aarch64) "
            "only",
        true});
  }
  // The framebuffer is read as a file, and a picture that cannot be read needs no xochitl.
  if (model_->source != ScreenSource::xochitl_memory) return report;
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

std::expected<std::unique_ptr<RemoteCommand>, Failure> Tablet::start_pixrelay(
    const std::string& geometry, std::optional<unsigned> listen, ChildStream out, bool relayed) {
  // In the shell's place, with its process id known: the viewer ends it on the tablet when it
  // is done with it, whatever the ssh server does with a channel whose reader went away.
  // The reMarkable 1's framebuffer holds the picture itself; elsewhere it is in xochitl's memory.
  std::string arguments =
      geometry + " -f " +
      (model_ && model_->source == ScreenSource::framebuffer ? sh_quote(root_ + "/dev/fb0")
                                                             : std::string(":mem:"));
  if (listen) arguments += " --listen " + std::to_string(*listen);
  auto started = relayed ? ssh_->start_relayed(companion_, pixrelay_, arguments, out)
                         : ssh_->start_remote(pixrelay_, arguments, ChildStream::null(), out);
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

namespace {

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

}  // namespace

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

namespace {

std::string probe_line(const ProbeReport& report, const std::optional<Layout>& layout, bool named) {
  std::string line = report.machine + ", firmware " +
                     (report.firmware.empty() ? std::string("unknown") : report.firmware) + ": ";
  if (!layout) return line + "a layout the viewer does not know; it finds it from the screen";
  line += std::to_string(bytes_of(layout->format)) + "-byte pixels, picture ";
  line += layout->offset == 0 ? "at the start of the window"
                              : with_commas(layout->offset) + " bytes into the window";
  return named ? line + " (the layout given)" : line;
}

// The layout named on the command line, or else the model's own, or else the firmware's row of
// the table.
std::optional<Layout> expected_layout(const TabletSettings& settings, const ProbeReport& report,
                                      const TabletModel* model) {
  if (settings.layout) return settings.layout;
  if (model && model->layout) return model->layout;
  if (report.firmware.empty()) return std::nullopt;
  auto known = layout_for_firmware(report.firmware);
  if (!known) return std::nullopt;
  return *known;
}

}  // namespace

void Tablet::announce(const ProbeReport& report) {
  // Once, and again only when something changed (a firmware update while the viewer ran).
  if (const std::string line = probe_line(report, expected_layout(settings_, report, model_),
                                          settings_.layout.has_value());
      line != said_probe_) {
    say(line);
    said_probe_ = line;
  }
}

std::expected<Layout, Failure> Tablet::choose_layout(const ProbeReport& report) {
  std::optional<Layout> layout = expected_layout(settings_, report, model_);
  if (settings_.layout) {
    if (settings_.verbose) settings_.verbose("the layout given: " + describe(*layout));
    keep_choice(options_.firmware ? "the table's row for firmware " + *options_.firmware +
                                        ", given with --firmware"
                                  : "given on the command line: " + pinning_options(*layout));
    return *layout;
  }
  if (model_ && model_->source == ScreenSource::framebuffer && layout) {
    keep_choice("the " + std::string(model_->name) +
                "'s framebuffer, /dev/fb0, read whole: " + describe(*layout));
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

namespace {

// Where the companion finds the shown picture while pixrelay rests, as
// "FILE:START:ROW_BYTES:ROWS": in xochitl's memory (/proc/PID/mem), or in the framebuffer that
// pixrelay reads as a file (`root` before it).
std::optional<std::string> picture_place(const ProbeReport& report, const Layout& layout,
                                         const TabletModel* model, const std::string& root) {
  const std::string rows =
      ":" + std::to_string(layout.row_bytes()) + ":" + std::to_string(layout.height);
  if (model && model->source == ScreenSource::framebuffer) {
    return root + "/dev/fb0:" + std::to_string(layout.offset) + rows;
  }
  if (model && model->source != ScreenSource::xochitl_memory) return std::nullopt;
  if (!report.mapping || report.xochitl.empty() ||
      report.xochitl.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view line = *report.mapping;
  std::uint64_t start = 0;
  const std::string_view hex = line.substr(0, line.find('-'));
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), start, 16);
  if (error != std::errc{} || end != hex.data() + hex.size() || hex.empty()) return std::nullopt;
  return "/proc/" + report.xochitl + "/mem:" + std::to_string(start + MEM_START + layout.offset) +
         rows;
}

}  // namespace

std::expected<std::string, Failure> Tablet::stream(const Layout& layout,
                                                   const ProbeReport& report) {
  const std::string geometry = pixrelay_geometry(layout);
  const bool tcp = options_.tcp_port.has_value();
  // Over ssh the stream goes through the companion's relay, which keeps no more of it in flight
  // than the viewer has granted: else the ssh server's buffers hold seconds of it on a slow
  // link, ahead of the pen's reports. Over TCP no server's buffers stand between pixrelay and
  // the link.
  auto started = start_pixrelay(geometry, options_.tcp_port,
                                tcp ? ChildStream::null() : ChildStream::pipe(), !tcp);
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
                            .keep_shown = keeping_shown(settings_.report),
                            .watch_place = watched,
                            .watch_after = look_quiet_until_};
  if (watched) {
    pipeline.rivals = rivals_;
    pipeline.look_asked = [&]() -> std::string {
      if (Clock::now() < look_quiet_until_) return {};
      return (*unseen)();
    };
  }
  std::optional<StreamCredit> credit;
  if (!tcp) credit.emplace(remote->in.get());
  std::optional<QueueWatch> watch;
  pipeline.received = [&credit, &watch](std::size_t bytes, Clock::duration waited) {
    watch->waited(waited);
    if (credit) credit->received(bytes, Clock::now(), waited);
  };
  const std::uint64_t before = exchange_.state().newest;
  std::optional<CompanionChannel> companion;
  // Behind over --tcp: from now on the stream waits on the tablet rather than in the link. Over
  // ssh the grants do that already; holding pixrelay for the ssh connection's queue as well
  // would stop it while the relay still has room, and read /proc/net/tcp all along.
  std::function<void()> behind;
  if (tcp) behind = [&companion] { companion->tell("pace\n"); };
  watch.emplace(tcp, exchange_, settings_.say, std::move(behind));
  std::optional<StallWatch> stall;
  stall.emplace(*ssh_, *command, tcp ? socket.get() : -1, exchange_);
  // The companion beside the stream, but for one picture: the queue's reports, the pen, the
  // touch screen, the keys and resting on them.
  const RestSettings resting{.enabled = !options_.no_rest && options_.rest_after > 0,
                             .after = std::chrono::seconds(options_.rest_after),
                             .check = std::chrono::seconds(std::max(1u, options_.rest_check)),
                             .look_passes = passes_for_a_fresh_one(layout.pass_length)};
  std::optional<RestWatch> rest;
  if (const auto pid = settings_.once ? std::nullopt : command->pid()) {
    companion.emplace(*ssh_,
                      CompanionChannel::Settings{
                          .program = companion_,
                          .root = root_,
                          .pixrelay = *pid,
                          .tcp_port = options_.tcp_port,
                          .picture = resting.enabled ? picture_place(report, layout, model_, root_)
                                                     : std::nullopt,
                          .pen_name = std::string(model_->pen_name),
                          .touch_name = std::string(model_->touch_name),
                          .axes = model_->pen,
                          .record_bytes = build_ == TabletBuild::aarch64 ? INPUT_RECORD_BYTES_64
                                                                         : INPUT_RECORD_BYTES},
                      exchange_, settings_.say, pen_notes_,
                      [&watch](const LatenessReport& queued) { watch->add(queued); });
    if (resting.enabled) {
      rest.emplace(
          resting, *companion, exchange_, [&stall](bool held) { stall->hold(held); },
          settings_.verbose);
    }
  }
  auto end = run_pipeline(fd, pipeline, exchange_);
  rest.reset();
  companion.reset();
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
      if (model_->source == ScreenSource::unreadable) {
        return std::unexpected(
            Failure{"the " + std::string(model_->name) + " (\"" + report->machine +
                        "\") is recognized, but pixrelay cannot read its picture yet: it is " +
                        std::string(model_->picture_place) + ", and pixrelay reads after /dev/fb0",
                    true});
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
    exchange_.set_stale(why);
    say(retry_line(why, backoff));
    if (!back_off(backoff)) return {};
    backoff = std::min<std::chrono::seconds>(backoff * 2, LONGEST_BACKOFF);
  }
}

}  // namespace pixrelay::view::tablet_side

namespace pixrelay::view {

std::expected<void, std::string> run_tablet(const TabletSettings& settings,
                                            PictureExchange& exchange) {
  tablet_side::Tablet tablet(settings, exchange);
  return tablet.run();
}

}  // namespace pixrelay::view