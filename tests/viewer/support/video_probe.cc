/*
 * Runs ffprobe, ffmpeg and gst-discoverer-1.0 through output_of and turns the text they print into
 * numbers; psnr instead compares samples already in memory. A failed command is recorded with
 * EXPECT, so the caller goes on with whatever was printed, and std::stod throws if that holds no
 * number.
 */
#include "support/video_probe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace pixrelay::testing {

using namespace std::chrono_literals;

std::string output_of(std::vector<std::string> argv) {
  const Outcome outcome = run({.argv = std::move(argv)}, 60s);
  EXPECT_TRUE(outcome.exit.exited && outcome.exit.status == 0)
      << describe(outcome.exit) << ": " << outcome.err;
  return outcome.out;
}

std::vector<Packet> packets_of(const std::string& path) {
  std::istringstream lines(
      output_of({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "packet=pts_time,flags", "-of", "csv=p=0", path}));
  std::vector<Packet> packets;
  std::string line;
  while (std::getline(lines, line)) {
    // A line such as "0.040000,K__" gives time 0.04 and key true; lines without a comma are
    // skipped.
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back(
        {.time = std::stod(line.substr(0, comma)), .key = line.substr(comma + 1).starts_with("K")});
  }
  return packets;
}

double duration_of(const std::string& path) {
  return std::stod(output_of(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}));
}

double gst_duration(const std::string& path) {
  const std::string said = output_of({"gst-discoverer-1.0", path});
  // "  Duration: 0:00:06.500000000"
  const std::size_t at = said.find("Duration: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "gst-discoverer-1.0 names no duration: " << said;
    return -1;
  }
  int hours = 0, minutes = 0;
  double seconds = 0;
  // Starts after the 10 characters of "Duration: "; 0:01:30.5 then gives 0 + 60 + 30.5 = 90.5
  // seconds.
  if (std::sscanf(said.c_str() + at + 10, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
    ADD_FAILURE() << "gst-discoverer-1.0's duration is not H:MM:SS: " << said;
    return -1;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

double copied_duration(const std::string& path, const std::string& copy) {
  (void)output_of({"ffmpeg", "-v", "error", "-y", "-i", path, "-c", "copy", copy});
  return duration_of(copy);
}

// `decoded` must be at least as long as `expected`, whose length sets the loop. If each sample is
// off by 1, the mean square is 1 and the result is 10 * log10(65025), about 48.1 dB.
double psnr(std::string_view decoded, std::string_view expected) {
  double squares = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double d =
        static_cast<unsigned char>(decoded[i]) - static_cast<unsigned char>(expected[i]);
    squares += d * d;
  }
  // Equal pictures would divide by zero below.
  if (squares == 0) return 100;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(expected.size()) / squares);
}

}  // namespace pixrelay::testing
