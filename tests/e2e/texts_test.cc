// What the user sees when asking for help or the version, or when the command line cannot be
// used: exact texts, streams, statuses and colour.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// Help is compared with this byte for byte, so spacing counts too. Adjacent literals join: a
// source break without "\n", as before "<path>\n", is no line break in the output.
const std::string HELP_TEXT =
    "pixrelay 1.1.0\n"
    "\n"
    "USAGE:\n"
    "    pixrelay [OPTIONS] --height <height> --width <width> --bytes-per-pixel <bytes> --file "
    "<path>\n"
    "\n"
    "FLAGS:\n"
    "        --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "    -b, --bytes-per-pixel <bytes>    How many bytes represent one pixel in the framebuffer.\n"
    "    -h, --height <height>            Height (in pixels) of the framebuffer.\n"
    "    -f, --file <path>                File containing the framebuffer data. If this equals "
    "the string\n"
    "                                     ':mem:' it will try to read the framebuffer from "
    "xochitl's\n"
    "                                     process memory (rM2 only).\n"
    "    -l, --listen <port>              Listen for an (unsecure) TCP connection to send the "
    "data to\n"
    "                                     which reduces some load on the reMarkable and improves "
    "fps.\n"
    "    -w, --width <width>              Width (in pixels) of the framebuffer.\n";

// Starts with a space so that it can follow "[OPTIONS]" or the program name directly.
const std::string REQUIRED_FORMS =
    " --height <height> --width <width> --bytes-per-pixel <bytes> --file <path>";
const std::string TRY_HELP = "\n\nFor more information try --help\n";

// The message as it ends: with the help usage line, with --listen spelt out, or bare.
std::string with_usage(const std::string& body) {
  return "error: " + body + "\n\nUSAGE:\n    pixrelay [OPTIONS]" + REQUIRED_FORMS + TRY_HELP;
}
// Here "[OPTIONS]" is gone and --listen stands last, after the required options. The cases below
// expect this form after "--listen 80", for a misspelt "--lisen" and for an unknown long option
// after "-l 80", but not for the unknown short one in "-l 1 -x".
std::string with_listen_usage(const std::string& body) {
  return "error: " + body + "\n\nUSAGE:\n    pixrelay" + REQUIRED_FORMS + " --listen <port>" +
         TRY_HELP;
}
std::string bare(const std::string& body) { return "error: " + body + TRY_HELP; }

// `word` is the part of the argument the message quotes, not always the whole argument: "-W5" is
// reported as "-W" and "--widht=5" as "--widht". An empty `suggestion` leaves out the "Did you
// mean" paragraph.
std::string unknown(const std::string& word, const std::string& suggestion = "") {
  std::string body =
      "Found argument '" + word + "' which wasn't expected, or isn't valid in this context";
  if (!suggestion.empty()) body += "\n\n\tDid you mean '" + suggestion + "'?";
  return body + "\n\nIf you tried to supply `" + word + "` as a PATTERN use `-- " + word + "`";
}
// The forms are printed in the order given here, and the comparison is exact, so callers list them
// as the program does: height, width, bytes per pixel, file, whatever order the user typed.
std::string missing(std::vector<std::string> forms) {
  std::string body = "The following required arguments were not provided:";
  for (const auto& form : forms) body += "\n    " + form;
  return body;
}
std::string no_value(const std::string& form) {
  return "The argument '" + form + "' requires a value but none was supplied";
}

// The required options except the height, so that the height words a case adds decide the outcome.
const std::vector<std::string> GEOMETRY_BUT_HEIGHT = {"-w", "5", "-b", "2", "-f", "fb"};
// The words under test go first. With {"-h"} the line becomes "-h -w 5 -b 2 -f fb", so the word
// after -h is another option and not its value.
std::vector<std::string> with_geometry(std::vector<std::string> words) {
  words.insert(words.end(), GEOMETRY_BUT_HEIGHT.begin(), GEOMETRY_BUT_HEIGHT.end());
  return words;
}

// Removes colour and style sequences, those ending in "m". Any other escape sequence stays in the
// text and makes a comparison with plain text fail.
std::string without_sgr(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

TEST(Help, IsTheWholeTextOnStandardOutput) {
  const Outcome outcome = run({.argv = pixrelay_argv({"--help"})});
  EXPECT_EQ(outcome.out, HELP_TEXT);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 0}));
}

TEST(Help, UsageLineShowsTheNameAsInvoked) {
  const Outcome help = run({.argv = pixrelay_argv({"--help"}), .argv0 = "/opt/tools/relay"});
  // The line break and four spaces pin the start of the line, so "/opt/tools/relay" printed with
  // its directory would not match. The first line of the help keeps the program's own name,
  // whatever it was invoked as.
  EXPECT_NE(help.out.find("\nUSAGE:\n    relay [OPTIONS] --height <height>"), std::string::npos)
      << help.out;
  EXPECT_TRUE(help.out.starts_with("pixrelay 1.1.0\n")) << help.out;

  // "-l 1" lacks the required options, which gives an error whose usage line is the --listen form,
  // without "[OPTIONS]".
  const Outcome error = run({.argv = pixrelay_argv({"-l", "1"}), .argv0 = "./relay"});
  EXPECT_NE(error.err.find("\nUSAGE:\n    relay --height <height>"), std::string::npos)
      << error.err;
}

TEST(Version, IsOneLineOnStandardOutput) {
  for (const char* word : {"-V", "--version"}) {
    const Outcome outcome = run({.argv = pixrelay_argv({word})});
    EXPECT_EQ(outcome.out, "pixrelay 1.1.0\n") << word;
    EXPECT_EQ(outcome.err, "") << word;
    EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 0})) << word;
  }
}

struct UsageCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, GoToStandardErrorWithStatus2) {
  const Outcome outcome = run({.argv = pixrelay_argv(GetParam().args)});
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 2}));
}

// Each case is one full command line with its whole expected message. In the byte that is not
// UTF-8, the octal escape matters: it ends after three digits, while "\xE9abc" would take the
// letters as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, UsageErrors,
    ::testing::Values(
        UsageCase{"NothingAtAll",
                  {},
                  with_usage(missing({"--height <height>", "--width <width>",
                                      "--bytes-per-pixel <bytes>", "--file <path>"}))},
        // -h alone is a height without its value, which counts as given.
        UsageCase{
            "ShortHAlone",
            {"-h"},
            with_usage(missing({"--width <width>", "--bytes-per-pixel <bytes>", "--file <path>"}))},
        UsageCase{"ListenChangesTheUsageLine",
                  {"--listen", "80", "-w", "1"},
                  with_listen_usage(missing({"--height <height>", "--bytes-per-pixel <bytes>",
                                             "--file <path>"}))},
        // An empty value after "=" is reported at once; an empty word only once all required
        // options are there.
        UsageCase{
            "EmptyAttachedValueAtOnce", {"--height="}, with_usage(no_value("--height <height>"))},
        UsageCase{
            "EmptyWordWaitsForRequired",
            {"-h", ""},
            with_usage(missing({"--width <width>", "--bytes-per-pixel <bytes>", "--file <path>"}))},
        UsageCase{"EmptyWordAfterRequired", with_geometry({"-h", ""}),
                  with_usage(no_value("--height <height>"))},
        UsageCase{"NextWordIsAnOption", with_geometry({"-h"}),
                  with_usage(no_value("--height <height>"))},
        UsageCase{"InvalidValueHasNoUsage", with_geometry({"-h", "0x10"}),
                  bare("Invalid value for '--height <height>': invalid digit found in string")},
        UsageCase{"GivenTwice", with_geometry({"-h", "5", "--height=5"}),
                  with_usage("The argument '--height <height>' was provided more than once, but "
                             "cannot be used multiple times")},
        UsageCase{"StrayWord", with_geometry({"-h", "1", "extra"}), with_usage(unknown("extra"))},
        UsageCase{"UnknownShortGetsNoSuggestion", {"-W5"}, with_usage(unknown("-W"))},
        UsageCase{"UnknownShortAfterListen", {"-l", "1", "-x"}, with_usage(unknown("-x"))},
        // Not UTF-8: the one byte that stands for a character, not the letters after it.
        UsageCase{"UnknownShortNotUtf8", {"-\351abc"}, with_usage(unknown("-\xE9"))},
        UsageCase{"Misspelt", {"--widht", "5"}, with_usage(unknown("--widht", "--width"))},
        UsageCase{"MisspeltWithValue", {"--widht=5"}, with_usage(unknown("--widht", "--width"))},
        UsageCase{"MisspeltHelp", {"--hlep"}, with_usage(unknown("--hlep", "--help"))},
        UsageCase{"SuggestedListen",
                  {"--lisen", "80"},
                  with_listen_usage(unknown("--lisen", "--listen"))},
        UsageCase{"NothingAlike", {"--colour"}, with_usage(unknown("--colour"))},
        // "weight" is like "width" too, but more like "height"; "h" is like both, not enough.
        UsageCase{"MostAlikeWins", {"--weight"}, with_usage(unknown("--weight", "--height"))},
        UsageCase{"NotAlikeEnough", {"--h"}, with_usage(unknown("--h"))},
        UsageCase{"UnknownLongAfterListen",
                  {"-l", "80", "--colour"},
                  with_listen_usage(unknown("--colour"))}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal whose output arrives unchanged (no "\n" to "\r\n"), `columns` wide.
class Terminal {
 public:
  // The size is set as the terminal is opened, so the child finds `columns` from its first look.
  // Both ends are marked close-on-exec because openpty has no flag for it; a stray copy of the
  // slave in another process would keep reading from ending.
  explicit Terminal(unsigned short columns) {
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
      throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // cfmakeraw changes existing settings, hence the read before it. It turns off output
    // processing, which would otherwise add "\r" and break the exact comparisons.
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
  }
  ~Terminal() {
    ::close(master_);
    // Still open only if read_after did not run, for instance when starting the child threw.
    if (slave_ >= 0) ::close(slave_);
  }
  // The Terminal keeps ownership; after read_after this is -1.
  int slave() const { return slave_; }

  // Once the child holds the terminal, gives up this side's hold on it, so that reading ends
  // when the child is done with it.
  std::string read_after(Child& child) {
    ::close(slave_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // descriptor.
    slave_ = -1;
    // Reading comes before waiting: a child that fills the terminal's buffer blocks until someone
    // reads, and would not end.
    std::string data = read_until_closed(master_, 10s);
    child.wait_for(10s);
    return data;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct Shown {
  std::string text;
  Exit exit;
};

// Runs pixrelay with standard output (help) or standard error (messages) on a terminal.
Shown on_terminal(std::vector<std::string> args, bool on_stdout,
                  std::vector<std::pair<std::string, std::string>> set_env,
                  std::vector<std::string> unset_env, unsigned short columns = 100) {
  // Declared before the child so that it is destroyed after it.
  Terminal terminal(columns);
  Command command{.argv = pixrelay_argv(std::move(args)),
                  .set_env = std::move(set_env),
                  .unset_env = std::move(unset_env)};
  (on_stdout ? command.out : command.err) = Stream::descriptor(terminal.slave());
  // The child must start while the slave is open here; read_after then closes this side's copy.
  Child child(command);
  std::string text = terminal.read_after(child);
  // read_after drops the result of its own wait, so the exit is fetched here. A child that is
  // still running yields a default Exit.
  return {text, child.wait_for(1s).value_or(Exit{})};
}

// Built at start-up from GEOMETRY_BUT_HEIGHT, so it must stay below it: globals in one file are
// initialised in order of definition.
const std::vector<std::string> INVALID_HEIGHT = with_geometry({"-h", "x"});

TEST(Colour, OnATerminalWithTerm) {
  const Shown error = on_terminal(INVALID_HEIGHT, false, {{"TERM", "xterm"}}, {"NO_COLOR"});
  // Bold red for "error:", yellow for the option, green for --help. The repeated resets are part
  // of the expected bytes; without the sequences this is the same text as the plain message.
  EXPECT_EQ(error.text,
            "\x1b[0m\x1b[1m\x1b[31merror:\x1b[0m\x1b[0m \x1b[0m\x1b[0mInvalid value\x1b[0m"
            "\x1b[0m for '\x1b[0m\x1b[0m\x1b[33m--height <height>\x1b[0m\x1b[0m'\x1b[0m"
            "\x1b[0m: \x1b[0m\x1b[0minvalid digit found in string\x1b[0m"
            "\x1b[0m\n\nFor more information try \x1b[0m\x1b[0m\x1b[32m--help\x1b[0m"
            "\x1b[0m\n\x1b[0m");
  EXPECT_EQ(error.exit, (Exit{.exited = true, .status = 2}));

  const Shown help = on_terminal({"--help"}, true, {{"TERM", "xterm"}}, {"NO_COLOR"});
  EXPECT_TRUE(help.text.starts_with("\x1b[0m\x1b[32mpixrelay\x1b[0m")) << help.text;
  EXPECT_EQ(without_sgr(help.text), HELP_TEXT);

  // The version line is never coloured.
  const Shown version = on_terminal({"-V"}, true, {{"TERM", "xterm"}}, {"NO_COLOR"});
  EXPECT_EQ(version.text, "pixrelay 1.1.0\n");
}

TEST(Colour, PlainWhenTheEnvironmentSaysSo) {
  const std::string plain =
      bare("Invalid value for '--height <height>': invalid digit found in string");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
  };
  // The first two cases name a terminal that gets colour in the test above, so NO_COLOR alone
  // makes the difference, and even an empty value counts. The last two remove NO_COLOR, which
  // might be inherited, so that TERM decides.
  const Case cases[] = {
      {"NO_COLOR set", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}},
      {"NO_COLOR empty", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, {}},
      {"TERM dumb", {{"TERM", "dumb"}}, {"NO_COLOR"}},
      {"TERM unset", {}, {"TERM", "NO_COLOR"}},
  };
  for (const auto& c : cases) {
    const Shown shown = on_terminal(INVALID_HEIGHT, false, c.set, c.unset);
    EXPECT_EQ(shown.text, plain) << c.name;
  }
}

TEST(Colour, PlainInAFile) {
  TempDir dir;
  const std::string path = dir.file("err");
  // The environment is the one that gives colour on a terminal; only the destination differs.
  const Outcome outcome = run({.argv = pixrelay_argv(INVALID_HEIGHT),
                               .set_env = {{"TERM", "xterm"}},
                               .unset_env = {"NO_COLOR"},
                               .err = Stream::file(path, O_WRONLY | O_CREAT | O_TRUNC)});
  EXPECT_EQ(read_file(path),
            bare("Invalid value for '--height <height>': invalid digit found in string"));
  EXPECT_EQ(outcome.exit.status, 2);
}

TEST(Help, LaidOutForAHundredColumnsOnAnyTerminal) {
  // One width below a hundred and one above, given both as the terminal's size and in COLUMNS.
  // With TERM unset there is no colour, so the text is compared without stripping.
  for (unsigned short columns : {40, 200}) {
    const Shown help =
        on_terminal({"--help"}, true, {{"COLUMNS", std::to_string(columns)}}, {"TERM"}, columns);
    EXPECT_EQ(help.text, HELP_TEXT) << columns << " columns";
  }
}

// A reader that has gone away: the text is lost, the process still ends by itself.
TEST(Texts, ReaderGoneEndsWithoutASignal) {
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;
    int status;
  };
  // The statuses are those of a run whose text was read: 0 for help and version, 2 for an unknown
  // option.
  const Case cases[] = {{{"--help"}, true, 0}, {{"-V"}, true, 0}, {{"--bogus"}, false, 2}};
  for (const auto& c : cases) {
    int ends[2];
    // The read end is closed before the program starts, so its very first write already finds no
    // reader. Close-on-exec keeps the child from inheriting a spare copy of either end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    Command command{.argv = pixrelay_argv(c.args)};
    (c.on_stdout ? command.out : command.err) = Stream::descriptor(ends[1]);
    const Outcome outcome = run(command);
    ::close(ends[1]);
    // A broken pipe raises SIGPIPE, which kills a process by default; `exited` would then not be
    // true.
    EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = c.status}))
        << c.args[0] << ": " << describe(outcome.exit);
  }
}

}  // namespace
}  // namespace pixrelay::testing
