#include "cli/texts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cli/jaro_winkler.h"
#include "cli/option_table.h"
#include "cli/text_layout.h"

namespace pixrelay::cli {
namespace {

// Help text is laid out for this many columns, whatever the terminal is.
constexpr std::size_t HELP_COLUMNS = 100;
// A typed long name is offered a known one only when they are more alike than this.
constexpr double SUGGESTION_THRESHOLD = 0.8;

constexpr std::string_view INDENT = "    ";

bool has_optional_value_option() {
  return std::ranges::any_of(OPTIONS,
                             [](const OptionSpec& o) { return o.takes_value && !o.required; });
}

std::string required_forms() {
  std::string forms;
  for (const auto& option : OPTIONS) {
    if (option.required) forms += " " + display_form(option);
  }
  return forms;
}

// The usage line of the help text: "[OPTIONS]" stands for the options that may be left out.
std::string help_usage_line(std::string_view name) {
  std::string line(name);
  if (has_optional_value_option()) line += " [OPTIONS]";
  return line + required_forms();
}

// The usage line of a message about a command line that used (or nearly used) --listen: the
// option is spelt out after the required ones instead of hiding in "[OPTIONS]".
std::string listen_usage_line(std::string_view name) {
  return std::string(name) + required_forms() + " " + display_form(OPTIONS[PORT]);
}

// The known long name most like `typed` (the first of equals in table order), if any is alike
// enough to be worth offering.
std::optional<std::size_t> suggestion_for(std::string_view typed) {
  std::optional<std::size_t> best;
  double best_similarity = SUGGESTION_THRESHOLD;
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    const double similarity = jaro_winkler(typed, OPTIONS[i].long_name);
    if (similarity > best_similarity) {
      best = i;
      best_similarity = similarity;
    }
  }
  return best;
}

// One section of the help text: its entries sorted by argument id, the help texts in a column
// after the longest display form.
void add_section(StyledText& text, std::string_view heading, bool with_values) {
  std::vector<const OptionSpec*> entries;
  for (const auto& option : OPTIONS) {
    if (option.takes_value == with_values) entries.push_back(&option);
  }
  std::ranges::sort(entries, {}, &OptionSpec::id);

  std::size_t longest = 0;
  for (const auto* option : entries) longest = std::max(longest, display_form(*option).size());
  // Four spaces, the short part ("-b, " or four spaces), the display form, four spaces.
  const std::size_t help_column = longest + 12;
  const std::size_t help_width = HELP_COLUMNS - help_column;
  const std::string continuation(help_column, ' ');

  text.yellow(heading).plain("\n");
  for (const auto* option : entries) {
    text.plain(INDENT);
    if (option->short_name != '\0') {
      text.green(std::string{'-', option->short_name}).plain(", ");
    } else {
      text.plain(INDENT);
    }
    text.green("--" + std::string(option->long_name));
    if (option->takes_value) text.plain(" ").green("<" + std::string(option->id) + ">");
    text.plain(std::string(longest + 4 - display_form(*option).size(), ' '));

    const auto lines = wrap_at_spaces(option->help, help_width);
    text.plain(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i)
      text.plain("\n").plain(continuation).plain(lines[i]);
    text.plain("\n");
  }
}

void add_usage_block(StyledText& text, const std::string& usage_line) {
  text.plain("\n\n").plain("USAGE:").plain("\n    ").plain(usage_line);
}

}  // namespace

std::string help_text(std::string_view name, bool colour) {
  StyledText text;
  text.green(PROGRAM_NAME).plain(" ").plain(PROGRAM_VERSION).plain("\n\n");
  text.yellow("USAGE:").plain("\n    ").plain(help_usage_line(name)).plain("\n\n");
  add_section(text, "FLAGS:", false);
  text.plain("\n");
  add_section(text, "OPTIONS:", true);
  return text.render(colour);
}

std::string version_text() {
  return std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION) + "\n";
}

std::string usage_error_text(const UsageError& error, std::string_view name, bool colour) {
  StyledText text;
  text.bold_red("error:").plain(" ");
  const std::string form = display_form(OPTIONS[error.option]);
  std::optional<std::string> usage_line = help_usage_line(name);

  switch (error.kind) {
    case UsageErrorKind::UnknownArgument: {
      const std::string& word = error.word;
      text.plain("Found argument '")
          .yellow(word)
          .plain("' which wasn't expected, or isn't valid in this context");
      std::optional<std::size_t> suggested;
      if (error.long_option) suggested = suggestion_for(std::string_view(word).substr(2));
      if (suggested) {
        text.plain("\n\n\tDid you mean ")
            .plain("'")
            .green("--" + std::string(OPTIONS[*suggested].long_name))
            .plain("'?");
      }
      text.plain("\n\nIf you tried to supply ").plain("`").plain(word).plain("`");
      text.plain(" as a PATTERN use ").plain("`").plain("-- ").plain(word).plain("`");
      if (error.long_option && (error.listen_read || suggested == PORT)) {
        usage_line = listen_usage_line(name);
      }
      break;
    }
    case UsageErrorKind::MissingRequired:
      text.plain("The following required arguments were not provided:");
      for (const auto index : error.missing)
        text.plain("\n    ").green(display_form(OPTIONS[index]));
      if (error.listen_read) usage_line = listen_usage_line(name);
      break;
    case UsageErrorKind::MissingValue:
      text.plain("The argument '").yellow(form).plain("' requires a value but none was supplied");
      break;
    case UsageErrorKind::InvalidValue:
      text.plain("Invalid value").plain(" for '").yellow(form).plain("'");
      text.plain(": ").plain(error.rejection);
      usage_line.reset();
      break;
    case UsageErrorKind::Duplicate:
      text.plain("The argument '")
          .yellow(form)
          .plain("' was provided more than once, but cannot be used multiple times");
      break;
  }

  if (usage_line) add_usage_block(text, *usage_line);
  text.plain("\n\nFor more information try ").green("--help").plain("\n");
  return text.render(colour);
}

bool colour_wanted(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && term != nullptr && std::string_view(term) != "dumb" &&
         std::getenv("NO_COLOR") == nullptr;
}

}  // namespace pixrelay::cli
