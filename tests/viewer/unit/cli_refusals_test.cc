// pixrelay-view's command line refuses options where they would do nothing, naming them, and
// takes --verbose.
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"

namespace pixrelay::view {
namespace {

// One run of the parser. `result` holds the options when the command line was taken, or an int
// when it was refused, which the tests expect to be 2. Each test checks which of the two it holds
// before std::get, because std::get throws on the wrong one. `err` is what went to standard error
// meanwhile, where a refusal's message is looked for.
struct Parsed {
  std::variant<ViewOptions, int> result;
  std::string err;
};

// Takes `args` by value: the program's name is put in front, and the strings must be writable and
// outlive the call, as `argv` only points into them.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pixrelay-view");
  // Filled only after the insert above, since a vector that grows or shifts its strings would
  // leave these pointers stale.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Both streams are being captured by now. Each capture has to be ended before the next parse()
  // starts one, so standard output is fetched too, though its text is dropped.
  auto result = parse_view_options(static_cast<int>(argv.size()), argv.data());
  (void)::testing::internal::GetCapturedStdout();
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

TEST(CommandLineRefusals, OptionsThatWouldDoNothingAreUsageErrorsNamingThem) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the option the message must name
  };
  // The message must use the long name even when the short one was typed: `-u me` has to be
  // answered with `--user`. Where two outputs both claim `-`, it must name standard output instead
  // of an option.
  const Case cases[] = {
      {{"--input", "s.lz4", "--tcp"}, "--tcp"},
      {{"--input", "s.lz4", "--tcp", "9001"}, "--tcp"},
      {{"--input", "s.lz4", "--user", "me"}, "--user"},
      {{"--input", "s.lz4", "-u", "me"}, "--user"},
      {{"--input", "s.lz4", "--identity", "key"}, "--identity"},
      {{"--input", "s.lz4", "--install-from", "pixrelay"}, "--install-from"},
      {{"--input", "s.lz4", "--no-install"}, "--no-install"},
      {{"--input", "s.lz4", "--port", "2222"}, "--port"},
      {{"--input", "s.lz4", "--ssh-option", "Compression=yes"}, "--ssh-option"},
      {{"--input", "s.lz4", "--fps", "10"}, "--fps"},
      {{"--fps", "10"}, "--fps"},
      {{"--flip", "--flip"}, "--flip"},
      {{"--snapshot", "-", "--y4m", "-"}, "standard output"},
      {{"--pointer-in-video"}, "--pointer-in-video"},
      {{"--pointer-in-video", "--snapshot", "s.png"}, "--pointer-in-video"},
      {{"--pointer-in-video", "--y4m", "-", "--no-pointer"}, "--no-pointer"},
      // A report ends the run with its one picture, which it holds itself.
      {{"--report", "r.tar.gz", "--snapshot", "s.png"}, "--snapshot"},
      {{"--report", "r.tar.gz", "--y4m", "-"}, "--y4m"},
      {{"--report", "r.tar.gz", "--record", "r.mkv"}, "--record"},
      {{"--report", "r.tar.gz", "--serve", "8080"}, "--serve"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE(joined);
    const Parsed parsed = parse(c.args);
    // Not an ASSERT, which would leave the test at the first accepted line: this records the
    // failure, skips the std::get<int> that would throw, and goes on to the remaining cases.
    if (!std::holds_alternative<int>(parsed.result)) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(std::get<int>(parsed.result), 2);
    EXPECT_NE(parsed.err.find(c.named), std::string::npos) << parsed.err;
  }
}

// The counterpart of the refusals: `--fps 10` is refused alone or with `--input` only, but taken
// once `--y4m` is there too. Only acceptance is checked here, not the values parsed.
TEST(CommandLineRefusals, TheSameOptionsAreTakenWhereTheyDoSomething) {
  const std::vector<std::vector<std::string>> accepted = {
      {"--tcp", "--user", "me", "--port", "2222", "--ssh-option", "A=b", "--no-install"},
      {"--input", "s.lz4", "--y4m", "-", "--fps", "10", "--flip"},
      {"--input", "s.lz4", "--y4m", "-", "--snapshot", "s.png"},
      {"--pointer-in-video", "--record", "talk.mkv"},
      {"--pointer-in-video", "--y4m", "-"},
      {"--report", "r.tar.gz", "--no-window", "--firmware", "3.24.0.149", "--rotate", "90"},
      {"--input", "s.lz4", "--report", "r.tar.gz"},
      {"tablet.local", "--identity", "key", "--install-from", "pixrelay", "--fps", "5", "--y4m",
       "v.y4m"},
  };
  for (const auto& args : accepted) {
    const Parsed parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ViewOptions>(parsed.result)) << parsed.err;
  }
}

// A bare --audio never takes the tablet's address that follows it for its source.
TEST(CommandLine, AudioTakesASourceOnlyAfterAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    const char* host;
    const char* source;  // "" for the default source
  };
  // The first two rows differ only in the equals sign, and the address must end up as the host in
  // both. The last has `--audio` at the end, with nothing after it to take.
  const Case cases[] = {
      {{"--record", "a.mp4", "--audio", "10.11.99.1"}, "10.11.99.1", ""},
      {{"--record", "a.mp4", "--audio=mic.monitor", "10.11.99.1"}, "10.11.99.1", "mic.monitor"},
      {{"10.11.99.1", "--record", "a.mp4", "--audio"}, "10.11.99.1", ""},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ViewOptions>(parsed.result)) << parsed.err;
    const ViewOptions& options = std::get<ViewOptions>(parsed.result);
    EXPECT_EQ(options.host, c.host);
    // An empty source still means that audio was asked for, so the optional must be set even for a
    // bare `--audio`; it is also checked before being dereferenced below.
    ASSERT_TRUE(options.audio.has_value());
    EXPECT_EQ(*options.audio, c.source);
  }
}

// The token read from a file, so that it is not on the command line for every user to see.
TEST(CommandLine, TheServedPagesTokenCanComeFromAFile) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/token", bad = dir + "/short", missing = dir + "/none";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // parse() reads it. The newline must not become part of the token, which is compared without it
  // below.
  std::ofstream(good) << "abcdefghijklmnopqrstuvwxyz012345\n";
  std::ofstream(bad) << "abc\n";
  const Parsed parsed = parse({"--serve", "8080", "--serve-token-file", good});
  ASSERT_TRUE(std::holds_alternative<ViewOptions>(parsed.result)) << parsed.err;
  EXPECT_EQ(std::get<ViewOptions>(parsed.result).serve_token, "abcdefghijklmnopqrstuvwxyz012345");
  // A file whose token is refused and one that was never created end alike: status 2 and a message
  // with the file's path.
  for (const std::string& file : {bad, missing}) {
    const Parsed refused = parse({"--serve", "8080", "--serve-token-file", file});
    ASSERT_TRUE(std::holds_alternative<int>(refused.result)) << file;
    EXPECT_EQ(std::get<int>(refused.result), 2);
    EXPECT_NE(refused.err.find(file), std::string::npos) << refused.err;
  }
  // The file is the one accepted above, so it cannot itself be the reason for this refusal.
  const Parsed both = parse(
      {"--serve", "8080", "--serve-token-file", good, "--serve-token", "abcdefghijklmnopqrstuv"});
  EXPECT_TRUE(std::holds_alternative<int>(both.result)) << "both a token and a token file";
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST(CommandLineRefusals, VerboseIsOffUnlessAsked) {
  for (const auto& [args, verbose] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"--input", "s.lz4"}, false},
           {{"--input", "s.lz4", "--verbose"}, true},
           {{"-v"}, true}}) {
    const Parsed parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ViewOptions>(parsed.result)) << parsed.err;
    EXPECT_EQ(std::get<ViewOptions>(parsed.result).verbose, verbose);
  }
}

}  // namespace
}  // namespace pixrelay::view
