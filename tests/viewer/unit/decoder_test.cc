// The frame decoder against frames liblz4 itself makes: the content comes back however the bytes
// are split into calls, several frames and skippable frames read as `lz4 -d` reads them, and a
// fault is named at the element it is in, whatever the split.
#include "decoder.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pixrelay::view {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like content that compresses into several blocks of 64 KiB.
Bytes content(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] =
        static_cast<std::uint8_t>((x >> 16) % 7 == 0 ? (x >> 8) & 0xFF : 'a' + (i / 97) % 26);
  }
  return bytes;
}

struct Form {
  const char* what;
  bool content_checksum, block_checksum, content_size, linked;
};

constexpr Form FORMS[] = {
    {"content checksum, linked blocks (as pixrelay writes)", true, false, false, true},
    {"no checksum", false, false, false, true},
    {"block and content checksums, independent blocks", true, true, false, false},
    {"content size", true, false, true, false},
};

Bytes frame_of(const Bytes& data, const Form& form) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = form.linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag =
      form.content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag =
      form.block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = form.content_size ? data.size() : 0;
  Bytes frame(LZ4F_compressFrameBound(data.size(), &prefs));
  const std::size_t size =
      LZ4F_compressFrame(frame.data(), frame.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(size)) throw std::runtime_error(LZ4F_getErrorName(size));
  frame.resize(size);
  return frame;
}

Bytes skippable(std::size_t length) {
  Bytes frame = {0x5A,
                 0x2A,
                 0x4D,
                 0x18,
                 static_cast<std::uint8_t>(length),
                 static_cast<std::uint8_t>(length >> 8),
                 0,
                 0};
  frame.resize(frame.size() + length, 0xEE);
  return frame;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Decoded {
  Bytes content;
  std::string error;  // empty when every byte was taken
  bool at_frame_end = false;
  std::string cut;  // cut_off(): what it stopped in, or its error
};

// Feeds `stream` in pieces of `piece` bytes (the last one shorter) into output room of `room`.
Decoded decode(const Bytes& stream, std::size_t piece, std::size_t room, bool verify = true) {
  FrameDecoder decoder(verify);
  Decoded out;
  Bytes buffer(room);
  for (std::size_t at = 0; at < stream.size() && out.error.empty(); at += piece) {
    std::span<const std::uint8_t> rest(stream.data() + at, std::min(piece, stream.size() - at));
    for (;;) {
      auto step = decoder.decode(rest, buffer);
      if (!step) {
        out.error = step.error();
        break;
      }
      out.content.insert(out.content.end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(step->produced));
      rest = rest.subspan(step->consumed);
      if (step->consumed == 0 && step->produced == 0) break;
    }
  }
  out.at_frame_end = decoder.at_frame_end();
  const auto cut = decoder.cut_off();
  out.cut = cut ? *cut : cut.error();
  return out;
}

TEST(Decoder, GivesTheContentBackHoweverTheInputIsSplit) {
  const Bytes data = content(200'000, 1);
  for (const Form& form : FORMS) {
    SCOPED_TRACE(form.what);
    const Bytes frame = frame_of(data, form);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, frame.size()}) {
      for (const std::size_t room : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        const Decoded got = decode(frame, piece, room);
        ASSERT_EQ(got.error, "") << piece << " " << room;
        EXPECT_TRUE(got.content == data) << piece << " " << room;
        EXPECT_TRUE(got.at_frame_end);
        EXPECT_EQ(got.cut, "");
      }
    }
  }
}

// Split into two calls at every byte of a frame's small elements: the header, each block's size
// word and the bytes around it, the end mark and the checksum, each cut in every place.
TEST(Decoder, TakesAFrameSplitAtEveryByte) {
  const Bytes data = content(70'000, 2);  // two blocks
  for (const Form& form : FORMS) {
    SCOPED_TRACE(form.what);
    const Bytes frame = frame_of(data, form);
    std::vector<std::size_t> splits;
    for (std::size_t at = 0; at <= frame.size(); ++at) {
      const bool near_end = at + 16 >= frame.size();
      bool near_word = false;
      for (std::size_t word = 7; word + 4 <= frame.size();) {
        near_word |= at + 8 >= word && at <= word + 12;
        const std::uint32_t size =
            (frame[word] | frame[word + 1] << 8 | frame[word + 2] << 16) & 0x7FFFFFu;
        if (size == 0) break;
        word += 4 + size + (form.block_checksum ? 4 : 0);
      }
      if (at < 32 || near_end || near_word) splits.push_back(at);
    }
    for (const std::size_t split : splits) {
      FrameDecoder decoder;
      Bytes out(data.size() + 16);
      std::size_t produced = 0;
      for (auto part : {std::span(frame).first(split), std::span(frame).subspan(split)}) {
        while (true) {
          auto step = decoder.decode(part, std::span(out).subspan(produced));
          ASSERT_TRUE(step) << split << ": " << step.error();
          produced += step->produced;
          part = part.subspan(step->consumed);
          if (step->consumed == 0 && step->produced == 0) break;
        }
      }
      ASSERT_EQ(produced, data.size()) << split;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << split;
      EXPECT_TRUE(decoder.at_frame_end()) << split;
    }
  }
}

// As `lz4 -d`: a frame after a frame continues the stream, skippable frames are skipped.
TEST(Decoder, ReadsFramesOneAfterAnotherAndSkipsSkippableOnes) {
  const Bytes a = content(90'000, 3), b = content(50'000, 4);
  const Bytes joined = a + b;
  const struct {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"two frames", frame_of(a, FORMS[0]) + frame_of(b, FORMS[1])},
      {"a skippable frame first", skippable(300) + frame_of(a, FORMS[0]) + frame_of(b, FORMS[2])},
      {"skippable frames between and after",
       frame_of(a, FORMS[3]) + skippable(0) + skippable(5) + frame_of(b, FORMS[0]) + skippable(20)},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.stream.size()}) {
      const Decoded got = decode(c.stream, piece, 4096);
      EXPECT_EQ(got.error, "") << c.what << " " << piece;
      EXPECT_TRUE(got.content == joined) << c.what << " " << piece;
      EXPECT_TRUE(got.at_frame_end) << c.what << " " << piece;
    }
  }
}

// The offset of the element at fault, the same in every split: the frame's first byte for a
// fault in its header, a block's size word for the block, the checksum itself, the first byte
// after a frame that is not another.
TEST(Decoder, NamesTheElementAtFaultWhateverTheSplit) {
  const Bytes data = content(200'000, 5);
  const Bytes frame = frame_of(data, FORMS[0]);
  // The blocks: the first size word after the 7 header bytes.
  std::vector<std::size_t> words;
  for (std::size_t at = 7;;) {
    words.push_back(at);
    const std::uint32_t size = (frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16 |
                                static_cast<std::uint32_t>(frame[at + 3]) << 24) &
                               0x7FFFFFFFu;
    if (size == 0) break;
    at += 4 + size;
  }
  ASSERT_GE(words.size(), 4u);
  const std::size_t second = words[1], third = words[2], end_mark = words.back();
  const std::size_t checksum = end_mark + 4;
  ASSERT_EQ(checksum + 4, frame.size());

  const auto spoiled = [&](std::size_t at, std::uint8_t value) {
    Bytes s = frame;
    s[at] = value;
    return s;
  };
  const Bytes block_inside = [&] {
    // The third block one byte shorter than its data: its last sequence runs past its end.
    Bytes s = frame;
    const std::uint32_t size = s[third] | s[third + 1] << 8 | s[third + 2] << 16;
    s[third] = static_cast<std::uint8_t>(size - 1);
    s[third + 1] = static_cast<std::uint8_t>((size - 1) >> 8);
    s[third + 2] = static_cast<std::uint8_t>((size - 1) >> 16);
    return s;
  }();
  const struct {
    const char* what;
    Bytes stream;
    std::string error;
  } cases[] = {
      {"a block larger than the frame allows", spoiled(second + 2, 0x7F),
       "corrupt stream at byte " + std::to_string(second) + ": "},
      {"a block whose data is corrupt", block_inside,
       "corrupt stream at byte " + std::to_string(third) + ": "},
      {"the header's checksum", spoiled(6, static_cast<std::uint8_t>(~frame[6])),
       "corrupt stream at byte 0: "},
      {"the content checksum",
       spoiled(checksum + 1, static_cast<std::uint8_t>(~frame[checksum + 1])),
       "wrong checksum at byte " + std::to_string(checksum) + ": "},
      {"bytes after the frame", frame + Bytes{'j', 'u', 'n', 'k', '!'},
       "bytes at " + std::to_string(frame.size()) +
           " after the end of a frame are not an LZ4 frame: 6a 75 6e 6b"},
      {"not a frame at all", Bytes{'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E'},
       "not a pixrelay stream: it starts with 3c 21 44 4f"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{256} << 10}) {
      const Decoded got = decode(c.stream, piece, 1 << 20);
      EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.what << " " << piece;
      EXPECT_FALSE(got.at_frame_end) << c.what;
    }
  }
}

// Where a stream that stops was cut off, for the line that says how it ended.
TEST(Decoder, SaysWhatAStreamThatStopsWasCutOffIn) {
  const Bytes data = content(100'000, 6);
  const Bytes frame = frame_of(data, FORMS[0]);
  const std::size_t size = frame.size();
  const Bytes skip = skippable(10);
  const struct {
    const char* what;
    Bytes stream;
    std::string cut;
  } cases[] = {
      {"in the header", Bytes(frame.begin(), frame.begin() + 5), "inside the frame's header"},
      {"after a block", Bytes(frame.begin(), frame.begin() + 7), "no end mark"},
      {"inside a block", Bytes(frame.begin(), frame.begin() + 20), "inside a block"},
      {"inside the content checksum", Bytes(frame.begin(), frame.end() - 2),
       "inside the content checksum, after the end mark"},
      {"inside a skippable frame", frame + Bytes(skip.begin(), skip.end() - 3),
       "inside a skippable frame"},
      {"two bytes after the frame", frame + Bytes{0x04, 0x22},
       "bytes at " + std::to_string(size) +
           " after the end of a frame are not an LZ4 frame: 04 22"},
      {"at the frame's end", frame, ""},
  };
  for (const auto& c : cases) {
    const Decoded got = decode(c.stream, 3, 4096);
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.cut, c.cut) << c.what;
    EXPECT_EQ(got.at_frame_end, c.cut.empty()) << c.what;
  }
}

// Without verifying, a wrong content checksum goes unseen (a stream from the tablet never gets
// there); the structure is still checked.
TEST(Decoder, WithoutVerifyingSkipsOnlyTheChecksum) {
  const Bytes data = content(100'000, 7);
  Bytes frame = frame_of(data, FORMS[0]);
  frame.back() = static_cast<std::uint8_t>(~frame.back());
  EXPECT_NE(decode(frame, 4096, 4096, true).error, "");
  const Decoded skipped = decode(frame, 4096, 4096, false);
  EXPECT_EQ(skipped.error, "");
  EXPECT_TRUE(skipped.content == data);
  Bytes corrupt = frame_of(data, FORMS[0]);
  corrupt[9] = 0x7F;  // the first block's size word
  EXPECT_EQ(decode(corrupt, 4096, 4096, false).error.substr(0, 24), "corrupt stream at byte 7");
}

}  // namespace
}  // namespace pixrelay::view
