// Running a helper program as a child process and capturing what it prints.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "error/error.h"

namespace pixrelay::source {

/// How a captured child ended and what it wrote to its standard output.
struct CapturedRun {
  int wait_status = 0;  // as waitpid reports it
  std::string standard_output;

  /// True when the child exited normally with status 0 (not killed by a signal).
  [[nodiscard]] bool succeeded() const;
};

/// Runs `program` (a path, not looked up in PATH) with `arguments` through fork and exec: no
/// shell, the environment inherited, standard input the null device, SIGPIPE and the signal mask
/// back at their defaults. Its standard output and standard error go to pipes that are drained
/// together, so a child that fills one while the other is being read cannot stall; standard
/// error is read and dropped. Returns once both pipes are closed and the child has been reaped.
/// Fails with the operating-system error when the program cannot be started (a failed exec
/// included) or its output or status cannot be collected; a child still running then is killed
/// and reaped. No descriptor stays open either way. Expects descriptors 0 to 2 to be open.
[[nodiscard]] std::expected<CapturedRun, SystemError> run_and_capture(
    const std::string& program, std::span<const std::string> arguments);

}  // namespace pixrelay::source
