// The command line: the option table, value checks, and the help, version and usage-error texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pixrelay::cli {

/// A usable command line. Numbers are address-width (32 bits on the tablet); none has a lower
/// bound and the port is not limited to 65535 here.
struct Options {
  std::optional<std::size_t> port;  // absent: the stream goes to standard output
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t bytes = 0;
  std::string path;  // exactly as typed: raw bytes, ":mem:" included
};

/// Reads the process's command line into `Options`. When help or the version is asked for, or
/// the command line cannot be used, writes the text (standard output for help and version,
/// standard error for usage errors) with plain write calls, so no buffer holds any of it, and
/// ends the process at once (std::_Exit, no exit handlers) with status 0 or 2. A stream that
/// refuses the text loses it; the status stays the same.
[[nodiscard]] Options parse_or_exit(int argc, char** argv);

}  // namespace pixrelay::cli
