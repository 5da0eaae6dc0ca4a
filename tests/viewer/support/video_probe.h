// What the recording tests read back from a video file with ffprobe and ffmpeg, and how close
// a decoded picture is to the one expected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixrelay::testing {

/// The standard output of a command that must succeed (a failure is a test failure).
[[nodiscard]] std::string output_of(std::vector<std::string> argv);

struct Packet {
  double time = 0;  // its presentation time, in seconds
  bool key = false;
};

/// The first video stream's packets, as ffprobe reads them from `path`.
[[nodiscard]] std::vector<Packet> packets_of(const std::string& path);

/// The container's duration, in seconds.
[[nodiscard]] double duration_of(const std::string& path);

/// The duration GStreamer finds (gst-discoverer-1.0), in seconds.
[[nodiscard]] double gst_duration(const std::string& path);

/// The duration of a copy of `path` made by `ffmpeg -c copy` into `copy` (a remux, as users
/// make to cut or convert a recording).
[[nodiscard]] double copied_duration(const std::string& path, const std::string& copy);

/// Peak signal-to-noise ratio of `decoded` against `expected` (8-bit samples), in dB; 100 when
/// they are equal.
[[nodiscard]] double psnr(std::string_view decoded, std::string_view expected);

}  // namespace pixrelay::testing
