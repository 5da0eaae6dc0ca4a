#include "pipeline.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "decoder.h"
#include "detect.h"
#include "os_text.h"

namespace pixrelay::view {
namespace {

constexpr std::size_t READ_CHUNK = std::size_t{256} << 10;
// Room for two of the longest passes detection looks for, and what one read may add beyond.
constexpr std::size_t PROBE_CAPACITY = 2 * MAX_DETECTED_PASS + READ_CHUNK;
// Detection is tried again after this much more of the stream, not after every read.
constexpr std::size_t PROBE_STEP = std::size_t{1} << 20;
constexpr auto POLL_INTERVAL_MS = 200;
// How often a pass held back for --input-rate looks whether the run is stopping.
constexpr auto POLL_PACE = std::chrono::milliseconds(50);

// Passes per second and compressed bytes per pass over about the last second.
class Figures {
 public:
  void pass(Clock::time_point now, std::uint64_t compressed) {
    times_[next_ % times_.size()] = now;
    bytes_[next_ % bytes_.size()] = compressed;
    ++next_;
  }
  StreamFigures figures(Clock::time_point now, std::uint64_t compressed) const {
    StreamFigures out{.passes = next_, .compressed_bytes = compressed};
    if (next_ == 0) return out;
    const std::uint64_t newest = next_ - 1;
    std::uint64_t oldest = newest;
    const std::uint64_t limit = next_ > times_.size() ? next_ - times_.size() : 0;
    while (oldest > limit &&
           now - times_[(oldest - 1) % times_.size()] <= std::chrono::seconds(1)) {
      --oldest;
    }
    const double span = std::chrono::duration<double>(times_[newest % times_.size()] -
                                                      times_[oldest % times_.size()])
                            .count();
    if (newest > oldest && span > 0) {
      out.passes_per_second = static_cast<double>(newest - oldest) / span;
      out.kilobytes_per_pass =
          static_cast<double>(bytes_[newest % bytes_.size()] - bytes_[oldest % bytes_.size()]) /
          static_cast<double>(newest - oldest) / 1000.0;
    } else {
      out.kilobytes_per_pass =
          static_cast<double>(compressed) / static_cast<double>(next_) / 1000.0;
    }
    // A stream that stopped moving has no rate, whatever its last second was.
    if (now - times_[newest % times_.size()] > std::chrono::seconds(2)) out.passes_per_second = 0;
    return out;
  }

 private:
  std::array<Clock::time_point, 512> times_{};
  std::array<std::uint64_t, 512> bytes_{};
  std::uint64_t next_ = 0;
};

// When to try to find the layout next after `filled` bytes: a little later, and no later than
// where another whole pass of one of the table's lengths is in.
std::size_t next_probe_after(std::size_t filled) {
  std::size_t next = filled + PROBE_STEP;
  for (const Layout& known : known_layouts()) {
    const std::size_t passes = filled / known.pass_length + 1;
    if (passes >= 2) next = std::min(next, passes * known.pass_length);
  }
  return next;
}

class Pipeline {
 public:
  Pipeline(const PipelineSettings& settings, PictureExchange& exchange)
      : settings_(settings),
        exchange_(exchange),
        layout_(settings.layout),
        decoder_(settings.verify_content) {}

  std::expected<StreamEnd, std::string> run(int fd);

 private:
  void say(const std::string& text) const {
    if (settings_.say) settings_.say(text);
  }
  std::expected<void, std::string> start_passes();
  std::expected<void, std::string> start_detecting();
  std::expected<void, std::string> detect(bool at_end);
  std::expected<void, std::string> use_layout(const Layout& layout, std::size_t first_pass,
                                              bool certain);
  std::expected<void, std::string> pass_done(const std::uint8_t* pass, const std::uint8_t* before,
                                             Clock::time_point arrived,
                                             std::optional<bool> differs = std::nullopt);
  void compare_new_bytes();
  bool in_place(const std::uint8_t* pass, const std::uint8_t* before, bool differs);
  bool moved_away(const std::uint8_t* pass);
  StreamEnd moved() const;
  Clock::time_point paced(Clock::time_point arrived);
  void publish(const std::uint8_t* pass, Clock::time_point arrived);
  std::expected<StreamEnd, std::string> finish(bool stopped);

  const PipelineSettings& settings_;
  PictureExchange& exchange_;
  std::optional<Layout> layout_;
  FrameDecoder decoder_;
  std::uint64_t produced_ = 0;  // decoded bytes of the stream so far

  // While the layout is being found, the stream collects in `store_` from 0 on, beginning at
  // byte `probe_origin_` of the stream; once it is known, `store_` holds two passes and the
  // stream alternates between them, so that each pass can be compared with the one before.
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t capacity_ = 0;
  bool detecting_ = false;
  std::uint64_t probe_origin_ = 0;
  std::size_t filled_ = 0;      // while detecting: bytes collected
  std::size_t next_probe_ = 0;  // while detecting: when to try again
  // A layout found on little evidence: looked for again once the screen changes.
  bool tentative_ = false;
  int filling_ = 0;          // which of the two pass places is being filled
  std::size_t in_pass_ = 0;  // its bytes so far
  // How much of it has been compared with the pass before, and whether they differ so far.
  std::size_t compared_to_ = 0;
  bool differs_ = false;
  bool whole_compared_ = false;  // the comparison ran from the pass's first byte
  bool previous_ = false;        // the other pass place holds the pass before this one
  // The layout was just chosen: its first pass is shown without question.
  bool fresh_ = false;

  std::uint64_t passes_ = 0;
  std::optional<Clock::time_point> paced_from_;  // with a rate: when the first pass came
  bool published_ = false;
  // The first picture, kept back until the file it came from has been read to its end.
  bool hold_first_ = false;
  std::optional<std::pair<Picture, Clock::time_point>> first_held_;
  Picture picture_;
  Figures figures_;

  // With watch_place: whether the first picture shown repeats itself (then copies tell
  // nothing), whether a change is still to be looked at and when next; why the stream is to
  // end, or the rival place that changed first.
  bool repeats_ = false;
  bool place_check_due_ = false;
  Clock::time_point next_place_check_{};
  std::string look_again_;
  std::optional<std::size_t> copy_distance_;
  std::optional<Layout> changed_first_;
  Clock::time_point next_look_ask_{};  // when look_asked is asked next
};

// look_asked is asked this often, not at every read.
constexpr auto LOOK_ASK_INTERVAL = std::chrono::milliseconds(200);

// A changed picture is looked at at most this often: the look takes a few decodes' time, and a
// picture that moved still shows within a second.
constexpr auto PLACE_CHECK_INTERVAL = std::chrono::seconds(1);

// The shortest move a copy is looked for at: a ruled page repeats itself every few rows.
std::size_t shortest_move(const Layout& layout) { return layout.picture_bytes() / 8; }

std::expected<void, std::string> Pipeline::start_passes() {
  const std::size_t length = layout_->pass_length;
  // Checked, so that a pass that cannot be held is refused instead of wrapping the size.
  if (length > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected("cannot hold two passes of " + with_commas(length) + " bytes");
  }
  if (!store_ || capacity_ < 2 * length) {
    capacity_ = 2 * length;
    // Not value-initialised: the pages are touched only as the stream fills them.
    store_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!store_) {
      capacity_ = 0;
      return std::unexpected("cannot hold two passes of " + with_commas(length) +
                             " bytes: out of memory");
    }
  }
  detecting_ = false;
  return {};
}

// Collecting from the next byte of the stream on, to find the layout (again).
std::expected<void, std::string> Pipeline::start_detecting() {
  if (!store_ || capacity_ < PROBE_CAPACITY) {
    capacity_ = PROBE_CAPACITY;
    store_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!store_) {
      capacity_ = 0;
      return std::unexpected(std::string("cannot hold the stream's start: out of memory"));
    }
  }
  detecting_ = true;
  previous_ = false;
  probe_origin_ = produced_;
  filled_ = 0;
  next_probe_ = 2 * SCREEN_PIXELS;
  return {};
}

// The layout from `first_pass` in the collected bytes on: the complete passes collected so far,
// each against the one before it; then the last complete one and the rest move to the two pass
// places.
std::expected<void, std::string> Pipeline::use_layout(const Layout& layout, std::size_t first_pass,
                                                      bool certain) {
  layout_ = layout;
  tentative_ = !certain;
  fresh_ = true;
  previous_ = false;
  // A pass that changes a guess's screen starts the search again (detecting_ once more).
  detecting_ = false;
  const std::size_t pass = layout_->pass_length;
  const std::size_t complete = filled_ >= first_pass ? (filled_ - first_pass) / pass : 0;
  const auto now = Clock::now();
  const std::uint8_t* base = store_.get() + first_pass;
  for (std::size_t i = 0; i < complete; ++i) {
    auto done = pass_done(base + i * pass, i > 0 ? base + (i - 1) * pass : nullptr, now);
    if (!done) return done;
    if (detecting_) return {};
  }
  const std::size_t consumed = first_pass + complete * pass;
  const std::size_t rest = filled_ > consumed ? filled_ - consumed : 0;
  if (complete > 0) {
    std::memmove(store_.get(), base + (complete - 1) * pass, pass);
    std::memmove(store_.get() + pass, base + complete * pass, rest);
    filling_ = 1;
    in_pass_ = rest;
    previous_ = true;
  } else if (first_pass == 0) {
    filling_ = 0;  // at the end, with less than one pass
    in_pass_ = rest;
  } else {
    // Not a whole pass after the place where one begins: nothing to keep.
    filling_ = 0;
    in_pass_ = 0;
  }
  compared_to_ = 0;
  differs_ = false;
  whole_compared_ = published_ && previous_;
  return start_passes();
}

std::expected<void, std::string> Pipeline::detect(bool at_end) {
  std::span<const std::uint8_t> start(store_.get(), filled_);
  const bool again = probe_origin_ > 0;
  if (blank_stretch(start) && filled_ >= SCREEN_PIXELS) {
    // Any layout shows a blank screen the same: show it, and look again once it changes.
    if (!layout_) {
      say("the screen is blank, which any layout shows the same: the layout is not known yet");
      auto used = use_layout(known_layouts().front(), 0, false);
      if (!used) return used;
      if (passes_ == 0 && !detecting_) {
        // Less than a pass of the table's shortest: the blank picture all the same.
        publish(store_.get(), Clock::now());
      }
      return {};
    }
    // Cleared while the layout was being looked for again: shown in the one there is.
    const std::size_t pass = layout_->pass_length;
    return use_layout(*layout_, static_cast<std::size_t>((pass - probe_origin_ % pass) % pass),
                      false);
  }
  std::optional<Finding> finding = find_layout(start, probe_origin_);
  if (!finding && at_end && !again) {
    // Too little for two passes: a known pass that the stream's length is a whole number of,
    // longest first, if its picture looks right.
    for (auto known = known_layouts().rbegin(); known != known_layouts().rend(); ++known) {
      if (filled_ >= known->pass_length && filled_ % known->pass_length == 0 &&
          looks_right(start.first(known->pass_length), *known)) {
        finding = Finding{.layout = *known,
                          .first_pass = 0,
                          .doubt = shows_enough(start.first(known->pass_length), *known)
                                       ? std::string()
                                       : std::string("the screen shows too little yet")};
        break;
      }
    }
  }
  if (!finding) {
    if (!at_end && filled_ < PROBE_CAPACITY - READ_CHUNK) return {};
    if (again && layout_) {
      // The screen changes too much to tell: keep the layout there is, at its passes.
      const std::size_t pass = layout_->pass_length;
      const std::size_t first = static_cast<std::size_t>((pass - probe_origin_ % pass) % pass);
      return use_layout(*layout_, first, false);
    }
    if (filled_ < SCREEN_PIXELS) {
      return std::unexpected("the stream ended before the first complete picture: it holds " +
                             with_commas(filled_) + " bytes, fewer than a picture of the " +
                             std::to_string(SCREEN_WIDTH) + " x " + std::to_string(SCREEN_HEIGHT) +
                             " screen needs (" + with_commas(SCREEN_PIXELS) + " bytes)");
    }
    return std::unexpected("cannot find the layout in the first " + with_commas(filled_) +
                           " bytes of the stream; name it with --firmware, --layout or --window");
  }
  if (finding->wait && !at_end && filled_ < PROBE_CAPACITY - READ_CHUNK) return {};
  const bool certain = finding->doubt.empty() && !finding->wait;
  const bool changed = !layout_ || *layout_ != finding->layout;
  if (certain) {
    if (changed || tentative_) {
      say(std::string(again && changed && !tentative_ ? "the layout changed: "
                                                      : "found the layout: ") +
          describe(finding->layout) + "; pin it with " + pinning_options(finding->layout));
    }
  } else if (changed) {
    const std::string doubt =
        finding->doubt.empty() ? "it could be half of a longer pass" : finding->doubt;
    say("guessed the layout: " + describe(finding->layout) + " (" + doubt + ")" +
        (at_end ? "" : "; looking again when the screen changes"));
  }
  return use_layout(finding->layout, finding->first_pass, certain);
}

// Waits until the pass is due at the rate asked for, counted from the first pass; returns when
// it counts as arrived. A stop ends the wait.
Clock::time_point Pipeline::paced(Clock::time_point arrived) {
  if (!paced_from_) paced_from_ = arrived;
  const std::chrono::duration<double> after(static_cast<double>(passes_) /
                                            static_cast<double>(settings_.passes_per_second));
  const auto due = *paced_from_ + std::chrono::duration_cast<Clock::duration>(after);
  for (auto now = Clock::now(); now < due; now = Clock::now()) {
    if (exchange_.stopping()) return now;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, POLL_PACE));
  }
  return std::max(arrived, due);
}

void Pipeline::publish(const std::uint8_t* pass, Clock::time_point arrived) {
  // A file whose first picture is held shows that one alone: the later ones need no converting,
  // and the held one no second copy (a colour picture is 10 MB).
  if (hold_first_ && first_held_) return;
  exchange_.take_back(picture_);
  convert_pass({pass, layout_->pass_length}, *layout_, settings_.turn, picture_, settings_.colours);
  published_ = true;
  if (settings_.keep_shown) {
    settings_.keep_shown({pass, layout_->pass_length}, *layout_, picture_);
  }
  if (hold_first_) {
    first_held_.emplace(std::move(picture_), arrived);
    return;
  }
  exchange_.publish(picture_, arrived);
}

// Compares what the last decode step added to the pass being filled with the same bytes of the
// pass before, while they are still in the cache (comparing whole passes afterwards reads both
// from memory again). Stops at the first difference.
void Pipeline::compare_new_bytes() {
  const std::size_t from = std::max(compared_to_, layout_->offset);
  const std::size_t to = std::min(in_pass_, layout_->offset + layout_->picture_bytes());
  compared_to_ = in_pass_;
  if (differs_ || !published_ || !previous_ || from >= to) return;
  const std::uint8_t* now = store_.get() + filling_ * layout_->pass_length;
  const std::uint8_t* before = store_.get() + (1 - filling_) * layout_->pass_length;
  differs_ = std::memcmp(now + from, before + from, to - from) != 0;
}

// With watch_place, whether the pass still shows the picture where the layout has it; false ends
// the stream (look_again_ or changed_first_ says why). `differs`: from the pass before.
bool Pipeline::in_place(const std::uint8_t* pass, const std::uint8_t* before, bool differs) {
  if (!settings_.rivals.empty()) {
    // Each place against the pass before (`differs` is the shown place's alone).
    if (!before) return true;
    // Which of the places changed: when some did and others not yet, the first that did is
    // the one written before it is shown. All at once tells nothing.
    std::size_t changed = 0;
    std::optional<Layout> first;
    const auto look = [&](const Layout& place) {
      const std::size_t from = place.offset, length = place.picture_bytes();
      if (from + length > layout_->pass_length) return;  // not in this window: never chosen
      if (std::memcmp(pass + from, before + from, length) == 0) return;
      ++changed;
      if (!first) first = place;
    };
    look(*layout_);
    for (const Layout& rival : settings_.rivals) look(rival);
    if (changed == 0 || changed == settings_.rivals.size() + 1) return true;
    changed_first_ = first;
    return false;
  }
  if (Clock::now() < settings_.watch_after) return true;
  place_check_due_ |= differs;
  return !moved_away(pass);
}

// Whether the pass shows that the picture moved: it no longer looks right, or it shows itself
// beside a copy. Looked at when a change asked for it and the last look is long enough ago (the
// run looks at the newest pass once due, so that a change followed by silence, a tablet that
// rests again, is looked at too).
bool Pipeline::moved_away(const std::uint8_t* pass) {
  const auto now = Clock::now();
  if (!place_check_due_ || now < next_place_check_) return false;
  place_check_due_ = false;
  next_place_check_ = now + PLACE_CHECK_INTERVAL;
  if (!looks_right({pass, layout_->pass_length}, *layout_)) {
    look_again_ = "the picture no longer looks right where it was";
    return true;
  }
  if (repeats_) return false;
  const auto distance =
      find_repeat({pass + layout_->offset, layout_->picture_bytes()}, shortest_move(*layout_));
  if (!distance) return false;
  look_again_ = "the picture shows a copy of itself, as when it is drawn at a new place";
  copy_distance_ = *distance;
  return true;
}

StreamEnd Pipeline::moved() const {
  return {.pictures = passes_,
          .reason = "the picture may have moved in the tablet's memory",
          .layout = layout_,
          .look_again = look_again_,
          .copy_distance = copy_distance_,
          .changed_first = changed_first_};
}

std::expected<void, std::string> Pipeline::pass_done(const std::uint8_t* pass,
                                                     const std::uint8_t* before,
                                                     Clock::time_point arrived,
                                                     std::optional<bool> differs) {
  if (settings_.passes_per_second > 0) arrived = paced(arrived);
  ++passes_;
  figures_.pass(arrived, decoder_.consumed());
  exchange_.update_figures(figures_.figures(arrived, decoder_.consumed()));
  const std::span<const std::uint8_t> whole(pass, layout_->pass_length);
  if (!published_ && settings_.layout) {
    // A layout named by the user is checked by its picture: a 4-byte layout's alpha bytes, a
    // 2-byte layout's gray fields and a wrong row length show at once, a page turned between
    // the first passes does not matter.
    if (!looks_right(whole, *layout_)) {
      return std::unexpected(
          "the stream's passes do not fit " +
          (layout_->name.empty() ? std::string("the layout given") : "layout " + layout_->name) +
          " (" + with_commas(layout_->pass_length) +
          " bytes a pass): its picture does not look right; name another with --firmware or "
          "--layout, or leave it out to find it");
    }
  }
  if (published_) {
    // A still screen: nothing to convert or draw.
    const std::size_t offset = layout_->offset, length = layout_->picture_bytes();
    if (!differs) differs = !before || std::memcmp(pass + offset, before + offset, length) != 0;
    if (settings_.watch_place && !in_place(pass, before, *differs)) return {};
    if (!*differs) return {};
    if (!settings_.layout && !fresh_) {
      if (tentative_) return start_detecting();
      if (!looks_right(whole, *layout_)) {
        say("the picture no longer looks right in the layout found: looking for it again");
        return start_detecting();
      }
    }
  }
  if (settings_.watch_place && !published_ && settings_.rivals.empty()) {
    repeats_ = find_repeat(whole.subspan(layout_->offset, layout_->picture_bytes()),
                           shortest_move(*layout_))
                   .has_value();
  }
  fresh_ = false;
  publish(pass, arrived);
  return {};
}

std::expected<StreamEnd, std::string> Pipeline::finish(bool stopped) {
  StreamEnd end{.pictures = passes_, .finished = false, .stopped = stopped};
  if (stopped) {
    end.reason = "stopped";
    end.layout = layout_;
    return end;
  }
  const auto cut = decoder_.cut_off();
  if (!cut) return std::unexpected(cut.error());
  end.finished = decoder_.at_frame_end();
  if (detecting_) {
    if (!layout_ && filled_ == 0) {
      return std::unexpected(
          std::string("the stream ended before the first complete picture: it holds no bytes"));
    }
    if (auto found = detect(true); !found) return std::unexpected(found.error());
  }
  end.layout = layout_;
  end.pictures = passes_;
  const std::size_t pass = layout_->pass_length;
  if (passes_ == 0 && !published_) {
    const std::size_t have = detecting_ ? filled_ : in_pass_;
    return std::unexpected("the stream ended before the first complete picture: it holds " +
                           with_commas(have) + " bytes, less than one pass of " +
                           with_commas(pass) + " bytes" +
                           (layout_->name.empty() ? "" : " (layout " + layout_->name + ")"));
  }
  if (first_held_) {
    // The file was read to its end and every check held.
    exchange_.publish(first_held_->first, first_held_->second);
    first_held_.reset();
  }
  const std::string pictures = std::to_string(passes_) + (passes_ == 1 ? " picture" : " pictures");
  if (!detecting_ && in_pass_ > 0) {
    end.reason =
        "the stream was cut off " + with_commas(in_pass_) + " bytes into a pass, after " + pictures;
  } else if (end.finished) {
    end.reason = "the stream ended after " + pictures;
  } else {
    end.reason = "the stream was cut off (" + *cut + ") after " + pictures;
  }
  return end;
}

std::expected<StreamEnd, std::string> Pipeline::run(int fd) {
  struct stat file {};
  hold_first_ = settings_.first_when_verified && ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[READ_CHUNK]);
  if (layout_) {
    if (auto started = start_passes(); !started) return std::unexpected(started.error());
  } else {
    if (auto started = start_detecting(); !started) return std::unexpected(started.error());
  }

  Clock::duration waited{};  // in poll since the last read
  for (;;) {
    if (exchange_.stopping()) return finish(true);
    if (place_check_due_ && !detecting_ && previous_ &&
        moved_away(store_.get() + (1 - filling_) * layout_->pass_length)) {
      return moved();
    }
    if (settings_.look_asked && Clock::now() >= next_look_ask_) {
      next_look_ask_ = Clock::now() + LOOK_ASK_INTERVAL;
      if (std::string why = settings_.look_asked(); !why.empty()) {
        look_again_ = std::move(why);
        return moved();
      }
    }
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const auto polling = Clock::now();
    const int polled = ::poll(&ready, 1, POLL_INTERVAL_MS);
    waited += Clock::now() - polling;
    if (polled < 0 && errno != EINTR)
      return std::unexpected("cannot read the stream: " + os_text(errno));
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, input.get(), READ_CHUNK);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("cannot read the stream: " + os_text(errno));
    }
    if (got == 0) return finish(false);
    const auto arrived = Clock::now();
    if (settings_.received) settings_.received(static_cast<std::size_t>(got), waited);
    waited = {};

    std::span<const std::uint8_t> rest(input.get(), static_cast<std::size_t>(got));
    for (;;) {
      std::uint8_t* to;
      std::size_t room;
      if (!detecting_) {
        to = store_.get() + filling_ * layout_->pass_length + in_pass_;
        room = layout_->pass_length - in_pass_;
      } else {
        // No further than the next try, so that a screen still for a few passes is judged on
        // those passes, before a change comes into the same stretch.
        to = store_.get() + filled_;
        room = std::min(capacity_, next_probe_) - filled_;
      }
      auto step = decoder_.decode(rest, {to, room});
      if (!step) return std::unexpected(step.error());
      rest = rest.subspan(step->consumed);
      produced_ += step->produced;
      if (!detecting_) {
        in_pass_ += step->produced;
        compare_new_bytes();
        if (in_pass_ == layout_->pass_length) {
          const std::uint8_t* before =
              previous_ ? store_.get() + (1 - filling_) * layout_->pass_length : nullptr;
          auto done = pass_done(store_.get() + filling_ * layout_->pass_length, before, arrived,
                                whole_compared_ ? std::optional<bool>(differs_) : std::nullopt);
          if (!done) return std::unexpected(done.error());
          if (!look_again_.empty() || changed_first_) return moved();
          if (detecting_) continue;  // the screen changed under a guess: looking again
          previous_ = true;
          filling_ = 1 - filling_;
          in_pass_ = 0;
          compared_to_ = 0;
          differs_ = false;
          whole_compared_ = published_;
        }
      } else {
        filled_ += step->produced;
        if (filled_ >= next_probe_ || filled_ == capacity_) {
          next_probe_ = next_probe_after(filled_);
          if (auto found = detect(false); !found) return std::unexpected(found.error());
        }
      }
      if (step->consumed == 0 && step->produced == 0) break;
    }
  }
}

}  // namespace

std::expected<StreamEnd, std::string> run_pipeline(int fd, const PipelineSettings& settings,
                                                   PictureExchange& exchange) {
  Pipeline pipeline(settings, exchange);
  return pipeline.run(fd);
}

}  // namespace pixrelay::view
