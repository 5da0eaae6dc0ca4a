// Numeric options are address-width: 32 bits on the tablet, 64 on the build machine. The same
// table runs against either build and expects the limits of the one under test.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

struct NumericOption {
  const char* name;          // long name, for the test's name
  const char* display_form;  // as the usage error shows it
  friend void PrintTo(const NumericOption& option, std::ostream* out) { *out << option.name; }
};

// Biggest accepted value and the one past it, for the build under test.
struct Limits {
  std::string largest;
  std::string past_largest;
};

Limits limits_of_build_under_test() {
  if (testing_32_bit_build()) return {"4294967295", "4294967296"};
  return {"18446744073709551615", "18446744073709551616"};
}

// A command line with `value` for the option under test. One other factor of the window is 0,
// so the window is empty whatever the value (no size overflow), and the file is missing: a value
// that gets past parsing shows as the missing-file report.
std::vector<std::string> command_line(const std::string& option, const std::string& value,
                                      const std::string& absent_file) {
  std::string height = "1", width = "1", bytes = "0";
  if (option == "bytes-per-pixel") {
    height = "0";
    bytes = value;
  }
  if (option == "height") height = value;
  if (option == "width") width = value;
  std::vector<std::string> args{"--height",          height, "--width", width,
                                "--bytes-per-pixel", bytes,  "--file",  absent_file};
  if (option == "listen") args.insert(args.end(), {"--listen", value});
  return args;
}

class NumberWidth : public ::testing::TestWithParam<NumericOption> {};

TEST_P(NumberWidth, LargestValueOfTheBuildIsAccepted) {
  TempDir dir;
  const std::string option = GetParam().name;
  std::vector<std::string> accepted{limits_of_build_under_test().largest};
  // The build machine's wider numbers take what the tablet refuses.
  if (!testing_32_bit_build()) accepted.push_back("4294967296");
  for (const std::string& value : accepted) {
    SCOPED_TRACE(value);
    const Outcome outcome =
        run({.argv = pixrelay_argv(command_line(option, value, dir.file("absent")))});
    EXPECT_EQ(outcome.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
  }
}

TEST_P(NumberWidth, OnePastTheLargestIsTooLarge) {
  TempDir dir;
  const std::string option = GetParam().name;
  const Outcome outcome =
      run({.argv = pixrelay_argv(command_line(option, limits_of_build_under_test().past_largest,
                                              dir.file("absent")))});
  EXPECT_EQ(outcome.err, std::string("error: Invalid value for '") + GetParam().display_form +
                             "': number too large to fit in target type\n\n"
                             "For more information try --help\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 2}));
}

INSTANTIATE_TEST_SUITE_P(EveryNumericOption, NumberWidth,
                         ::testing::Values(NumericOption{"listen", "--listen <port>"},
                                           NumericOption{"height", "--height <height>"},
                                           NumericOption{"width", "--width <width>"},
                                           NumericOption{"bytes-per-pixel",
                                                         "--bytes-per-pixel <bytes>"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace pixrelay::testing
