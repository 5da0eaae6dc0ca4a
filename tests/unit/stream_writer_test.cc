// The LZ4 frame writer against scripted readers and recording sinks. Every stream it produces is
// also decoded with liblz4's frame decoder and compared with the input.
#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "support/lz4_frame.h"

namespace pixrelay::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::decode_lz4_frame;

constexpr std::size_t BLOCK = DEFAULT_BLOCK_MAX_SIZE;

// What the fakes saw, kept after the writer has released them.
struct Journal {
  // Size of the buffer offered at each read call, which shows how much room the writer had left in
  // its block.
  std::vector<std::size_t> read_requests;
  // One entry per successful write_all, kept apart so that tests can count the writes and look at
  // a single part of the frame.
  std::vector<Bytes> writes;
  // Filled by the destructors of the fakes, so the order of the entries is the order of
  // destruction.
  std::vector<std::string> releases;

  Bytes output() const {
    Bytes all;
    for (const auto& write : writes) all.insert(all.end(), write.begin(), write.end());
    return all;
  }
};

// Something the reader does once when its position reaches `at`, instead of delivering bytes.
struct Event {
  std::size_t at;
  int error = 0;  // 0: return a count of 0
};

// Delivers `input` in pieces of at most `max_per_call` bytes, stops at each event's position to
// play it, and returns 0 once the input is used up.
class ScriptedReader {
 public:
  ScriptedReader(std::shared_ptr<Journal> journal, Bytes input, std::size_t max_per_call = BLOCK,
                 std::vector<Event> events = {})
      : journal_(std::move(journal)),
        input_(std::move(input)),
        max_per_call_(max_per_call),
        events_(std::move(events)) {}
  ScriptedReader(ScriptedReader&&) = default;
  ScriptedReader& operator=(ScriptedReader&&) = default;
  // Moving from a shared_ptr leaves it null, so a moved-from reader logs nothing. However often
  // the writer moves its reader, the journal gets one entry, when the final owner goes.
  ~ScriptedReader() {
    if (journal_) journal_->releases.push_back("reader");
  }

  std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) {
    journal_->read_requests.push_back(buffer.size());
    // With an empty buffer the count would be 0, which the writer could not tell from the end of
    // the input.
    if (buffer.empty()) ADD_FAILURE() << "read with an empty buffer";
    // The smallest of the room offered, the piece size and the input left. Once the input is used
    // up this is 0, which is the end of the input.
    std::size_t limit = std::min({buffer.size(), max_per_call_, input_.size() - position_});
    if (next_event_ < events_.size()) {
      const Event& event = events_[next_event_];
      // An event takes a whole call and moves no bytes. Two events at the same position are
      // therefore played by two successive calls, as with the repeated EINTR at position 0.
      if (event.at == position_) {
        ++next_event_;
        if (event.error != 0) return std::unexpected(SystemError{event.error});
        return 0;
      }
      // Shortens the piece so that the position lands exactly on the event. With an event at 1000,
      // a first call offering a whole block delivers 1000 bytes and the second call plays the
      // event. The events must be sorted: for one already passed, this unsigned difference would
      // wrap to a huge number and the event would not be played.
      limit = std::min(limit, event.at - position_);
    }
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), limit, buffer.begin());
    position_ += limit;
    return limit;
  }

 private:
  std::shared_ptr<Journal> journal_;
  Bytes input_;
  std::size_t max_per_call_;
  std::vector<Event> events_;  // in order of position
  std::size_t position_ = 0;
  std::size_t next_event_ = 0;
};

// Records every write_all; the `fail_at`-th one (1-based) fails with `error` instead.
class RecordingSink {
 public:
  explicit RecordingSink(std::shared_ptr<Journal> journal, std::size_t fail_at = 0,
                         int error = EPIPE)
      : journal_(std::move(journal)), fail_at_(fail_at), error_(error) {}
  RecordingSink(RecordingSink&&) = default;
  RecordingSink& operator=(RecordingSink&&) = default;
  ~RecordingSink() {
    if (journal_) journal_->releases.push_back("sink");
  }

  Result<void> write_all(std::span<const std::uint8_t> data) {
    // The count is raised before the comparison, so the first write is 1 and a fail_at of 0
    // matches none. A failing write is counted but not recorded.
    if (++calls_ == fail_at_) return std::unexpected(ChainedError::os(error_));
    journal_->writes.emplace_back(data.begin(), data.end());
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::size_t fail_at_;
  int error_;
  std::size_t calls_ = 0;
};

// Checks the fakes against the writer's concepts here, so that a mismatch is reported at this line
// and not at some call below.
static_assert(ByteReader<ScriptedReader> && ByteSink<RecordingSink>);

// Text-like content: long runs of white with short varied strokes, about as compressible as a
// page of handwriting.
Bytes page_like(std::size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  Bytes bytes(size, 0xFF);
  for (std::size_t at = 0; at < size;) {
    // Skips 64 to 575 bytes, which keep their 0xFF. This can step past the end; the inner loop's
    // bound check then writes nothing and the outer loop stops.
    at += 64 + random() % 512;
    // The bound is drawn again at every step, so a stroke has at least 8 and at most 31 bytes
    // unless the end of the buffer cuts it. The generator is seeded, so the same size and seed
    // give the same bytes on each run.
    for (std::size_t k = 0; k < 8 + random() % 24 && at < size; ++k, ++at) {
      bytes[at] = static_cast<std::uint8_t>(random());
    }
  }
  return bytes;
}

Bytes random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  // Independent random bytes hold next to no repeats for LZ4 to use, so blocks made of them end up
  // stored.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint32_t word_at(const Bytes& bytes, std::size_t at) {
  // Little-endian: the bytes 00 00 40 80 read as 0x80400000. The caller has to make sure that four
  // bytes are there.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

struct BlockSeen {
  bool stored;
  // Bytes the block takes up in the stream, without its size word; input_length is what they
  // decode to. The two are equal for a stored block.
  std::size_t data_length;
  std::size_t input_length;
};

struct FrameSeen {
  std::vector<BlockSeen> blocks;
  bool ended = false;  // an end mark was found
};

// Walks the block framing after a header of `header_size` bytes (no block checksums), decoding
// each compressed block on its own to learn its input length.
FrameSeen walk_blocks(const Bytes& stream, std::size_t header_size = DEFAULT_FRAME_HEADER.size()) {
  FrameSeen seen;
  std::vector<char> scratch(BLOCK);
  std::size_t at = header_size;
  // A stream that was cut off leaves this loop, or the length check below, without an end mark, so
  // ended stays false. Blocks found until then are kept.
  while (at + 4 <= stream.size()) {
    const std::uint32_t word = word_at(stream, at);
    at += 4;
    if (word == 0) {
      seen.ended = true;
      break;
    }
    // The top bit marks a stored block and the other 31 bits give the length: 0x8000004D is a
    // stored block of 77 bytes.
    const bool stored = (word & 0x80000000u) != 0;
    const std::size_t length = word & 0x7FFFFFFFu;
    if (at + length > stream.size()) break;
    std::size_t input_length = length;
    if (!stored) {
      // Each block is decoded without the ones before it, so a block that referred back to an
      // earlier one would fail here. The scratch buffer has the default block size, the largest
      // one these tests use.
      const int decoded =
          LZ4_decompress_safe(reinterpret_cast<const char*>(stream.data() + at), scratch.data(),
                              static_cast<int>(length), static_cast<int>(scratch.size()));
      EXPECT_GT(decoded, 0) << "block at " << at << " does not decode on its own";
      // A decoding error is negative. It is clamped to 0 so that the cast does not turn it into a
      // huge length; the expectation above has already reported it.
      input_length = static_cast<std::size_t>(std::max(decoded, 0));
    }
    seen.blocks.push_back({stored, length, input_length});
    at += length;
  }
  return seen;
}

std::vector<std::size_t> input_lengths(const FrameSeen& seen) {
  std::vector<std::size_t> lengths;
  for (const auto& block : seen.blocks) lengths.push_back(block.input_length);
  return lengths;
}

// Expected in the journal after runs that succeed, fail or are refused alike: the sink goes first,
// then the reader, one entry for each.
const std::vector<std::string> RELEASED_SINK_THEN_READER = {"sink", "reader"};

TEST(WriteCompressedStream, AnEmptyReaderGivesTheFifteenByteFrame) {
  auto journal = std::make_shared<Journal>();
  const auto outcome = write_compressed_stream(StreamSettings{}, ScriptedReader(journal, {}),
                                               RecordingSink(journal));
  ASSERT_TRUE(outcome.has_value());
  // Seven header bytes, four zero bytes as the end mark, and the content checksum 0x02CC5D05 in
  // little-endian order, which is the XXH32 value of empty input.
  EXPECT_EQ(journal->output(), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x64, 0x70, 0xB9, 0x00, 0x00, 0x00,
                                      0x00, 0x05, 0x5D, 0xCC, 0x02}));
  // Header, end mark and content checksum: one write each.
  ASSERT_EQ(journal->writes.size(), 3u);
  EXPECT_EQ(journal->writes[0].size(), 7u);
  // A count of 0 with nothing gathered ends the frame at once: no empty block is written and the
  // reader is not asked again.
  EXPECT_EQ(journal->read_requests, (std::vector<std::size_t>{BLOCK}));
  EXPECT_EQ(journal->releases, RELEASED_SINK_THEN_READER);
  const auto decoded = decode_lz4_frame(journal->output());
  EXPECT_TRUE(decoded.complete) << decoded.error;
  EXPECT_TRUE(decoded.content.empty());
}

TEST(WriteCompressedStream, BlocksAreGatheredFullWhateverTheReadsDeliver) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t max_per_call;
    std::vector<Event> events;
    std::vector<std::size_t> block_inputs;
  };
  // Read in pieces of 65537 bytes, which do not divide a block: after 63 pieces the first block
  // has 65473 bytes free, so the 64th read is cut to that and the next block starts in the middle
  // of a piece.
  const Bytes three_blocks = page_like(3 * BLOCK - 5);
  // The last column lists the input bytes per block. A count of 0 closes the block being gathered,
  // but the stream ends only when a block gets nothing at all: with a 0 at position 1000 the
  // blocks are 1000, BLOCK and BLOCK. An EINTR closes nothing, even when it falls right on a block
  // boundary.
  const Case cases[] = {
      {"exactly one block, then 0", page_like(BLOCK), BLOCK, {}, {BLOCK}},
      {"a full block and a short one", page_like(BLOCK + 1000), BLOCK, {}, {BLOCK, 1000}},
      {"one byte per call", page_like(BLOCK + 3), 1, {}, {BLOCK, 3}},
      {"short reads of odd sizes", three_blocks, 65537, {}, {BLOCK, BLOCK, BLOCK - 5}},
      {"interrupted reads are repeated",
       page_like(BLOCK + 10),
       100000,
       {{0, EINTR}, {0, EINTR}, {150, EINTR}, {BLOCK, EINTR}},
       {BLOCK, 10}},
      {"a 0 inside a block ends it, and the stream goes on",
       page_like(2 * BLOCK + 1000),
       BLOCK,
       {{1000, 0}},
       {1000, BLOCK, BLOCK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    const auto outcome = write_compressed_stream(
        StreamSettings{}, ScriptedReader(journal, c.input, c.max_per_call, c.events),
        RecordingSink(journal));
    ASSERT_TRUE(outcome.has_value());
    const Bytes output = journal->output();
    EXPECT_TRUE(
        std::equal(DEFAULT_FRAME_HEADER.begin(), DEFAULT_FRAME_HEADER.end(), output.begin()));
    const FrameSeen seen = walk_blocks(output);
    EXPECT_EQ(input_lengths(seen), c.block_inputs);
    EXPECT_TRUE(seen.ended);
    // Header, two writes per block, end mark, content checksum.
    EXPECT_EQ(journal->writes.size(), 1 + 2 * c.block_inputs.size() + 2);
    EXPECT_EQ(journal->releases, RELEASED_SINK_THEN_READER);
    const auto decoded = decode_lz4_frame(output);
    // An empty error and a complete frame are separate findings: a frame that was cut short
    // decodes without an error but is not complete.
    EXPECT_EQ(decoded.error, "");
    EXPECT_TRUE(decoded.complete);
    EXPECT_TRUE(decoded.content == c.input);
  }
}

TEST(WriteCompressedStream, EachReadAsksForTheWholeFreePartOfTheBlock) {
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(write_compressed_stream(StreamSettings{},
                                      ScriptedReader(journal, page_like(BLOCK + 5), 1000000),
                                      RecordingSink(journal)));
  // The block is 4194304 bytes and a call delivers at most 1000000, so the fifth request asks for
  // the last 194304 and fills it. The second block gets its 5 bytes from one read.
  EXPECT_EQ(journal->read_requests,
            (std::vector<std::size_t>{BLOCK, BLOCK - 1000000, BLOCK - 2000000, BLOCK - 3000000,
                                      BLOCK - 4000000,   // the block is full: no further call
                                      BLOCK, BLOCK - 5,  // 5 bytes, then 0 ends the short block
                                      BLOCK}));          // nothing at all: the frame ends
}

TEST(WriteCompressedStream, IncompressibleBlocksAreStoredFromTheirInput) {
  const Bytes input = random_bytes(BLOCK + 77);
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, ScriptedReader(journal, input),
                                      RecordingSink(journal)));
  const auto& writes = journal->writes;
  ASSERT_EQ(writes.size(), 7u);
  // The size word 0x80400000: the stored bit plus 0x400000, the 4194304 bytes of a full block. The
  // data written next is the input itself.
  EXPECT_EQ(writes[1], (Bytes{0x00, 0x00, 0x40, 0x80}));
  EXPECT_TRUE(std::equal(writes[2].begin(), writes[2].end(), input.begin()));
  EXPECT_EQ(writes[2].size(), BLOCK);
  EXPECT_EQ(word_at(writes[3], 0), 0x80000000u + 77);
  EXPECT_TRUE(std::equal(writes[4].begin(), writes[4].end(), input.begin() + BLOCK));
  const auto decoded = decode_lz4_frame(journal->output());
  EXPECT_TRUE(decoded.complete) << decoded.error;
  EXPECT_TRUE(decoded.content == input);
}

TEST(WriteCompressedStream, UniformInputIsCompressedToAFraction) {
  const Bytes input(2 * BLOCK, 0xAB);
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, ScriptedReader(journal, input),
                                      RecordingSink(journal)));
  const FrameSeen seen = walk_blocks(journal->output());
  ASSERT_EQ(seen.blocks.size(), 2u);
  for (const auto& block : seen.blocks) {
    EXPECT_FALSE(block.stored);
    // The limit is 41943 bytes for a block of 4194304.
    EXPECT_LT(block.data_length, BLOCK / 100);
  }
  const auto decoded = decode_lz4_frame(journal->output());
  EXPECT_TRUE(decoded.complete) << decoded.error;
  EXPECT_TRUE(decoded.content == input);
}

TEST(WriteCompressedStream, AnEncodingExactlyAsLongAsItsInputIsWrittenCompressed) {
  // Bytes from a small alphabet compress by a little, so some prefix length encodes to exactly
  // its own length; find one with the same encoder settings the writer uses.
  const Bytes source = [] {
    std::mt19937 random(16);
    Bytes bytes(200000);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 16);
    return bytes;
  }();
  // Sized for the whole source, so encoding any shorter prefix cannot fail for lack of room.
  std::vector<char> scratch(LZ4_compressBound(static_cast<int>(source.size())));
  std::size_t n = 0;
  // Tries the prefixes in growing length and keeps the first one whose encoding is as long as
  // itself. The prefix is shorter than 200000 bytes and so fits in one block.
  for (std::size_t length = 16; length < source.size() && n == 0; ++length) {
    const int encoded =
        LZ4_compress_default(reinterpret_cast<const char*>(source.data()), scratch.data(),
                             static_cast<int>(length), static_cast<int>(scratch.size()));
    if (static_cast<std::size_t>(encoded) == length) n = length;
  }
  ASSERT_NE(n, 0u) << "no prefix encodes to its own length";

  const Bytes input(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, ScriptedReader(journal, input),
                                      RecordingSink(journal)));
  ASSERT_EQ(journal->writes.size(), 5u);
  EXPECT_EQ(word_at(journal->writes[1], 0), n);  // bit 31 clear
  // Both have n bytes, so the length cannot tell them apart. The data must differ from the input,
  // which shows that a tie goes to the encoded form.
  EXPECT_NE(journal->writes[2], input);
  const auto decoded = decode_lz4_frame(journal->output());
  EXPECT_TRUE(decoded.complete) << decoded.error;
  EXPECT_TRUE(decoded.content == input);
}

TEST(WriteCompressedStream, AFailedReadDropsTheBlockBeingGathered) {
  struct Case {
    const char* name;
    std::size_t fails_at;
    std::size_t blocks_before;
  };
  const Bytes input = page_like(BLOCK + 100);
  // The second case fails 50 bytes into the second block. At 30 bytes per call, that block has
  // received 30 and then 20 bytes by then; these 50 must not reach the sink.
  for (const Case c :
       {Case{"the first read", 0, 0}, Case{"inside the second block", BLOCK + 50, 1}}) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    const auto outcome = write_compressed_stream(
        StreamSettings{}, ScriptedReader(journal, input, 30, {{c.fails_at, EIO}}),
        RecordingSink(journal));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), StreamError::Kind::ReadFailed);
    EXPECT_EQ(outcome.error().system_error(), SystemError{EIO});
    const ChainedError chained = outcome.error().to_chained();
    // The chain has a single link: the system error can be had from system_error() but is not part
    // of the text. A failed write differs, its chain names the system error as a second link.
    EXPECT_EQ(chained.links(),
              (std::vector<std::string>{"error reading from the input you gave me"}));

    // The header and the complete blocks before the failure; no end mark.
    EXPECT_EQ(journal->writes.size(), 1 + 2 * c.blocks_before);
    const FrameSeen seen = walk_blocks(journal->output());
    EXPECT_EQ(seen.blocks.size(), c.blocks_before);
    EXPECT_FALSE(seen.ended);
    const auto decoded = decode_lz4_frame(journal->output());
    EXPECT_EQ(decoded.error, "");
    EXPECT_FALSE(decoded.complete);
    // What was written still decodes, up to the last complete block: 0 or 4194304 bytes.
    EXPECT_EQ(decoded.content.size(), c.blocks_before * BLOCK);
    EXPECT_TRUE(std::equal(decoded.content.begin(), decoded.content.end(), input.begin()));
    EXPECT_EQ(journal->releases, RELEASED_SINK_THEN_READER);
  }
}

TEST(WriteCompressedStream, AFailedWriteEndsTheFrameWhereItFailed) {
  const Bytes input = page_like(1000);
  auto complete = std::make_shared<Journal>();
  // A run without failures serves as the reference. The same input gives the same writes, so the
  // failing runs below can be compared with its beginning.
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, ScriptedReader(complete, input),
                                      RecordingSink(complete)));
  // header, size word, data, end mark, content checksum
  ASSERT_EQ(complete->writes.size(), 5u);

  for (std::size_t fail_at = 1; fail_at <= 5; ++fail_at) {
    SCOPED_TRACE("write " + std::to_string(fail_at) + " fails");
    auto journal = std::make_shared<Journal>();
    const auto outcome = write_compressed_stream(StreamSettings{}, ScriptedReader(journal, input),
                                                 RecordingSink(journal, fail_at, EPIPE));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), StreamError::Kind::WriteFailed);
    EXPECT_EQ(outcome.error().to_chained().links(),
              (std::vector<std::string>{"error writing to the output you gave me",
                                        os_error_text(EPIPE)}));
    // The writes before the failing one, none for the first and four for the fifth. Equality also
    // rules out a retry, an end mark or a checksum written after the failure.
    const std::vector<Bytes> before(
        complete->writes.begin(),
        complete->writes.begin() + static_cast<std::ptrdiff_t>(fail_at - 1));
    EXPECT_EQ(journal->writes, before);
    // Nothing is read before the header is out.
    if (fail_at == 1) {
      EXPECT_TRUE(journal->read_requests.empty());
    }
    EXPECT_EQ(journal->releases, RELEASED_SINK_THEN_READER);
  }
}

TEST(WriteCompressedStream, BlockSizesWithoutACodeAreRefusedBeforeAnythingHappens) {
  // Includes the neighbours of the accepted 65536 and two powers of two, 2 MiB and 8 MiB: being a
  // power of two is not enough.
  for (const std::uint32_t size : {0u, 1u, 65535u, 65537u, 2097152u, 8388608u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    auto journal = std::make_shared<Journal>();
    const auto outcome =
        write_compressed_stream(StreamSettings{.block_max_size = size},
                                ScriptedReader(journal, page_like(100)), RecordingSink(journal));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), StreamError::Kind::UnsupportedBlockSize);
    EXPECT_EQ(outcome.error().to_chained().links(),
              (std::vector<std::string>{"the block size you asked for is not supported"}));
    // The refusal comes before the header, so the sink sees no bytes. Reader and sink were already
    // handed over by value and are still released.
    EXPECT_TRUE(journal->writes.empty());
    EXPECT_TRUE(journal->read_requests.empty());
    EXPECT_EQ(journal->releases, RELEASED_SINK_THEN_READER);
  }
}

TEST(WriteCompressedStream, EachBlockSizeWithACodeIsWrittenAndDecodes) {
  struct Case {
    std::uint32_t size;
    std::uint8_t bd;
  };
  for (const Case c : {Case{65536, 0x40}, Case{262144, 0x50}, Case{1048576, 0x60}}) {
    SCOPED_TRACE(c.size);
    // Two and a half blocks, so the last block is a short one at each size.
    const Bytes input = page_like(2 * c.size + c.size / 2);
    auto journal = std::make_shared<Journal>();
    ASSERT_TRUE(write_compressed_stream(StreamSettings{.block_max_size = c.size},
                                        ScriptedReader(journal, input), RecordingSink(journal)));
    // Byte 5 follows the four magic bytes and the flag byte. Its high digit is the block size
    // code: 4, 5 and 6 here, and 7 in the default header.
    EXPECT_EQ(journal->writes[0][5], c.bd);
    EXPECT_EQ(input_lengths(walk_blocks(journal->output())),
              (std::vector<std::size_t>{c.size, c.size, c.size / 2}));
    EXPECT_EQ(journal->read_requests[0], c.size);
    const auto decoded = decode_lz4_frame(journal->output());
    EXPECT_TRUE(decoded.complete) << decoded.error;
    EXPECT_TRUE(decoded.content == input);
  }
}

TEST(WriteCompressedStream, OtherFlagsAreAnnouncedAndHonoured) {
  struct Case {
    const char* name;
    StreamSettings settings;
    Bytes header;
    // One for the header, then two per block or three with a block checksum, then the end mark
    // and, unless it is switched off, the content checksum.
    std::size_t writes;  // for two blocks
  };
  // The headers are the ones the lz4 command writes for the same choices.
  const Case cases[] = {
      {"block checksums",
       {.block_checksum = true},
       {0x04, 0x22, 0x4D, 0x18, 0x74, 0x70, 0x8E},
       1 + 2 * 3 + 2},
      {"no content checksum",
       {.content_checksum = false},
       {0x04, 0x22, 0x4D, 0x18, 0x60, 0x70, 0x73},
       1 + 2 * 2 + 1},
      {"linked blocks allowed",
       {.block_independence = false},
       {0x04, 0x22, 0x4D, 0x18, 0x44, 0x70, 0x1D},
       1 + 2 * 2 + 2},
      // The decoder checks the header checksum over the dictionary ID as well.
      {"a dictionary ID", {.dictionary_id = 0x12345678}, {}, 1 + 2 * 2 + 2},
  };
  // The first block compresses and the second, 1000 random bytes, is stored, so both kinds are
  // written under each setting.
  const Bytes input = concat(page_like(BLOCK), random_bytes(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    ASSERT_TRUE(write_compressed_stream(c.settings, ScriptedReader(journal, input),
                                        RecordingSink(journal)));
    // An empty header in the table means that the bytes are not compared; the decoder then judges
    // the header.
    if (!c.header.empty()) {
      EXPECT_EQ(journal->writes[0], c.header);
    }
    EXPECT_EQ(journal->writes.size(), c.writes);
    const auto decoded = decode_lz4_frame(journal->output());
    EXPECT_TRUE(decoded.complete) << decoded.error;
    EXPECT_TRUE(decoded.content == input);
  }
}

TEST(WriteCompressedStream, AFlippedByteInAStoredBlockFailsTheContentChecksum) {
  // The decoder must be checking the content checksum for the tests above to mean anything.
  const Bytes input = random_bytes(5000);
  auto journal = std::make_shared<Journal>();
  ASSERT_TRUE(write_compressed_stream(StreamSettings{}, ScriptedReader(journal, input),
                                      RecordingSink(journal)));
  Bytes output = journal->output();
  // Skips the 7 header bytes and the 4-byte size word and flips a bit at data offset 1234. The
  // block is stored, so the framing stays intact and the content checksum is what has to notice
  // the change.
  output[DEFAULT_FRAME_HEADER.size() + 4 + 1234] ^= 0x01;
  EXPECT_NE(decode_lz4_frame(output).error, "");
}

}  // namespace
}  // namespace pixrelay::stream
