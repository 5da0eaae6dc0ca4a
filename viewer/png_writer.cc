#include "png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "os_text.h"

namespace pixrelay::view {

namespace {

// A gray PNG through libpng's simplified interface.
std::string append_gray_png(const Picture& picture, std::size_t x, std::size_t y, std::size_t width,
                            std::size_t height, std::string& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  // Speed over size: a screenshot or a page's change should not keep the viewer busy.
  image.flags = PNG_IMAGE_FLAG_FAST;
  const std::uint8_t* first = picture.pixels.data() + y * picture.width + x;
  const auto stride = static_cast<png_int_32>(picture.width);
  // A gray PNG is never much larger than its pixels; the first try almost always fits.
  png_alloc_size_t size = width * height + height * 8 + 1024;
  const std::size_t start = out.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + size);
    png_alloc_size_t room = size;
    if (png_image_write_to_memory(&image, out.data() + start, &room, 0, first, stride, nullptr)) {
      out.resize(start + room);
      return "";
    }
    if (room <= size) break;  // a failure other than the room: the reason is in the message
    size = room;
    png_image_free(&image);
    image.warning_or_error = 0;
    image.message[0] = '\0';
  }
  out.resize(start);
  const std::string reason = image.message;
  png_image_free(&image);
  return reason.empty() ? "libpng failed" : reason;
}

// What libpng's error handler leaves for the caller.
struct PngFailure {
  char message[200] = "libpng failed";
};

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  // Outside the handler: libpng's error leaves by longjmp.
  if (!appended) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

// An RGB PNG of colour pixels (blue, green, red, filler) through libpng's full interface, which
// alone drops the filler and swaps blue and red as it writes, without a copy of the picture.
// Nothing here may need a destructor: an error returns by longjmp.
std::string append_colour_png(const Picture& picture, std::size_t x, std::size_t y,
                              std::size_t width, std::size_t height, std::string& out) {
  PngFailure failure;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  if (png == nullptr) return "out of memory";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return "out of memory";
  }
  const std::size_t start = out.size();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    out.resize(start);
    return failure.message;
  }
  png_set_write_fn(png, &out, png_append, png_flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // What the simplified interface's PNG_IMAGE_FLAG_FAST chooses for the gray pictures.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_NO_FILTERS);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  const std::size_t row_bytes = picture.row_bytes();
  for (std::size_t row = 0; row < height; ++row) {
    png_write_row(png, picture.pixels.data() + (y + row) * row_bytes + x * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return "";
}

}  // namespace

std::expected<void, std::string> append_png(const Picture& picture, std::size_t x, std::size_t y,
                                            std::size_t width, std::size_t height,
                                            std::string& out) {
  const std::string failed = picture.kind == PixelKind::bgrx
                                 ? append_colour_png(picture, x, y, width, height, out)
                                 : append_gray_png(picture, x, y, width, height, out);
  if (!failed.empty()) return std::unexpected(failed);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Picture& picture) {
  std::string bytes;
  if (auto made = append_png(picture, 0, 0, picture.width, picture.height, bytes); !made) {
    return std::unexpected(made.error());
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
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
