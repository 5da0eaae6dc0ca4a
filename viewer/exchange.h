// Hands the newest picture from the thread that decodes the stream to whatever shows or writes
// it (the window, the video writer, the snapshot), with the figures the window shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "layout.h"

namespace pixrelay::view {

using Clock = std::chrono::steady_clock;

/// Figures of the stream, for the window's title.
struct StreamFigures {
  double passes_per_second = 0;   // over the last second or so
  double kilobytes_per_pass = 0;  // compressed bytes a pass, / 1000
  std::uint64_t passes = 0;       // passes decoded so far
  std::uint64_t compressed_bytes = 0;
};

/// What a consumer takes: the newest picture, when its pass's last byte arrived, and its
/// number (which grows by one with every picture that differs from the one before).
struct Shown {
  Picture picture;
  Clock::time_point arrived{};
  std::uint64_t number = 0;
};

/// One producer (the decoding thread), any number of consumers. The producer's pictures are
/// swapped in (its buffer gets an old one to reuse); each consumer takes a copy into its own.
class PictureExchange {
 public:
  /// Called (from the producer's thread) after every change a consumer may want to see:
  /// a new picture, new figures, the end. The window wakes its event loop with it.
  void set_wake(std::function<void()> wake);

  /// Producer: `picture` becomes the newest; the caller's buffer gets an old one to reuse.
  void publish(Picture& picture, Clock::time_point arrived);
  /// Producer: figures for the title; wakes at most a few times a second.
  void update_figures(const StreamFigures& figures);
  /// Producer: the stream is no longer live. `reason` says why ("the stream ended", "connection
  /// lost: ..."); `final` means no more pictures will come (the consumer may stop).
  void set_stale(std::string reason, bool final);
  /// Producer: the stream is live again (after a reconnect).
  void set_live();
  /// Producer or anyone: a fatal error; the consumer should stop and the program report it.
  void fail(std::string message);

  /// Consumer: copies the newest picture into `into` if it is newer than `into.number`.
  /// Returns whether it did.
  bool take(Shown& into);
  /// Consumer: blocks until a picture newer than `number` is there, or the end or a failure.
  /// Returns false on the end or a failure.
  bool wait_newer(std::uint64_t number);
  /// Consumer: asks the producer to stop (the user quit); `stopping` then returns true.
  void request_stop();
  [[nodiscard]] bool stopping() const;

  struct State {
    StreamFigures figures;
    std::string stale_reason;  // empty while live
    bool ended = false;        // no more pictures will come
    std::string failure;       // empty unless failed
    std::uint64_t newest = 0;  // number of the newest picture
  };
  [[nodiscard]] State state() const;

 private:
  void wake();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> wake_;
  Shown newest_;
  State state_;
  bool stop_ = false;
  Clock::time_point last_figures_wake_{};
};

}  // namespace pixrelay::view
