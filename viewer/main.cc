// pixrelay-view: shows a reMarkable 2's screen upright, from the tablet over ssh or from a
// pixrelay stream given to it; in a window, as a PNG snapshot, or as YUV4MPEG2 video.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "cli.h"
#include "exchange.h"
#include "messages.h"
#include "os_text.h"
#include "outputs/outputs.h"
#include "pipeline.h"
#include "report.h"
#include "tablet/tablet.h"

namespace {

using namespace pixrelay::view;

int fail(const std::string& text) {
  print_message(text);
  return 1;
}

// The stream from --input: read to its end (or until the outputs stop), then the exchange is
// told how it ended. `quiet_end`: when the first picture ends the run, how the rest of the
// stream ended is of no use.
void read_input(int fd, const PipelineSettings& settings, bool quiet_end,
                PictureExchange& exchange) {
  auto end = run_pipeline(fd, settings, exchange);
  if (!end) {
    exchange.fail(end.error());
    return;
  }
  if (!end->stopped) {
    if (!quiet_end) settings.say(end->reason);
    exchange.set_ended(end->reason);
  }
}

// Ctrl-C and SIGTERM as a request to stop, where no window does that (SDL turns them into its
// quit event): the producer then ends its ssh and the tablet's pixrelay in order instead of
// dying with them running. The handler only writes to a pipe; a thread turns that into
// request_stop, which takes a lock.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

class StopOnSignal {
 public:
  void start(PictureExchange& exchange) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    thread_ = std::thread([&exchange] {
      char byte;
      ssize_t got;
      while ((got = ::read(stop_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) return;
      exchange.request_stop();
      // A second Ctrl-C ends the viewer at once, should stopping in order take too long; its
      // ssh children end with it.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
    });
  }
  ~StopOnSignal() {
    if (!thread_.joinable()) return;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(stop_pipe[1]);
    thread_.join();
    ::close(stop_pipe[0]);
  }

 private:
  std::thread thread_;
};

// --time-limit: the run stops after that long, in order, as after Ctrl-C.
class TimeLimit {
 public:
  void start(PictureExchange& exchange, std::chrono::seconds limit) {
    subscription_ = exchange.subscribe();
    thread_ = std::thread([this, &exchange, deadline = Clock::now() + limit] {
      while (!subscription_->stopping() && Clock::now() < deadline) {
        subscription_->wait_until(deadline);
      }
      exchange.request_stop();
    });
  }
  ~TimeLimit() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Subscription> subscription_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A reader of the video or of standard output that goes away is a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_view_options(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const ViewOptions& options = std::get<ViewOptions>(parsed);
  Messages messages = Messages::to_stderr(options.verbose);

  auto layout = named_layout(options);
  if (!layout) return fail(layout.error());

  // --report keeps every line of the run, --verbose's too, and what the run learns.
  std::shared_ptr<ReportEvidence> report;
  if (options.report) {
    report = std::make_shared<ReportEvidence>(
        options.input ? "read from " + (*options.input == "-" ? "standard input" : *options.input) +
                            " (--input)"
                      : "from the tablet at " + options.host + " over " +
                            (options.tcp_port ? "TCP, started over ssh" : "ssh"));
    messages = report->recording(std::move(messages));
    if (options.input) {
      report->keep_choice(*layout ? "given on the command line: " + pinning_options(**layout)
                                  : "found by the viewer in the stream's pixels (the viewer's "
                                    "lines in report.txt say how)");
    }
  }

  // Everything that can fail before the stream starts fails first: the window, the video file,
  // the input.
  Outputs outputs = build_outputs(options, report);
  PictureExchange exchange;
  if (auto started = outputs.start(exchange); !started) return fail(started.error());
  int input_fd = -1;
  if (options.input) {
    if (*options.input == "-") {
      input_fd = STDIN_FILENO;
    } else {
      input_fd = ::open(options.input->c_str(), O_RDONLY | O_CLOEXEC);
      if (input_fd < 0) {
        const int error = errno;
        (void)outputs.finish(exchange, {.note = [](const std::string&) {}, .detail = {}});
        return fail("cannot read " + *options.input + ": " + os_text(error));
      }
    }
  }

  StopOnSignal stop_on_signal;
  if (!outputs.handle_stop_signals()) stop_on_signal.start(exchange);
  TimeLimit time_limit;
  if (options.time_limit) time_limit.start(exchange, std::chrono::seconds(*options.time_limit));
  const bool once = outputs.first_picture_ends_run();
  const PipelineSettings pipeline{.layout = *layout,
                                  .turn = options.turn,
                                  .colours = options.gray ? ColourMode::gray : ColourMode::colour,
                                  .say = messages.note,
                                  .verbose = messages.detail,
                                  .first_when_verified = options.snapshot || options.report,
                                  .passes_per_second = options.input_rate.value_or(0),
                                  .keep_shown = keeping_shown(report.get())};
  const TabletSettings tablet{.options = &options,
                              .layout = *layout,
                              .turn = options.turn,
                              .once = once,
                              .say = messages.note,
                              .verbose = messages.detail,
                              .report = report.get()};
  std::thread producer([&] {
    if (input_fd >= 0) {
      read_input(input_fd, pipeline, once, exchange);
      return;
    }
    auto ran = run_tablet(tablet, exchange);
    if (!ran) {
      exchange.fail(ran.error());
    } else if (!exchange.stopping()) {
      exchange.set_ended("the tablet's stream ended");
    }
  });

  outputs.run(exchange);
  producer.join();
  return outputs.finish(exchange, messages);
}
