// The writer's working state is made once before the first read: gathering, encoding and writing
// blocks allocate nothing. Every allocation of this test program is counted to show it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// The replacements below pair malloc with free by design; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace pixrelay::stream {
namespace {

// Serves `input` in reads of `piece` bytes, noting the allocation count at its first and last
// call. Allocates nothing itself.
class CountingReader {
 public:
  CountingReader(const std::vector<std::uint8_t>& input, std::size_t piece, std::size_t& first,
                 std::size_t& last)
      : input_(&input), piece_(piece), first_(&first), last_(&last) {}

  std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) {
    const std::size_t now = allocations.load(std::memory_order_relaxed);
    if (calls_++ == 0) *first_ = now;
    *last_ = now;
    const std::size_t count = std::min({buffer.size(), piece_, input_->size() - at_});
    std::memcpy(buffer.data(), input_->data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::vector<std::uint8_t>* input_;
  std::size_t piece_;
  std::size_t* first_;
  std::size_t* last_;
  std::size_t at_ = 0;
  std::size_t calls_ = 0;
};

class DroppingSink {
 public:
  explicit DroppingSink(std::size_t& written) : written_(&written) {}
  Result<void> write_all(std::span<const std::uint8_t> data) {
    *written_ += data.size();
    return {};
  }

 private:
  std::size_t* written_;
};

TEST(WriteCompressedStream, NothingIsAllocatedOnceTheFirstReadIsMade) {
  // Compressible blocks, then noise for stored ones, in reads that split blocks unevenly.
  constexpr std::size_t BLOCK = DEFAULT_BLOCK_MAX_SIZE;
  std::vector<std::uint8_t> input(3 * BLOCK + 12345, 0xFF);
  std::mt19937 random(5);
  for (std::size_t at = 0; at < input.size(); at += 97) input[at] = static_cast<std::uint8_t>(at);
  for (std::size_t at = 2 * BLOCK; at < input.size(); ++at) {
    input[at] = static_cast<std::uint8_t>(random());
  }
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t written = 0;
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, CountingReader(input, 1000003, first, last),
                                      DroppingSink(written)));
  EXPECT_GT(written, DEFAULT_FRAME_HEADER.size() + 4 * BLOCK / 1000);  // the blocks went out
  EXPECT_EQ(last - first, 0u) << "allocations while streaming";
}

}  // namespace
}  // namespace pixrelay::stream
