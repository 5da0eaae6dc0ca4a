// The help, version and usage-error texts. Pure functions: the caller decides where the text
// goes and whether colour is on.
#pragma once

#include <string>
#include <string_view>

#include "cli/parse.h"

namespace pixrelay::cli {

/// The whole help text; `name` is the name as invoked, used in the usage line.
[[nodiscard]] std::string help_text(std::string_view name, bool colour);

/// "pixrelay 1.1.0\n"; never coloured.
[[nodiscard]] std::string version_text();

/// The whole message for a command line that cannot be used, from "error:" to the closing
/// "For more information try --help" line.
[[nodiscard]] std::string usage_error_text(const UsageError& error, std::string_view name,
                                           bool colour);

/// Whether texts sent to `fd` are coloured: `fd` is a terminal, TERM is set and not "dumb",
/// and NO_COLOR is not set.
[[nodiscard]] bool colour_wanted(int fd);

}  // namespace pixrelay::cli
