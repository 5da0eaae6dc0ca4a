// The pen channel: the tablet's pen and touch screen streamed raw through the run's ssh
// connection while a stream runs, the pen's reports published to the exchange as they come, and
// the time of the last pen or touch report kept for resting. Restarted with every stream (every
// reconnect), ended with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "exchange.h"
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

class PenChannel {
 public:
  struct Devices {
    std::string root;  // the tablet root the devices lie under ("" on a real tablet)
    std::optional<std::string> pen;
    std::optional<std::string> touch;
    std::string pen_name = "Wacom I2C Digitizer";   // the pen's name in the devices' list
    PenAxes axes;                                   // the pen's ranges on this model
    std::size_t record_bytes = INPUT_RECORD_BYTES;  // the tablet kernel's record size
  };
  /// Starts the commands on the tablet (on the calling thread: the producer's, which outlives
  /// them). A missing pen is said through `say` (once, by `notes`) and set as the exchange's
  /// `no_pointer`; the stream goes on without it.
  PenChannel(SshConnection& ssh, const Devices& devices, PictureExchange& exchange,
             std::function<void(const std::string&)> say, PenNotes& notes);
  PenChannel(const PenChannel&) = delete;
  PenChannel& operator=(const PenChannel&) = delete;
  /// Ends both commands on the tablet and the reading here.
  ~PenChannel();

  /// When the pen or the touch screen last reported (the channel's start before any).
  [[nodiscard]] Clock::time_point last_report() const {
    return Clock::time_point(Clock::duration(last_report_.load()));
  }

 private:
  void missing(const std::string& why);
  void read_both(PenAxes axes, std::size_t record_bytes);

  SshConnection& ssh_;
  PictureExchange& exchange_;
  std::function<void(const std::string&)> say_;
  PenNotes& notes_;
  std::unique_ptr<RemoteCommand> pen_;
  std::unique_ptr<RemoteCommand> touch_;
  std::atomic<Clock::rep> last_report_;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

/// Rests the tablet while nobody writes (see rest.h): a controller on the tablet for the
/// streaming pixrelay, and a thread that follows the plan. `hold` is the stall watch's (a
/// resting stream is silent on purpose). Started and ended on the producer thread.
class RestWatch {
 public:
  RestWatch(SshConnection& ssh, long pixrelay_pid, RestSettings settings, const PenChannel& pen,
            PictureExchange& exchange, std::function<void(bool)> hold,
            std::function<void(const std::string&)> verbose);
  RestWatch(const RestWatch&) = delete;
  RestWatch& operator=(const RestWatch&) = delete;
  /// Lets pixrelay go on and ends the controller.
  ~RestWatch();

 private:
  void watch();
  void tell(const std::string& line);

  PictureExchange& exchange_;
  const PenChannel& pen_;
  std::function<void(bool)> hold_;
  std::function<void(const std::string&)> verbose_;
  RestPlan plan_;
  std::unique_ptr<RemoteCommand> controller_;
  std::atomic<bool> quit_ = false;
  std::thread thread_;
};

}  // namespace pixrelay::view
