/*
 * Builds each line in full and hands it to one write call; without verbose, detail is an empty
 * function, callable unchecked.
 */
#include "messages.h"

#include <unistd.h>

namespace pixrelay::view {

void print_message(const std::string& text) {
  const std::string line = "pixrelay-view: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Messages Messages::to_stderr(bool verbose) {
  return {.note = print_message,
          .detail = verbose ? MessageSink(print_message) : MessageSink([](const std::string&) {})};
}

}  // namespace pixrelay::view
