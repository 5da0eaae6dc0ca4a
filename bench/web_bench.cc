// pixrelay-view's browser view (--serve), measured in one run:
// - from a pass's last byte written into the viewer's input to the change drawn in headless
//   Chromium's page (the page's "pixrelay-picture" event at the frame that shows it, reported
//   over the DevTools protocol): median and 90th percentile over a run of strokes;
// - the bytes a typical stroke costs on the WebSocket, beside the whole picture's;
// - the viewer's CPU time per change (the whole process, and the server's own thread) with 0,
//   1, 10 and 50 pages reading, and what one more page costs against the first;
// - a page whose CPU DevTools slows 4 times, beside one at full speed, while the whole screen
//   changes 28 times a second: how far behind the stream it draws, how many pictures it skips,
//   and its script's memory before and after.
//
//   pixrelay_web_bench [--strokes N] [--changes N] [--rate CHANGES_PER_S] [--turns SECONDS]
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "layout.h"
#include "support/layout_fixtures.h"
#include "web/chromium.h"
#include "web/served_viewer.h"

namespace {

using namespace std::chrono_literals;
using namespace pixrelay;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A short pen stroke, 3 pixels wide, added to `screen`: the k-th of a fixed sequence, placed in
// the page's writing area as a hand would.
void add_stroke(view::Picture& screen, int k) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(k + 1);
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const double x0 = 150 + static_cast<double>(next() % 1100),
               y0 = 200 + static_cast<double>(next() % 1500);
  const double dx = static_cast<double>(next() % 160) - 80,
               dy = static_cast<double>(next() % 80) - 40;
  for (int t = 0; t <= 200; ++t) {
    const double x = x0 + dx * t / 200.0, y = y0 + dy * t / 200.0 + 6 * std::sin(t / 20.0);
    for (int oy = -1; oy <= 1; ++oy) {
      for (int ox = -1; ox <= 1; ++ox) {
        const auto px = static_cast<std::size_t>(x) + static_cast<std::size_t>(ox + 1) - 1;
        const auto py = static_cast<std::size_t>(y) + static_cast<std::size_t>(oy + 1) - 1;
        if (px < screen.width && py < screen.height) screen.pixels[py * screen.width + px] = 0;
      }
    }
  }
}

// A page played by Beast's client: reads every message, counts the picture messages' bytes.
class CountingPage {
 public:
  explicit CountingPage(std::uint16_t port) {
    tcp::socket socket(ioc_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.emplace(std::move(socket));
    ws_->handshake("127.0.0.1:" + std::to_string(port), "/live");
    ws_->read_message_max(64 * 1024 * 1024);
    thread_ = std::thread([this] {
      beast::flat_buffer buffer;
      for (;;) {
        beast::error_code error;
        ws_->read(buffer, error);
        if (error) return;
        if (ws_->got_binary()) {
          const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
          std::uint32_t number = 0;
          std::memcpy(&number, bytes + 6, 4);  // little-endian, as this machine
          sizes_.push_back(buffer.size());
          number_ = number;
          buffer.clear();
          // As the page does once it shows the picture.
          ws_->text(true);
          ws_->write(asio::buffer("drawn " + std::to_string(number)), error);
          if (error) return;
        }
        buffer.clear();
      }
    });
  }
  ~CountingPage() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  std::uint32_t number() const { return number_; }
  // The picture messages' sizes so far (read after the page has stopped getting more).
  const std::vector<std::size_t>& sizes() const { return sizes_; }

 private:
  asio::io_context ioc_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::thread thread_;
  std::atomic<std::uint32_t> number_ = 0;
  std::vector<std::size_t> sizes_;
};

// Nanoseconds on a CPU of process `pid`'s threads (all of them, or the one named `only`), from
// the scheduler's own count.
std::uint64_t cpu_ns(pid_t pid, const char* only = nullptr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    if (only != nullptr) {
      std::string name;
      std::getline(std::ifstream(task + "/comm") >> std::ws, name);
      if (name != only) continue;
    }
    std::uint64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    total += ns;
  }
  ::closedir(dir);
  return total;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool wait_for(const std::vector<std::unique_ptr<CountingPage>>& pages, std::uint32_t number,
              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (const auto& page : pages) all = all && page->number() >= number;
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pixrelay_web_bench: %s\n", why.c_str());
  return 1;
}

struct Turning {
  int written = 0, drawn = 0;
  std::vector<double> delays_ms;
  double memory_before = 0, memory_after = 0;
};

// Pages turned back and forth (the sample screen and its inverse: every cell changes) at 28 a
// second for `seconds`, to a page whose CPU is slowed `throttle` times.
std::optional<Turning> turn_pages(double throttle, int seconds) {
  const view::Layout& layout = *view::layout_named("gray8");
  testing::ServedViewer viewer(PIXRELAY_BENCH_VIEWER, layout, "127.0.0.1:0");
  view::Picture inverse = view::fixtures::sample_screen();
  for (std::uint8_t& level : inverse.pixels) level = static_cast<std::uint8_t>(255 - level);
  const std::vector<std::uint8_t> passes[2] = {
      view::fixtures::encode_pass(view::fixtures::sample_screen(), layout,
                                  view::fixtures::Filler::White),
      view::fixtures::encode_pass(inverse, layout, view::fixtures::Filler::White)};
  std::vector<Clock::time_point> written(2);
  viewer.raw_pass(passes[0]);
  written[1] = Clock::now();
  testing::Chromium page(800, 1000);
  page.open(viewer.urls().front());
  const auto first = page.next_picture(20s);
  if (!first || first->payload != "1") return std::nullopt;
  page.call("Emulation.setCPUThrottlingRate", R"({"rate":)" + std::to_string(throttle) + "}");
  const auto memory = [&] {
    page.call("HeapProfiler.collectGarbage", "{}");
    const auto usage = page.call("Runtime.getHeapUsage", "{}");
    return usage.get<double>("usedSize") + usage.get<double>("backingStorageSize", 0);
  };
  Turning result;
  result.memory_before = memory();
  page.clear_pictures();
  const auto collect_until = [&](Clock::time_point until) {
    while (const auto call = page.next_picture(
               std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
      const std::size_t number = std::stoul(call->payload);
      if (number >= written.size()) continue;
      ++result.drawn;
      result.delays_ms.push_back(
          std::chrono::duration<double, std::milli>(call->at - written[number]).count());
    }
  };
  constexpr auto GAP = std::chrono::microseconds(1'000'000 / 28);
  const int changes = seconds * 28;
  const auto start = Clock::now();
  for (int k = 1; k <= changes; ++k) {
    collect_until(start + k * GAP);
    viewer.raw_pass(passes[k % 2]);
    written.push_back(Clock::now());
  }
  collect_until(Clock::now() + 2s);
  result.written = changes;
  result.memory_after = memory();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int strokes = 60, changes = 60, turns = 10;
  double rate = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--strokes") {
      strokes = std::stoi(argv[i + 1]);
    } else if (option == "--changes") {
      changes = std::stoi(argv[i + 1]);
    } else if (option == "--rate") {
      rate = std::stod(argv[i + 1]);
    } else if (option == "--turns") {
      turns = std::stoi(argv[i + 1]);
    } else {
      return fail("unknown option " + option);
    }
  }
  const auto gap = std::chrono::microseconds(static_cast<long>(1e6 / rate));
  // The layout of firmware 3.6 to 3.23: 2-byte pixels, a 5 MB pass.
  const view::Layout& layout = *view::layout_named("rgb565");
  std::printf("pixrelay-view --serve, layout %s, stroke after stroke on the sample screen\n\n",
              layout.name.c_str());

  // From a pass's last byte to the change drawn in Chromium, and its bytes.
  {
    testing::ServedViewer viewer(PIXRELAY_BENCH_VIEWER, layout, "127.0.0.1:0");
    view::Picture screen = view::fixtures::sample_screen();
    viewer.pass(screen);
    testing::Chromium page(800, 1000);
    page.open(viewer.urls().front());
    auto first = page.next_picture(20s);
    if (!first || first->payload != "1") return fail("the page showed no first picture");
    CountingPage counting(viewer.port());
    std::vector<double> latencies;
    for (int k = 0; k < strokes; ++k) {
      add_stroke(screen, k);
      const std::vector<std::uint8_t> pass =
          view::fixtures::encode_pass(screen, layout, view::fixtures::Filler::White);
      std::this_thread::sleep_for(gap);
      viewer.raw_pass(pass);
      const auto written = Clock::now();
      const auto drawn = page.next_picture(10s);
      if (!drawn) return fail("stroke " + std::to_string(k) + " was not drawn");
      if (drawn->payload != std::to_string(k + 2)) {
        return fail("the page drew picture " + drawn->payload + " for stroke " + std::to_string(k));
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(drawn->at - written).count());
    }
    std::this_thread::sleep_for(200ms);
    const std::vector<std::size_t> sizes = counting.sizes();  // the whole picture, then strokes
    if (sizes.size() != static_cast<std::size_t>(strokes) + 1) {
      return fail("the counting page got " + std::to_string(sizes.size()) + " pictures");
    }
    std::vector<double> stroke_bytes(sizes.begin() + 1, sizes.end());
    const double whole = static_cast<double>(sizes.front());
    std::printf("From a pass's last byte to the change drawn in Chromium (%d strokes):\n", strokes);
    std::printf("  median %.1f ms, 90th percentile %.1f ms, fastest %.1f ms, slowest %.1f ms\n\n",
                percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 0),
                percentile(latencies, 1));
    std::printf("Bytes sent a page per stroke: median %.0f, 90th percentile %.0f\n",
                percentile(stroke_bytes, 0.5), percentile(stroke_bytes, 0.9));
    std::printf("  the whole picture: %.0f bytes (%.0fx a stroke's median)\n\n", whole,
                whole / percentile(stroke_bytes, 0.5));
  }

  // The viewer's CPU per change with more and more pages.
  std::printf("The viewer's CPU per change (%d strokes at %.0f a second):\n", changes, rate);
  std::printf("  %-6s %16s %22s\n", "pages", "whole viewer", "its server thread");
  struct Cost {
    int pages;
    double viewer_ms, server_ms;
  };
  std::vector<Cost> costs;
  for (const int count : {0, 1, 10, 50}) {
    testing::ServedViewer viewer(PIXRELAY_BENCH_VIEWER, layout, "127.0.0.1:0");
    std::vector<std::unique_ptr<CountingPage>> pages;
    for (int i = 0; i < count; ++i) pages.push_back(std::make_unique<CountingPage>(viewer.port()));
    view::Picture screen = view::fixtures::sample_screen();
    viewer.pass(screen);
    if (!wait_for(pages, 1, 20s)) return fail("a page got no first picture");
    // The strokes' passes are made before the clock starts: only the viewer is measured.
    std::vector<std::vector<std::uint8_t>> passes;
    for (int k = 0; k < changes; ++k) {
      add_stroke(screen, 1000 + k);
      passes.push_back(view::fixtures::encode_pass(screen, layout, view::fixtures::Filler::White));
    }
    std::this_thread::sleep_for(300ms);
    const std::uint64_t viewer_before = cpu_ns(viewer.pid());
    const std::uint64_t server_before = cpu_ns(viewer.pid(), "pixrelay-web");
    for (int k = 0; k < changes; ++k) {
      viewer.raw_pass(passes[k]);
      if (!wait_for(pages, static_cast<std::uint32_t>(k + 2), 10s)) {
        return fail("a page of " + std::to_string(count) + " missed a change");
      }
      std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(200ms);
    const double viewer_ms =
        static_cast<double>(cpu_ns(viewer.pid()) - viewer_before) / 1e6 / changes;
    const double server_ms =
        static_cast<double>(cpu_ns(viewer.pid(), "pixrelay-web") - server_before) / 1e6 / changes;
    costs.push_back({count, viewer_ms, server_ms});
    std::printf("  %-6d %13.3f ms %19.3f ms\n", count, viewer_ms, server_ms);
  }
  const double first = costs[1].server_ms - costs[0].server_ms;
  const double extra = (costs[3].server_ms - costs[1].server_ms) / 49;
  std::printf(
      "\n  the server's cost of the first page: %.3f ms a change; of each page after it: "
      "%.4f ms (%.3f of the first; goal: at most 0.1)\n",
      first, extra, extra / first);
  const double first_all = costs[1].viewer_ms - costs[0].viewer_ms;
  const double extra_all = (costs[3].viewer_ms - costs[1].viewer_ms) / 49;
  std::printf("  the same for the whole viewer: %.3f ms, then %.4f ms (%.3f)\n", first_all,
              extra_all, extra_all / first_all);

  // A slow page while the whole screen changes 28 times a second.
  std::printf(
      "\nThe whole screen changing 28 times a second for %d s, to a page at full speed and "
      "to one slowed 4x (DevTools' CPU throttling):\n",
      turns);
  std::printf("  %-9s %8s %12s %12s %12s %20s\n", "page", "drawn", "delay median", "90th pct",
              "worst", "script memory, MB");
  std::vector<Turning> turnings;
  for (const double throttle : {1.0, 4.0}) {
    const auto turning = turn_pages(throttle, turns);
    if (!turning) return fail("the turning page showed no first picture");
    std::printf("  %-9s %4d/%-4d %9.0f ms %9.0f ms %9.0f ms %10.1f -> %.1f\n",
                throttle == 1 ? "full" : "slowed 4x", turning->drawn, turning->written,
                percentile(turning->delays_ms, 0.5), percentile(turning->delays_ms, 0.9),
                percentile(turning->delays_ms, 1), turning->memory_before / 1e6,
                turning->memory_after / 1e6);
    turnings.push_back(*turning);
  }
  std::printf("  slowed against full speed: median delay %.2fx, pictures drawn %.2fx\n",
              percentile(turnings[1].delays_ms, 0.5) / percentile(turnings[0].delays_ms, 0.5),
              static_cast<double>(turnings[1].drawn) / turnings[0].drawn);
  return 0;
}
