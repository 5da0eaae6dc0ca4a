// The run's outputs, made from the command line in one place, run together, and their results
// gathered into the run's one line and status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "exchange.h"
#include "messages.h"
#include "outputs/output.h"

namespace pixrelay::view {

class ReportEvidence;

class Outputs {
 public:
  explicit Outputs(std::vector<std::unique_ptr<Output>> outputs);
  Outputs(Outputs&&) = default;
  ~Outputs();

  /// Main thread: starts every output in order; the first error ends it (the outputs started
  /// are finished again, quietly).
  [[nodiscard]] std::expected<void, std::string> start(PictureExchange& exchange);
  /// Main thread: runs every output (the one that needs the main thread here, the others on
  /// threads of their own) and returns once all have returned. Asks `exchange` to stop when an
  /// output that ends the run returns, or when the last one does.
  void run(PictureExchange& exchange);
  /// Main thread, after the producer is done: finishes every output and prints, through
  /// `messages.note`, their notes and the run's one failure line. Returns the status: 0, or 1
  /// after a failure of the stream (unless an output's work was done before it) or an output.
  [[nodiscard]] int finish(const PictureExchange& exchange, const Messages& messages);

  /// Some output turns Ctrl-C and SIGTERM into its own stop.
  [[nodiscard]] bool handle_stop_signals() const;
  /// The run ends with its first picture: the producer need not reconnect for more.
  [[nodiscard]] bool first_picture_ends_run() const;

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
  std::size_t started_ = 0;
};

/// The outputs the options ask for: a window unless --no-window, --snapshot or --report, the
/// snapshot, the report (of `report`, which --report needs), the video, the recording, the
/// browser view. Adding an output is one line here, its options in cli.cc, and its name in
/// cli.cc's checks that --no-window leaves something to see and, if it draws the pointer into
/// its pictures, that --pointer-in-video has a video to draw into.
[[nodiscard]] Outputs build_outputs(const ViewOptions& options,
                                    std::shared_ptr<ReportEvidence> report = nullptr);

}  // namespace pixrelay::view
