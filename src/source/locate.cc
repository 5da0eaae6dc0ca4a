#include "source/source.h"

namespace pixrelay::source {

Result<FramebufferSource> locate_framebuffer(std::string_view path) {
  return locate_framebuffer(path, "/bin/pidof", "/proc");
}

Result<FramebufferSource> locate_framebuffer(std::string_view path, const std::string&,
                                             const std::string&) {
  if (path != ":mem:") return FramebufferSource{std::string(path), 0};
  // Interim until the process-memory locator lands.
  return std::unexpected(ChainedError::message("reading xochitl's memory is not built yet"));
}

}  // namespace pixrelay::source
