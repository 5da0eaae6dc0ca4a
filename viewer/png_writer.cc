#include "png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace pixrelay::view {
namespace {

std::string os_text(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<void, std::string> write_png(const std::string& path, const Picture& picture) {
  const std::string temporary = path + ".part";
  const auto failed = [&](const std::string& why) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + why);
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wbx"));
  if (!file && errno == EEXIST) {
    // Left behind by a run that was killed while writing: ours to replace.
    ::unlink(temporary.c_str());
    file.reset(std::fopen(temporary.c_str(), "wbx"));
  }
  if (!file) return std::unexpected("cannot write " + path + ": " + os_text(errno));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_GRAY;
  // Speed over size: a screenshot should not keep the viewer busy.
  image.flags = PNG_IMAGE_FLAG_FAST;
  errno = 0;
  if (!png_image_write_to_stdio(&image, file.get(), 0, picture.gray.data(),
                                static_cast<png_int_32>(picture.width), nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return failed(errno != 0 ? os_text(errno) : message);
  }
  errno = 0;
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) {
    return failed(os_text(errno));
  }
  if (std::fclose(file.release()) != 0) return failed(os_text(errno));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(os_text(errno));
  return {};
}

std::string screenshot_path(const std::string& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = (folder.empty() ? std::string(".") : folder) + "/pixrelay-" + stamp;
  std::string path = base + ".png";
  for (int n = 2; ::access(path.c_str(), F_OK) == 0; ++n) {
    path = base + "-" + std::to_string(n) + ".png";
  }
  return path;
}

}  // namespace pixrelay::view
