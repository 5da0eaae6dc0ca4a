#include "out/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "os_text.h"
#include "out/yuv.h"

namespace pixrelay::view {
namespace {

// How a refusal names a picture's kind after its size: nothing for gray.
std::string kind_name(PixelKind kind) { return kind == PixelKind::bgrx ? " in colour" : ""; }

// The encoder's clock: the arrival times' own unit.
constexpr AVRational MICROSECONDS{1, 1'000'000};
constexpr int IO_BUFFER = 64 << 10;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

std::string av_text(int error) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, buffer, sizeof buffer) != 0) return "error " + std::to_string(error);
  return buffer;
}

}  // namespace

std::expected<Container, std::string> container_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string_view::npos ? "" : lower(name.substr(dot));
  if (extension == ".mp4") return Container::mp4;
  if (extension == ".mkv") return Container::mkv;
  return std::unexpected(
      "\"" + std::string(path) +
      "\" names no container a recording can go into: end it in .mp4 (fragmented MP4) or .mkv "
      "(Matroska)");
}

std::string refusal_of(Container container, bool lossless) {
  if (lossless && container == Container::mp4) {
    return "records FFV1, which MP4 cannot hold: record into FILE.mkv";
  }
  return "";
}

struct RecordingFile::State {
  RecordingSettings settings;
  int fd = -1;
  int write_errno = 0;  // what the last failed write said
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* received = nullptr;
  // The newest packet, written once the next one (or the end) gives its duration.
  AVPacket* held = nullptr;
  bool holding = false;
  bool header_written = false;
  // Where the last complete fragment (or the header) ends in the file. When a later write
  // fails the file is cut back to it, so that it ends with a whole fragment.
  off_t complete_up_to = 0;
  std::optional<std::string> failure;
  std::int64_t last_at = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();
  std::uint64_t frames = 0;
  std::size_t width = 0, height = 0;
  PixelKind kind = PixelKind::gray;

  ~State() { close(); }

  void close() {
    if (codec) avcodec_free_context(&codec);
    if (frame) av_frame_free(&frame);
    if (received) av_packet_free(&received);
    if (held) av_packet_free(&held);
    if (format) {
      format->pb = nullptr;
      avformat_free_context(format);
      format = nullptr;
    }
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::string cannot_write(const std::string& reason) const {
    return "cannot write the recording to " + settings.path + ": " + reason;
  }

  // The reason of a failed call: the operating system's when a write failed, else FFmpeg's.
  std::string reason_of(int error) const {
    if (write_errno != 0) return os_text(write_errno);
    return av_text(error);
  }

  std::unexpected<std::string> fail(std::string line) {
    failure = line;
    // A full disk has room for this: cutting a file frees space. A device (/dev/full) is not
    // cut.
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      (void)::ftruncate(fd, complete_up_to);
    }
    return std::unexpected(std::move(line));
  }

  static int write_packet(void* opaque, std::uint8_t* data, int size) {
    auto& self = *static_cast<State*>(opaque);
    std::size_t left = static_cast<std::size_t>(size);
    while (left > 0) {
      const ssize_t written = ::write(self.fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        self.write_errno = written < 0 ? errno : ENOSPC;
        return AVERROR(self.write_errno);
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto& self = *static_cast<State*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat status {};
      if (::fstat(self.fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
      return status.st_size;
    }
    const off_t at = ::lseek(self.fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  std::expected<void, std::string> flush_io() {
    avio_flush(io);
    if (io->error < 0) return fail(cannot_write(reason_of(io->error)));
    return {};
  }

  // Everything the muxer gave so far is on disk and ends with a complete fragment.
  std::expected<void, std::string> flush_whole() {
    if (auto flushed = flush_io(); !flushed) return flushed;
    if (const off_t at = ::lseek(fd, 0, SEEK_CUR); at >= 0) complete_up_to = at;
    return {};
  }

  std::expected<void, std::string> open_encoder(std::size_t picture_width,
                                                std::size_t picture_height,
                                                PixelKind picture_kind) {
    width = picture_width;
    height = picture_height;
    kind = picture_kind;
    const bool mp4 = settings.container == Container::mp4;
    if (const int made =
            avformat_alloc_output_context2(&format, nullptr, mp4 ? "mp4" : "matroska", nullptr);
        made < 0) {
      return fail(cannot_write("FFmpeg's libavformat has no " +
                               std::string(mp4 ? "MP4" : "Matroska") + " muxer: " + av_text(made)));
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* encoder = settings.lossless ? avcodec_find_encoder(AV_CODEC_ID_FFV1)
                                               : avcodec_find_encoder_by_name("libx264");
    if (!encoder) {
      return fail(cannot_write(std::string("FFmpeg's libavcodec has no ") +
                               (settings.lossless ? "FFV1" : "libx264") + " encoder"));
    }
    codec = avcodec_alloc_context3(encoder);
    frame = av_frame_alloc();
    received = av_packet_alloc();
    held = av_packet_alloc();
    if (!codec || !frame || !received || !held) return fail(cannot_write("out of memory"));
    // 4:2:0 needs an even size: an odd picture gets its last column or row once more.
    const bool even = !settings.lossless;
    codec->width = static_cast<int>(even ? (width + 1) & ~std::size_t{1} : width);
    codec->height = static_cast<int>(even ? (height + 1) & ~std::size_t{1} : height);
    codec->time_base = MICROSECONDS;
    // Thirty frames a second, more than the tablet's passes bring: the encoder picks its level
    // (which players check) by this rate. Left to the microsecond clock it would take a
    // million frames a second and a level no player has.
    codec->framerate = {30, 1};
    codec->sample_aspect_ratio = {1, 1};
    // A few threads: the recorder shares the computer with the window and the decoding.
    codec->thread_count = 4;
    // The screen's levels as they are, 0 to 255: no squeezing into video's 16 to 235.
    codec->color_range = AVCOL_RANGE_JPEG;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_IEC61966_2_1;
    codec->colorspace = AVCOL_SPC_BT709;
    // Frames come in order and go out in order: nothing waits to be reordered or looked ahead
    // at, so each change is in the file as soon as the next one comes.
    codec->max_b_frames = 0;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (settings.lossless) {
      // Colour pixels go in as they are: FFV1 codes bgr0 as RGB, pixel for pixel.
      codec->pix_fmt = kind == PixelKind::bgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_GRAY8;
      // Version 3: slices coded on threads of their own, each with a checksum, so a damaged
      // slice is found rather than shown.
      av_dict_set(&options, "level", "3", 0);
      av_dict_set(&options, "coder", "range_def", 0);
      av_dict_set(&options, "context", "1", 0);
      av_dict_set(&options, "slices", "4", 0);
      av_dict_set(&options, "slicecrc", "1", 0);
      // Every frame on its own, without the coder's state from the frame before: a keyframe.
      codec->gop_size = 1;
    } else {
      codec->pix_fmt = AV_PIX_FMT_YUV420P;
      // Keyframes come when the recorder asks for them (and when the encoder sees a new page).
      codec->gop_size = 1 << 30;
      // "faster": as sharp as "medium" on the sample pages, for less time a change.
      av_dict_set(&options, "preset", "faster", 0);
      av_dict_set(&options, "tune", "stillimage,zerolatency", 0);
      av_dict_set(&options, "crf", std::to_string(H264_CRF).c_str(), 0);
      av_dict_set(&options, "forced-idr", "1", 0);
      // The same quality for every frame, however much of the page it changes: left to itself
      // the rate control gives a page turned or written all over a coarser quantiser, and its
      // text goes soft.
      av_dict_set(&options, "x264-params", "qcomp=1", 0);
    }
    const int opened = avcodec_open2(codec, encoder, &options);
    av_dict_free(&options);
    if (opened < 0) return fail(cannot_write("cannot start the encoder: " + av_text(opened)));

    stream = avformat_new_stream(format, nullptr);
    if (!stream) return fail(cannot_write("out of memory"));
    if (const int copied = avcodec_parameters_from_context(stream->codecpar, codec); copied < 0) {
      return fail(cannot_write(av_text(copied)));
    }
    // A hint only: the muxer picks its own clock, read back after the header.
    stream->time_base = MICROSECONDS;

    frame->format = codec->pix_fmt;
    frame->width = codec->width;
    frame->height = codec->height;
    if (const int got = av_frame_get_buffer(frame, 0); got < 0) {
      return fail(cannot_write(av_text(got)));
    }

    AVDictionary* muxing = nullptr;
    if (mp4) {
      // Fragments, each from a keyframe, after an index that holds no samples: the file reads
      // up to its last complete fragment even when the trailer never comes.
      av_dict_set(&muxing, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
      // 90 kHz, video's usual clock: a 32-bit sample duration then holds 13 hours of a still
      // screen.
      av_dict_set(&muxing, "video_track_timescale", "90000", 0);
    }
    const int written = avformat_write_header(format, &muxing);
    av_dict_free(&muxing);
    if (written < 0) return fail(cannot_write(reason_of(written)));
    header_written = true;
    return flush_whole();
  }

  std::expected<void, std::string> write(AVPacket* packet) {
    packet->stream_index = 0;
    const int written = av_write_frame(format, packet);
    av_packet_unref(packet);
    if (written < 0) return fail(cannot_write(reason_of(written)));
    return {};
  }

  // Ends the fragment (MP4) or cluster (Matroska) being collected and puts it on disk.
  std::expected<void, std::string> end_fragment() {
    if (const int flushed = av_write_frame(format, nullptr); flushed < 0) {
      return fail(cannot_write(reason_of(flushed)));
    }
    return flush_whole();
  }

  // A packet from the encoder: the held one gets its duration and is written; a keyframe
  // closes the fragment before it; this one is held. Returns whether it is a keyframe.
  std::expected<bool, std::string> received_packet(AVPacket* packet) {
    av_packet_rescale_ts(packet, MICROSECONDS, stream->time_base);
    // No reordering: decoding order is showing order, and the container's times must grow.
    std::int64_t ts = packet->pts;
    if (ts <= last_ts) ts = last_ts + 1;
    packet->pts = packet->dts = ts;
    last_ts = ts;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (holding) {
      held->duration = ts - held->dts;
      if (auto written = write(held); !written) return std::unexpected(written.error());
      holding = false;
      if (key) {
        if (auto ended = end_fragment(); !ended) return std::unexpected(ended.error());
      }
    }
    av_packet_move_ref(held, packet);
    holding = true;
    return key;
  }

  // Every packet the encoder has ready. Returns whether one of them was a keyframe.
  std::expected<bool, std::string> drain() {
    bool key = false;
    for (;;) {
      const int got = avcodec_receive_packet(codec, received);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return key;
      if (got < 0) return fail(cannot_write("the encoder failed: " + av_text(got)));
      auto handled = received_packet(received);
      if (!handled) return std::unexpected(handled.error());
      key = key || *handled;
    }
  }
};

RecordingFile::RecordingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

RecordingFile::~RecordingFile() = default;

std::expected<std::unique_ptr<RecordingFile>, std::string> RecordingFile::create(
    const RecordingSettings& settings) {
  // FFmpeg's own log would print beside the viewer's one-line messages; its failures reach the
  // user through the calls' results.
  av_log_set_level(AV_LOG_QUIET);
  auto state = std::make_unique<State>();
  state->settings = settings;
  if (const std::string refused = refusal_of(settings.container, settings.lossless);
      !refused.empty()) {
    return std::unexpected("--lossless " + refused);
  }
  state->fd = ::open(settings.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state->fd < 0) return std::unexpected(state->cannot_write(os_text(errno)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
  if (buffer) {
    state->io = avio_alloc_context(buffer, IO_BUFFER, 1, state.get(), nullptr, &State::write_packet,
                                   &State::seek);
  }
  if (!state->io) {
    av_free(buffer);
    return std::unexpected(state->cannot_write("out of memory"));
  }
  return std::unique_ptr<RecordingFile>(new RecordingFile(std::move(state)));
}

std::expected<bool, std::string> RecordingFile::add(const Picture& picture, std::int64_t at_us,
                                                    bool keyframe) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.header_written) {
    if (auto opened = s.open_encoder(picture.width, picture.height, picture.kind); !opened) {
      return std::unexpected(opened.error());
    }
  }
  if (picture.width != s.width || picture.height != s.height || picture.kind != s.kind ||
      picture.pixels.empty()) {
    return std::unexpected("a picture of " + std::to_string(picture.width) + " x " +
                           std::to_string(picture.height) + kind_name(picture.kind) +
                           " cannot go into a recording of " + std::to_string(s.width) + " x " +
                           std::to_string(s.height) + kind_name(s.kind));
  }
  if (const int writable = av_frame_make_writable(s.frame); writable < 0) {
    return s.fail(s.cannot_write(av_text(writable)));
  }
  AVFrame& frame = *s.frame;
  const auto frame_width = static_cast<std::size_t>(frame.width);
  const auto frame_height = static_cast<std::size_t>(frame.height);
  if (s.codec->pix_fmt == AV_PIX_FMT_YUV420P && picture.kind == PixelKind::bgrx) {
    bgrx_to_yuv420(picture, YuvStandard::bt709_full, frame_width, frame_height,
                   {.y = frame.data[0],
                    .y_pitch = static_cast<std::size_t>(frame.linesize[0]),
                    .u = frame.data[1],
                    .u_pitch = static_cast<std::size_t>(frame.linesize[1]),
                    .v = frame.data[2],
                    .v_pitch = static_cast<std::size_t>(frame.linesize[2])});
  } else {
    // Gray bytes, or (lossless) colour pixels as they are.
    const std::size_t row_bytes = picture.row_bytes(), pixel = bytes_of(picture.kind);
    for (std::size_t y = 0; y < frame_height; ++y) {
      std::uint8_t* row = frame.data[0] + y * static_cast<std::size_t>(frame.linesize[0]);
      std::memcpy(row, picture.pixels.data() + std::min(y, s.height - 1) * row_bytes, row_bytes);
      if (frame_width > s.width) std::memcpy(row + row_bytes, row + row_bytes - pixel, pixel);
    }
    if (s.codec->pix_fmt == AV_PIX_FMT_YUV420P) {
      // Gray: no colour at all.
      for (const int plane : {1, 2}) {
        std::memset(frame.data[plane], 128,
                    frame_height / 2 * static_cast<std::size_t>(frame.linesize[plane]));
      }
    }
  }
  const std::int64_t at = s.frames == 0 ? at_us : std::max(at_us, s.last_at + 1);
  s.last_at = at;
  frame.pts = at;
  frame.pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame.color_range = AVCOL_RANGE_JPEG;
  if (const int sent = avcodec_send_frame(s.codec, &frame); sent < 0) {
    return s.fail(s.cannot_write("the encoder failed: " + av_text(sent)));
  }
  ++s.frames;
  return s.drain();
}

std::expected<void, std::string> RecordingFile::finish(std::int64_t end_us) {
  State& s = *state_;
  if (s.failure || !s.header_written) {
    const std::optional<std::string> failure = s.failure;
    const int fd = s.fd;
    s.fd = -1;
    s.close();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR && !failure) {
      return std::unexpected(s.cannot_write(os_text(errno)));
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }
  if (const int sent = avcodec_send_frame(s.codec, nullptr); sent < 0) {
    return s.fail(s.cannot_write("the encoder failed: " + av_text(sent)));
  }
  if (auto drained = s.drain(); !drained) return std::unexpected(drained.error());
  if (s.holding) {
    // The last frame shows until the recording ends.
    const std::int64_t end = av_rescale_q(end_us, MICROSECONDS, s.stream->time_base);
    s.held->duration = std::max<std::int64_t>(1, end - s.held->dts);
    s.holding = false;
    if (auto written = s.write(s.held); !written) return std::unexpected(written.error());
  }
  if (const int trailer = av_write_trailer(s.format); trailer < 0) {
    return s.fail(s.cannot_write(s.reason_of(trailer)));
  }
  if (auto flushed = s.flush_io(); !flushed) return flushed;
  const int fd = s.fd;
  s.fd = -1;
  s.close();
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(s.cannot_write(os_text(errno)));
  return {};
}

}  // namespace pixrelay::view
