// What every output of the viewer is (the window, the snapshot, the video, and any added later):
// an object that takes pictures and the stream's state from the exchange and ends with a
// result. `build_outputs` (outputs.h) makes them from the command line.
//
// Threads: `start` and `finish` run on the main thread, in that order, for every output; `run`
// runs on the main thread for an output that says `on_main_thread` (SDL's window must) and on a
// thread of its own for every other, all at the same time, while the producer decodes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.h"

namespace pixrelay::view {

/// How an output ended.
struct OutputResult {
  /// The one line the user reads when this output failed (status 1).
  std::optional<std::string> failure;
  /// The output's work was done before anything the stream did afterwards: a fault the stream
  /// shows later (a checksum at its end, say) does not make the run fail (a snapshot saved).
  bool done_before_stream_fault = false;
  /// Lines for the user at the end, without failing (how many changes a recording dropped).
  std::vector<std::string> notes;
};

class Output {
 public:
  virtual ~Output() = default;

  /// Main thread, before the stream starts: everything that can fail before a picture comes
  /// (opening a file, a display, a port), and subscribing to `exchange`, which outlives the
  /// output's use of it. An error text ends the run before the stream starts.
  [[nodiscard]] virtual std::expected<void, std::string> start(PictureExchange& exchange) = 0;

  /// Consumes the exchange until this output is done: it finished its work (the snapshot is
  /// saved, the user closed the window), the stream ended, the exchange failed, or it is
  /// `stopping`. It must return promptly (within about a second) once the exchange is stopping,
  /// whatever a reader of its file does.
  virtual void run() = 0;

  /// Main thread, after `run` returned on every output and the producer is done: closes what
  /// the output holds and says how it went.
  [[nodiscard]] virtual OutputResult finish() = 0;

  /// `run` must be called on the main thread.
  [[nodiscard]] virtual bool on_main_thread() const { return false; }
  /// The output ends the run when its `run` returns (the user quit the window, the snapshot is
  /// taken). When no output does, the run ends once every output returned (at the stream's end,
  /// a failure, or Ctrl-C).
  [[nodiscard]] virtual bool ends_run() const { return false; }
  /// It turns Ctrl-C and SIGTERM into its own stop (SDL does, for the window): the run then
  /// leaves those signals alone.
  [[nodiscard]] virtual bool handles_stop_signals() const { return false; }
  /// The output ends the run as soon as it has the first picture (the snapshot): the producer
  /// can stop after one picture instead of reconnecting.
  [[nodiscard]] virtual bool ends_after_first_picture() const { return false; }
};

/// Waits on `subscription` for the first picture, for an output that takes one (the snapshot, the
/// report). When none comes, the line to say: stopped, or the stream ended, first, followed by
/// `unwritten` ("no snapshot was written"); empty when the stream failed, which says why itself.
[[nodiscard]] inline std::expected<TakenPicture, std::string> first_picture(
    Subscription& subscription, std::string_view unwritten) {
  TakenPicture taken;
  for (;;) {
    const StreamState state = subscription.state();
    if (subscription.take(taken)) return taken;
    if (subscription.stopping()) {
      return std::unexpected("stopped before the first complete picture; " +
                             std::string(unwritten));
    }
    if (state.ended) {
      if (!state.failure.empty()) return std::unexpected(std::string());
      return std::unexpected("the stream ended before its first complete picture; " +
                             std::string(unwritten));
    }
    subscription.wait();
  }
}

}  // namespace pixrelay::view
