#include "tablet/watches.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tablet/process.h"

namespace pixrelay::view {

using namespace std::chrono_literals;

std::optional<std::string> QueueWatch::remote_pid() {
  for (int i = 0; i < 100 && !quit_; ++i) {
    if (auto pid = stream_.pid(std::chrono::milliseconds(50))) return std::to_string(*pid);
    if (stream_.client().poll()) return std::nullopt;
  }
  return std::nullopt;
}

std::string QueueWatch::counter_script(const std::string& pid) const {
  // The established socket whose local port is `l` (and remote port `r`, when given);
  // tx_queue is the hex before the ':' of the fifth field.
  std::string ports;
  if (tcp_port_) {
    char port[8];
    std::snprintf(port, sizeof port, "%04X", *tcp_port_);
    ports = "l=" + std::string(port) + " r=\n";
  } else {
    ports =
        "set -- $SSH_CONNECTION\n"
        "l=$(printf '%04X' \"$4\") r=$(printf '%04X' \"$2\")\n";
  }
  return "p=/proc/" + pid + "\n" + ports +
         "while [ -d \"$p\" ]; do\n"
         "  q=0\n"
         "  while read -r n a b s t rest; do\n"
         "    case $a in *:$l) ;; *) continue;; esac\n"
         "    if [ -n \"$r\" ]; then case $b in *:$r) ;; *) continue;; esac; fi\n"
         "    if [ \"$s\" = 01 ]; then q=${t%%:*}; fi\n"
         "  done < /proc/net/tcp\n"
         "  read -r u rest < /proc/uptime\n"
         "  echo \"$u $q\"\n"
         "  sleep 1\n"
         "done\n";
}

void QueueWatch::judge(const LatenessReport& report, const StreamFigures& figures) {
  const auto judged = lateness_.add(report, figures, tcp_port_.has_value());
  if (!judged) return;
  if (judged->behind) {
    char late[32];
    std::snprintf(late, sizeof late, "%.1f", judged->seconds);
    say_("falling behind: the picture shows the tablet about " + std::string(late) +
         " s late, with " + with_commas(judged->queued) +
         " bytes of the stream waiting on the tablet: the link is slower than the tablet");
  } else {
    say_("keeping up again");
  }
}

void QueueWatch::watch() {
  const auto pid = remote_pid();
  if (!pid) return;
  auto started = ssh_.start(counter_script(*pid), ChildStream::null(), ChildStream::pipe());
  if (!started) return;
  std::unique_ptr<ChildProcess> counter = std::move(*started);
  std::string pending;
  char buffer[256];
  while (!quit_) {
    pollfd ready{.fd = counter->out.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(counter->out.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    const auto arrived = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (auto report = parse_lateness_line(line, arrived)) {
        judge(*report, exchange_.state().figures);
      }
    }
  }
  counter->stop(0ms);
}

void StallWatch::watch() {
  std::uint64_t seen = exchange_.state().figures.compressed_bytes;
  auto last_progress = Clock::now();
  while (!quit_) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now_seen = exchange_.state().figures.compressed_bytes;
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
      std::lock_guard lock(mutex_);
      reason_ = why;
    }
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
  since_.reset();
  return "the pen wrote on the tablet and the window has not changed for " +
         std::to_string(UNSEEN_WRITING.count()) + " s";
}

}  // namespace pixrelay::view
