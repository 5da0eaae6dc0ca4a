/*
 * Judges a running stream by the state its PictureExchange holds. Lateness reports feed two
 * judgements, the pace of the link and how late the picture is, and the first silences the second
 * while it finds the link slow. A separate thread polls for progress and cuts a silent stream,
 * leaving its reason behind. Pen touches start a timer that a newer picture clears.
 */
#include "tablet/watches.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tablet/process.h"

namespace pixrelay::view {

using namespace std::chrono_literals;

void QueueWatch::add(const LatenessReport& report) {
  const StreamFigures figures = exchange_.state().figures;
  // What the viewer waited since the report before, with what the reports before did not use
  // (reports that come bunched after a stall share the wait that came before them), up to a
  // report's second: a viewer that waited long for a slow tablet has no wait to lend later.
  const std::int64_t waited = waited_ns_;
  unused_wait_ms_ += static_cast<std::uint64_t>((waited - waited_at_report_) / 1'000'000);
  waited_at_report_ = waited;
  const std::uint64_t held = std::min(report.held_ms, unused_wait_ms_);
  // The cap comes after the subtraction, so this report can use its whole wait. With 5000 ms
  // waited and 200 held, 200 count and 1000 of the remaining 4800 are kept; with 300 waited and
  // 800 held, only 300 count.
  unused_wait_ms_ = std::min(unused_wait_ms_ - held, WAIT_KEPT_MS);
  if (const auto slow = pace_.add(held)) {
    if (*slow) {
      char carried[32];
      std::snprintf(carried, sizeof carried, "%.1f",
                    figures.kilobytes_per_pass * figures.passes_per_second / 1000);
      say_("falling behind: the link is slow, carrying about " + std::string(carried) +
           " MB/s, less than the tablet makes: pixrelay waits on the tablet, so the picture "
           "shown is the newest the link can carry");
    } else {
      say_("keeping up again");
    }
    // The pace notes take over here, so an earlier lateness note gets no second "keeping up
    // again".
    late_said_ = false;
  }
  const auto judged = lateness_.add(report, figures, /*by_clock=*/!tcp_);
  // Lateness has already taken the report by now, so its run of reports has no gap while the pace
  // is slow.
  if (!judged || pace_.slow()) return;
  if (judged->behind) {
    char late[32];
    std::snprintf(late, sizeof late, "%.1f", judged->seconds);
    say_("falling behind: the picture shows the tablet about " + std::string(late) +
         " s late, with " + with_commas(judged->queued) +
         " bytes of the stream waiting on the tablet: the link is slower than the tablet");
    late_said_ = true;
    if (behind_) behind_();
  } else if (late_said_) {
    say_("keeping up again");
    late_said_ = false;
  }
}

void StallWatch::watch() {
  std::uint64_t seen = exchange_.state().figures.compressed_bytes;
  auto last_progress = Clock::now();
  while (!quit_) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now_seen = exchange_.state().figures.compressed_bytes;
    // Holding keeps moving the start of the silence, so a full STALL_LIMIT runs after release. The
    // check on ssh still applies meanwhile.
    if (now_seen != seen || held_) {
      seen = now_seen;
      last_progress = Clock::now();
    }
    std::string why;
    if (!ssh_.alive()) {
      why = ssh_.failure();
    } else if (Clock::now() - last_progress >= STALL_LIMIT) {
      why = "no data from the tablet for " + std::to_string(STALL_LIMIT.count()) +
            " s: the link or the tablet stopped";
    }
    if (why.empty()) continue;
    {
      // Stored before the cut, so that whoever sees the stream end finds the reason set.
      std::lock_guard lock(mutex_);
      reason_ = why;
    }
    // A negative socket means the ssh client carries the stream. Shutdown wakes a blocked reader
    // but leaves the descriptor open.
    if (socket_ >= 0) {
      ::shutdown(socket_, SHUT_RDWR);
    } else {
      command_.client().stop(0ms);
    }
    return;
  }
}

std::string UnseenWriting::operator()() {
  if (pen_->take_pen(reports_)) {
    for (const PenReport& report : reports_) {
      // Later touches do not restart the timer, so continuous writing cannot postpone the verdict.
      if (report.touching && !since_) {
        since_ = report.arrived;
        seen_ = exchange_.state().newest;
      }
    }
  }
  if (!since_) return {};
  if (exchange_.state().newest != seen_) {
    since_.reset();
    return {};
  }
  if (Clock::now() - *since_ < UNSEEN_WRITING) return {};
  // Cleared so that the reason is given once; the next touch starts a new wait.
  since_.reset();
  return "the pen wrote on the tablet and the window has not changed for " +
         std::to_string(UNSEEN_WRITING.count()) + " s";
}

}  // namespace pixrelay::view
