// The LZ4 frame's layout and the working state that encodes its blocks.
#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <new>

#include "stream/stream.h"

namespace pixrelay::stream::detail {
namespace {

// Builds an LZ4 frame's header and turns gathered input into its blocks. frame_header looks the
// block size up in the code table and yields nothing for an unlisted size, so it must succeed
// before a FrameState is made from the same settings. The caller then fills the block buffer, and
// encode hashes those bytes and compresses them into the output area. The running hash spans the
// encode calls, so they must follow input order, and content_checksum is read after the last one.
constexpr std::uint32_t FRAME_MAGIC = 0x184D2204;
constexpr std::uint32_t STORED_BLOCK_FLAG = 0x80000000;
constexpr std::uint32_t XXH32_SEED = 0;

struct BlockSizeCode {
  std::uint32_t block_max_size;
  std::uint8_t code;
};
constexpr std::array<BlockSizeCode, 4> BLOCK_SIZE_CODES = {{
    {65536, 4},
    {262144, 5},
    {1048576, 6},
    {4194304, 7},
}};

std::optional<std::uint8_t> block_size_code(std::uint32_t block_max_size) {
  for (const auto& row : BLOCK_SIZE_CODES) {
    if (row.block_max_size == block_max_size) return row.code;
  }
  return std::nullopt;
}

Word little_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

std::optional<FrameHeader> frame_header(const StreamSettings& settings) {
  const auto code = block_size_code(settings.block_max_size);
  if (!code) return std::nullopt;

  FrameHeader header;
  std::size_t at = 0;
  const auto append = [&](std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), header.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += bytes.size();
  };
  append(little_endian(FRAME_MAGIC));
  // The header checksum covers the descriptor alone, so the hash starts here, after the four magic
  // bytes.
  const std::size_t descriptor_start = at;
  // Version 01; the content size is never announced, the stream has no end known in advance.
  const std::uint8_t flg = static_cast<std::uint8_t>(
      0x40 | (settings.block_independence ? 0x20 : 0) | (settings.block_checksum ? 0x10 : 0) |
      (settings.content_checksum ? 0x04 : 0) | (settings.dictionary_id ? 0x01 : 0));
  // The code sits in bits 4 to 6: 4194304 has code 7, which gives 0x70.
  const std::uint8_t bd = static_cast<std::uint8_t>(*code << 4);
  append(std::array<std::uint8_t, 2>{flg, bd});
  if (settings.dictionary_id) append(little_endian(*settings.dictionary_id));
  const std::uint32_t digest =
      XXH32(header.bytes.data() + descriptor_start, at - descriptor_start, XXH32_SEED);
  // Only the digest's second-lowest byte is kept. With a dictionary ID the header is 4 + 2 + 4 + 1
  // = 11 bytes, which exactly fills the array.
  append(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(digest >> 8)});
  header.size = at;
  return header;
}

struct FrameState::Impl {
  struct ChecksumStateDeleter {
    void operator()(XXH32_state_t* state) const { XXH32_freeState(state); }
  };

  explicit Impl(std::uint32_t block_max_size)
      : capacity(block_max_size),
        block_buffer(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
        output_area(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
        encoder(std::make_unique<LZ4_stream_t>()),
        content(XXH32_createState()) {
    if (!content) throw std::bad_alloc();
    // A newly created state holds no defined hash until it is reset, so this must precede the
    // first update.
    XXH32_reset(content.get(), XXH32_SEED);
  }

  // Declared before the buffers because members are initialised in declaration order and both
  // allocations read it.
  std::size_t capacity;
  std::unique_ptr<std::uint8_t[]> block_buffer;
  std::unique_ptr<std::uint8_t[]> output_area;
  std::unique_ptr<LZ4_stream_t> encoder;
  std::unique_ptr<XXH32_state_t, ChecksumStateDeleter> content;
};

FrameState::FrameState(const StreamSettings& settings)
    : impl_(std::make_unique<Impl>(settings.block_max_size)) {}

FrameState::~FrameState() = default;

std::span<std::uint8_t> FrameState::block_buffer() {
  return {impl_->block_buffer.get(), impl_->capacity};
}

// The returned data is a view into this state's buffers, so it must be written out before the
// block buffer is refilled or encode runs again.
EncodedBlock FrameState::encode(std::size_t n) {
  const std::uint8_t* input = impl_->block_buffer.get();
  // Hashes the raw input, so the content checksum is the same whether a block ends up encoded or
  // stored.
  XXH32_update(impl_->content.get(), input, n);
  // The extState entry point starts every block from a freshly initialised state, so nothing of
  // one block can leak into the next. With the limit at n it answers 0 when the encoding would
  // be longer than the input; an encoding of exactly n bytes is kept.
  const int length =
      LZ4_compress_fast_extState(impl_->encoder.get(), reinterpret_cast<const char*>(input),
                                 reinterpret_cast<char*>(impl_->output_area.get()),
                                 static_cast<int>(n), static_cast<int>(n), 1);
  if (length > 0) {
    return {little_endian(static_cast<std::uint32_t>(length)),
            {impl_->output_area.get(), static_cast<std::size_t>(length)}};
  }
  // The top bit marks a stored block. Sizes stay at or below 0x00400000, so it never collides: a
  // full 4 MiB block gives 0x80400000.
  return {little_endian(static_cast<std::uint32_t>(n) | STORED_BLOCK_FLAG), {input, n}};
}

Word FrameState::checksum_of(std::span<const std::uint8_t> data) {
  return little_endian(XXH32(data.data(), data.size(), XXH32_SEED));
}

Word FrameState::content_checksum() const {
  return little_endian(XXH32_digest(impl_->content.get()));
}

}  // namespace pixrelay::stream::detail
