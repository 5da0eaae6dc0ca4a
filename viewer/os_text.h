// The C library's text for an operating-system error, for the viewer's one-line messages.
#pragma once

#include <cstring>
#include <string>

namespace pixrelay::view {

/// strerror's text for `error` ("No space left on device"), safe to call from any thread. Read
/// errno into a variable before anything else can change it, and pass that.
inline std::string os_text(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace pixrelay::view
