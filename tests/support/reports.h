// The exit reports the end-to-end suites expect of a run that ends while streaming.
#pragma once

#include <string>

namespace pixrelay::testing {

/// The report of a write to the output that failed with `os_error` ("Broken pipe (os error 32)").
inline std::string write_error_report(const std::string& os_error) {
  return "Error: Error while compressing framebuffer stream\n\nCaused by:\n"
         "    0: error writing to the output you gave me\n"
         "    1: " +
         os_error + "\n";
}

/// The report of a read of the framebuffer that failed: the system's error is not shown.
inline const std::string READ_ERROR_REPORT =
    "Error: Error while compressing framebuffer stream\n\nCaused by:\n"
    "    error reading from the input you gave me\n";

}  // namespace pixrelay::testing
