// The pointer and the picture on a slow link, measured on the stand-in tablet through the
// tablet suite's own fixture (its ssh server, dropbear with PIXRELAY_TEST_SSH_SERVER=dropbear,
// its input FIFOs and its rate-capped ProxyCommand). Not a test: it prints, side by side for a
// link capped at CAP bytes a second (default 1,500,000) and for none:
//
// - the pointer's lag: from a pen report written into the pen's FIFO to the first frame of
//   `--y4m - --pointer-in-video` (at 30 frames a second, so up to 33 ms late) whose pointer is
//   where that report puts it; median and 90th percentile over ROUNDS reports (default 41);
// - the picture's age: from a change of the stand-in's screen to the first frame that shows
//   it whole (pen out of range), over 10 changes;
// - what the link carried: the bytes pixrelay wrote a second (its /proc/PID/io), over 5 s.
//
// Two more rows add DELAY_MS (default 100) on the way back from the tablet, without the cap and
// with it: a link that long a round trip, which the stream's window must cover so as to carry
// as much, and a slow far one.
//
//   PIXRELAY_TEST_SSH_SERVER=dropbear unshare --pid --fork --mount-proc
//     build/host/tests/pixrelay_slow_link_bench [--rounds N] [--cap BYTES] [--delay DELAY_MS]
// (as root, on one line).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tablet/pen_fixture.h"
#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

int rounds = 41;
long cap_bytes = 1'500'000;
int delay_ms = 100;

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// The viewer's frames, each with the time it arrived, read all along on a thread of its own;
// the newest few are kept, numbered.
class TimedFrames {
 public:
  explicit TimedFrames(Child& viewer) : reader_(viewer.out) {
    thread_ = std::thread([this] {
      while (auto frame = reader_.next(60s)) {
        std::lock_guard lock(mutex_);
        frames_.push_back({std::chrono::steady_clock::now(), std::move(*frame)});
        if (frames_.size() > 64) {
          frames_.erase(frames_.begin());
          ++dropped_;
        }
      }
    });
  }
  ~TimedFrames() { thread_.join(); }
  // The arrival of the first frame after `since` for which `check` holds, within `timeout`.
  std::optional<std::chrono::steady_clock::time_point> first(
      std::chrono::steady_clock::time_point since,
      const std::function<bool(const std::string&)>& check, std::chrono::milliseconds timeout) {
    std::uint64_t next = 0;  // the number of the next frame to look at
    std::optional<std::chrono::steady_clock::time_point> found;
    eventually(
        [&] {
          std::lock_guard lock(mutex_);
          next = std::max(next, dropped_);
          for (; next < dropped_ + frames_.size(); ++next) {
            const auto& [arrived, frame] = frames_[next - dropped_];
            if (arrived > since && check(frame)) {
              found = arrived;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  VideoReader reader_;
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> frames_;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

class SlowLink : public PenAndRest {
 protected:
  struct Figures {
    std::vector<double> lag_ms, age_ms;
    double carried = NAN;  // bytes a second
  };
  // The bytes the streaming pixrelay has written so far.
  std::optional<std::uint64_t> written_by_pixrelay() {
    const std::vector<pid_t> streaming = streaming_pixrelays(installed());
    if (streaming.size() != 1) return std::nullopt;
    const std::string io = proc_file("/proc/" + std::to_string(streaming[0]) + "/io");
    const std::size_t at = io.find("wchar: ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(io.substr(at + 7));
  }
  Figures measure(bool capped, int delay) {
    const std::string cap = dir_.write("cap", std::to_string(cap_bytes) + "\n");
    if (!capped) std::filesystem::remove(cap);
    set_firmware("3.20.0.92");
    std::vector<std::string> argv =
        viewer({"--install-from", pixrelay_build(), "--no-window", "--y4m", "-", "--fps", "30",
                "-v", "--pointer-in-video", "--no-rest", "--ssh-option",
                "ProxyCommand=" THROTTLE_PROXY " 127.0.0.1 " + std::to_string(sshd_.port()) + " " +
                    cap + " " + std::to_string(delay)});
    argv.insert(argv.begin(), "setsid");
    Command cmd = command(argv);
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    auto view = std::make_unique<Child>(cmd);
    TimedFrames frames(*view);
    const std::string plain = screen(fixtures::sample_screen());
    const std::string stroked = screen(fixtures::sample_screen_stroked());
    Figures figures;
    if (!frames.first(
            std::chrono::steady_clock::now() - 1h,
            [&](const std::string& frame) { return frame == plain; }, 60s)) {
      ADD_FAILURE() << "no first picture: " << said();
      view->kill(SIGKILL);  // the frames' reader ends with the video
      return figures;
    }
    // Settled: the link's queue as it will be.
    std::this_thread::sleep_for(5s);
    const auto carried_since = std::chrono::steady_clock::now();
    if (const auto before = written_by_pixrelay()) {
      std::this_thread::sleep_for(5s);
      if (const auto after = written_by_pixrelay()) {
        figures.carried =
            static_cast<double>(*after - *before) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - carried_since).count();
      }
    }
    for (int i = 0; i < rounds; ++i) {
      const std::int32_t abs_x = i % 2 ? 6000 : 15000, abs_y = i % 2 ? 4000 : 12000;
      const view::PenReport at = view::pen_report_at(abs_x, abs_y);
      const auto written = std::chrono::steady_clock::now();
      write_to(pen_, hover_at(abs_x, abs_y));
      // The pointer's changed pixels, centred where the report puts it.
      const auto shown = frames.first(
          written,
          [&](const std::string& frame) {
            double sx = 0, sy = 0;
            std::size_t count = 0;
            if (frame.size() != plain.size()) return false;
            for (std::size_t p = 0; p < frame.size(); ++p) {
              if (frame[p] == plain[p]) continue;
              sx += static_cast<double>(p % view::SCREEN_WIDTH);
              sy += static_cast<double>(p / view::SCREEN_WIDTH);
              ++count;
            }
            return count > 50 && std::hypot(sx / static_cast<double>(count) - at.x,
                                            sy / static_cast<double>(count) - at.y) < 10;
          },
          10s);
      if (shown) {
        figures.lag_ms.push_back(
            std::chrono::duration<double, std::milli>(*shown - written).count());
      }
      std::this_thread::sleep_for(300ms);
    }
    write_to(pen_, records({{.type = EV_KEY, .code = 0x140, .value = 0}, {}}));
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 10; ++i) {
      const std::string& next = i % 2 ? plain : stroked;
      const auto changed = std::chrono::steady_clock::now();
      stand_in_->next();
      if (const auto shown = frames.first(
              changed, [&](const std::string& frame) { return frame == next; }, 20s)) {
        figures.age_ms.push_back(
            std::chrono::duration<double, std::milli>(*shown - changed).count());
      }
      std::this_thread::sleep_for(1s);
    }
    stop(*view);
    return figures;
  }
};

TEST_F(SlowLink, PointerLagAndPictureAge) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  std::printf("%s, %d pen reports, 10 changes of the screen (2-byte pixels)\n",
              server_name(sshd_.server()).c_str(), rounds);
  std::printf("%-28s %9s %9s %7s %9s %9s %5s %9s\n", "link", "lag med", "lag 90%", "shown",
              "age med", "age max", "seen", "carried");
  double uncapped = NAN;
  for (const auto& [capped, delay] :
       {std::pair{true, 0}, {false, 0}, {false, delay_ms}, {true, delay_ms}}) {
    const Figures figures = measure(capped, delay);
    std::string link =
        capped ? "capped " + std::to_string(cap_bytes) + " B/s" : std::string("uncapped");
    if (delay > 0) link += ", " + std::to_string(delay) + " ms round trip";
    std::printf("%-28s %7.0fms %7.0fms %4zu/%-2d %7.0fms %7.0fms %3zu/10 %6.2fMB/s", link.c_str(),
                quantile(figures.lag_ms, 0.5), quantile(figures.lag_ms, 0.9), figures.lag_ms.size(),
                rounds, quantile(figures.age_ms, 0.5), quantile(figures.age_ms, 1.0),
                figures.age_ms.size(), figures.carried / 1e6);
    if (!capped && delay == 0) uncapped = figures.carried;
    if (!capped && delay > 0) std::printf(" (%.2fx of uncapped)", figures.carried / uncapped);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("%s", said().c_str());
}

}  // namespace
}  // namespace pixrelay::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) pixrelay::testing::rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cap") == 0) pixrelay::testing::cap_bytes = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay") == 0) pixrelay::testing::delay_ms = std::atoi(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
