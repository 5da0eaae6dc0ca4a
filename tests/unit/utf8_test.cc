/*
 * Checks the UTF-8 helpers against hand-written tables: decoding the character at the front of a
 * text, finding the first fault in a whole text, wording that fault, and trimming white space. The
 * expected lengths and indexes are literals, and the white-space inputs come from a small encoder
 * kept here, so nothing expected is computed by the code under test. The tests share no state and
 * can run in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/utf8.h"

namespace pixrelay {
namespace {

struct DecodeCase {
  const char* bytes;
  // Fields left out of an initializer keep their defaults and are still compared, so a bad
  // sequence is expected to set its length alone.
  Utf8Character front;
};

TEST(DecodeUtf8Front, TakesOneWholeCharacterOrOneBadSequence) {
  // "\351" is 0xE9 in octal because a hex escape swallows every hex digit after it: "\xE9abc"
  // would be a single, out-of-range escape. A bad sequence is as long as its valid beginning: E2
  // 82 before "(" gives 2, but E0 80 gives 1, since E0 needs A0 to BF next.
  const DecodeCase cases[] = {
      {"A\xC3", {.length = 1, .code_point = U'A'}},
      {"\xC3\xA9x", {.length = 2, .code_point = 0xE9}},
      {"\xE2\x82\xAC", {.length = 3, .code_point = 0x20AC}},
      {"\xF0\x9F\x98\x80", {.length = 4, .code_point = 0x1F600}},
      {"\xF4\x8F\xBF\xBF", {.length = 4, .code_point = 0x10FFFF}},
      // A lead byte whose next byte does not continue it is a bad sequence of its own; the
      // letters after it are characters again.
      {"\351abc", {.length = 1}},
      {"\xE2\x82(", {.length = 2}},
      {"\xF0\x9F\x98 ", {.length = 3}},
      {"\xE0\x80\x80", {.length = 1}},  // overlong
      {"\xED\xA0\x80", {.length = 1}},  // surrogate
      {"\x80\x80", {.length = 1}},
      {"\xFF", {.length = 1}},
      {"\xF0\x9F\x98", {.length = 3, .incomplete = true}},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_utf8_front(c.bytes), c.front) << ::testing::PrintToString(c.bytes);
  }
}

struct Utf8Case {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
  // Start index and length of the first bad sequence; empty when the text is valid. "ok " takes
  // bytes 0 to 2, so the cut sequence F0 9F 98 after it is {3, 3}.
  std::optional<Utf8Error> error;
};

class FindUtf8Error : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(FindUtf8Error, ReportsTheFirstFault) {
  EXPECT_EQ(find_utf8_error(GetParam().bytes), GetParam().error);
}

// Stands in the length field only: the text ended inside a sequence. An empty optional in place of
// the whole Utf8Error means no fault.
constexpr std::nullopt_t INCOMPLETE = std::nullopt;

// The limits case holds the code points on either side of each change in length and of the
// surrogates, such as ED 9F BF for U+D7FF. One step further, ED A0 fails at the second byte, hence
// length 1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FindUtf8Error,
    ::testing::Values(
        Utf8Case{"Empty", "", std::nullopt}, Utf8Case{"Ascii", "1234\n", std::nullopt},
        Utf8Case{"AllLengthsAtTheirLimits",
                 "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                 "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                 std::nullopt},
        Utf8Case{"LoneContinuation", "ab\x80", Utf8Error{2, 1}},
        Utf8Case{"OverlongTwoByteLeads", "\xC0\x80", Utf8Error{0, 1}},
        Utf8Case{"OverlongC1", "x\xC1\xBF", Utf8Error{1, 1}},
        Utf8Case{"LeadAboveF4", "\xF5\x80\x80\x80", Utf8Error{0, 1}},
        Utf8Case{"ByteFF", "\xFF", Utf8Error{0, 1}},
        Utf8Case{"TwoByteWithoutContinuation", "\xC3(", Utf8Error{0, 1}},
        Utf8Case{"OverlongThreeByte", "\xE0\x9F\xBF", Utf8Error{0, 1}},
        Utf8Case{"Surrogate", "\xED\xA0\x80", Utf8Error{0, 1}},
        Utf8Case{"ThreeByteBadThird", "\xE2\x82(", Utf8Error{0, 2}},
        Utf8Case{"OverlongFourByte", "\xF0\x8F\xBF\xBF", Utf8Error{0, 1}},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
        Utf8Case{"FourByteBadThird", "\xF0\x9F(", Utf8Error{0, 2}},
        Utf8Case{"FourByteBadFourth", "ok \xF0\x9F\x98 ", Utf8Error{3, 3}},
        Utf8Case{"FaultAfterValidMultibyte", "\xC3\xA9\xE2\x82\xAC\x80", Utf8Error{5, 1}},
        Utf8Case{"EndsAfterLead", "42\xC3", Utf8Error{2, INCOMPLETE}},
        Utf8Case{"EndsInThreeByte", "\xE2\x82", Utf8Error{0, INCOMPLETE}},
        Utf8Case{"EndsInFourByte", "x\xF0\x9F\x98", Utf8Error{1, INCOMPLETE}},
        // The second byte is checked before the end is noticed.
        Utf8Case{"BadSecondBeforeEnd", "\xE0\x80", Utf8Error{0, 1}},
        Utf8Case{"SurrogateSecondBeforeEnd", "\xED\xA0", Utf8Error{0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8ErrorText, NamesLengthAndIndex) {
  EXPECT_EQ(utf8_error_text(Utf8Error{7, 3}), "invalid utf-8 sequence of 3 bytes from index 7");
  EXPECT_EQ(utf8_error_text(Utf8Error{0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error_text(Utf8Error{12, std::nullopt}),
            "incomplete utf-8 byte sequence from index 12");
}

// UTF-8 of `c`, for building the white-space cases.
std::string encode(char32_t c) {
  // Expects a valid code point; surrogates and values above 0x10FFFF are not rejected. U+1680
  // becomes E1 9A 80.
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    // The mask drops the high bits already stored in the lead byte; without it they would spill
    // into the continuation marker.
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  std::string all;
  for (const char32_t c : white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_EQ(trim_white_space(encode(c) + "42" + encode(c)), "42");
    all += encode(c);
  }
  // The space between the digits must survive: only the ends are trimmed, through runs of mixed
  // one-, two- and three-byte characters.
  EXPECT_EQ(trim_white_space(all + "1 2" + all), "1 2");
  EXPECT_EQ(trim_white_space(all), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(TrimWhiteSpace, KeepsLookAlikesThatAreNotWhiteSpace) {
  // Control separators, zero-width and Mongolian vowel separator, byte-order mark, and code
  // points that share lead bytes with real white space.
  for (const char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x84u, 0x86u, 0xA1u, 0x180Eu, 0x200Bu,
                           0x200Cu, 0x2027u, 0x202Au, 0x2060u, 0x3001u, 0xFEFFu, 0x1F600u}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    // For U+0000 this holds real NUL bytes, which std::string keeps and compares by length.
    const std::string text = encode(c) + "7" + encode(c);
    EXPECT_EQ(trim_white_space(text), text);
    // Asks the predicate directly as well, so a wrong classification shows apart from a trimming
    // mistake. U+3001 is E3 80 81, one bit from the white space U+3000.
    EXPECT_FALSE(is_white_space(c));
  }
}

}  // namespace
}  // namespace pixrelay
