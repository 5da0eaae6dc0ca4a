// The delay from a change on the tablet to the changed picture in pixrelay-view, over ssh.
//
//   pixrelay_view_latency [--rounds N] [--rate RATE]
//
// A local OpenSSH server plays the tablet (keys made for the run), a stand-in xochitl holds the
// sample screen in a firmware's layout and, on request, switches to the same screen with one
// more pen stroke and back. The viewer's own tablet side (run_tablet, as pixrelay-view runs it)
// streams it with the host build of pixrelay installed as the tablet's. Each round switches the
// picture once, at a random moment, and times it from the end of the switch to the arrival of
// the last byte of the first pass that holds the new picture whole. The window then shows it
// within one display refresh (see the viewer's benchmark).
//
// Eight cases: the stream over ssh's standard output and over --tcp, at 2 and 4 bytes a pixel,
// over a link that keeps up and over one capped to RATE (default 20mbit, Wi-Fi-like) with tc on
// the loopback of a network namespace of this process's own (needs root; the capped cases are
// skipped otherwise). Figures: medians over the rounds (default 21), the passes a second and
// kilobytes a pass the viewer saw, the median delay in passes, and whether the viewer said it
// was falling behind.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "exchange.h"
#include "layout.h"
#include "stand_in_tablet.h"
#include "support/layout_fixtures.h"
#include "tablet/process.h"
#include "tablet/tablet.h"

namespace pixrelay::bench {
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pixrelay_view_latency: %s\n", what.c_str());
  std::exit(1);
}
}  // namespace pixrelay::bench

namespace {

using namespace pixrelay::bench;
using namespace pixrelay::view;
using namespace std::chrono_literals;

struct Result {
  double median_ms = 0, p90_ms = 0;
  double passes_per_second = 0, kilobytes_per_pass = 0;
  int rounds = 0;
  bool said_behind = false;
  std::string failure;
};

double median_of(std::vector<double> values, double quantile = 0.5) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(quantile * static_cast<double>(values.size() - 1))];
}

Result measure(const ViewOptions& base, const Layout& layout, bool tcp, StandIn& stand_in,
               const std::vector<Picture>& expected, int rounds, int& showing) {
  ViewOptions options = base;
  if (tcp) options.tcp_port = free_port();
  std::mutex said_mutex;
  std::vector<std::string> said;
  TabletSettings settings{.options = &options,
                          .layout = layout,
                          .turn = {},
                          .once = false,
                          .say = [&](const std::string& line) {
                            std::lock_guard lock(said_mutex);
                            said.push_back(line);
                          }};
  PictureExchange exchange;
  std::optional<std::string> failure;
  std::thread producer([&] {
    auto ran = run_tablet(settings, exchange);
    if (!ran) {
      failure = ran.error();
      exchange.fail(ran.error());
    }
  });
  Result result;
  const auto subscription = exchange.subscribe();
  TakenPicture shown;
  std::mt19937 random(7);
  std::vector<double> delays;
  const auto take_until = [&](const Picture& wanted, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (subscription->take(shown) && shown.picture->pixels == wanted.pixels) return true;
      if (!exchange.state().failure.empty()) return false;
      std::this_thread::sleep_for(200us);
    }
    return false;
  };
  if (take_until(expected[showing], Clock::now() + 30s)) {
    std::this_thread::sleep_for(1s);  // past the start, where the stream fills its buffers
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
      stand_in.next();
      const auto changed = Clock::now();
      showing = 1 - showing;
      if (!take_until(expected[showing], changed + 30s)) break;
      delays.push_back(std::chrono::duration<double, std::milli>(shown.arrived - changed).count());
    }
  }
  const auto figures = exchange.state().figures;
  exchange.request_stop();
  producer.join();
  result.rounds = static_cast<int>(delays.size());
  result.median_ms = median_of(delays);
  result.p90_ms = median_of(delays, 0.9);
  result.passes_per_second = figures.passes_per_second;
  result.kilobytes_per_pass = figures.kilobytes_per_pass;
  for (const auto& line : said) {
    result.said_behind |= line.starts_with("falling behind");
  }
  if (failure) result.failure = *failure;
  if (result.rounds < rounds && result.failure.empty()) result.failure = "pictures stopped coming";
  return result;
}

bool shape_link(const std::string& rate) {
  if (rate.empty()) {
    return run({"tc", "qdisc", "del", "dev", "lo", "root"}, false), true;
  }
  // Wi-Fi's packets, and a bucket that lets one of them through at a time.
  run({"ip", "link", "set", "lo", "mtu", "1500"});
  run({"tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "16kb",
       "latency", "400ms"});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // In a PID namespace of its own (and its own /proc), so that the tablet's pidof sees only the
  // stand-in xochitl started here, whatever else runs on the machine.
  if (::geteuid() == 0 && !std::getenv("PIXRELAY_OWN_PID_NAMESPACE")) {
    ::setenv("PIXRELAY_OWN_PID_NAMESPACE", "1", 1);
    std::vector<char*> again{const_cast<char*>("unshare"), const_cast<char*>("--pid"),
                             const_cast<char*>("--fork"), const_cast<char*>("--mount-proc")};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execvp("unshare", again.data());
    std::fprintf(stderr, "cannot run unshare: the stand-in shares pidof with the machine\n");
  }
  int rounds = 21;
  std::string rate = "20mbit";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = argv[i + 1];
  }
  // A loopback of our own: the cap then slows this benchmark's links only.
  const bool own_network = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  if (own_network) {
    run({"ip", "link", "set", "lo", "up"});
  } else {
    std::fprintf(stderr, "not root or no network namespace: the capped cases are skipped\n");
  }

  char pattern[] = "/tmp/pixrelay-latency.XXXXXX";
  if (!::mkdtemp(pattern)) die("cannot make a directory");
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/tablet/home/root");
  std::filesystem::create_directories(dir + "/tablet/sys/devices/soc0");
  std::filesystem::create_directories(dir + "/tablet/etc");
  write_file(dir + "/tablet/sys/devices/soc0/machine", "reMarkable 2.0\n");
  write_file(dir + "/tablet/etc/os-release", "IMG_VERSION=\"3.24.0.149\"\n");
  Sshd sshd(dir);

  const passwd* user = ::getpwuid(::getuid());
  ViewOptions base;
  base.host = "127.0.0.1";
  base.user = user ? user->pw_name : "root";
  base.ssh_port = sshd.port();
  base.identity = sshd.key();
  base.ssh_options = {"StrictHostKeyChecking=no", "UserKnownHostsFile=" + dir + "/known_hosts",
                      "BatchMode=yes", "IdentitiesOnly=yes"};
  base.install_from = PIXRELAY_BENCH_PIXRELAY;
  base.tablet_root = dir + "/tablet";

  std::printf("Delay from a change on the tablet to its picture in the viewer, over local ssh\n");
  std::printf("(%d rounds a case; capped: %s with tc on a private loopback)\n\n", rounds,
              own_network ? rate.c_str() : "skipped");
  std::printf("%-7s %-6s %-10s %10s %10s %9s %9s %9s %s\n", "pixel", "mode", "link", "median ms",
              "90% ms", "passes/s", "KB/pass", "passes", "said behind");
  int failures = 0;
  for (const char* name : {"rgb565", "bgra"}) {
    const Layout& layout = *layout_named(name);
    const Picture& first = fixtures::sample_screen();
    const Picture& second = fixtures::sample_screen_stroked();
    std::vector<std::string> passes;
    for (const Picture* picture : {&first, &second}) {
      const auto pass = fixtures::encode_pass(*picture, layout);
      passes.push_back(dir + "/pass" + std::to_string(passes.size()));
      write_file(passes.back(), std::string(pass.begin(), pass.end()));
    }
    const std::vector<Picture> expected{fixtures::quantised(first, layout.format),
                                        fixtures::quantised(second, layout.format)};
    StandIn stand_in(dir, layout, passes);
    int showing = 0;
    for (const bool tcp : {false, true}) {
      for (const bool capped : {false, true}) {
        if (capped && !own_network) continue;
        if (own_network) shape_link(capped ? rate : "");
        const Result r = measure(base, layout, tcp, stand_in, expected, rounds, showing);
        const double in_passes = r.median_ms / 1000 * r.passes_per_second;
        std::printf("%-7s %-6s %-10s %10.1f %10.1f %9.1f %9.1f %9.2f %s\n",
                    (std::to_string(bytes_of(layout.format)) + " B").c_str(),
                    tcp ? "tcp" : "stdout", capped ? rate.c_str() : "keeps up", r.median_ms,
                    r.p90_ms, r.passes_per_second, r.kilobytes_per_pass, in_passes,
                    r.said_behind ? "yes" : "no");
        if (!r.failure.empty()) {
          std::printf("        failed after %d rounds: %s\n", r.rounds, r.failure.c_str());
          ++failures;
        }
        std::fflush(stdout);
      }
    }
    if (own_network) shape_link("");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures == 0 ? 0 : 1;
}
