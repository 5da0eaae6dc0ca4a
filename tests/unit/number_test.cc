/*
 * Runs parse_unsigned over decimal and hexadecimal texts and compares the outcomes as plain
 * strings. The parsed helper folds a success (the value in decimal) and a failure (the error's
 * text) into one string, so a case needs a single expected column. The table shares one 32-bit
 * limit; the checks after it move the limit down to 0 and up to the 64-bit maximum, where a
 * wrapped accumulator would show.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "error/number.h"

namespace pixrelay {
namespace {

std::string parsed(std::string_view text, unsigned radix, std::uint64_t max) {
  const auto value = parse_unsigned(text, radix, max);
  return value ? std::to_string(*value) : std::string(number_error_text(value.error()));
}

TEST(ParseUnsigned, DecimalAndHexadecimalTexts) {
  constexpr std::uint64_t MAX_32 = 0xFFFFFFFFu;
  struct Case {
    std::string_view text;
    unsigned radix;
    std::string expected;
  };
  // Digits are judged from left to right and the first problem wins: "99999999999999999999x" is
  // reported as too large because the limit is passed before the "x" is reached. A lone sign
  // counts as a bad digit, not as an empty text.
  const Case cases[] = {
      {"0", 10, "0"},
      {"+42", 10, "42"},
      {"007", 10, "7"},
      {"4294967295", 10, "4294967295"},
      {"4294967296", 10, "number too large to fit in target type"},
      {"99999999999999999999x", 10, "number too large to fit in target type"},
      {"", 10, "cannot parse integer from empty string"},
      {"+", 10, "invalid digit found in string"},
      {"-", 10, "invalid digit found in string"},
      {"-5", 10, "invalid digit found in string"},
      {"+-5", 10, "invalid digit found in string"},
      {"1 2", 10, "invalid digit found in string"},
      {"a", 10, "invalid digit found in string"},
      {"ffffFFFF", 16, "4294967295"},
      {"+7f000000", 16, "2130706432"},
      {"100000000", 16, "number too large to fit in target type"},
      {"0x10", 16, "invalid digit found in string"},
      {"g", 16, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, c.radix, MAX_32), c.expected) << "text '" << c.text << "'";
  }
  // A limit below the radix: a single digit can be too large already.
  EXPECT_EQ(parsed("5", 10, 5), "5");
  EXPECT_EQ(parsed("9", 10, 5), "number too large to fit in target type");
  EXPECT_EQ(parsed("0", 16, 0), "0");
  EXPECT_EQ(parsed("f", 16, 0), "number too large to fit in target type");
  EXPECT_EQ(parsed("18446744073709551615", 10, UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(parsed("18446744073709551616", 10, UINT64_MAX),
            "number too large to fit in target type");
}

}  // namespace
}  // namespace pixrelay
