// The companion's channel: pixrelay-companion run on the tablet beside the streaming pixrelay,
// through one ssh session that carries the pen, the touch screen and the keys, the rest and the
// link's queue reports. Its reports (src/error/agreements.h) are read on a thread of its own: the
// pen's published to the exchange as they come, the time of the last pen, touch or key report
// kept for resting, the queue's handed to the queue watch. Restarted with every stream (every
// reconnect), ended with it; its standard input closing (the viewer gone, however it went) lets
// pixrelay go on and ends it on the tablet.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "exchange.h"
#include "tablet/lateness.h"
#include "tablet/pen.h"
#include "tablet/rest.h"
#include "tablet/ssh.h"

namespace pixrelay::view {

/// What the user has been told about the pen in this run: each at most once, however often
/// the stream is started again.
struct PenNotes {
  bool missing_said = false;
  bool problem_said = false;
};

/// Over --tcp, once the stream has fallen behind, the companion holds pixrelay while the
/// tablet's kernel holds more than this to send on the stream's connection. That queue is what
/// the picture is late by on a slow link: 32 KiB is about 20 ms at 1.5 MB/s and nothing on USB's
/// link, yet enough that a fast link is never held (the queue there stays far below it). Over
/// ssh the relay's grants bound what is on the way instead.
inline constexpr std::uint64_t PACE_BOUND = 32 << 10;

class CompanionChannel {
 public:
  struct Settings {
    std::string program;  // the companion on the tablet, under the tablet root
    std::string root;     // the tablet root the devices lie under ("" on a real tablet)
    long pixrelay = 0;    // the streaming pixrelay's process id on the tablet
    std::optional<unsigned> tcp_port;  // the stream goes over --tcp on that port; else ssh
    /// The picture's place for the resting sample ("FILE:START:ROW_BYTES:ROWS"), if known.
    std::optional<std::string> picture;
    std::string pen_name = "Wacom I2C Digitizer";  // the model's, in the devices' list
    std::string touch_name = "pt_mt";
    PenAxes axes;                                   // the pen's ranges on this model
    std::size_t record_bytes = INPUT_RECORD_BYTES;  // the tablet kernel's record size
  };
  /// Starts the companion (on the calling thread: the producer's, which outlives it). A pen
  /// that is missing or cannot be read is said through `say` (once, by `notes`) and set as the
  /// exchange's `no_pointer`; the stream goes on without it. Each queue report goes to `queue`
  /// on the channel's thread.
  CompanionChannel(SshConnection& ssh, const Settings& settings, PictureExchange& exchange,
                   std::function<void(const std::string&)> say, PenNotes& notes,
                   std::function<void(const LatenessReport&)> queue);
  CompanionChannel(const CompanionChannel&) = delete;
  CompanionChannel& operator=(const CompanionChannel&) = delete;
  /// Ends the companion on the tablet (pixrelay goes on) and the reading here.
  ~CompanionChannel();

  /// Whether the companion runs.
  [[nodiscard]] bool running() const { return command_ != nullptr; }
  /// When the pen, the touch screen or a key last reported (the channel's start before any).
  [[nodiscard]] Clock::time_point last_report() const {
    return Clock::time_point(Clock::duration(last_report_.load()));
  }
  /// Tells the companion `line` ("rest\n", "wake\n", "pace\n"); from any thread (each line is
  /// one write into a pipe, whole).
  void tell(const std::string& line);
  /// How many times the companion said it stopped pixrelay, and it goes on: a stop is in force
  /// once `stops() > goes()`.
  [[nodiscard]] std::uint64_t stops() const { return stops_; }
  [[nodiscard]] std::uint64_t goes() const { return goes_; }
  /// How many times the resting picture's sample changed.
  [[nodiscard]] std::uint64_t changes() const { return changes_; }

 private:
  void missing(const std::string& why);
  void report(std::string_view line, Clock::time_point arrived);
  void read_reports();

  SshConnection& ssh_;
  PictureExchange& exchange_;
  std::function<void(const std::string&)> say_;
  PenNotes& notes_;
  std::function<void(const LatenessReport&)> queue_;
  std::unique_ptr<RemoteCommand> command_;
  std::string pen_name_;
  PenDecoder decoder_;
  std::vector<PenReport> reports_;
  std::atomic<Clock::rep> last_report_;
  std::atomic<std::uint64_t> stops_ = 0, goes_ = 0, changes_ = 0;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

/// Rests the tablet while nobody writes (see rest.h) through the companion, and a thread that
/// follows the plan. `hold` is the stall watch's (a resting stream is silent on purpose).
/// Started and ended on the producer thread.
class RestWatch {
 public:
  RestWatch(RestSettings settings, CompanionChannel& companion, PictureExchange& exchange,
            std::function<void(bool)> hold, std::function<void(const std::string&)> verbose);
  RestWatch(const RestWatch&) = delete;
  RestWatch& operator=(const RestWatch&) = delete;
  /// Lets pixrelay go on.
  ~RestWatch();

 private:
  void watch();

  PictureExchange& exchange_;
  CompanionChannel& companion_;
  std::function<void(bool)> hold_;
  std::function<void(const std::string&)> verbose_;
  RestPlan plan_;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

}  // namespace pixrelay::view
