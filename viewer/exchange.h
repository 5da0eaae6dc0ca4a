// Hands what the decoding thread learns (pictures, pen positions, the stream's state and
// figures) to every output that subscribed, each at its own pace and with its own buffering.
//
// Threads:
// - The producer is the thread that decodes the stream (the pipeline, and the tablet side that
//   runs it). Only it calls `publish`, `take_back`, `update_figures`, `set_stale`, `set_ended`
//   and `set_live`. The tablet side's pen threads (the pen channel's reader and the rest watch,
//   one of each while a stream runs) call `publish_pen`, `set_no_pointer` and `set_resting`. The
//   recorder's thread calls `set_recording`, the window's (the main thread) `press`. `fail` and
//   `nudge` may be called from any thread. Every member takes the exchange's lock.
// - `request_stop` and `stopping`, `state` and `subscribe` may be called from any thread.
// - A `Subscription` belongs to the one thread that consumes it (an output's): only that thread
//   calls its members. Its wake callback, if it has one, runs on the producer's thread (or the
//   thread that calls `fail` or `request_stop`), with the exchange's lock held: it must be quick
//   and must not call back into the exchange or the subscription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

/// A picture taken from the exchange: shared, never changed once published; when its pass's
/// last byte arrived; its number (which grows by one with every picture that differs from the
/// one before; 0 for none yet).
struct TakenPicture {
  std::shared_ptr<const Picture> picture;
  Clock::time_point arrived{};
  std::uint64_t number = 0;
};

/// Where the pen is, as the tablet reported it.
struct PenReport {
  /// In the upright picture's pixels, before any turn the user asks for (`--rotate`, `r`).
  double x = 0;
  double y = 0;
  double pressure = 0;    // 0 (none) to 1 (full)
  bool in_range = false;  // near enough to the screen to be seen; false: the pen left
  bool touching = false;
  bool eraser = false;  // the eraser end, not the tip
  Clock::time_point arrived{};
};

/// What the stream is doing, as an output shows it.
enum class StreamCondition {
  live,     // pictures come as the screen changes (or none yet)
  resting,  // the tablet rests while nobody writes: the picture is current, not stale
  stale,    // the stream broke and is being reconnected: the picture may be old
  ended,    // no more pictures will come
  failed,   // a fatal error; the run reports it
};

struct StreamState {
  StreamFigures figures;
  std::string stale_reason;  // why it is stale or how it ended; empty while live
  bool resting = false;
  bool ended = false;        // no more pictures will come
  std::string failure;       // empty unless failed
  std::uint64_t newest = 0;  // number of the newest picture
  std::string no_pointer;    // why no pointer can be shown (no pen channel); empty otherwise
  std::uint64_t nudges = 0;  // how often the user acted in an output (a key): see `nudge`
  std::string recording;     // the recording's running time and size; empty: none is made
  std::uint64_t record_presses = 0;  // the window's keys for the recording: see `press`
  std::uint64_t pause_presses = 0;

  [[nodiscard]] StreamCondition condition() const;
};

/// How a subscriber wants its pictures.
enum class Keep {
  /// Only the newest picture counts: a picture not taken before the next is skipped (a window,
  /// a web page).
  newest,
  /// Every change, queued in order with its arrival time (a recording). When the queue is full
  /// the newest queued picture gives way to the one arriving, which is counted as dropped: the
  /// newest is never lost.
  every_change,
};

struct SubscribeOptions {
  Keep keep = Keep::newest;
  /// With `Keep::every_change`: how many pictures may wait (at least 1).
  std::size_t queue_limit = 8;
  /// Called whenever there is something new for this subscriber (see the threads above);
  /// besides it, `wait_until` wakes.
  std::function<void()> wake;
};

class PictureExchange;

/// One subscriber's view of the exchange. Made by `PictureExchange::subscribe`; must not
/// outlive the exchange. Destroying it unsubscribes: its wake callback is never called after.
class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  /// `Keep::newest`: the newest picture, if it is newer than the last one taken here.
  /// `Keep::every_change`: the oldest queued picture. Returns whether `into` got one.
  bool take(TakenPicture& into);
  /// Moves the pen reports that came since the last call into `into` (replacing its contents),
  /// oldest first. Pen reports never wait for a picture. Returns whether there were any.
  bool take_pen(std::vector<PenReport>& into);
  /// Blocks until there is something new for this subscriber (a picture, a pen report, a
  /// change of state or figures, the stop), or `deadline`. Returns false at the deadline.
  bool wait_until(Clock::time_point deadline);
  /// Blocks until there is something new or the stop (no deadline).
  void wait();
  /// Pictures dropped from this subscriber's queue because it was full.
  [[nodiscard]] std::uint64_t dropped() const;
  [[nodiscard]] StreamState state() const;
  [[nodiscard]] bool stopping() const;

 private:
  friend class PictureExchange;
  struct Slot;
  Subscription(PictureExchange& exchange, std::shared_ptr<Slot> slot);
  PictureExchange& exchange_;
  std::shared_ptr<Slot> slot_;
};

/// One producer (the decoding thread), any number of subscribers (the outputs).
class PictureExchange {
 public:
  using State = StreamState;

  PictureExchange() = default;
  PictureExchange(const PictureExchange&) = delete;
  PictureExchange& operator=(const PictureExchange&) = delete;

  /// Any thread: a new subscriber. From now on it sees every picture published, every pen
  /// report and every change of state; the newest picture already published counts as new to
  /// it (unless the producer has taken it back to convert the next: see `take_back`).
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(SubscribeOptions options = {});

  /// Producer: `picture` becomes the newest. The caller's buffer gets an older one to reuse
  /// when no subscriber holds it any more (or is left empty).
  void publish(Picture& picture, Clock::time_point arrived);
  /// Producer, before converting into an empty `picture`, which it then publishes: the picture
  /// that `publish` could not hand back because a subscriber still held it, if nobody holds it
  /// now; or else the newest, if every subscriber has taken it and nobody holds it (until the
  /// next `publish` there is then no newest to take, and a subscriber made meanwhile gets that
  /// one). Otherwise `picture` stays empty. Saves a buffer of 10 MB for a colour picture
  /// whenever the outputs hold pictures only briefly (a video converting them to its frames).
  void take_back(Picture& picture);
  /// The pen channel: where the pen is; reaches every subscriber without waiting for a picture.
  void publish_pen(const PenReport& report);
  /// Producer: figures for the title; wakes subscribers at most a few times a second.
  void update_figures(const StreamFigures& figures);
  /// Producer: the stream is no longer live for now (the tablet side connects again); `reason`
  /// says why ("connection lost: ...").
  void set_stale(std::string reason);
  /// Producer: the stream has ended: no more pictures will come (outputs may finish); `reason`
  /// says why ("the stream ended").
  void set_ended(std::string reason);
  /// Producer: the stream is live again (after a reconnect, or after resting).
  void set_live();
  /// The rest watch: the tablet rests (`true`) while nobody writes, or wakes (`false`). Resting is
  /// not stale: the picture shown is the screen as it is.
  void set_resting(bool resting);
  /// The pen channel: why the pen cannot be shown ("the tablet has no pen device"); empty: it can.
  void set_no_pointer(std::string reason);
  /// Any thread: the user acted (a key in the window): a resting tablet wakes. Counted in
  /// `StreamState::nudges`; wakes no subscriber.
  void nudge();
  /// The recorder: its running time and size, for the window's title ("" when none is made).
  void set_recording(std::string status);
  /// The window: a key for the recording was pressed (start or stop it; pause or resume it),
  /// counted in `StreamState::record_presses` and `pause_presses`. Wakes the subscribers.
  enum class RecordKey { start_stop, pause };
  void press(RecordKey key);
  /// Any thread: a fatal error; outputs stop and the run reports it. The first one counts.
  void fail(std::string message);

  /// Any thread: asks the producer and every output to stop; `stopping` then returns true.
  void request_stop();
  [[nodiscard]] bool stopping() const;
  [[nodiscard]] State state() const;

 private:
  friend class Subscription;
  void notify_locked();
  void unsubscribe(const Subscription::Slot* slot);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription::Slot>> slots_;
  TakenPicture newest_;
  // The last picture replaced while a subscriber held it, for take_back; at most one is kept.
  std::shared_ptr<const Picture> held_back_;
  State state_;
  bool stop_ = false;
  Clock::time_point last_figures_wake_{};
};

}  // namespace pixrelay::view
