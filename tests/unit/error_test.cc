/*
 * Checks how a chain of error messages is built and how it is laid out as the exit report. Each
 * report case lists its messages outermost first; a helper nests them into one error, and the
 * formatted result is compared whole, blank lines and indentation included. The other tests fix
 * the operating system texts and the order in which the links come back.
 */
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"

namespace pixrelay {
namespace {

// Expects at least one text, because the last one becomes the innermost error. For {"A", "B", "C"}
// it starts with C, wraps it in B and then wraps that in A, so the links read in the order given.
ChainedError chain(const std::vector<std::string>& texts) {
  ChainedError error = ChainedError::message(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) {
    error = ChainedError::context(*it, std::move(error));
  }
  return error;
}

TEST(OsErrorText, IsTheLibraryTextWithTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
  EXPECT_EQ(ChainedError::os(EAGAIN).top(), "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(ChainedError::os(ESPIPE).causes().empty());
}

TEST(ChainedError, ContextKeepsTheWholeChainBehindIt) {
  const ChainedError inner = ChainedError::context("error writing", ChainedError::os(EPIPE));
  const ChainedError outer = ChainedError::context("Error while compressing", inner);
  EXPECT_EQ(outer.links(), (std::vector<std::string>{"Error while compressing", "error writing",
                                                     "Broken pipe (os error 32)"}));
}

struct ReportCase {
  const char* name;
  std::vector<std::string> chain;
  std::string report;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ExitReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ExitReport, LaysOutTheChain) {
  EXPECT_EQ(exit_report(chain(GetParam().chain)), GetParam().report);
}

// Gives twelve texts, the top message and causes c0 to c10, so that the last cause has the
// two-digit number 10 and shows how the numbers are aligned.
std::vector<std::string> eleven_causes() {
  std::vector<std::string> texts{"T"};
  for (int i = 0; i < 11; ++i) texts.push_back("c" + std::to_string(i));
  return texts;
}

// A single cause is indented by four spaces and has no number. With two or more, the number is
// right-aligned in five columns, and further lines of a cause are indented by seven, which is the
// number plus ": ". A line feed at the end of a cause leaves a last line holding only the
// indentation.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExitReport,
    ::testing::Values(
        ReportCase{"NoCause",
                   {"No such file or directory (os error 2)"},
                   "Error: No such file or directory (os error 2)\n"},
        ReportCase{"OneCause",
                   {"Timeout while waiting for host to connect to reMarkable",
                    "timed out waiting on channel"},
                   "Error: Timeout while waiting for host to connect to reMarkable\n\n"
                   "Caused by:\n    timed out waiting on channel\n"},
        ReportCase{"TwoCauses",
                   {"Error while compressing framebuffer stream",
                    "error writing to the output you gave me", "Broken pipe (os error 32)"},
                   "Error: Error while compressing framebuffer stream\n\nCaused by:\n"
                   "    0: error writing to the output you gave me\n"
                   "    1: Broken pipe (os error 32)\n"},
        ReportCase{"ElevenCauses", eleven_causes(),
                   "Error: T\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n"
                   "    4: c4\n    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n"
                   "   10: c10\n"},
        ReportCase{"LineFeedsInASingleCause",
                   {"top\nline", "a\nb\n"},
                   "Error: top\nline\n\nCaused by:\n    a\n    b\n    \n"},
        ReportCase{"LineFeedsInNumberedCauses",
                   {"T", "a\nb", "c"},
                   "Error: T\n\nCaused by:\n    0: a\n       b\n    1: c\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay
