/*
 * Runs a helper process on the tablet over ssh and rests the tablet's stream while nobody writes.
 * The channel's constructor starts the helper, then a reading thread cuts its output into lines
 * and turns each into published pen reports, a queue report, a reason for having no pointer, or a
 * step of an atomic counter. The rest watch has a second thread that samples those counters and
 * the exchange's state, lets the plan decide, and answers through the channel's `tell`. It keeps a
 * reference to the channel and writes to it while being destroyed, so it has to go first.
 */
#include "tablet/companion.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "error/agreements.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;
namespace kind = agreed::companion_report;

// What a command wrote on standard error, less the process id line, as one line.
std::string said_by(ChildProcess& client) {
  // Empty lines are dropped and the others joined, so "a\n\nb\n" becomes "a; b".
  std::string kept;
  const std::string text = client.errors.text(200ms);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (!line.empty() && !line.starts_with(REMOTE_PID_NOTE)) {
      if (!kept.empty()) kept += "; ";
      kept += line;
    }
    // For a last line without a newline this lands one past the end, which ends the loop.
    start = end + 1;
  }
  return kept;
}

// The records of a pen report line ("1:320:1 3:0:10483 0:0:0"); nothing for a malformed one.
std::optional<std::vector<InputRecord>> pen_records(std::string_view text) {
  // Empty text gives an empty list, not a failure; one bad word rejects the whole line, so a
  // partly read group of records never reaches the decoder.
  std::vector<InputRecord> records;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    // In "1:320:1" the colons are at 1 and 5, so the code is the three characters from 2. A single
    // colon makes both positions equal and is refused; with a third colon the middle part holds
    // one, and the number parser stops short of its end.
    const std::size_t first = word.find(':'), second = word.rfind(':');
    if (first == std::string_view::npos || first == second) return std::nullopt;
    InputRecord record;
    const auto parse = [](std::string_view part, auto& into) {
      // A number too large for the record's field is an error here too, so it is refused instead
      // of cut to fit.
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), into);
      return error == std::errc{} && end == part.data() + part.size() && !part.empty();
    };
    if (!parse(word.substr(0, first), record.type) ||
        !parse(word.substr(first + 1, second - first - 1), record.code) ||
        !parse(word.substr(second + 1), record.value)) {
      return std::nullopt;
    }
    records.push_back(record);
  }
  return records;
}

}  // namespace

// The last report starts at the present time, so idle time is counted from the channel's start. If
// the helper cannot be started, `command_` stays null and no thread exists: `running()` is then
// false and `tell` does nothing.
CompanionChannel::CompanionChannel(SshConnection& ssh, const Settings& settings,
                                   PictureExchange& exchange,
                                   std::function<void(const std::string&)> say, PenNotes& notes,
                                   std::function<void(const LatenessReport&)> queue)
    : ssh_(ssh),
      exchange_(exchange),
      say_(std::move(say)),
      notes_(notes),
      queue_(std::move(queue)),
      pen_name_(settings.pen_name),
      decoder_(settings.axes),
      last_report_(Clock::now().time_since_epoch().count()) {
  std::string arguments = "--pixrelay " + std::to_string(settings.pixrelay) + " --inputs --queue " +
                          (settings.tcp_port ? std::to_string(*settings.tcp_port) : "ssh");
  // Over ssh the relay's grants pace the stream; the companion paces only --tcp's.
  if (settings.tcp_port) arguments += " --pace " + std::to_string(PACE_BOUND);
  arguments += " --pen-name " + sh_quote(settings.pen_name) + " --touch-name " +
               sh_quote(settings.touch_name) + " --record-bytes " +
               std::to_string(settings.record_bytes);
  if (!settings.root.empty()) arguments += " --root " + sh_quote(settings.root);
  if (settings.picture) arguments += " --picture " + sh_quote(*settings.picture);
  // Standard input stays open as long as the viewer wants the companion: its end (the viewer
  // gone, however it went) ends it on the tablet.
  auto started =
      ssh.start_remote(settings.program, arguments, ChildStream::pipe(), ChildStream::pipe());
  if (!started) {
    missing("cannot start " + std::string(agreed::COMPANION_NAME) +
            " on the tablet: " + started.error());
    return;
  }
  // Has to be set before the thread starts, because `read_reports` uses it at once.
  command_ = std::move(*started);
  thread_ = std::thread([this] { read_reports(); });
}

// The thread is joined before the command is ended, since it reads from that command's pipe and
// would take a deliberate end for a failure. An idle thread notices the flag within one poll of
// 100 ms.
CompanionChannel::~CompanionChannel() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
  if (command_) command_->end();
}

void CompanionChannel::tell(const std::string& line) {
  if (!command_) return;
  const int fd = command_->client().in.get();
  if (fd < 0) return;
  // A few bytes into an empty pipe; a companion that went away is an error, not a signal.
  (void)!::write(fd, line.data(), line.size());
}

void CompanionChannel::missing(const std::string& why) {
  // The exchange gets the newest reason each time, while the user is told just the first; `notes_`
  // belongs to the caller, so that holds across channels.
  exchange_.set_no_pointer(why);
  if (notes_.missing_said) return;
  notes_.missing_said = true;
  if (say_) say_("no pointer: " + why + "; the screen is shown without it");
}

void CompanionChannel::report(std::string_view line, Clock::time_point arrived) {
  if (line.empty()) return;
  const char what = line[0];
  // The kind is one character and a separator follows it, so the content starts at index 2. For
  // the content "pen absent", `device` gives "pen" and `after_device` gives "absent".
  const std::string_view rest = line.size() > 2 ? line.substr(2) : std::string_view();
  const auto device = [&] { return rest.substr(0, rest.find(' ')); };
  const auto after_device = [&] {
    const std::size_t space = rest.find(' ');
    return space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  };
  switch (what) {
    case kind::PEN:
      if (auto records = pen_records(rest)) {
        const auto bytes = encode_input_records(*records);
        reports_.clear();
        decoder_.feed(bytes, arrived, reports_);
        for (const PenReport& pen : reports_) exchange_.publish_pen(pen);
        // Only records that complete a pen report count as activity; a malformed line or an
        // unfinished group leaves the time as it was.
        if (!reports_.empty()) last_report_ = arrived.time_since_epoch().count();
        if (auto problem = decoder_.take_problem(); problem && !notes_.problem_said) {
          notes_.problem_said = true;
          if (say_) say_("the pen's records: " + *problem + " (said once)");
        }
      }
      return;
    case kind::TOUCH:
    case kind::KEY:
      last_report_ = arrived.time_since_epoch().count();
      return;
    case kind::QUEUE:
      if (auto queued = parse_lateness_line(rest, arrived); queued && queue_) queue_(*queued);
      return;
    case kind::STOPPED:
      ++stops_;
      return;
    case kind::GOING:
      ++goes_;
      return;
    case kind::CHANGED:
      ++changes_;
      return;
    case kind::OPENED:
      if (device() == "pen") exchange_.set_no_pointer("");
      return;
    case kind::CANNOT:
      // Failures of the other devices are ignored: they do not affect the pointer.
      if (device() != "pen") return;
      if (after_device() == "absent") {
        missing("the tablet has no pen device (no \"" + pen_name_ +
                "\" in /proc/bus/input/devices)");
      } else {
        missing("cannot read the pen on the tablet (" + std::string(after_device()) + ")");
      }
      return;
    default:
      return;
  }
}

void CompanionChannel::read_reports() {
  std::string pending;
  std::vector<char> buffer(16 << 10);
  const int fd = command_->client().out.get();
  while (!quit_) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll goes back to the loop's test, which is how `quit_` is seen
    // while the helper is silent.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // A connection that went is the stream's to say; a companion that ended by itself is
      // the pen's.
      if (!quit_ && ssh_.alive()) {
        // The pipe can close before the connection's loss is noticed, so the connection is checked
        // again after this wait and a lost link is not blamed on the helper.
        command_->client().wait_for(500ms);
        if (ssh_.alive()) {
          const std::string said = said_by(command_->client());
          missing(std::string(agreed::COMPANION_NAME) + " ended on the tablet" +
                  (said.empty() ? "" : " (" + said + ")"));
        }
      }
      return;
    }
    // Taken once per read, so all lines finished by the same chunk share one arrival time.
    const auto arrived = Clock::now();
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      report(std::string_view(pending).substr(start, end - start), arrived);
    }
    // Keeps an unfinished line for the next read: after "A\nB\nC" two lines are reported and "C"
    // stays.
    pending.erase(0, start);
  }
}

RestWatch::RestWatch(RestSettings settings, CompanionChannel& companion, PictureExchange& exchange,
                     std::function<void(bool)> hold,
                     std::function<void(const std::string&)> verbose)
    : exchange_(exchange),
      companion_(companion),
      hold_(std::move(hold)),
      verbose_(std::move(verbose)),
      plan_(settings, Clock::now()) {
  // Without a thread the plan is never stepped.
  if (!settings.enabled || !companion.running()) return;
  thread_ = std::thread([this] { watch(); });
}

RestWatch::~RestWatch() {
  quit_ = true;
  // After the join nothing else touches `plan_`, so it can be read below without a lock. The wake
  // line goes out before the hold is released, because the stream is still silent until then.
  if (thread_.joinable()) thread_.join();
  companion_.tell("wake\n");
  if (plan_.resting()) {
    exchange_.set_resting(false);
    hold_(false);
  }
}

void RestWatch::watch() {
  std::uint64_t nudges = exchange_.state().nudges;
  Clock::time_point nudged{};
  std::uint64_t bytes = exchange_.state().figures.compressed_bytes;
  // Starting from now means the stream cannot count as drained until `REST_DRAINED` has passed
  // without new bytes.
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
    // Drained: the companion said pixrelay stopped, and nothing has come since for a moment.
    const bool stopped = companion_.stops() > companion_.goes();
    const bool drained = stopped && now - bytes_came >= REST_DRAINED;
    const bool was_resting = plan_.resting();
    // A nudge counts as activity just as a pen, touch or key report does; the later of the two
    // times is used.
    const RestStep step = plan_.step(now, std::max(companion_.last_report(), nudged),
                                     state.figures.passes, drained, companion_.changes());
    if (step == RestStep::none) continue;
    // The watch is held before pixrelay stops and let go only after it went on.
    if (plan_.resting() && !was_resting) hold_(true);
    companion_.tell(rest_line(step));
    if (step == RestStep::look) {
      looked_at = now;
      // With 40 passes here and 42 when the plan rests again, the look is reported as 2 passes.
      looked_from = state.figures.passes;
    } else if (step == RestStep::rest && was_resting && looked_at != Clock::time_point{} &&
               verbose_) {
      verbose_("resting: a fresh look took " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - looked_at).count()) +
               " ms and " + std::to_string(state.figures.passes - looked_from) + " passes");
      // The zero time marks that no look is under way, so a later rest step does not report the
      // same one again.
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
