#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cli/cli.h"
#include "cli/parse.h"
#include "cli/texts.h"
#include "error/error.h"

namespace pixrelay::cli {
namespace {

// Texts go out with plain write calls, so nothing is left in a stdio buffer; a stream that
// refuses the bytes (a reader that has gone) just loses the text.
[[noreturn]] void print_and_exit(int fd, const std::string& text, int status) {
  write_text(fd, text);
  std::_Exit(status);
}

}  // namespace

Options parse_or_exit(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const std::string name = invoked_name(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  ParseOutcome outcome = parse_words(words);
  if (auto* options = std::get_if<Options>(&outcome)) return std::move(*options);
  if (std::holds_alternative<HelpRequested>(outcome)) {
    print_and_exit(STDOUT_FILENO, help_text(name, colour_wanted(STDOUT_FILENO)), 0);
  }
  if (std::holds_alternative<VersionRequested>(outcome)) {
    print_and_exit(STDOUT_FILENO, version_text(), 0);
  }
  print_and_exit(
      STDERR_FILENO,
      usage_error_text(std::get<UsageError>(outcome), name, colour_wanted(STDERR_FILENO)), 2);
}

}  // namespace pixrelay::cli
