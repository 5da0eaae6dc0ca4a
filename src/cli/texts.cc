// Interim texts: plain, uncoloured forms until the full layouts are written.
#include "cli/texts.h"

#include <unistd.h>

#include <cstdlib>

#include "cli/option_table.h"

namespace pixrelay::cli {

std::string help_text(std::string_view name, bool) {
  std::string text = std::string(kProgram) + " " + std::string(kProgramVersion) +
                     "\n\nUSAGE:\n    " + std::string(name) + " [OPTIONS]\n\nOPTIONS:\n";
  for (const auto& option : kOptions) {
    text += "    " + display_form(option) + "    " + std::string(option.help) + "\n";
  }
  return text;
}

std::string version_text() {
  return std::string(kProgram) + " " + std::string(kProgramVersion) + "\n";
}

std::string usage_error_text(const UsageError& error, std::string_view, bool) {
  std::string body;
  switch (error.kind) {
    case UsageErrorKind::UnknownArgument:
      body = "Found argument '" + error.word + "' which wasn't expected";
      break;
    case UsageErrorKind::MissingRequired:
      body = "The following required arguments were not provided:";
      for (const auto index : error.missing) body += "\n    " + display_form(kOptions[index]);
      break;
    case UsageErrorKind::MissingValue:
      body = "The argument '" + display_form(kOptions[error.option]) +
             "' requires a value but none was supplied";
      break;
    case UsageErrorKind::InvalidValue:
      body = "Invalid value for '" + display_form(kOptions[error.option]) + "': " + error.rejection;
      break;
    case UsageErrorKind::Duplicate:
      body =
          "The argument '" + display_form(kOptions[error.option]) + "' was provided more than once";
      break;
  }
  return "error: " + body + "\n\nFor more information try --help\n";
}

bool colour_wanted(int fd) {
  const char* term = std::getenv("TERM");
  return ::isatty(fd) == 1 && term != nullptr && std::string_view(term) != "dumb" &&
         std::getenv("NO_COLOR") == nullptr;
}

}  // namespace pixrelay::cli
