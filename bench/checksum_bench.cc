// Where a pass's time goes in the writer, measured side by side in one run on the same sample
// screens held in memory: the content checksum through libxxhash and through the header-only
// build, the LZ4 block encoder alone, and the whole frame writer with a sink that drops its bytes.
//
//   pixrelay_checksum_bench [SCREENS]   (default 20 distinct screens of 1404 x 1872 x 2 bytes)
//
// Each row is the best of several rounds, the rounds of all rows interleaved so that a noisy
// machine slows them alike. Only the ratios between rows mean much.
#include <lz4.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "xxh32_inline.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BLOCK = pixrelay::stream::DEFAULT_BLOCK_MAX_SIZE;

// The screens, made by pixrelay_sample_page (found next to this program).
std::vector<std::uint8_t> load_screens(const char* self, int screens) {
  std::string directory(self);
  directory.resize(directory.rfind('/') + 1);
  const std::string command = directory + "pixrelay_sample_page 1 " + std::to_string(screens);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::uint8_t> bytes;
  if (pipe == nullptr) return bytes;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  ::pclose(pipe);
  return bytes;
}

// Hands out the screens in reads of at most 4 MiB, then 0.
class MemoryReader {
 public:
  explicit MemoryReader(const std::vector<std::uint8_t>& bytes) : bytes_(&bytes) {}
  std::expected<std::size_t, pixrelay::SystemError> read(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min({buffer.size(), bytes_->size() - at_, BLOCK});
    std::memcpy(buffer.data(), bytes_->data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::vector<std::uint8_t>* bytes_;
  std::size_t at_ = 0;
};

class CountingSink {
 public:
  explicit CountingSink(std::size_t& total) : total_(&total) {}
  pixrelay::Result<void> write_all(std::span<const std::uint8_t> data) {
    *total_ += data.size();
    return {};
  }

 private:
  std::size_t* total_;
};

volatile std::uint64_t sink_for_results;

}  // namespace

int main(int argc, char** argv) {
  const int screens = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::vector<std::uint8_t> input = load_screens(argv[0], screens);
  if (input.empty()) {
    std::fputs("pixrelay_checksum_bench: no sample screens\n", stderr);
    return 1;
  }
  std::vector<std::uint8_t> copy_area(BLOCK);
  std::vector<char> output_area(BLOCK);
  auto encoder = std::make_unique<LZ4_stream_t>();
  std::size_t stream_bytes = 0;

  struct Row {
    const char* name;
    std::function<void()> work;
    double best = 1e30;
  };
  const auto blocks = [&](auto&& per_block) {
    for (std::size_t at = 0; at < input.size(); at += BLOCK) {
      per_block(input.data() + at, std::min(BLOCK, input.size() - at));
    }
  };
  std::vector<Row> rows = {
      {"copy 4 MiB blocks (the reads' share)",
       [&] {
         blocks([&](const std::uint8_t* p, std::size_t n) { std::memcpy(copy_area.data(), p, n); });
       }},
      {"XXH32 through libxxhash's XXH32_update",
       [&] {
         XXH32_state_t* state = XXH32_createState();
         XXH32_reset(state, 0);
         blocks([&](const std::uint8_t* p, std::size_t n) { XXH32_update(state, p, n); });
         sink_for_results = XXH32_digest(state);
         XXH32_freeState(state);
       }},
      {"XXH32 through the header-only inline XXH32_update",
       [&] { sink_for_results = inline_xxh32_in_pieces(input.data(), input.size(), BLOCK); }},
      {"LZ4 block encoder (LZ4_compress_fast_extState, limit n)",
       [&] {
         blocks([&](const std::uint8_t* p, std::size_t n) {
           sink_for_results = sink_for_results +
                              static_cast<std::uint64_t>(LZ4_compress_fast_extState(
                                  encoder.get(), reinterpret_cast<const char*>(p),
                                  output_area.data(), static_cast<int>(n), static_cast<int>(n), 1));
         });
       }},
      {"whole frame writer, memory reader, counting sink",
       [&] {
         stream_bytes = 0;
         const auto done = pixrelay::stream::write_compressed_stream(
             pixrelay::stream::StreamSettings{}, MemoryReader(input), CountingSink(stream_bytes));
         if (!done) std::abort();
       }},
  };

  for (int round = 0; round < 7; ++round) {
    for (Row& row : rows) {
      const auto start = Clock::now();
      row.work();
      const std::chrono::duration<double, std::milli> took = Clock::now() - start;
      row.best = std::min(row.best, took.count());
    }
  }

  std::printf("%d screens, %zu bytes, stream %zu bytes (%.1f : 1); best of 7 rounds\n", screens,
              input.size(), stream_bytes, static_cast<double>(input.size()) / stream_bytes);
  for (const Row& row : rows) std::printf("  %-58s %8.1f ms\n", row.name, row.best);
  const double library = rows[1].best;
  const double header_only = rows[2].best;
  const double encoder_only = rows[3].best;
  const double writer = rows[4].best;
  std::printf("header-only XXH32 / libxxhash XXH32:               %.2f\n", header_only / library);
  std::printf("whole writer / (copy + libxxhash XXH32 + LZ4):     %.2f\n",
              writer / (rows[0].best + library + encoder_only));
  return 0;
}
