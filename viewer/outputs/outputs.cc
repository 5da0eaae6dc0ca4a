/*
 * Carries a run's outputs from the parsed options to the exit status. `build_outputs` makes the
 * list, and its order decides who starts first, who is finished first and whose failure is
 * reported. `start`, `run` and `finish` are to be called in that order. `run` blocks until the
 * outputs have returned, and the exchange is the shared signal by which one output's end stops the
 * others. `finish` folds their results and the stream's state into notes, at most one failure
 * line, and 0 or 1.
 */
#include "outputs/outputs.h"

#include <atomic>
#include <thread>

#include "messages.h"
#include "outputs/record.h"
#include "outputs/report_archive.h"
#include "outputs/snapshot.h"
#include "outputs/web.h"
#include "outputs/window.h"
#include "outputs/y4m.h"

namespace pixrelay::view {

Outputs::Outputs(std::vector<std::unique_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}

Outputs::~Outputs() = default;

std::expected<void, std::string> Outputs::start(PictureExchange& exchange) {
  // The member itself is the loop's counter, so it holds how many outputs have started and
  // `finish` closes just those.
  for (; started_ < outputs_.size(); ++started_) {
    if (auto started = outputs_[started_]->start(exchange); !started) {
      // The output that failed is not counted yet, so it is not finished here: a failure at index
      // 2 finishes 0 and 1. Their results are dropped, since only the start error is reported.
      for (std::size_t i = 0; i < started_; ++i) (void)outputs_[i]->finish();
      // Keeps a later `finish` from closing the same outputs twice.
      started_ = 0;
      return started;
    }
  }
  return {};
}

void Outputs::run(PictureExchange& exchange) {
  // With no output, nothing would bring the count below to zero, so the stop is asked for here.
  if (outputs_.empty()) {
    exchange.request_stop();
    return;
  }
  // Set to the full number before the first thread starts, so that an output returning at once
  // cannot reach zero while others are still to be launched.
  std::atomic<std::size_t> running = outputs_.size();
  const auto run_one = [&](Output& output) {
    output.run();
    // `ends_run` is asked after `run`, because the answer may depend on how it went: a recording
    // says yes only when it failed. Otherwise the last to return asks for the stop: 3 outputs
    // count down 2, 1, 0.
    if (output.ends_run() || --running == 0) exchange.request_stop();
  };
  std::vector<std::thread> threads;
  Output* on_main = nullptr;
  for (const auto& output : outputs_) {
    if (output->on_main_thread()) {
      on_main = output.get();
    } else {
      threads.emplace_back(run_one, std::ref(*output));
    }
  }
  // Runs last because it blocks this thread; the others must already be going.
  if (on_main != nullptr) run_one(*on_main);
  // The threads use `running` and `run_one` by reference, so they must end before this function
  // returns.
  for (std::thread& thread : threads) thread.join();
}

int Outputs::finish(const PictureExchange& exchange, const Messages& messages) {
  std::vector<OutputResult> results;
  // Everything is closed before any result is judged, so one failure does not leave later outputs
  // open.
  for (std::size_t i = 0; i < started_; ++i) results.push_back(outputs_[i]->finish());
  started_ = 0;
  bool done_before_fault = false;
  std::optional<std::string> failure;
  for (const OutputResult& result : results) {
    for (const std::string& note : result.notes) messages.note(note);
    done_before_fault = done_before_fault || result.done_before_stream_fault;
    // The first failure in list order is kept; later ones are not printed.
    if (!failure) failure = result.failure;
  }
  const StreamState state = exchange.state();
  // A stream failure replaces an output's own, unless some output had done its work before. A
  // snapshot saved before a bad checksum thus gives 0, provided no output failed itself.
  if (!state.failure.empty() && !done_before_fault) failure = state.failure;
  if (!failure) return 0;
  messages.note(*failure);
  return 1;
}

bool Outputs::handle_stop_signals() const {
  for (const auto& output : outputs_) {
    if (output->handles_stop_signals()) return true;
  }
  return false;
}

bool Outputs::first_picture_ends_run() const {
  for (const auto& output : outputs_) {
    if (output->ends_after_first_picture()) return true;
  }
  return false;
}

Outputs build_outputs(const ViewOptions& options, std::shared_ptr<ReportEvidence> report) {
  std::vector<std::unique_ptr<Output>> outputs;
  const bool video_on_stdout = options.y4m && *options.y4m == "-";
  if (!options.no_window && !options.snapshot && !options.report) {
    outputs.push_back(make_window_output({.turn = {},
                                          .title = "pixrelay-view",
                                          .paths_to_stderr = video_on_stdout,
                                          .pen_turn = options.turn,
                                          .pointer = !options.no_pointer}));
  }
  if (options.snapshot) outputs.push_back(make_snapshot_output(*options.snapshot));
  if (options.report && report) {
    outputs.push_back(make_report_output(*options.report, options.turn,
                                         options.gray ? ColourMode::gray : ColourMode::colour,
                                         std::move(report)));
  }
  if (options.y4m) {
    outputs.push_back(make_video_output(
        *options.y4m, options.fps, {.enabled = options.pointer_in_video, .turn = options.turn}));
  }
  const bool window = !options.no_window && !options.snapshot;
  if (options.record || window) {
    // A name for which `container_of` finds no container is recorded as mp4.
    outputs.push_back(make_record_output(
        {.file = {.path = options.record.value_or(KEY_RECORDING_NAME),
                  .container = container_of(options.record.value_or(KEY_RECORDING_NAME))
                                   .value_or(Container::mp4),
                  .lossless = options.lossless,
                  .existing = options.force ? Existing::overwrite : Existing::refuse,
                  .audio = options.audio},
         .keyframe_interval = std::chrono::seconds(options.keyframe_interval),
         .note = print_message,
         // Without a name, the window's R key starts and stops recordings.
         .on_key = !options.record,
         .pointer = options.pointer_in_video,
         .turn = options.turn}));
  }
  if (options.serve) {
    // `value()` throws when there is none, so the address must have been checked before it gets
    // here.
    outputs.push_back(make_web_output({.address = parse_serve_address(*options.serve).value(),
                                       .token = options.serve_token,
                                       .turn = options.turn,
                                       .frame_ancestors = options.serve_frame_ancestors,
                                       .verbose = options.verbose}));
  }
  return Outputs(std::move(outputs));
}

}  // namespace pixrelay::view
