// The foundation every other part of pixrelay builds on: the error value returned by every
// fallible step, its printed form, operating-system error texts and owned descriptors.
// Depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixrelay {

/// The C library's description of `errnum` followed by " (os error N)", for example
/// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int errnum);

/// An operating-system error number, kept as a value so it survives later calls that change
/// errno. Capture it right after the failing call: `SystemError::last()`.
struct SystemError {
  int code = 0;
  [[nodiscard]] static SystemError last() noexcept;
  [[nodiscard]] std::string text() const { return os_error_text(code); }
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

/// An error as a chain of texts: the top message first, then each cause of the link before it,
/// from what the program was doing down to the most basic failure.
class ChainedError {
 public:
  /// A message of its own with no cause.
  [[nodiscard]] static ChainedError message(std::string text);
  /// A context message wrapped around the error that made the step fail.
  [[nodiscard]] static ChainedError context(std::string text, ChainedError cause);
  /// An operating-system error passed on as it is: its text is the top message, no cause.
  [[nodiscard]] static ChainedError os(SystemError error);
  [[nodiscard]] static ChainedError os(int errnum) { return os(SystemError{errnum}); }

  [[nodiscard]] const std::string& top() const { return links_.front(); }
  /// The causes, outermost first; empty for a plain message.
  [[nodiscard]] std::span<const std::string> causes() const {
    return std::span<const std::string>(links_).subspan(1);
  }
  [[nodiscard]] const std::vector<std::string>& links() const { return links_; }

 private:
  explicit ChainedError(std::vector<std::string> links) : links_(std::move(links)) {}
  std::vector<std::string> links_;  // never empty
};

template <class T>
using Result = std::expected<T, ChainedError>;

/// The text written to standard error when the program ends with `error`: "Error: " and the top
/// message, then a "Caused by:" section with the causes indented (numbered when there are two or
/// more), then a newline.
[[nodiscard]] std::string exit_report(const ChainedError& error);

/// Writes all of `text` to descriptor `fd`, retrying EINTR; gives up silently on any other
/// failure (used for messages whose delivery nothing can be done about).
void write_text(int fd, std::string_view text) noexcept;

/// An owned file descriptor: closed when destroyed. Move-only; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  /// Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace pixrelay
