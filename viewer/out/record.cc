#include "out/record.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "out/pointer_mark.h"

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
    // A write that waits for a FIFO's reader gives up once the run stops.
    options_.file.give_up = [&exchange] { return exchange.stopping(); };
    auto file = RecordingFile::create(options_.file);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    subscription_ = exchange.subscribe({.keep = Keep::every_change, .queue_limit = QUEUE_LIMIT});
    if (options_.note) options_.note("recording to " + options_.file.path);
    return {};
  }

  void run() override {
    if (auto recorded = record(); !recorded) failure_ = recorded.error();
    end_us_ = first_ ? micros(ended_at_ - *first_) : 0;
    if (auto finished = file_->finish(end_us_); !finished && !failure_) failure_ = finished.error();
  }

  OutputResult finish() override {
    OutputResult result{.failure = failure_};
    // A recording that failed says only why: the changes it could not take after that were
    // not dropped for being slow.
    const std::uint64_t dropped = subscription_ && !failure_ ? subscription_->dropped() : 0;
    if (!failure_ && first_) {
      result.notes.push_back("recorded " + duration_text(end_us_) + ", " +
                             std::to_string(changes_) +
                             (changes_ == 1 ? " change, " : " changes, ") +
                             size_text(file_->size()) + " into " + options_.file.path);
    }
    if (dropped > 0) {
      result.notes.push_back("the recording dropped " + std::to_string(dropped) + " of " +
                             std::to_string(dropped + changes_) +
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
    return what + "; the recording " + options_.file.path + " is empty";
  }

  std::expected<void, std::string> record() {
    Subscription& subscription = *subscription_;
    TakenPicture taken;
    for (;;) {
      // The state is read before taking, so that a last picture published just before the end
      // is still taken.
      const StreamState state = subscription.state();
      const bool stopping = subscription.stopping();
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
        if (first_) return {};
        if (stopping)
          return std::unexpected(empty_because("stopped before the first complete picture"));
        // A failing stream says why itself.
        if (!state.failure.empty()) return {};
        return std::unexpected(empty_because("the stream ended before its first complete picture"));
      }
      if (pen_moved_ && shown_) {
        const auto next =
            last_frame_at_ + std::chrono::microseconds(1'000'000 / options_.pointer_rate);
        if (Clock::now() >= next) {
          if (auto moved = record_pointer(); !moved) return moved;
          continue;
        }
        subscription.wait_until(next);
        continue;
      }
      if (const auto due = schedule_.repeat_due()) {
        const auto at = *first_ + std::chrono::microseconds(*due);
        if (Clock::now() >= at) {
          // A change that came meanwhile was taken above: it, not a repeat, is the frame.
          if (auto repeated = file_->repeat(*due); !repeated) return repeated;
          schedule_.encoded(*due, false);
          continue;
        }
        subscription.wait_until(at);
      } else {
        subscription.wait();
      }
    }
  }

  std::expected<void, std::string> record_change(const TakenPicture& taken) {
    if (!first_) first_ = taken.arrived;
    if (shown_ &&
        (taken.picture->width != shown_->width || taken.picture->height != shown_->height)) {
      // A layout changed on reconnecting: the video keeps the size it started with.
      ++other_size_;
      return {};
    }
    ++changes_;
    shown_ = taken.picture;
    // What the video shows of the change: the screen as it came, with the pointer drawn onto a
    // copy of it.
    return encode(framed(*taken.picture),
                  std::max<std::int64_t>(0, micros(taken.arrived - *first_)));
  }

  // The pen moved while the screen stayed: the same picture, the pointer where the pen is now.
  std::expected<void, std::string> record_pointer() {
    return encode(framed(*shown_), std::max<std::int64_t>(0, micros(pen_.arrived - *first_)));
  }

  // Only a pen in range changes the picture: without one, the picture itself is encoded, not a
  // copy of it.
  const Picture& framed(const Picture& picture) {
    pen_moved_ = false;
    if (!options_.pointer || !pen_.in_range) return picture;
    with_pointer_ = with_pointer(picture, pen_, options_.turn);
    return with_pointer_;
  }

  std::expected<void, std::string> encode(const Picture& frame, std::int64_t at) {
    auto encoded = file_->add(frame, at, schedule_.change_needs_key(at));
    if (!encoded) return std::unexpected(encoded.error());
    last_frame_at_ = Clock::now();
    schedule_.encoded(at, *encoded);
    return {};
  }

  RecordOptions options_;
  KeyframeSchedule schedule_;
  std::unique_ptr<RecordingFile> file_;
  std::unique_ptr<Subscription> subscription_;
  std::optional<Clock::time_point> first_;
  Clock::time_point ended_at_{};
  std::int64_t end_us_ = 0;
  std::shared_ptr<const Picture> shown_;
  std::uint64_t changes_ = 0;
  std::uint64_t other_size_ = 0;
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
