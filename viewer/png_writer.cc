#include "png_writer.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "file_writer.h"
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

std::expected<void, std::string> write_png(const std::string& path, const Picture& picture) {
  const std::string shown = path == "-" ? std::string("the PNG to standard output") : path;
  const auto fail = [&](const std::string& why) {
    return std::unexpected("cannot write " + shown + ": " + why);
  };
  const auto bytes = encode_png(picture);
  if (!bytes) return fail(bytes.error());
  if (auto written = write_file(path, *bytes, FileMode::as_usual); !written)
    return fail(written.error());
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
