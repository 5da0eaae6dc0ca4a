/*
 * Checks the text side of the command line: two string similarity measures, word wrapping,
 * coloured pieces, and the help and usage error messages. The message test sends words through the
 * parser to obtain a real error, then searches the rendered text for coloured fragments. Those
 * fragments use the same escape layout that the styled text test spells out in full, so a change
 * to the layout has to be made in both.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/jaro_winkler.h"
#include "cli/option_table.h"
#include "cli/parse.h"
#include "cli/text_layout.h"
#include "cli/texts.h"

namespace pixrelay::cli {
namespace {

struct Similarity {
  const char* a;
  const char* b;
  double jaro;
  double jaro_winkler;
};

// For MARTHA and MARHTA all six characters match with one transposition, so jaro is (1 + 1 + 5/6)
// / 3 = 0.944. The shared prefix MAR then adds 3 * 0.1 * (1 - 0.944), which gives 0.961.
TEST(JaroWinkler, MatchesKnownValues) {
  const Similarity cases[] = {
      // Values published with the measure.
      {"MARTHA", "MARHTA", 0.944, 0.961},
      {"DWAYNE", "DUANE", 0.822, 0.840},
      {"DIXON", "DICKSONX", 0.767, 0.813},
      {"JELLYFISH", "SMELLYFISH", 0.896, 0.896},
      // The common prefix counts for at most four characters.
      {"abcdefgh", "abcdefgz", 0.917, 0.950},
      // Characters, not bytes: "é" is one character that matches nothing in "ne".
      {"n\xc3\xa9", "ne", 0.667, 0.700},
      // A bad sequence is one character too, as long as the decoder says it is ...
      {"x\xE2\x82", "xy", 0.667, 0.700},
      // ... and matches only the same bytes.
      {"\xE2\x82", "\xE2\x83", 0.0, 0.0},
      {"a\xFF", "a\xFF", 1.0, 1.0},
      // Nothing within the match window.
      {"ab", "ba", 0.0, 0.0},
      {"", "", 1.0, 1.0},
      {"", "a", 0.0, 0.0},
      {"a", "b", 0.0, 0.0},
      {"same", "same", 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(jaro(c.a, c.b), c.jaro, 0.0005) << c.a << " / " << c.b;
    // The plain measure must not depend on the argument order, so the swapped pair has to give the
    // same value.
    EXPECT_NEAR(jaro(c.b, c.a), c.jaro, 0.0005) << c.b << " / " << c.a;
    EXPECT_NEAR(jaro_winkler(c.a, c.b), c.jaro_winkler, 0.0005) << c.a << " / " << c.b;
  }
}

// A line may be exactly as wide as the limit: "exactly ten" has 11 characters and stays whole at
// 11 but splits at 10. A word wider than the limit is never cut and gets its own line.
TEST(WrapAtSpaces, FillsLinesWithWholeWords) {
  struct Case {
    const char* text;
    std::size_t width;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"short", 10, {"short"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"exactly ten", 10, {"exactly", "ten"}},
      {"aa bb cc dd", 5, {"aa bb", "cc dd"}},
      {"a waytoolongword b", 5, {"a", "waytoolongword", "b"}},
      {"waytoolongword", 5, {"waytoolongword"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_at_spaces(c.text, c.width), c.lines) << c.text << " in " << c.width;
  }
}

TEST(StyledText, ResetsAroundEveryPieceWhenColoured) {
  StyledText text;
  text.bold_red("error:").plain(" ").yellow("W").green("--help");
  EXPECT_EQ(text.render(false), "error: W--help");
  EXPECT_EQ(text.render(true),
            "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m"
            "\x1b[0m \x1b[0m"
            "\x1b[0m\x1b[33mW\x1b[0m"
            "\x1b[0m\x1b[32m--help\x1b[0m");
}

// Throws std::bad_variant_access, which fails the calling test, when the words parse without a
// usage error.
UsageError error_of(std::vector<std::string_view> words) {
  auto outcome = parse_words(words);
  return std::get<UsageError>(outcome);
}

TEST(Texts, ColoursThePartsThatStandOut) {
  const std::string help = help_text("relay", true);
  for (const char* piece :
       {"\x1b[0m\x1b[32mpixrelay\x1b[0m\x1b[0m \x1b[0m", "\x1b[0m\x1b[33mUSAGE:\x1b[0m",
        "\x1b[0m\x1b[33mFLAGS:\x1b[0m", "\x1b[0m\x1b[33mOPTIONS:\x1b[0m",
        "\x1b[0m\x1b[32m-b\x1b[0m\x1b[0m, \x1b[0m\x1b[0m\x1b[32m--bytes-per-"
        "pixel\x1b[0m\x1b[0m \x1b[0m\x1b[0m\x1b[32m<bytes>\x1b[0m"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }

  const std::string suggested = usage_error_text(error_of({"--widht"}), "relay", true);
  EXPECT_TRUE(suggested.starts_with("\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m\x1b[0m \x1b[0m"));
  EXPECT_NE(suggested.find("\x1b[0m\x1b[33m--widht\x1b[0m"), std::string::npos);
  EXPECT_NE(suggested.find("\x1b[0m'\x1b[0m\x1b[0m\x1b[32m--width\x1b[0m\x1b[0m'?\x1b[0m"),
            std::string::npos);
  // The closing line feed is a plain piece of its own, so it sits between two resets after the
  // green "--help".
  EXPECT_TRUE(suggested.ends_with(
      "\x1b[0m\n\nFor more information try \x1b[0m\x1b[0m\x1b[32m--help\x1b[0m\x1b[0m\n\x1b[0m"));

  const std::string missing = usage_error_text(error_of({"-h"}), "relay", true);
  EXPECT_NE(missing.find("\x1b[0m\n    \x1b[0m\x1b[0m\x1b[32m--width <width>\x1b[0m"),
            std::string::npos);
}

}  // namespace
}  // namespace pixrelay::cli
