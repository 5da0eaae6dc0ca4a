// What watches a stream from the tablet while it runs, beside the pipeline: how far it falls
// behind (QueueWatch), whether it stopped without ending (StallWatch), and whether the pen writes
// where the window does not show it (UnseenWriting).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "tablet/lateness.h"
#include "tablet/ssh.h"

namespace pixrelay::view {

// Whether the stream falls behind. The companion on the tablet reports once a second the
// tablet's clock (/proc/uptime) and the bytes its kernel still holds to send: over --tcp those
// of pixrelay's socket, over ssh those of the ssh connection itself (found from SSH_CONNECTION),
// both from /proc/net/tcp. The stock kernel has no I/O accounting (/proc/PID/io), so pixrelay's
// own count is not used. Over ssh the reports travel behind the stream's bytes in the same
// connection, so each arrives as late as the stream's bytes do: its delay (arrival here less the
// tablet's clock, whatever the two clocks' offset) above the smallest delay seen so far is how
// late the picture is. Over --tcp the reports travel on another connection, so the lateness is
// the bytes queued at the rate they arrive. More than a noticeable time, twice in a row, means
// that the link, not the tablet, sets the pace: the user is told so, and again when it keeps up.
// Over --tcp, once the stream falls behind, the companion is asked to keep the queue short by
// holding pixrelay while it is long; over ssh the relay's grants keep it short from the start.
// Either way the picture is then not late, and the time pixrelay is held for the link says how
// slow it is (LinkPace): the note then says that the link is slow and what it carries. pixrelay
// held on the tablet is the link's doing only while the viewer waits for the stream's bytes: a
// viewer slower than the stream (a loaded computer) holds it too, by reading late, and finds its
// bytes there whenever it reads. So only as much of the time held as the viewer waited, in the
// same second, counts for the link.
class QueueWatch {
 public:
  /// `behind` is called (on the channel's thread) when the stream first falls behind.
  QueueWatch(bool tcp, PictureExchange& exchange, std::function<void(const std::string&)> say,
             std::function<void()> behind)
      : tcp_(tcp), exchange_(exchange), say_(std::move(say)), behind_(std::move(behind)) {}
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  /// A report from the companion; on the companion channel's thread only.
  void add(const LatenessReport& report);
  /// The stream's reader waited this long for its latest bytes; on the pipeline's thread.
  void waited(Clock::duration waited) {
    waited_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  }

 private:
  bool tcp_;
  PictureExchange& exchange_;
  std::function<void(const std::string&)> say_;
  std::function<void()> behind_;
  Lateness lateness_;
  LinkPace pace_;
  bool late_said_ = false;
  static constexpr std::uint64_t WAIT_KEPT_MS = 1000;
  std::atomic<std::int64_t> waited_ns_ = 0;
  std::int64_t waited_at_report_ = 0;  // waited_ns_ at the report before
  std::uint64_t unused_wait_ms_ = 0;   // waited and not yet set against held time
};

// A stream that stops without ending: the tablet's side is silent (a pulled cable over --tcp,
// which nothing reports until the kernel gives up many minutes later; pixrelay stopped), or the
// ssh connection master is gone while the TCP stream it started still looks open. Ten times a
// second the watch looks at how much of the stream has arrived and whether the master lives;
// when the stream has been silent for STALL_LIMIT, or the master is gone, it cuts the stream's
// socket off (or ends the ssh client that carries it), so that the pipeline returns, the picture
// is marked stale with the reason, and the viewer connects again. pixrelay writes passes without
// pause, so silence is never its normal state while it streams; a tablet made to rest on purpose
// must hold the watch (`hold`).
class StallWatch {
 public:
  static constexpr auto STALL_LIMIT = std::chrono::seconds(5);

  StallWatch(SshConnection& ssh, RemoteCommand& command, int socket, PictureExchange& exchange)
      : ssh_(ssh), command_(command), socket_(socket), exchange_(exchange) {
    thread_ = std::thread([this] { watch(); });
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }

  /// While true the stream may be silent for as long as it likes (the tablet rests).
  void hold(bool held) { held_ = held; }
  /// Why the watch cut the stream off; empty when it did not.
  std::string reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  void watch();

  SshConnection& ssh_;
  RemoteCommand& command_;
  int socket_;
  PictureExchange& exchange_;
  std::atomic<bool> held_ = false;
  std::atomic<bool> quit_ = false;
  mutable std::mutex mutex_;
  std::string reason_;
  std::thread thread_;
};

// Writing on the tablet changes its screen within a pass or two. When the pen has touched the
// screen and the window has shown no change for UNSEEN_WRITING since, the picture is no longer
// in the window (xochitl drew it elsewhere): asked by the pipeline a few times a second, on its
// thread, it then gives the reason to look for it, once a touch.
class UnseenWriting {
 public:
  static constexpr auto UNSEEN_WRITING = std::chrono::seconds(3);

  explicit UnseenWriting(PictureExchange& exchange)
      : exchange_(exchange), pen_(exchange.subscribe()) {}

  std::string operator()();

 private:
  PictureExchange& exchange_;
  std::unique_ptr<Subscription> pen_;
  std::vector<PenReport> reports_;
  std::optional<Clock::time_point> since_;  // the first touch not yet followed by a change
  std::uint64_t seen_ = 0;                  // the newest picture then
};

}  // namespace pixrelay::view
