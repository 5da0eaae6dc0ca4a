#include "outputs/record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <xxhash.h>

#include "outputs/pointer_mark.h"

namespace pixrelay::view {

bool KeyframeSchedule::change_needs_key(std::int64_t at_us) const {
  return !last_key_ || at_us - *last_key_ >= interval_;
}

void KeyframeSchedule::encoded(std::int64_t at_us, bool key) {
  if (key) last_key_ = at_us;
  last_frame_ = at_us;
}

std::optional<std::int64_t> KeyframeSchedule::repeat_due() const {
  if (!last_frame_) return std::nullopt;
  return *last_frame_ + repeat_;
}

bool PageTurnWatch::turned(const Picture& picture) {
  constexpr std::size_t CELL = 32;
  const std::size_t across = (picture.width + CELL - 1) / CELL;
  const std::size_t down = (picture.height + CELL - 1) / CELL;
  now_.assign(across * down, 0);
  const std::size_t pixel = bytes_of(picture.kind);
  const std::size_t row = picture.row_bytes();
  for (std::size_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* line = picture.pixels.data() + y * row;
    std::uint64_t* cells = now_.data() + (y / CELL) * across;
    for (std::size_t x = 0, cell = 0; x < picture.width; x += CELL, ++cell) {
      const std::size_t bytes = std::min(CELL, picture.width - x) * pixel;
      cells[cell] = XXH3_64bits_withSeed(line + x * pixel, bytes, cells[cell]);
    }
  }
  const bool same_shape =
      picture.width == width_ && picture.height == height_ && picture.kind == kind_;
  std::size_t differ = 0;
  if (same_shape) {
    for (std::size_t i = 0; i < now_.size(); ++i) differ += now_[i] != cells_[i];
  }
  width_ = picture.width;
  height_ = picture.height;
  kind_ = picture.kind;
  cells_.swap(now_);
  return !same_shape || differ * 2 > cells_.size();
}

namespace {

// Changes that may wait while one is encoded: enough for a burst of strokes, few enough that
// a recorder that cannot keep up drops some rather than fall ever further behind.
constexpr std::size_t QUEUE_LIMIT = 4;

std::int64_t micros(Clock::duration since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

}  // namespace

std::string duration_text(std::int64_t us) {
  const std::int64_t seconds = (us + 500'000) / 1'000'000;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::expected<std::string, std::string> expand_record_name(const std::string& name,
                                                           std::time_t now) {
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return std::unexpected("cannot read the local time");
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    const char field = i + 1 < name.size() ? name[i + 1] : '\0';
    if (field == '%') {
      out += '%';
    } else if (std::string_view("YmdHMS").find(field) != std::string_view::npos && field != '\0') {
      // One field at a time: nothing but digits can come out of it.
      char digits[16];
      const char format[] = {'%', field, '\0'};
      out.append(digits, std::strftime(digits, sizeof digits, format, &local));
    } else {
      return std::unexpected("\"" + name +
                             "\": a recording's name may hold only %Y, %m, %d, %H, %M, %S (the "
                             "time it starts) and %% (a %)");
    }
    ++i;
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
  }
  return text;
}

namespace {

class RecordOutput final : public Output {
 public:
  explicit RecordOutput(RecordOptions options)
      : options_(std::move(options)), schedule_(options_.keyframe_interval.count()) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    exchange_ = &exchange;
    // A write that waits for a FIFO's reader gives up once the run stops.
    options_.file.give_up = [&exchange] { return exchange.stopping(); };
    // The sound's thread places its samples on the pictures' clock.
    options_.file.audio_time = [clock = clock_](Clock::time_point when) { return clock->at(when); };
    if (!options_.on_key) {
      if (auto opened = open_file(); !opened) return opened;
    }
    subscription_ = exchange.subscribe({.keep = Keep::every_change, .queue_limit = QUEUE_LIMIT});
    return {};
  }

  void run() override {
    auto recorded = record();
    if (!recorded) failure_ = recorded.error();
    if (file_) close_file(ended_at_);
  }

  OutputResult finish() override {
    OutputResult result{.failure = failure_};
    // A recording that failed says only why: the changes it could not take after that were
    // not dropped for being slow.
    const std::uint64_t dropped = subscription_ && !failure_ ? subscription_->dropped() : 0;
    if (!failure_) result.notes = std::move(summaries_);
    if (dropped > 0 && all_changes_ > 0) {
      result.notes.push_back("the recording dropped " + std::to_string(dropped) + " of " +
                             std::to_string(dropped + all_changes_) +
                             " changes: encoding could not keep up (the newest was always kept)");
    }
    if (other_size_ > 0) {
      result.notes.push_back("the recording left out " + std::to_string(other_size_) +
                             " pictures of another size than its first (the layout changed)");
    }
    subscription_.reset();
    file_.reset();
    return result;
  }

  // A recording that cannot be written ends the run; one that ends with the stream leaves the
  // window (if any) to the user.
  bool ends_run() const override { return failure_.has_value(); }

 private:
  std::string empty_because(const std::string& what) const {
    return what + "; the recording " + path_ + " is empty";
  }

  // A new file from the name (its time fields filled in now), said to the user.
  std::expected<void, std::string> open_file() {
    auto path = expand_record_name(options_.file.path, std::time(nullptr));
    if (!path) return std::unexpected(path.error());
    path_ = *path;
    RecordingSettings settings = options_.file;
    settings.path = path_;
    auto file = RecordingFile::create(settings);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    schedule_ = KeyframeSchedule(options_.keyframe_interval.count());
    first_.reset();
    paused_at_.reset();
    paused_for_ = {};
    publish_clock();
    changes_ = 0;
    if (options_.note) {
      options_.note("recording to " + path_);
    }
    sound_said_.clear();
    say_sound_problem();
    return {};
  }

  // Finishes the file, its last picture held until `end`, and sums it up: at once for a
  // recording the window's key ended, at the run's end otherwise.
  void close_file(Clock::time_point end) {
    const std::int64_t end_us = first_ ? at(paused_at_.value_or(end)) : 0;
    if (auto finished = file_->finish(end_us); !finished && !failure_) failure_ = finished.error();
    if (!failure_ && first_) {
      std::string summary = "recorded " + duration_text(end_us) + ", " + std::to_string(changes_) +
                            (changes_ == 1 ? " change, " : " changes, ") +
                            size_text(file_->size()) + " into " + path_;
      if (options_.on_key && options_.note) {
        options_.note(summary);
      } else {
        summaries_.push_back(std::move(summary));
      }
    }
    file_.reset();
    exchange_->set_recording("");
  }

  // The recording's own clock: from its first picture, without its pauses.
  std::int64_t at(Clock::time_point when) const {
    return std::max<std::int64_t>(0, micros(when - *first_ - paused_for_));
  }

  // The clock as the sound's thread reads it: none before the first picture and while paused.
  struct SharedClock {
    std::mutex mutex;
    std::optional<Clock::time_point> first;
    bool paused = false;
    Clock::duration paused_for{};

    std::optional<std::int64_t> at(Clock::time_point when) {
      std::lock_guard lock(mutex);
      if (!first || paused || when < *first + paused_for) return std::nullopt;
      return micros(when - *first - paused_for);
    }
  };

  void publish_clock() {
    std::lock_guard lock(clock_->mutex);
    clock_->first = first_;
    clock_->paused = paused_at_.has_value();
    clock_->paused_for = paused_for_;
  }

  bool recording() const { return file_ && !paused_at_; }

  // The window's keys: R starts or ends a recording it was asked for by name, the pause key
  // holds the recording's clock still.
  std::expected<void, std::string> keys(const StreamState& state) {
    // Every press counts: two that came between two passes start and end a recording (or a
    // pause), they do not act as one.
    const std::uint64_t start_stops = state.record_presses - record_presses_;
    const std::uint64_t pauses = state.pause_presses - pause_presses_;
    record_presses_ = state.record_presses;
    pause_presses_ = state.pause_presses;
    const Clock::time_point now = Clock::now();
    for (std::uint64_t i = 0; i < start_stops; ++i) {
      if (auto done = start_stop(now); !done) return done;
    }
    for (std::uint64_t i = 0; i < pauses; ++i) {
      if (auto done = pause(now); !done) return done;
    }
    return {};
  }

  std::expected<void, std::string> start_stop(Clock::time_point now) {
    if (options_.on_key) {
      if (file_) {
        close_file(now);
        if (failure_) return std::unexpected(*failure_);
      } else if (auto opened = open_file(); !opened) {
        // A name taken, a folder that cannot be written: said, and the run goes on.
        if (options_.note) options_.note(opened.error());
      } else if (shown_) {
        // The screen as it is now is the first picture.
        first_ = now;
        publish_clock();
        if (auto encoded = record_picture(shown_, now); !encoded) return encoded;
      }
    }
    return {};
  }

  std::expected<void, std::string> pause(Clock::time_point now) {
    if (file_) {
      if (paused_at_) {
        // A pause before the first picture holds no clock back: the recording starts after it.
        if (first_) paused_for_ += now - *paused_at_;
        paused_at_.reset();
        // The screen as it is on resuming, right after the moment the pause began (or, if it
        // came during the pause, as the first picture).
        if (shown_ && !first_) first_ = now;
        publish_clock();
        if (shown_) return record_picture(shown_, now);
      } else {
        paused_at_ = now;
        publish_clock();
        show_status();
      }
    }
    return {};
  }

  void show_status() {
    if (!file_) return;
    const std::int64_t now_us = first_ ? at(paused_at_.value_or(Clock::now())) : 0;
    exchange_->set_recording((paused_at_ ? "recording paused at " : "recording ") +
                             duration_text(now_us) + ", " + size_text(file_->size()));
  }

  std::expected<void, std::string> record() {
    Subscription& subscription = *subscription_;
    TakenPicture taken;
    for (;;) {
      // The state is read before taking, so that a last picture published just before the end
      // is still taken.
      const StreamState state = subscription.state();
      const bool stopping = subscription.stopping();
      if (auto pressed = keys(state); !pressed) return pressed;
      // What waits still goes in when the run ends: a few changes, encoded well within the
      // second an output may take to stop.
      if (options_.pointer && subscription.take_pen(pens_)) {
        const PenReport& newest = pens_.back();
        // A pen out of range that was out of range before moves nothing.
        if (newest.in_range || pen_.in_range) pen_moved_ = true;
        pen_ = newest;
      }
      if (subscription.take(taken)) {
        if (auto recorded = record_change(taken); !recorded) return recorded;
        continue;
      }
      if (stopping || state.ended) {
        ended_at_ = Clock::now();
        if (first_ || !file_) return {};
        if (stopping)
          return std::unexpected(empty_because("stopped before the first complete picture"));
        // A failing stream says why itself.
        if (!state.failure.empty()) return {};
        return std::unexpected(empty_because("the stream ended before its first complete picture"));
      }
      if (!recording() || !first_) {
        subscription.wait();
        continue;
      }
      if (pen_moved_) {
        const auto next =
            last_frame_at_ + std::chrono::microseconds(1'000'000 / options_.pointer_rate);
        if (Clock::now() >= next) {
          if (auto moved = encode(framed(*shown_), at(pen_.arrived)); !moved) return moved;
          continue;
        }
        subscription.wait_until(next);
        continue;
      }
      const std::int64_t due = *schedule_.repeat_due();
      const auto when = *first_ + paused_for_ + std::chrono::microseconds(due);
      if (Clock::now() >= when) {
        // A change that came meanwhile was taken above: it, not a repeat, is the frame.
        if (auto repeated = file_->repeat(due); !repeated) return repeated;
        schedule_.encoded(due, false);
        show_status();
        say_sound_problem();
        continue;
      }
      subscription.wait_until(when);
    }
  }

  std::expected<void, std::string> record_change(const TakenPicture& taken) {
    if (shown_ && file_ &&
        (taken.picture->width != shown_->width || taken.picture->height != shown_->height ||
         taken.picture->kind != shown_->kind)) {
      // A layout changed on reconnecting: the video keeps the size and kind it started with (a
      // recording not begun yet starts from the newest picture, whatever its size).
      ++other_size_;
      return {};
    }
    shown_ = taken.picture;
    if (!recording()) return {};
    if (!first_) {
      first_ = taken.arrived;
      publish_clock();
    }
    ++all_changes_;
    return record_picture(taken.picture, taken.arrived);
  }

  // A change of the screen (or the screen on starting or resuming) at `arrived`.
  std::expected<void, std::string> record_picture(const std::shared_ptr<const Picture>& picture,
                                                  Clock::time_point arrived) {
    ++changes_;
    // What the video shows of the change: the screen as it came, with the pointer drawn onto a
    // copy of it.
    const bool turned = pages_.turned(*picture);
    return encode(framed(*picture), at(arrived), turned);
  }

  // Only a pen in range changes the picture: without one, the picture itself is encoded, not a
  // copy of it.
  const Picture& framed(const Picture& picture) {
    pen_moved_ = false;
    if (!options_.pointer || !pen_.in_range) return picture;
    with_pointer_ = with_pointer(picture, pen_, options_.turn);
    return with_pointer_;
  }

  // The sound's trouble, once: at the start (a missing source) or when its source stops.
  void say_sound_problem() {
    if (!options_.note) return;
    const std::string problem = file_->audio_problem();
    if (problem.empty() || problem == sound_said_) return;
    options_.note(problem);
    sound_said_ = problem;
  }

  // `new_page`: the change turned to another page, which is made a keyframe.
  std::expected<void, std::string> encode(const Picture& frame, std::int64_t at_us,
                                          bool new_page = false) {
    auto encoded = file_->add(frame, at_us, new_page || schedule_.change_needs_key(at_us));
    if (!encoded) return std::unexpected(encoded.error());
    last_frame_at_ = Clock::now();
    schedule_.encoded(at_us, *encoded);
    show_status();
    say_sound_problem();
    return {};
  }

  RecordOptions options_;
  std::shared_ptr<SharedClock> clock_ = std::make_shared<SharedClock>();
  PictureExchange* exchange_ = nullptr;
  KeyframeSchedule schedule_;
  PageTurnWatch pages_;
  std::unique_ptr<RecordingFile> file_;  // none while no recording is made (`on_key`)
  std::string path_;                     // the name it was given, its time fields filled in
  std::unique_ptr<Subscription> subscription_;
  // The current file's clock: its first picture, the pause it is in, the pauses before.
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> paused_at_;
  Clock::duration paused_for_{};
  Clock::time_point ended_at_{};
  std::uint64_t record_presses_ = 0, pause_presses_ = 0;
  // The newest picture, recorded or not: a recording started or resumed begins with it.
  std::shared_ptr<const Picture> shown_;
  std::uint64_t changes_ = 0;      // the current file's
  std::uint64_t all_changes_ = 0;  // every file's changes taken from the queue
  std::uint64_t other_size_ = 0;
  std::vector<std::string> summaries_;
  std::string sound_said_;  // the current file's sound problem the user was told of
  std::optional<std::string> failure_;
  // The pointer (with `pointer`): the pen as last reported, whether it moved since the last
  // frame, and the copy of the picture it is drawn into.
  std::vector<PenReport> pens_;
  PenReport pen_;
  bool pen_moved_ = false;
  Picture with_pointer_;
  Clock::time_point last_frame_at_{};
};

}  // namespace

std::unique_ptr<Output> make_record_output(RecordOptions options) {
  return std::make_unique<RecordOutput>(std::move(options));
}

}  // namespace pixrelay::view
