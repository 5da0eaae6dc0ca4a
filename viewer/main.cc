// pixrelay-view: shows a reMarkable 2's screen upright, from the tablet over ssh or from a
// pixrelay stream given to it; in a window, as a PNG snapshot, or as YUV4MPEG2 video.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "cli.h"
#include "exchange.h"
#include "pipeline.h"
#include "png_writer.h"
#include "tablet/tablet.h"
#include "window.h"
#include "y4m.h"

namespace {

using namespace pixrelay::view;

void say(const std::string& text) {
  const std::string line = "pixrelay-view: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int fail(const std::string& text) {
  say(text);
  return 1;
}

std::string os_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The stream from --input: read to its end (or until the consumer stops), then the exchange is
// told how it ended.
// `quiet_end`: a snapshot has no use for how the rest of the stream ended.
void read_input(int fd, const PipelineSettings& settings, bool quiet_end,
                PictureExchange& exchange) {
  auto end = run_pipeline(fd, settings, exchange);
  if (!end) {
    exchange.fail(end.error());
    return;
  }
  if (!end->stopped) {
    if (!quiet_end) settings.say(end->reason);
    exchange.set_stale(end->reason, true);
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

}  // namespace

int main(int argc, char** argv) {
  // A reader of the video or of standard output that goes away is a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_view_options(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const ViewOptions& options = std::get<ViewOptions>(parsed);

  auto layout = named_layout(options);
  if (!layout) return fail(layout.error());

  const bool window_wanted = !options.no_window && !options.snapshot;
  const bool y4m_to_stdout = options.y4m && *options.y4m == "-";

  // Everything that can fail before the stream starts fails first: the window, the video file.
  std::unique_ptr<Window> window;
  if (window_wanted) {
    auto opened =
        Window::open({.turn = {}, .title = "pixrelay-view", .paths_to_stderr = y4m_to_stdout});
    if (!opened) return fail(opened.error());
    window = std::move(*opened);
  }
  int video_fd = -1;
  if (options.y4m) {
    if (y4m_to_stdout) {
      video_fd = STDOUT_FILENO;
    } else {
      video_fd = ::open(options.y4m->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (video_fd < 0)
        return fail("cannot write the video to " + *options.y4m + ": " + os_text(errno));
    }
  }
  int input_fd = -1;
  if (options.input) {
    if (*options.input == "-") {
      input_fd = STDIN_FILENO;
    } else {
      input_fd = ::open(options.input->c_str(), O_RDONLY | O_CLOEXEC);
      if (input_fd < 0) return fail("cannot read " + *options.input + ": " + os_text(errno));
    }
  }

  PictureExchange exchange;
  StopOnSignal stop_on_signal;
  if (!window) stop_on_signal.start(exchange);
  const PipelineSettings pipeline{.layout = *layout,
                                  .turn = options.turn,
                                  .say = say,
                                  .first_when_verified = options.snapshot.has_value()};
  const TabletSettings tablet{.options = &options,
                              .layout = *layout,
                              .turn = options.turn,
                              .once = options.snapshot.has_value(),
                              .say = say};
  std::thread producer([&] {
    if (input_fd >= 0) {
      read_input(input_fd, pipeline, options.snapshot.has_value(), exchange);
      return;
    }
    auto ran = run_tablet(tablet, exchange);
    if (!ran) {
      exchange.fail(ran.error());
    } else if (!exchange.stopping()) {
      exchange.set_stale("the tablet's stream ended", true);
    }
  });

  std::optional<std::string> failure;
  bool snapshot_written = false;
  std::thread video;
  std::optional<std::string> video_failure;
  if (video_fd >= 0 && (window || options.snapshot)) {
    video = std::thread([&] {
      auto written = write_y4m(video_fd, *options.y4m, options.fps, exchange);
      if (!written) video_failure = written.error();
    });
  }

  if (options.snapshot) {
    if (exchange.wait_newer(0)) {
      Shown shown;
      exchange.take(shown);
      if (auto saved = write_png(*options.snapshot, shown.picture); !saved) {
        failure = saved.error();
      } else {
        snapshot_written = true;
      }
    } else if (exchange.stopping()) {
      // Ctrl-C before the first picture: no snapshot, and a script must not take it for one.
      failure = "stopped before the first complete picture; no snapshot was written";
    }
    exchange.request_stop();
  } else if (window) {
    if (auto ran = window->run(exchange); !ran) failure = ran.error();
    exchange.request_stop();
  } else if (video_fd >= 0) {
    if (auto written = write_y4m(video_fd, *options.y4m, options.fps, exchange); !written) {
      failure = written.error();
    }
    exchange.request_stop();
  }
  producer.join();
  if (video.joinable()) video.join();
  window.reset();

  const auto state = exchange.state();
  // A fault the stream showed after the snapshot was taken (a checksum at a finished stream's
  // end, say) does not touch the picture saved; whether it was reached before the stop is a
  // matter of timing, and the status must not depend on that.
  if (!state.failure.empty() && !snapshot_written) return fail(state.failure);
  if (failure) return fail(*failure);
  if (video_failure) return fail(*video_failure);
  if (video_fd > STDOUT_FILENO && ::close(video_fd) != 0) {
    return fail("cannot write the video to " + *options.y4m + ": " + os_text(errno));
  }
  return 0;
}
