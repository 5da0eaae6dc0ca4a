/*
 * Reads raw input records from the tablet's pen and touch screen over ssh, and rests the tablet
 * when they fall quiet. One thread polls both pipes, publishes decoded pen reports to the exchange
 * and stores the time of the last report in an atomic. A second thread reads that time, together
 * with the nudges, byte count and passes in the exchange's state, steps the rest plan and writes
 * the resulting commands to a controller on the tablet. Since the second thread holds a reference
 * to the pen channel, the channel must outlive the rest watch.
 */
#include "tablet/pen_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// What a command wrote on standard error, less the process id line, as one line.
std::string said_by(ChildProcess& client) {
  std::string kept;
  // Waits at most 200 ms for every writer to close the pipe, then takes what has come so far.
  const std::string text = client.errors.text(200ms);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline counts too: "a\n\nb" gives "a; b", the empty line being
    // dropped.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (!line.empty() && !line.starts_with(REMOTE_PID_NOTE)) {
      if (!kept.empty()) kept += "; ";
      kept += line;
    }
    start = end + 1;
  }
  return kept;
}

// Returns null when the command cannot be started; the error text is dropped, so the caller words
// its own message.
std::unique_ptr<RemoteCommand> start_stream(SshConnection& ssh, const std::string& device) {
  // Standard input stays open as long as the viewer wants the records: its end (the viewer
  // gone, however it went) ends the command on the tablet.
  auto started = ssh.start_remote(
      "/bin/sh", "-c " + sh_quote(input_stream_script()) + " input " + sh_quote(device),
      ChildStream::pipe(), ChildStream::pipe());
  if (!started) return nullptr;
  return std::move(*started);
}

}  // namespace

PenChannel::PenChannel(SshConnection& ssh, const Devices& devices, PictureExchange& exchange,
                       std::function<void(const std::string&)> say, PenNotes& notes)
    : ssh_(ssh),
      exchange_(exchange),
      say_(std::move(say)),
      notes_(notes),
      last_report_(Clock::now().time_since_epoch().count()) {
  if (devices.pen) {
    pen_ = start_stream(ssh, devices.root + *devices.pen);
    if (!pen_) {
      missing("cannot start reading the pen on the tablet");
    } else {
      // Clears the reason that an earlier stream may have left in the exchange.
      exchange_.set_no_pointer("");
    }
  } else {
    missing("the tablet has no pen device (no \"" + devices.pen_name +
            "\" in /proc/bus/input/devices)");
  }
  if (devices.touch) touch_ = start_stream(ssh, devices.root + *devices.touch);
  if (pen_ || touch_) {
    // Started last, because the thread uses pen_ and touch_ without a lock. The axes and record
    // size are captured by value, as `devices` is only borrowed for the constructor.
    thread_ = std::thread(
        [this, axes = devices.axes, bytes = devices.record_bytes] { read_both(axes, bytes); });
  }
}

PenChannel::~PenChannel() {
  quit_ = true;
  // Joined before the commands are ended, since the thread still uses both. Its poll times out
  // after 100 ms, so an idle thread soon sees quit_.
  if (thread_.joinable()) thread_.join();
  if (pen_) pen_->end();
  if (touch_) touch_->end();
}

void PenChannel::missing(const std::string& why) {
  // Set on every call, while the message below is held back by notes_, which belongs to the caller
  // and so carries over to the next channel.
  exchange_.set_no_pointer(why);
  if (notes_.missing_said) return;
  notes_.missing_said = true;
  if (say_) say_("no pointer: " + why + "; the screen is shown without it");
}

void PenChannel::read_both(PenAxes axes, std::size_t record_bytes) {
  PenDecoder decoder(axes, record_bytes);
  RecordCutter touch_cutter(record_bytes);
  std::vector<PenReport> reports;
  std::vector<InputRecord> touches;
  // Room for 256 records per read; a read may still end inside a record, so the decoder and the
  // cutter live across the loop's rounds.
  std::vector<std::uint8_t> buffer(record_bytes * 256);
  bool pen_open = pen_ != nullptr, touch_open = touch_ != nullptr;
  while (!quit_ && (pen_open || touch_open)) {
    // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop
    // while the other goes on.
    pollfd ready[2] = {
        {.fd = pen_open ? pen_->client().out.get() : -1, .events = POLLIN, .revents = 0},
        {.fd = touch_open ? touch_->client().out.get() : -1, .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, 100) <= 0) continue;
    const auto arrived = Clock::now();
    // Any event counts, not just POLLIN: a hangup must reach read, whose 0 marks the end of the
    // stream.
    if (pen_open && ready[0].revents != 0) {
      const ssize_t got = ::read(ready[0].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        pen_open = false;
        decoder.finish();
        // A connection that went is the stream's to say; a device that could not be read is
        // the pen's.
        if (!quit_ && ssh_.alive()) {
          // Gives the ssh client up to 500 ms to end, then asks about the connection again, as its
          // loss may show only after the pipe has closed.
          pen_->client().wait_for(500ms);
          if (ssh_.alive()) {
            const std::string said = said_by(pen_->client());
            missing("cannot read the pen on the tablet" + (said.empty() ? "" : " (" + said + ")"));
          }
        }
      } else {
        reports.clear();
        decoder.feed({buffer.data(), static_cast<std::size_t>(got)}, arrived, reports);
        for (const PenReport& report : reports) exchange_.publish_pen(report);
        if (!reports.empty()) last_report_ = arrived.time_since_epoch().count();
      }
      // Also reached after finish(), so a problem found at the end of the stream is still
      // reported.
      if (auto problem = decoder.take_problem(); problem && !notes_.problem_said) {
        notes_.problem_said = true;
        if (say_) say_("the pen's records: " + *problem + " (said once)");
      }
    }
    if (touch_open && ready[1].revents != 0) {
      const ssize_t got = ::read(ready[1].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        touch_open = false;
      } else {
        touches.clear();
        touch_cutter.feed({buffer.data(), static_cast<std::size_t>(got)}, touches);
        // Touch records are not published; they only count as activity that puts off resting.
        if (!touches.empty()) last_report_ = arrived.time_since_epoch().count();
      }
    }
  }
}

RestWatch::RestWatch(SshConnection& ssh, long pixrelay_pid, RestSettings settings,
                     const PenChannel& pen, PictureExchange& exchange,
                     std::function<void(bool)> hold,
                     std::function<void(const std::string&)> verbose)
    : exchange_(exchange),
      pen_(pen),
      hold_(std::move(hold)),
      verbose_(std::move(verbose)),
      plan_(settings, Clock::now()) {
  // With resting disabled there is neither controller nor thread, and the destructor has nothing
  // to join or tell.
  if (!settings.enabled) return;
  auto started = ssh.start_remote(
      "/bin/sh",
      "-c " + sh_quote(rest_controller_script()) + " rest " + std::to_string(pixrelay_pid),
      ChildStream::pipe(), ChildStream::null());
  if (!started) {
    if (verbose_) verbose_("cannot start the rest controller: " + started.error());
    return;
  }
  controller_ = std::move(*started);
  thread_ = std::thread([this] { watch(); });
}

RestWatch::~RestWatch() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
  if (controller_) {
    // Sent after the join, so no command from watch() can follow it, and before end(), while the
    // controller can still read it.
    tell("wake\n");
    controller_->end();
  }
  // Undoes what watch() set if it stopped in the middle of a rest; otherwise the exchange and the
  // stall watch would stay in the resting state.
  if (plan_.resting()) {
    exchange_.set_resting(false);
    hold_(false);
  }
}

void RestWatch::tell(const std::string& line) {
  const int fd = controller_->client().in.get();
  if (fd < 0) return;
  // A few bytes into an empty pipe; a controller that went away is an error, not a signal.
  (void)!::write(fd, line.data(), line.size());
}

void RestWatch::watch() {
  std::uint64_t nudges = exchange_.state().nudges;
  // The clock's epoch, so until the first nudge the maximum below is the pen channel's time.
  // Nudges counted before this thread started are the baseline and do not count as activity.
  Clock::time_point nudged{};
  std::uint64_t bytes = exchange_.state().figures.compressed_bytes;
  auto bytes_came = Clock::now();
  Clock::time_point looked_at{};
  std::uint64_t looked_from = 0;
  while (!quit_) {
    std::this_thread::sleep_for(20ms);
    const StreamState state = exchange_.state();
    const auto now = Clock::now();
    if (state.nudges != nudges) {
      nudges = state.nudges;
      nudged = now;
    }
    if (state.figures.compressed_bytes != bytes) {
      bytes = state.figures.compressed_bytes;
      bytes_came = now;
    }
    // Read before step(), which may change it; the comparisons below find the moments when resting
    // begins and ends.
    const bool was_resting = plan_.resting();
    // The last argument is true once the compressed byte count has stood still for REST_DRAINED.
    const RestStep step = plan_.step(now, std::max(pen_.last_report(), nudged),
                                     state.figures.passes, now - bytes_came >= REST_DRAINED);
    if (step == RestStep::none) continue;
    // The watch is held before pixrelay stops and let go only after it went on.
    if (plan_.resting() && !was_resting) hold_(true);
    tell(rest_line(step));
    if (step == RestStep::look) {
      looked_at = now;
      // Kept to measure the look: with 40 passes here and 43 at the next rest step, the message
      // says 3 passes.
      looked_from = state.figures.passes;
    } else if (step == RestStep::rest && was_resting && looked_at != Clock::time_point{} &&
               verbose_) {
      verbose_("resting: a fresh look took " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - looked_at).count()) +
               " ms and " + std::to_string(state.figures.passes - looked_from) + " passes");
      looked_at = {};
    }
    if (plan_.resting() != was_resting) {
      exchange_.set_resting(plan_.resting());
      if (verbose_) verbose_(plan_.resting() ? "resting: nobody writes" : "awake");
    }
    if (!plan_.resting() && was_resting) hold_(false);
  }
}

}  // namespace pixrelay::view
