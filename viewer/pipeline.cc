#include "pipeline.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "decoder.h"
#include "detect.h"

namespace pixrelay::view {
namespace {

constexpr std::size_t READ_CHUNK = std::size_t{256} << 10;
// Room for two of the longest passes detection looks for, and what one read may add beyond.
constexpr std::size_t PROBE_CAPACITY = 2 * MAX_DETECTED_PASS + READ_CHUNK;
// Detection is tried again after this much more of the stream, not after every read.
constexpr std::size_t PROBE_STEP = std::size_t{1} << 20;
constexpr auto POLL_INTERVAL_MS = 200;

std::string os_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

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

class Pipeline {
 public:
  Pipeline(const PipelineSettings& settings, PictureExchange& exchange)
      : settings_(settings), exchange_(exchange), layout_(settings.layout) {}

  std::expected<StreamEnd, std::string> run(int fd);

 private:
  void say(const std::string& text) const {
    if (settings_.say) settings_.say(text);
  }
  std::expected<void, std::string> start_passes();
  std::expected<void, std::string> detect(bool at_end);
  std::expected<void, std::string> pass_done(const std::uint8_t* pass, const std::uint8_t* before,
                                             Clock::time_point arrived,
                                             std::optional<bool> differs = std::nullopt);
  void compare_new_bytes();
  void show(const std::uint8_t* pass, Clock::time_point arrived);
  std::expected<StreamEnd, std::string> finish(bool finished, bool stopped);

  const PipelineSettings& settings_;
  PictureExchange& exchange_;
  std::optional<Layout> layout_;
  FrameDecoder decoder_;

  // While the layout is unknown, the stream's start collects in `store_` from 0 on; once it is
  // known, `store_` holds two passes and the stream alternates between them, so that each pass
  // can be compared with the one before.
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;      // while detecting: bytes collected
  std::size_t next_probe_ = 0;  // while detecting: when to try again
  bool passes_mode_ = false;
  int region_ = 0;             // the pass being filled
  std::size_t in_region_ = 0;  // its bytes so far
  // How much of it has been compared with the pass before, and whether they differ so far.
  std::size_t compared_to_ = 0;
  bool differs_ = false;
  bool whole_compared_ = false;  // the comparison ran from the pass's first byte

  std::uint64_t passes_ = 0;
  bool published_ = false;
  bool held_ = false;  // the first pass waits for the second, which shows the layout fits
  Clock::time_point held_arrived_{};
  Picture picture_;
  Figures figures_;
};

std::expected<void, std::string> Pipeline::start_passes() {
  const std::size_t length = layout_->pass_length;
  if (!store_) {
    capacity_ = 2 * length;
    // Not value-initialised: the pages are touched only as the stream fills them.
    store_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!store_)
      return std::unexpected("cannot hold two passes of " + with_commas(length) +
                             " bytes: out of memory");
  }
  passes_mode_ = true;
  return {};
}

std::expected<void, std::string> Pipeline::detect(bool at_end) {
  std::span<const std::uint8_t> start(store_.get(), filled_);
  std::optional<std::size_t> length = find_pass_length(start);
  if (!length && at_end) {
    // Too little for two passes, or a blank screen: a known pass that the stream's length is a
    // whole number of, longest first, if its picture looks right.
    for (auto known = known_layouts().rbegin(); known != known_layouts().rend(); ++known) {
      if (filled_ >= known->pass_length && filled_ % known->pass_length == 0 &&
          looks_right(start.first(known->pass_length), *known)) {
        length = known->pass_length;
        break;
      }
    }
  }
  if (!length) {
    if (!at_end && filled_ < PROBE_CAPACITY - READ_CHUNK) return {};
    return std::unexpected("cannot find the layout in the first " + with_commas(filled_) +
                           " bytes of the stream; name it with --firmware, --layout or --window");
  }
  auto found = find_picture(start.first(std::min(*length, filled_)));
  if (!found) return std::unexpected(found.error());
  layout_ = *found;
  say("found the layout: " + describe(*layout_) + "; pin it with " + pinning_options(*layout_));

  // The complete passes collected so far, each against the one before it; then the last complete
  // one and the rest move to the two pass places.
  const std::size_t pass = layout_->pass_length;
  const std::size_t complete = filled_ / pass;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < complete; ++i) {
    auto done =
        pass_done(store_.get() + i * pass, i > 0 ? store_.get() + (i - 1) * pass : nullptr, now);
    if (!done) return done;
  }
  const std::size_t rest = filled_ - complete * pass;
  if (complete > 0) {
    std::memmove(store_.get(), store_.get() + (complete - 1) * pass, pass);
    std::memmove(store_.get() + pass, store_.get() + complete * pass, rest);
    region_ = 1;
  } else {
    region_ = 0;  // at the end, with less than one pass
  }
  in_region_ = rest;
  compared_to_ = 0;
  differs_ = false;
  whole_compared_ = published_;
  return start_passes();
}

void Pipeline::show(const std::uint8_t* pass, Clock::time_point arrived) {
  convert_pass({pass, layout_->pass_length}, *layout_, settings_.turn, picture_);
  exchange_.publish(picture_, arrived);
  published_ = true;
}

// Compares what the last decode step added to the pass being filled with the same bytes of the
// pass before, while they are still in the cache (comparing whole passes afterwards reads both
// from memory again). Stops at the first difference.
void Pipeline::compare_new_bytes() {
  const std::size_t from = std::max(compared_to_, layout_->offset);
  const std::size_t to = std::min(in_region_, layout_->offset + layout_->picture_bytes());
  compared_to_ = in_region_;
  if (differs_ || !published_ || passes_ == 0 || from >= to) return;
  const std::uint8_t* now = store_.get() + region_ * layout_->pass_length;
  const std::uint8_t* before = store_.get() + (1 - region_) * layout_->pass_length;
  differs_ = std::memcmp(now + from, before + from, to - from) != 0;
}

std::expected<void, std::string> Pipeline::pass_done(const std::uint8_t* pass,
                                                     const std::uint8_t* before,
                                                     Clock::time_point arrived,
                                                     std::optional<bool> differs) {
  ++passes_;
  figures_.pass(arrived, decoder_.consumed());
  exchange_.update_figures(figures_.figures(arrived, decoder_.consumed()));
  if (!published_) {
    if (settings_.layout && !before) {
      held_ = true;
      held_arrived_ = arrived;
      return {};
    }
    if (settings_.layout &&
        !passes_agree({before, 2 * layout_->pass_length}, layout_->pass_length)) {
      return std::unexpected(
          "the stream's passes do not fit " +
          (layout_->name.empty() ? std::string("the layout given") : "layout " + layout_->name) +
          " (" + with_commas(layout_->pass_length) +
          " bytes a pass): name another with --firmware or --layout, or leave it out to find it");
    }
    held_ = false;
    show(pass, arrived);
    return {};
  }
  // A still screen: nothing to convert or draw.
  const std::size_t offset = layout_->offset, length = layout_->picture_bytes();
  if (!differs) differs = !before || std::memcmp(pass + offset, before + offset, length) != 0;
  if (!*differs) return {};
  show(pass, arrived);
  return {};
}

std::expected<StreamEnd, std::string> Pipeline::finish(bool finished, bool stopped) {
  StreamEnd end{.pictures = passes_, .finished = finished, .stopped = stopped};
  if (stopped) {
    end.reason = "stopped";
    end.layout = layout_;
    return end;
  }
  if (!layout_) {
    auto found = detect(true);
    if (!found) {
      if (filled_ == 0)
        return std::unexpected(
            std::string("the stream ended before the first complete picture: it holds no bytes"));
      return std::unexpected(found.error());
    }
  }
  end.layout = layout_;
  end.pictures = passes_;
  const std::size_t pass = layout_->pass_length;
  if (passes_ == 0) {
    const std::size_t have = passes_mode_ ? in_region_ : filled_;
    return std::unexpected("the stream ended before the first complete picture: it holds " +
                           with_commas(have) + " bytes, less than one pass of " +
                           with_commas(pass) + " bytes" +
                           (layout_->name.empty() ? "" : " (layout " + layout_->name + ")"));
  }
  if (held_) show(store_.get() + (1 - region_) * pass, held_arrived_);
  const std::string pictures = std::to_string(passes_) + (passes_ == 1 ? " picture" : " pictures");
  if (in_region_ > 0) {
    end.reason = "the stream was cut off " + with_commas(in_region_) +
                 " bytes into a pass, after " + pictures;
  } else if (finished) {
    end.reason = "the stream ended after " + pictures;
  } else {
    end.reason = "the stream was cut off (no end mark) after " + pictures;
  }
  return end;
}

std::expected<StreamEnd, std::string> Pipeline::run(int fd) {
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[READ_CHUNK]);
  if (layout_) {
    if (auto started = start_passes(); !started) return std::unexpected(started.error());
  } else {
    capacity_ = PROBE_CAPACITY;
    store_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!store_)
      return std::unexpected(std::string("cannot hold the stream's start: out of memory"));
    next_probe_ = 2 * known_layouts().front().pass_length;
  }

  for (;;) {
    if (exchange_.stopping()) return finish(false, true);
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, POLL_INTERVAL_MS);
    if (polled < 0 && errno != EINTR)
      return std::unexpected("cannot read the stream: " + os_text(errno));
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, input.get(), READ_CHUNK);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("cannot read the stream: " + os_text(errno));
    }
    if (got == 0) return finish(false, false);
    const auto arrived = Clock::now();

    std::span<const std::uint8_t> rest(input.get(), static_cast<std::size_t>(got));
    while (!rest.empty() && !decoder_.finished()) {
      std::uint8_t* to;
      std::size_t room;
      if (passes_mode_) {
        to = store_.get() + region_ * layout_->pass_length + in_region_;
        room = layout_->pass_length - in_region_;
      } else {
        to = store_.get() + filled_;
        room = capacity_ - filled_;
      }
      auto step = decoder_.decode(rest, {to, room});
      if (!step) return std::unexpected(step.error());
      rest = rest.subspan(step->consumed);
      if (passes_mode_) {
        in_region_ += step->produced;
        compare_new_bytes();
        if (in_region_ == layout_->pass_length) {
          const std::uint8_t* before =
              passes_ > 0 ? store_.get() + (1 - region_) * layout_->pass_length : nullptr;
          auto done = pass_done(store_.get() + region_ * layout_->pass_length, before, arrived,
                                whole_compared_ ? std::optional<bool>(differs_) : std::nullopt);
          if (!done) return std::unexpected(done.error());
          region_ = 1 - region_;
          in_region_ = 0;
          compared_to_ = 0;
          differs_ = false;
          whole_compared_ = published_;
        }
      } else {
        filled_ += step->produced;
        if (filled_ >= next_probe_ || filled_ == capacity_) {
          next_probe_ = filled_ + PROBE_STEP;
          if (auto found = detect(false); !found) return std::unexpected(found.error());
        }
      }
      if (step->consumed == 0 && step->produced == 0) break;
    }
    if (decoder_.finished()) return finish(true, false);
  }
}

}  // namespace

std::expected<StreamEnd, std::string> run_pipeline(int fd, const PipelineSettings& settings,
                                                   PictureExchange& exchange) {
  Pipeline pipeline(settings, exchange);
  return pipeline.run(fd);
}

}  // namespace pixrelay::view
