/*
 * Checks how command-line words become a ParseOutcome, and how the program's name and its options
 * are displayed. Each parse case pairs a list of words with one line of text: parse_words gets the
 * words, describe() flattens whatever comes back, and the two lines are compared. Working on text
 * lets one parameterised test cover options, help, version and usage errors alike. Option indices
 * inside an error refer to OPTIONS, which supplies the names seen in the expected lines.
 */
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/option_table.h"
#include "cli/parse.h"

namespace pixrelay::cli {
namespace {

// One line that says everything a test needs to know about an outcome.
std::string describe(const ParseOutcome& outcome) {
  if (const auto* options = std::get_if<Options>(&outcome)) {
    std::string text = "options";
    // An absent port prints as `none`, so it cannot be confused with port 0.
    text += " port=" + (options->port ? std::to_string(*options->port) : std::string("none"));
    text += " h=" + std::to_string(options->height) + " w=" + std::to_string(options->width) +
            " b=" + std::to_string(options->bytes) + " path=" + options->path;
    return text;
  }
  if (std::holds_alternative<HelpRequested>(outcome)) return "help";
  if (std::holds_alternative<VersionRequested>(outcome)) return "version";
  // std::get throws if the outcome holds an alternative that is neither handled above nor a
  // UsageError, so a newly added one fails the test instead of passing unseen.
  const auto& error = std::get<UsageError>(outcome);
  // Shown for unknown words, missing options and missing values only. Invalid and duplicate values
  // leave it out, so their expected lines say nothing about listen_read: `-l http` expects a plain
  // `invalid port: ...`.
  const std::string listen = error.listen_read ? " (listen read)" : "";
  switch (error.kind) {
    case UsageErrorKind::UnknownArgument:
      return "unknown " + std::string(error.long_option ? "long " : "") + "'" + error.word + "'" +
             listen;
    case UsageErrorKind::MissingRequired: {
      std::string text = "missing";
      // Names appear in the order the error lists them, so a case pins that order too: `-h` alone
      // expects `missing width bytes path`.
      for (const auto index : error.missing) text += " " + std::string(OPTIONS[index].id);
      return text + listen;
    }
    case UsageErrorKind::MissingValue:
      return "no value for " + std::string(OPTIONS[error.option].id) + listen;
    case UsageErrorKind::InvalidValue:
      return "invalid " + std::string(OPTIONS[error.option].id) + ": " + error.rejection;
    case UsageErrorKind::Duplicate:
      return "duplicate " + std::string(OPTIONS[error.option].id);
  }
  // Reached only by a kind that has no case above; no expected line matches it.
  return "?";
}

std::string max_plus_one() {
  // The decimal text of SIZE_MAX + 1, worked out digit by digit.
  std::string digits = std::to_string(std::numeric_limits<std::size_t>::max());
  // Adds one at the last digit and carries over nines: 199 becomes 200. A 64-bit maximum ends in
  // 615 and gives 616. The sum is made on text because in size_t it would wrap to 0.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return digits;
    }
    *it = '0';
  }
  // Reached when every digit was a nine: 99 has become 00, and the carry makes it 100.
  return "1" + digits;
}

struct ParseCase {
  // Also used as the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> words;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseWords : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseWords, GivesTheOutcome) {
  const auto& words = GetParam().words;
  // The views refer to the strings of the test parameter, which GoogleTest keeps for the whole
  // test, so they stay valid through the call.
  const std::vector<std::string_view> views(words.begin(), words.end());
  EXPECT_EQ(describe(parse_words(views)), GetParam().expected);
}

// The rest of a usable command line after a height given some way.
std::vector<std::string> with_rest(std::vector<std::string> words) {
  // Appended after the words under test, so those are read first. Without width, bytes and path, a
  // bad height would be hidden behind a report of missing options.
  for (const char* word : {"-w", "5", "-b", "2", "-f", "fb"}) words.emplace_back(word);
  return words;
}

// Fits with_rest() with a height of 1404 and no port; cases with other values spell out their
// whole line.
const std::string REST = " port=none h=1404 w=5 b=2 path=fb";

// The cases also pin which fault wins. `-h -5` is unknown '-5', since a separate word like that is
// read as an option, while `-h=-5` reaches the number check and is an invalid digit. `-w 5 -h`
// lacks only bytes and path: height counts as given before its absent value is looked at. A number
// one too large followed by `x` is reported as too large, because the overflow is met before the
// letter. Giving the same value twice is still a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ParseWords,
    ::testing::Values(
        // The five ways of giving a value.
        ParseCase{"LongSeparate", with_rest({"--height", "1404"}), "options" + REST},
        ParseCase{"LongEquals", with_rest({"--height=1404"}), "options" + REST},
        ParseCase{"ShortSeparate", with_rest({"-h", "1404"}), "options" + REST},
        ParseCase{"ShortAttached", with_rest({"-h1404"}), "options" + REST},
        ParseCase{"ShortEquals", with_rest({"-h=1404"}), "options" + REST},
        ParseCase{"PlusSign", with_rest({"-h", "+1404"}), "options" + REST},
        ParseCase{"LeadingZeros", with_rest({"-h", "0001404"}), "options" + REST},
        ParseCase{"ZeroAndLargePort", with_rest({"-h", "0", "--listen", "70000"}),
                  "options port=70000 h=0 w=5 b=2 path=fb"},
        ParseCase{"AnyOrder",
                  {"-f", ":mem:", "-b", "2", "-l", "80", "-w", "5", "-h", "1"},
                  "options port=80 h=1 w=5 b=2 path=:mem:"},
        ParseCase{"PathIsRawBytes",
                  {"-h", "1", "-w", "1", "-b", "1", "-f", "\xff\xfe/x y"},
                  "options port=none h=1 w=1 b=1 path=\xff\xfe/x y"},
        ParseCase{"DashAloneIsAValue",
                  {"-h", "1", "-w", "1", "-b", "1", "-f", "-"},
                  "options port=none h=1 w=1 b=1 path=-"},
        ParseCase{"AddressWidthMaximum",
                  with_rest({"-h", std::to_string(std::numeric_limits<std::size_t>::max())}),
                  "options port=none h=" + std::to_string(std::numeric_limits<std::size_t>::max()) +
                      " w=5 b=2 path=fb"},
        // Help and version act when read, whatever follows; -h is never help.
        ParseCase{"HelpAlone", {"--help"}, "help"},
        ParseCase{"HelpAfterIncompleteLine", {"-h", "5", "--help", "bogus"}, "help"},
        ParseCase{"EarlierErrorBeatsHelp", {"bogus", "--help"}, "unknown 'bogus'"},
        ParseCase{"VersionShort", {"-V"}, "version"},
        ParseCase{"VersionLong", {"-w", "x", "--version"}, "version"},
        ParseCase{"ShortHIsNotHelp", {"-h"}, "missing width bytes path"},
        // Unknown words are reported at once.
        ParseCase{"StrayWord", with_rest({"-h", "1", "extra"}), "unknown 'extra'"},
        ParseCase{"UnknownLong", {"--widht", "5"}, "unknown long '--widht'"},
        ParseCase{"UnknownLongWithValue", {"--widht=5"}, "unknown long '--widht'"},
        ParseCase{"UnknownShort", {"-x5"}, "unknown '-x'"},
        // An unknown short option shows its one character: a whole UTF-8 sequence, or the
        // bad sequence that takes a character's place, never bytes of what follows.
        // (Octal escapes where a letter or digit follows: a hexadecimal one would swallow it.)
        ParseCase{"UnknownShortOfTwoBytes", {"-\303\2515"}, "unknown '-\xC3\xA9'"},
        ParseCase{"UnknownShortLeadWithoutContinuation", {"-\351abc"}, "unknown '-\xE9'"},
        ParseCase{"UnknownShortCutBeforeItsLastByte", {"-\342\202abc"}, "unknown '-\xE2\x82'"},
        ParseCase{"UnknownShortStrayContinuation", {"-\x80\x80"}, "unknown '-\x80'"},
        ParseCase{"UnknownShortEndsInsideACharacter", {"-\xF0\x9F\x98"}, "unknown '-\xF0\x9F\x98'"},
        ParseCase{"NegativeWordIsAnOption", with_rest({"-h", "-5"}), "unknown '-5'"},
        ParseCase{"AfterDoubleDash", {"--", "-h"}, "unknown '-h'"},
        ParseCase{"ListenReadBeforeUnknown",
                  {"-l", "80", "--bogus"},
                  "unknown long '--bogus' (listen read)"},
        // An empty attached value is reported at once, before missing options.
        ParseCase{"EmptyLongEquals", {"--height="}, "no value for height"},
        ParseCase{"EmptyShortEquals", {"-w", "1", "-h="}, "no value for height"},
        // Missing required options come before everything examined afterwards.
        ParseCase{"NothingAtAll", {}, "missing height width bytes path"},
        ParseCase{"EmptyWordWaitsForRequired", {"-h", ""}, "missing width bytes path"},
        ParseCase{
            "MissingWithListen", {"-l", "1", "-h", "1"}, "missing width bytes path (listen read)"},
        ParseCase{"TrailingOptionWithoutValue", {"-w", "5", "-h"}, "missing bytes path"},
        // Then each given option in order of first appearance.
        ParseCase{"EmptyWordValue", with_rest({"-h", ""}), "no value for height"},
        ParseCase{
            "NextWordIsAnOption", {"-h", "-w", "5", "-b", "2", "-f", "fb"}, "no value for height"},
        ParseCase{"LastWordWithoutValue",
                  {"-w", "5", "-b", "2", "-f", "fb", "-h"},
                  "no value for height"},
        // ... and before the options given earlier are examined.
        ParseCase{"LastWordWithoutValueBeforeInvalid",
                  {"-h", "x", "-w", "1", "-b", "1", "-f", "fb", "-l"},
                  "no value for port"},
        ParseCase{"LastWordWithoutValueBeforeDuplicate",
                  {"-h", "1", "-h", "2", "-w", "1", "-b", "1", "-f", "fb", "-l"},
                  "no value for port"},
        ParseCase{"AttachedNegative", with_rest({"-h=-5"}),
                  "invalid height: invalid digit found in string"},
        ParseCase{"HexPrefix", with_rest({"-h", "0x10"}),
                  "invalid height: invalid digit found in string"},
        ParseCase{"LeadingSpace", with_rest({"-h", " 5"}),
                  "invalid height: invalid digit found in string"},
        ParseCase{"PlusAlone", with_rest({"-h", "+"}),
                  "invalid height: invalid digit found in string"},
        ParseCase{"TwoSigns", with_rest({"-h", "++5"}),
                  "invalid height: invalid digit found in string"},
        ParseCase{"TooLarge", with_rest({"-h", max_plus_one()}),
                  "invalid height: number too large to fit in target type"},
        ParseCase{"FirstFaultDecides", with_rest({"-h", max_plus_one() + "x"}),
                  "invalid height: number too large to fit in target type"},
        ParseCase{"FirstAppearanceFirst",
                  {"-w", "x", "-h", "y", "-b", "2", "-f", "fb"},
                  "invalid width: invalid digit found in string"},
        ParseCase{"PortChecked", with_rest({"-h", "1", "-l", "http"}),
                  "invalid port: invalid digit found in string"},
        ParseCase{"GivenTwiceWithEqualValues", with_rest({"-h", "5", "--height", "5"}),
                  "duplicate height"},
        ParseCase{"PathGivenTwice", with_rest({"-h", "5", "--file=other"}), "duplicate path"}),
    [](const auto& info) { return std::string(info.param.name); });

// Directories, trailing slashes and a final `.` are dropped. Where no usable name is left, the
// expected answer is the fixed `pixrelay`.
TEST(InvokedName, IsTheLastPathComponent) {
  EXPECT_EQ(invoked_name("/opt/bin/pixrelay"), "pixrelay");
  EXPECT_EQ(invoked_name("./relay"), "relay");
  EXPECT_EQ(invoked_name("relay"), "relay");
  EXPECT_EQ(invoked_name(""), "pixrelay");
  EXPECT_EQ(invoked_name("bin/relay/"), "relay");
  // Both slashes and the `.` go, which leaves `bin/relay` and so `relay`.
  EXPECT_EQ(invoked_name("bin/relay//."), "relay");
  EXPECT_EQ(invoked_name("/"), "pixrelay");
  // `..` is a path component but not a program's name, so the fallback is expected here as well.
  EXPECT_EQ(invoked_name(".."), "pixrelay");
  EXPECT_EQ(invoked_name("./"), "pixrelay");
}

TEST(DisplayForm, ShowsTheArgumentId) {
  // The angle brackets hold the id, which can differ from the long name: `--bytes-per-pixel` has
  // the id `bytes`, the same word the expected outcome lines use.
  EXPECT_EQ(display_form(OPTIONS[BYTES]), "--bytes-per-pixel <bytes>");
  EXPECT_EQ(display_form(OPTIONS[PORT]), "--listen <port>");
  // Help and version take no value, so nothing follows the long name.
  EXPECT_EQ(display_form(OPTIONS[HELP]), "--help");
  EXPECT_EQ(display_form(OPTIONS[VERSION]), "--version");
}

}  // namespace
}  // namespace pixrelay::cli
