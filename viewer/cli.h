// pixrelay-view's command line.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "layout.h"

namespace pixrelay::view {

/// Where the tablet is reached over USB.
inline constexpr const char* DEFAULT_HOST = "10.11.99.1";
/// The port `--tcp` listens on when none is given.
constexpr unsigned DEFAULT_TCP_PORT = 9000;

struct ViewOptions {
  // Input: a stream given to the viewer, or the tablet (HOST) over ssh.
  std::optional<std::string> input;  // a file, or "-" for standard input
  std::string host = DEFAULT_HOST;
  std::string user = "root";
  std::optional<unsigned> ssh_port;
  std::optional<std::string> identity;
  std::vector<std::string> ssh_options;
  std::optional<std::string> install_from;
  bool no_install = false;
  std::optional<unsigned> tcp_port;        // --tcp [PORT]
  std::optional<std::string> tablet_root;  // tests only: where the tablet's files lie

  // Layout.
  std::optional<std::string> firmware;
  std::optional<std::string> layout;
  std::optional<std::size_t> window;
  std::optional<std::string> picture;
  Orientation turn;  // --rotate, --flip

  // Output.
  std::optional<std::string> snapshot;
  std::optional<std::string> report;
  std::optional<std::string> y4m;
  int fps = 30;
  bool no_window = false;
  bool gray = false;                  // every output in gray, also for a layout that holds colour
  std::optional<std::string> record;  // FILE.mp4 or FILE.mkv
  bool lossless = false;
  bool force = false;                                // --record may overwrite an existing file
  std::optional<std::string> audio;                  // --audio's source ("": the default one)
  unsigned keyframe_interval = 60;                   // seconds
  std::optional<unsigned> time_limit;                // seconds
  std::optional<unsigned> input_rate;                // passes a second read from --input
  std::optional<std::string> serve;                  // --serve [ADDR:]PORT
  std::optional<std::string> serve_token;            // --serve-token TOKEN
  std::optional<std::string> serve_frame_ancestors;  // --serve-frame-ancestors SOURCES

  // Pen and rest.
  bool no_pointer = false;        // the window shows no pointer (`p` shows it)
  bool pointer_in_video = false;  // the pointer drawn into the --y4m and --record frames
  unsigned rest_after = 30;       // seconds without pen or touch before the tablet rests; 0: never
  bool no_rest = false;
  unsigned rest_check = 60;  // seconds between fresh passes while resting

  bool verbose = false;  // details for a problem report
};

/// The parsed command line, or the exit status after help, the version (0) or a usage error
/// (2), whose text has been printed.
[[nodiscard]] std::variant<ViewOptions, int> parse_view_options(int argc, char** argv);

/// The layout the options name (--firmware, --layout, or --window with --picture), or none
/// when the viewer is to find it; an error text when the named one is unknown or does not
/// hold together.
[[nodiscard]] std::expected<std::optional<Layout>, std::string> named_layout(
    const ViewOptions& options);

}  // namespace pixrelay::view
