#include "outputs/y4m.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os_text.h"
#include "outputs/pointer_mark.h"
#include "outputs/yuv.h"

namespace pixrelay::view {
namespace {

// How long a reader that takes nothing may hold up the end of the run.
constexpr auto ABANDON_AFTER = std::chrono::seconds(1);
// How often a blocked write looks whether the run is stopping.
constexpr int POLL_MS = 100;

class VideoOutput final : public Output {
 public:
  VideoOutput(std::string path, int fps, VideoPointer pointer)
      : path_(std::move(path)), fps_(fps), pointer_(pointer) {}

  ~VideoOutput() override { close_video(); }

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    if (path_ == "-") {
      fd_ = STDOUT_FILENO;
    } else {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd_ < 0) return std::unexpected(cannot_write(os_text(errno)));
      owns_fd_ = true;
    }
    if (auto made = make_non_blocking(); !made) return made;
    subscription_ = exchange.subscribe({.keep = Keep::newest});
    return {};
  }

  void run() override {
    if (auto written = write_video(); !written) failure_ = written.error();
  }

  OutputResult finish() override {
    OutputResult result{.failure = failure_};
    subscription_.reset();
    if (!close_video() && !result.failure) result.failure = cannot_write(os_text(errno));
    return result;
  }

 private:
  std::string cannot_write(const std::string& reason) const {
    return "cannot write the video to " + path_ + ": " + reason;
  }

  // A descriptor of its own for a pipe, FIFO or terminal, opened anew through /proc so that the
  // non-blocking flag does not reach the shell or whoever else shares the original; where that
  // cannot be (a socket), the flag is set on the original and put back at the end. Regular
  // files never block for long and are written as they are.
  std::expected<void, std::string> make_non_blocking() {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return std::unexpected(cannot_write(os_text(errno)));
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int reopened = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened >= 0) {
      if (owns_fd_) ::close(fd_);
      fd_ = reopened;
      owns_fd_ = true;
      return {};
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(cannot_write(os_text(errno)));
    }
    restore_flags_ = flags;
    return {};
  }

  // Returns false (errno set) when closing reports a write error.
  bool close_video() {
    if (fd_ < 0) return true;
    if (restore_flags_ >= 0) (void)::fcntl(fd_, F_SETFL, restore_flags_);
    restore_flags_ = -1;
    const int fd = fd_;
    fd_ = -1;
    if (!owns_fd_) return true;
    owns_fd_ = false;
    return ::close(fd) == 0 || errno == EINTR;
  }

  // All of `size` bytes, or false when the run stopped and the reader took nothing for
  // ABANDON_AFTER.
  std::expected<bool, std::string> write_all(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::optional<Clock::time_point> abandon_at;
    while (size > 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written > 0) {
        bytes += written;
        size -= static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return std::unexpected(cannot_write(written < 0 ? os_text(errno) : "no progress"));
      }
      if (subscription_->stopping()) {
        const auto now = Clock::now();
        if (!abandon_at) abandon_at = now + ABANDON_AFTER;
        if (now >= *abandon_at) return false;
      }
      pollfd wanted{.fd = fd_, .events = POLLOUT, .revents = 0};
      (void)::poll(&wanted, 1, POLL_MS);
    }
    return true;
  }

  std::expected<void, std::string> write_video() {
    Subscription& subscription = *subscription_;
    TakenPicture shown;
    for (;;) {
      // The state is read before taking, so that a last picture published just before the end
      // is still taken.
      const StreamState state = subscription.state();
      if (subscription.take(shown)) break;
      if (subscription.stopping()) {
        return std::unexpected("stopped before the first complete picture; the video " +
                               std::string(path_ == "-" ? "on standard output" : path_) +
                               " is empty");
      }
      if (state.ended) {
        // A failing stream says why itself.
        if (!state.failure.empty()) return {};
        return std::unexpected("the stream ended before its first complete picture; the video " +
                               std::string(path_ == "-" ? "on standard output" : path_) +
                               " is empty");
      }
      subscription.wait();
    }
    const std::size_t width = shown.picture->width, height = shown.picture->height;
    const PixelKind kind = shown.picture->kind;
    // Gray: luma only ("Cmono"), which ffmpeg reads as gray. Colour: 4:2:0 with centred chroma,
    // in the range and matrix every reader of YUV4MPEG2 assumes (BT.601, Y 16 to 235).
    const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" +
                               std::to_string(height) + " F" + std::to_string(fps_) +
                               ":1 Ip A1:1 " + (kind == PixelKind::bgrx ? "C420jpeg" : "Cmono") +
                               "\n";
    auto written = write_all(header.data(), header.size());
    if (!written) return std::unexpected(written.error());
    if (!*written) return {};

    static constexpr char FRAME[] = "FRAME\n";
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / fps_);
    auto next = Clock::now();
    TakenPicture newest;
    std::vector<PenReport> pens;
    std::optional<PenReport> pen;
    // The picture with the pointer, drawn again only when the pen or the picture changed: a
    // still pen over a still screen costs no copy a frame.
    Picture marked;
    std::uint64_t marked_number = 0;
    bool pen_moved = false;
    // A colour frame's planes, and which frame they were made from.
    std::vector<std::uint8_t> yuv;
    const Picture* converted = nullptr;
    bool frame_changed = true;
    for (;;) {
      const Picture* frame = shown.picture.get();
      if (pointer_.enabled) {
        if (subscription.take_pen(pens)) {
          pen = pens.back();
          pen_moved = true;
        }
        if (pen && pen->in_range) {
          if (pen_moved || marked_number != shown.number) {
            marked = with_pointer(*shown.picture, *pen, pointer_.turn);
            marked_number = shown.number;
            pen_moved = false;
            frame_changed = true;
          }
          frame = &marked;
        }
      }
      const std::uint8_t* bytes = nullptr;
      std::size_t size = 0;
      if (kind == PixelKind::bgrx) {
        // Converted again only for another picture, or the pointer drawn again.
        if (frame != nullptr && (frame != converted || frame_changed)) to_yuv(*frame, yuv);
        converted = frame;
        frame_changed = false;
        bytes = yuv.data();
        size = yuv.size();
        // With no pointer to draw, every frame until the next picture is these planes: the
        // picture (10 MB) is let go, so that the decoder can reuse it for the next one
        // instead of making a third.
        if (!pointer_.enabled) {
          shown.picture.reset();
          converted = nullptr;
        }
      } else {
        bytes = frame->pixels.data();
        size = frame->pixels.size();
      }
      for (const auto& [data, length] :
           {std::pair<const void*, std::size_t>{FRAME, sizeof FRAME - 1}, {bytes, size}}) {
        auto part = write_all(data, length);
        if (!part) return std::unexpected(part.error());
        if (!*part) return {};
      }
      next += tick;
      while (Clock::now() < next && !subscription.stopping()) subscription.wait_until(next);
      // Late by more than a frame (a slow reader): carry on from now rather than burst.
      if (Clock::now() > next + tick) next = Clock::now();
      if (subscription.stopping()) return {};
      const bool ended = subscription.state().ended;
      if (subscription.take(newest)) {
        // A picture of another size or kind (a layout changed on reconnecting) cannot go into
        // this video: the frames keep the last one that fits.
        if (newest.picture->width == width && newest.picture->height == height &&
            newest.picture->kind == kind) {
          shown = std::move(newest);
          frame_changed = true;
        } else {
          newest = {};
        }
      } else if (ended) {
        return {};
      }
    }
  }

  // A colour picture's planes, one after the other as a YUV4MPEG2 frame holds them.
  static void to_yuv(const Picture& picture, std::vector<std::uint8_t>& yuv) {
    const std::size_t w = picture.width, h = picture.height;
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    yuv.resize(w * h + 2 * cw * ch);
    std::uint8_t* y = yuv.data();
    bgrx_to_yuv420(picture, YuvStandard::bt601_limited, w, h,
                   {.y = y,
                    .y_pitch = w,
                    .u = y + w * h,
                    .u_pitch = cw,
                    .v = y + w * h + cw * ch,
                    .v_pitch = cw});
  }

  std::string path_;
  int fps_;
  VideoPointer pointer_;
  int fd_ = -1;
  bool owns_fd_ = false;
  int restore_flags_ = -1;
  std::unique_ptr<Subscription> subscription_;
  std::optional<std::string> failure_;
};

}  // namespace

std::unique_ptr<Output> make_video_output(std::string path, int fps, VideoPointer pointer) {
  return std::make_unique<VideoOutput>(std::move(path), fps, pointer);
}

}  // namespace pixrelay::view
