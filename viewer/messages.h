// The viewer's one path for messages to the user: one line each on standard error, after
// "pixrelay-view: ".
#pragma once

#include <functional>
#include <string>

namespace pixrelay::view {

/// A place messages go: one line each, without the newline.
using MessageSink = std::function<void(const std::string&)>;

/// Writes "pixrelay-view: TEXT\n" to standard error in one write, so that lines from several
/// threads never interleave. Safe from any thread.
void print_message(const std::string& text);

/// The two kinds of message a run prints.
struct Messages {
  /// Notes every user sees: the layout found, how the stream ended, why it broke.
  MessageSink note;
  /// Details for a user who reports a problem (`--verbose`): commands run, answers, checks.
  /// Prints nothing without --verbose.
  MessageSink detail;

  /// Notes through print_message; details too when `verbose`, else nowhere.
  static Messages to_stderr(bool verbose);
};

}  // namespace pixrelay::view
