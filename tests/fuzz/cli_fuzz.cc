// The command line with arbitrary words: parsing never crashes, every outcome is `Options` or
// one of the texts, and each text is well formed. An input is the words separated by NUL
// bytes, the first one standing for the name the program was invoked by.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/option_table.h"
#include "cli/parse.h"
#include "cli/texts.h"
#include "error/number.h"

namespace {

using namespace pixrelay;
using namespace pixrelay::cli;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

void expect(bool holds, const std::string& what) {
  if (!holds) finding(what);
}

// The numeric options' rule written out plainly: an optional "+", then decimal digits read left
// to right, the first fault deciding.
std::variant<std::size_t, std::string> reference_number(std::string_view text) {
  if (text.empty()) return std::string(number_error_text(NumberError::Empty));
  std::size_t at = text.front() == '+' ? 1 : 0;
  if (at == text.size()) return std::string(number_error_text(NumberError::InvalidDigit));
  std::size_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::string(number_error_text(NumberError::InvalidDigit));
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) {
      return std::string(number_error_text(NumberError::TooLarge));
    }
    value = value * 10 + digit;
  }
  return value;
}

// `text` without the colour sequences the texts use (SGR 0, 1, 31, 32 and 33). Only these exact
// sequences go: a word may hold escape characters of its own, which stay.
std::string without_colour(std::string_view text) {
  static constexpr std::string_view SEQUENCES[] = {"\x1b[0m", "\x1b[1m", "\x1b[31m", "\x1b[32m",
                                                   "\x1b[33m"};
  std::string plain;
  for (std::size_t at = 0; at < text.size();) {
    const auto* sequence = std::find_if(
        std::begin(SEQUENCES), std::end(SEQUENCES),
        [&](std::string_view candidate) { return text.substr(at).starts_with(candidate); });
    if (sequence != std::end(SEQUENCES)) {
      at += sequence->size();
    } else {
      plain.push_back(text[at++]);
    }
  }
  return plain;
}

std::string canonical_value(std::size_t number) { return std::to_string(number); }

// `options` written as one attached long form each; it must read back as the same options.
void expect_round_trip(const Options& options) {
  std::vector<std::string> words = {
      "--height=" + canonical_value(options.height), "--width=" + canonical_value(options.width),
      "--bytes-per-pixel=" + canonical_value(options.bytes), "--file=" + options.path};
  if (options.port) words.push_back("--listen=" + canonical_value(*options.port));
  const std::vector<std::string_view> views(words.begin(), words.end());
  const ParseOutcome again = parse_words(views);
  const auto* read_back = std::get_if<Options>(&again);
  expect(read_back != nullptr, "options do not read back as options");
  expect(read_back->height == options.height && read_back->width == options.width &&
             read_back->bytes == options.bytes && read_back->path == options.path &&
             read_back->port == options.port,
         "options read back differently");
  expect(!options.path.empty(), "options with an empty path");
}

void expect_usage_error_text(const UsageError& error, const std::string& name) {
  switch (error.kind) {
    case UsageErrorKind::MissingRequired:
      expect(!error.missing.empty(), "nothing missing in a missing-options error");
      expect(
          std::is_sorted(error.missing.begin(), error.missing.end()) &&
              std::adjacent_find(error.missing.begin(), error.missing.end()) == error.missing.end(),
          "missing options out of definition order");
      for (const std::size_t index : error.missing) {
        expect(index < OPTIONS.size() && OPTIONS[index].required,
               "an option listed as missing that is not required");
      }
      break;
    case UsageErrorKind::MissingValue:
    case UsageErrorKind::InvalidValue:
    case UsageErrorKind::Duplicate:
      expect(error.option < OPTIONS.size(), "an error about no option");
      break;
    case UsageErrorKind::UnknownArgument:  // any word, the empty one included
      break;
  }
  if (error.kind == UsageErrorKind::InvalidValue) {
    expect(OPTIONS[error.option].check == ValueCheck::UnsignedNumber,
           "an invalid value for an option without a value check");
  }

  const std::string plain = usage_error_text(error, name, false);
  static constexpr std::string_view END = "\n\nFor more information try --help\n";
  expect(plain.starts_with("error: "), "a usage error that does not start with \"error: \"");
  expect(plain.ends_with(END), "a usage error that does not end with the --help line");
  expect(without_colour(usage_error_text(error, name, true)) == without_colour(plain),
         "the coloured usage error says something else than the plain one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    words.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  const std::string name = invoked_name(words.front());
  const std::vector<std::string_view> arguments(words.begin() + 1, words.end());

  for (const std::string_view word : arguments) {
    if (word.empty()) continue;  // an empty value is refused before the check
    expect(check_number(word) == reference_number(word),
           "the value check disagrees with the rule on \"" + std::string(word) + "\"");
  }

  const ParseOutcome outcome = parse_words(arguments);
  if (const auto* options = std::get_if<Options>(&outcome)) {
    expect_round_trip(*options);
  } else if (std::holds_alternative<HelpRequested>(outcome)) {
    const std::string help = help_text(name, false);
    expect(help.starts_with("pixrelay 1.1.0\n\nUSAGE:\n    " + name + " [OPTIONS] --height"),
           "the help text does not start with its usage");
    expect(without_colour(help_text(name, true)) == without_colour(help),
           "the coloured help says something else than the plain one");
  } else if (std::holds_alternative<VersionRequested>(outcome)) {
    expect(version_text() == "pixrelay 1.1.0\n", "another version line");
  } else {
    expect_usage_error_text(std::get<UsageError>(outcome), name);
  }
  return 0;
}
