/*
 * Builds error texts from the inside out: an error number becomes a description, descriptions and
 * messages become links of a chain, and exit_report lays the chain out as one string. Wrapping an
 * error puts the new text in front, so the first link is the headline and the rest are its causes.
 * write_text then sends such a string straight to a descriptor, without stdio buffering.
 */
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error/error.h"

namespace pixrelay {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); take both.
[[maybe_unused]] const char* pick_text(const char* gnu_result, const char*) { return gnu_result; }
// A nonzero result gives null, which makes os_error_text fall back to its own "Unknown error"
// wording.
[[maybe_unused]] const char* pick_text(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? buffer : nullptr;
}

// Appends `text` to `out`, putting `indent` after every line feed inside it.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    // The line feed is copied along with its line, so the indent lands at the start of the next
    // one.
    out.append(text.substr(start, newline + 1 - start));
    out.append(indent);
    start = newline + 1;
  }
}

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = pick_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string description = text != nullptr ? text : "Unknown error " + std::to_string(errnum);
  return description + " (os error " + std::to_string(errnum) + ")";
}

SystemError SystemError::last() noexcept { return SystemError{errno}; }

ChainedError ChainedError::message(std::string text) {
  return ChainedError(std::vector<std::string>{std::move(text)});
}

ChainedError ChainedError::context(std::string text, ChainedError cause) {
  std::vector<std::string> links;
  links.reserve(cause.links_.size() + 1);
  links.push_back(std::move(text));
  for (auto& link : cause.links_) links.push_back(std::move(link));
  return ChainedError(std::move(links));
}

ChainedError ChainedError::os(SystemError error) { return message(error.text()); }

std::string exit_report(const ChainedError& error) {
  std::string out = "Error: ";
  out.append(error.top());
  const auto causes = error.causes();
  if (!causes.empty()) {
    out.append("\n\nCaused by:");
    if (causes.size() == 1) {
      out.append("\n    ");
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t index = 0; index < causes.size(); ++index) {
        const std::string number = std::to_string(index);
        out.push_back('\n');
        // Right-aligns the index in five columns: "    0: " is seven wide, matching the indent of
        // continuation lines. The size test keeps the unsigned subtraction from wrapping.
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out.append(number);
        out.append(": ");
        append_indented(out, causes[index], "       ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

void write_text(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // No progress and no error: trying again could loop forever.
    if (written == 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A negative fd_ is never closed, so destroying a moved-from or released object does nothing.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace pixrelay
