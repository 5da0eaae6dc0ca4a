#include "png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "os_text.h"

namespace pixrelay::view {

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_GRAY;
  // Speed over size: a screenshot should not keep the viewer busy.
  image.flags = PNG_IMAGE_FLAG_FAST;
  const auto stride = static_cast<png_int_32>(picture.width);
  png_alloc_size_t size = 0;
  std::vector<std::uint8_t> bytes;
  // The first call measures, the second writes.
  for (int call = 0; call < 2; ++call) {
    if (!png_image_write_to_memory(&image, call == 0 ? nullptr : bytes.data(), &size, 0,
                                   picture.gray.data(), stride, nullptr)) {
      const std::string message = image.message;
      png_image_free(&image);
      return std::unexpected(message);
    }
    if (call == 0) bytes.resize(size);
  }
  bytes.resize(size);
  return bytes;
}

namespace {

// 0 or the errno of the write that failed.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // 0 or the errno of close.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A regular file, or a name not yet taken: written beside it under a name of its own (so that a
// stale temporary, even a directory, is never in the way) and renamed into place, so that a
// failure never leaves a partial picture behind and a reader never sees one.
std::expected<void, std::string> replace_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes,
                                              std::optional<mode_t> existing_mode) {
  std::string temporary = path + ".XXXXXX";
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_text(errno));
  const auto failed = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_text(error));
  };
  // mkstemp makes the file private; the picture gets the mode the file had, or a new file's.
  mode_t mode = 0;
  if (existing_mode) {
    mode = *existing_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(file.get(), mode) != 0) return failed(errno);
  if (const int error = write_all(file.get(), bytes); error != 0) return failed(error);
  if (::fsync(file.get()) != 0) return failed(errno);
  if (const int error = file.close(); error != 0) return failed(error);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

std::expected<void, std::string> write_png(const std::string& path, const Picture& picture) {
  const std::string shown = path == "-" ? std::string("the PNG to standard output") : path;
  const auto fail = [&](const std::string& why) {
    return std::unexpected("cannot write " + shown + ": " + why);
  };
  const auto bytes = encode_png(picture);
  if (!bytes) return fail(bytes.error());
  if (path == "-") {
    if (const int error = write_all(STDOUT_FILENO, *bytes); error != 0) return fail(os_text(error));
    return {};
  }
  struct stat there {};
  const bool exists = ::lstat(path.c_str(), &there) == 0;
  if (!exists && errno != ENOENT) return fail(os_text(errno));
  if (!exists || S_ISREG(there.st_mode)) {
    auto written =
        replace_file(path, *bytes, exists ? std::optional<mode_t>(there.st_mode) : std::nullopt);
    if (!written) return fail(written.error());
    return {};
  }
  // A device, a pipe, a symbolic link: written through, as any program writes to a name; never
  // replaced by a file of ours.
  Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (out.get() < 0) return fail(os_text(errno));
  if (const int error = write_all(out.get(), *bytes); error != 0) return fail(os_text(error));
  if (const int error = out.close(); error != 0) return fail(os_text(error));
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
