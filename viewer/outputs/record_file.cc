#include "outputs/record_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "os_text.h"
#include "outputs/yuv.h"

namespace pixrelay::view {
namespace {

// The encoder's clock: the arrival times' own unit.
constexpr AVRational MICROSECONDS{1, 1'000'000};
constexpr int IO_BUFFER = 64 << 10;
// How long a write waits for a FIFO's reader before it asks whether to give up.
constexpr int FIFO_WAIT_MS = 100;
// The sound: 48 kHz mono, what both AAC and Opus take and what speech needs; read from the
// source in parts of 20 ms.
constexpr int SOUND_RATE = 48'000;
constexpr AVRational SOUND_CLOCK{1, SOUND_RATE};
constexpr const char* SOUND_PART_BYTES = "1920";
// How far the sound's own count of samples may stray from the clock before it follows the clock
// again (after a pause, or a source that lost samples).
constexpr std::int64_t SOUND_SLACK = SOUND_RATE / 10;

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

// How a refusal names a picture's kind after its size: nothing for gray.
std::string kind_name(PixelKind kind) { return kind == PixelKind::bgrx ? " in colour" : ""; }

// The encoder and its pixel format for a picture. The lossy default is 4:2:0 (what every player
// decodes): gray in the luma plane with neutral chroma, colour converted with BT.709's full
// range. Lossless keeps every sample at quantiser 0: gray as luma in 4:4:4, colour as the
// pixels are (libx264rgb codes bgr0 as RGB).
struct EncoderFormat {
  const char* encoder;
  AVPixelFormat pixels;
};
EncoderFormat encoder_format_for(bool lossless, PixelKind kind) {
  if (!lossless) return {"libx264", AV_PIX_FMT_YUV420P};
  if (kind == PixelKind::bgrx) return {"libx264rgb", AV_PIX_FMT_BGR0};
  return {"libx264", AV_PIX_FMT_YUV444P};
}

// A picture's pixels into the encoder's frame, the one place that knows both: colour converted
// to 4:2:0, or the pixels as they are (gray as luma with neutral chroma, or lossless colour),
// an odd picture's last column and row once more for 4:2:0's even size.
void fill_frame(const Picture& picture, AVFrame& frame) {
  const auto frame_width = static_cast<std::size_t>(frame.width);
  const auto frame_height = static_cast<std::size_t>(frame.height);
  const auto format = static_cast<AVPixelFormat>(frame.format);
  if (format == AV_PIX_FMT_YUV420P && picture.kind == PixelKind::bgrx) {
    bgrx_to_yuv420(picture, YuvStandard::bt709_full, frame_width, frame_height,
                   {.y = frame.data[0],
                    .y_pitch = static_cast<std::size_t>(frame.linesize[0]),
                    .u = frame.data[1],
                    .u_pitch = static_cast<std::size_t>(frame.linesize[1]),
                    .v = frame.data[2],
                    .v_pitch = static_cast<std::size_t>(frame.linesize[2])});
    return;
  }
  const std::size_t row_bytes = picture.row_bytes(), pixel = bytes_of(picture.kind);
  for (std::size_t y = 0; y < frame_height; ++y) {
    std::uint8_t* row = frame.data[0] + y * static_cast<std::size_t>(frame.linesize[0]);
    std::memcpy(row, picture.pixels.data() + std::min(y, picture.height - 1) * row_bytes,
                row_bytes);
    if (frame_width > picture.width) std::memcpy(row + row_bytes, row + row_bytes - pixel, pixel);
  }
  if (format == AV_PIX_FMT_BGR0) return;
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(format);
  const std::size_t chroma_height =
      (frame_height + (std::size_t{1} << described->log2_chroma_h) - 1) >> described->log2_chroma_h;
  for (const int plane : {1, 2}) {
    std::memset(frame.data[plane], 128,
                chroma_height * static_cast<std::size_t>(frame.linesize[plane]));
  }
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

struct RecordingFile::State {
  RecordingSettings settings;
  int fd = -1;
  // A regular file's identity, checked after every fragment: a file deleted (or replaced)
  // while it is written would otherwise take the whole recording with it without a word.
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string write_failure;  // why the last write failed, in the user's words
  std::uint64_t written = 0;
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
  bool created = false;  // the file did not exist before: the recorder made it
  // Where the last complete fragment (or the header) ends in the file. When a later write
  // fails the file is cut back to it, so that it ends with a whole fragment.
  off_t complete_up_to = 0;
  std::optional<std::string> failure;
  std::int64_t last_at = 0;
  std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();
  std::uint64_t frames = 0;
  std::size_t width = 0, height = 0;
  PixelKind kind = PixelKind::gray;
  // The sound (with `settings.audio`): the source, its encoder and stream, the samples waiting
  // for a whole encoder frame, the time of the first of them, and the thread that reads them.
  // `mux` guards the muxer, the file and `failure` between that thread and the pictures'.
  std::string audio_problem;
  AVFormatContext* capture = nullptr;
  AVCodecContext* sound = nullptr;
  AVStream* sound_stream = nullptr;
  AVAudioFifo* samples = nullptr;
  AVFrame* sound_frame = nullptr;
  AVPacket* sound_packet = nullptr;
  std::vector<std::int16_t> pcm;
  std::int64_t next_sample = 0;
  std::int64_t sound_written_up_to = std::numeric_limits<std::int64_t>::min();
  bool sample_clock_set = false;
  std::thread sound_thread;
  std::atomic<bool> sound_stop{false};
  std::atomic<bool> sound_ready{false};      // the file's header holds the sound's stream
  std::optional<std::string> sound_failure;  // a write of the sound's that failed (under `mux`)
  std::recursive_mutex mux;

  ~State() { close(); }

  // A failed write of the sound's ends the recording as the pictures' own would.
  void take_sound_failure() {
    std::lock_guard lock(mux);
    if (sound_failure && !failure) failure = sound_failure;
  }

  void stop_sound() {
    sound_stop = true;
    if (sound_thread.joinable()) sound_thread.join();
  }

  void close() {
    stop_sound();
    if (capture) avformat_close_input(&capture);
    if (sound) avcodec_free_context(&sound);
    if (samples) av_audio_fifo_free(samples);
    samples = nullptr;
    if (sound_frame) av_frame_free(&sound_frame);
    if (sound_packet) av_packet_free(&sound_packet);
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

  // The reason of a failed call: the write's own when a write failed, else FFmpeg's.
  std::string reason_of(int error) const {
    if (!write_failure.empty()) return write_failure;
    return av_text(error);
  }

  std::unexpected<std::string> fail(std::string line) {
    std::lock_guard lock(mux);
    failure = line;
    // A full disk has room for this: cutting a file frees space. A device (/dev/full) is not
    // cut.
    if (fd >= 0 && regular) (void)::ftruncate(fd, complete_up_to);
    return std::unexpected(std::move(line));
  }

  // The file written is still the one at its path, with a name: not deleted, nor its folder.
  std::expected<void, std::string> still_there() {
    if (!regular) return {};
    struct stat open_file {
    }, named{};
    const bool unlinked = ::fstat(fd, &open_file) == 0 && open_file.st_nlink == 0;
    const bool replaced = ::stat(settings.path.c_str(), &named) != 0 || named.st_dev != device ||
                          named.st_ino != inode;
    if (!unlinked && !replaced) return {};
    return fail("the recording " + settings.path +
                " was removed while it was being written (its file or its folder was deleted)");
  }

  static int write_packet(void* opaque, std::uint8_t* data, int size) {
    auto& self = *static_cast<State*>(opaque);
    std::size_t left = static_cast<std::size_t>(size);
    while (left > 0) {
      const ssize_t written = ::write(self.fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) {
        // A FIFO whose reader is slow: wait, but not past the run's stop.
        pollfd ready{.fd = self.fd, .events = POLLOUT, .revents = 0};
        (void)::poll(&ready, 1, FIFO_WAIT_MS);
        if (self.settings.give_up && self.settings.give_up()) {
          self.write_failure = "its reader took nothing more before the run stopped";
          return AVERROR(EAGAIN);
        }
        continue;
      }
      if (written <= 0) {
        const int error = written < 0 ? errno : ENOSPC;
        self.write_failure = os_text(error);
        return AVERROR(error);
      }
      data += written;
      left -= static_cast<std::size_t>(written);
      self.written += static_cast<std::uint64_t>(written);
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

  // Opens the sound's source, without waiting for a picture: a missing source is said at the
  // start. A source that cannot be opened leaves the recording without sound.
  void open_source() {
    const std::string name = settings.audio->empty() ? "default" : *settings.audio;
    const std::string what =
        settings.audio->empty() ? "the default audio source" : "the audio source " + name;
    avdevice_register_all();
    const AVInputFormat* pulse = av_find_input_format("pulse");
    if (!pulse) {
      audio_problem = "no sound in the recording: FFmpeg's libavdevice has no PulseAudio input";
      return;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "sample_rate", std::to_string(SOUND_RATE).c_str(), 0);
    av_dict_set(&options, "channels", "1", 0);
    av_dict_set(&options, "fragment_size", SOUND_PART_BYTES, 0);
    const int opened = avformat_open_input(&capture, name.c_str(), pulse, &options);
    av_dict_free(&options);
    if (opened < 0) {
      capture = nullptr;
      audio_problem = "no sound in the recording: cannot open " + what + ": " + av_text(opened);
      return;
    }
    // Read without waiting, so that the end never waits for a silent source.
    capture->flags |= AVFMT_FLAG_NONBLOCK;
  }

  // The sound's encoder and stream, before the file's header: AAC in MP4, Opus in Matroska.
  void open_sound_encoder(bool mp4) {
    const AVCodec* encoder =
        mp4 ? avcodec_find_encoder(AV_CODEC_ID_AAC) : avcodec_find_encoder_by_name("libopus");
    sound = encoder ? avcodec_alloc_context3(encoder) : nullptr;
    sound_frame = av_frame_alloc();
    sound_packet = av_packet_alloc();
    samples = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 1, SOUND_RATE);
    int opened = AVERROR_ENCODER_NOT_FOUND;
    if (sound && sound_frame && sound_packet && samples) {
      sound->sample_rate = SOUND_RATE;
      av_channel_layout_default(&sound->ch_layout, 1);
      sound->sample_fmt = mp4 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
      sound->bit_rate = mp4 ? 96'000 : 64'000;
      sound->time_base = SOUND_CLOCK;
      if (format->oformat->flags & AVFMT_GLOBALHEADER) sound->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      opened = avcodec_open2(sound, encoder, nullptr);
    }
    if (opened >= 0) {
      sound_stream = avformat_new_stream(format, nullptr);
      if (!sound_stream) opened = AVERROR(ENOMEM);
    }
    if (opened >= 0) opened = avcodec_parameters_from_context(sound_stream->codecpar, sound);
    if (opened >= 0) {
      sound_stream->time_base = SOUND_CLOCK;
      sound_frame->nb_samples = sound->frame_size;
      sound_frame->format = sound->sample_fmt;
      sound_frame->sample_rate = SOUND_RATE;
      opened = av_channel_layout_copy(&sound_frame->ch_layout, &sound->ch_layout);
    }
    if (opened >= 0) opened = av_frame_get_buffer(sound_frame, 0);
    if (opened < 0) {
      audio_problem = std::string("no sound in the recording: cannot start the ") +
                      (mp4 ? "AAC" : "Opus") + " encoder: " + av_text(opened);
      avformat_close_input(&capture);
      return;
    }
    pcm.resize(static_cast<std::size_t>(sound->frame_size));
  }

  // Encodes every whole frame of samples waiting and writes what the encoder gives (with `mux`
  // held). At the end (`last`), drains the encoder.
  void encode_sound(bool last) {
    while (av_audio_fifo_size(samples) >= sound->frame_size) {
      void* into[] = {pcm.data()};
      (void)av_audio_fifo_read(samples, into, sound->frame_size);
      if (av_frame_make_writable(sound_frame) < 0) return;
      if (sound->sample_fmt == AV_SAMPLE_FMT_FLTP) {
        auto* out = reinterpret_cast<float*>(sound_frame->data[0]);
        for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
      } else {
        std::memcpy(sound_frame->data[0], pcm.data(), pcm.size() * sizeof(std::int16_t));
      }
      sound_frame->pts = next_sample;
      next_sample += sound->frame_size;
      if (avcodec_send_frame(sound, sound_frame) < 0) return;
      write_sound();
    }
    if (last && avcodec_send_frame(sound, nullptr) >= 0) write_sound();
  }

  void write_sound() {
    while (avcodec_receive_packet(sound, sound_packet) >= 0) {
      av_packet_rescale_ts(sound_packet, SOUND_CLOCK, sound_stream->time_base);
      // The encoder's first packets start before the first sample (its priming): the file's
      // clock starts at the first picture.
      if (sound_packet->dts < 0 || sound_packet->dts <= sound_written_up_to) {
        av_packet_unref(sound_packet);
        continue;
      }
      sound_written_up_to = sound_packet->dts;
      sound_packet->stream_index = sound_stream->index;
      std::lock_guard lock(mux);
      if (failure || sound_failure) {
        av_packet_unref(sound_packet);
        continue;
      }
      const int written = av_interleaved_write_frame(format, sound_packet);
      av_packet_unref(sound_packet);
      if (written < 0) sound_failure = cannot_write(reason_of(written));
    }
  }

  // The sound's thread, from the source's opening to `finish`: reads the source's parts as they
  // come (so that none waits in the source), places them on the recording's clock by the moment
  // each was read, less its own length, and encodes them; the parts that follow follow each other
  // sample by sample while they keep to the clock. Before the first picture (and while paused)
  // they are left out.
  void read_sound() {
    AVPacket* part = av_packet_alloc();
    while (part && !sound_stop) {
      const int got = av_read_frame(capture, part);
      if (got == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (got < 0) {
        std::lock_guard lock(mux);
        audio_problem = "the sound stopped: " + av_text(got);
        break;
      }
      const int count = part->size / 2;
      const auto captured = std::chrono::steady_clock::now() -
                            std::chrono::microseconds(std::int64_t{count} * 1'000'000 / SOUND_RATE);
      const auto at = settings.audio_time ? settings.audio_time(captured) : std::nullopt;
      if (!at || !sound_ready) {
        // Nothing recorded now: the sound starts again with the clock.
        av_audio_fifo_reset(samples);
        sample_clock_set = false;
      } else {
        const std::int64_t sample = av_rescale(*at, SOUND_RATE, 1'000'000);
        const std::int64_t counted = next_sample + av_audio_fifo_size(samples);
        if (!sample_clock_set || std::llabs(sample - counted) > SOUND_SLACK) {
          av_audio_fifo_reset(samples);
          next_sample = std::max(sample, sound_written_up_to + sound->frame_size);
          sample_clock_set = true;
        }
        void* data[] = {part->data};
        (void)av_audio_fifo_write(samples, data, count);
        encode_sound(false);
      }
      av_packet_unref(part);
    }
    av_packet_free(&part);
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

    const EncoderFormat chosen = encoder_format_for(settings.lossless, kind);
    const AVCodec* encoder = avcodec_find_encoder_by_name(chosen.encoder);
    if (!encoder) {
      return fail(
          cannot_write(std::string("FFmpeg's libavcodec has no ") + chosen.encoder + " encoder"));
    }
    codec = avcodec_alloc_context3(encoder);
    frame = av_frame_alloc();
    received = av_packet_alloc();
    held = av_packet_alloc();
    if (!codec || !frame || !received || !held) return fail(cannot_write("out of memory"));
    codec->pix_fmt = chosen.pixels;
    // 4:2:0 needs an even size: an odd picture gets its last column or row once more.
    const bool even = codec->pix_fmt == AV_PIX_FMT_YUV420P;
    codec->width = static_cast<int>(even ? (width + 1) & ~std::size_t{1} : width);
    codec->height = static_cast<int>(even ? (height + 1) & ~std::size_t{1} : height);
    codec->time_base = MICROSECONDS;
    // Frames come at their own times, as close as MIN_FRAME_GAP_US: the stream declares a
    // rate of one frame a millisecond, so that a program that takes the declared rate as the
    // frames' clock (ffmpeg's conversions do) gives each frame a tick of its own. Such a rate
    // would make the encoder pick a level that no player has, so the level is named by hand:
    // 5.1 holds the tablet's screen at what the tablet sends (and at 30 frames a second).
    codec->framerate = {1'000'000 / MIN_FRAME_GAP_US, 1};
    codec->level = 51;
    codec->sample_aspect_ratio = {1, 1};
    // A few threads: the recorder shares the computer with the window and the decoding.
    codec->thread_count = 4;
    // The screen's levels as they are, 0 to 255: no squeezing into video's 16 to 235.
    codec->color_range = AVCOL_RANGE_JPEG;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_IEC61966_2_1;
    codec->colorspace = codec->pix_fmt == AV_PIX_FMT_BGR0 ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
    // Frames come in order and go out in order: nothing waits to be reordered or looked ahead
    // at, so each change is in the file as soon as the next one comes.
    codec->max_b_frames = 0;
    // Keyframes come when the recorder asks for them (and when the encoder sees a new page).
    codec->gop_size = 1 << 30;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "forced-idr", "1", 0);
    if (settings.lossless) {
      // The settings lossless was measured with (a still picture's, no frame waiting for another).
      av_dict_set(&options, "preset", "faster", 0);
      av_dict_set(&options, "tune", "stillimage,zerolatency", 0);
      // Quantiser 0: every sample as it was (x264's lossless mode, High 4:4:4 Predictive).
      av_dict_set(&options, "qp", "0", 0);
    } else {
      const H264Tuning& tuning = settings.h264;
      av_dict_set(&options, "preset", tuning.preset, 0);
      av_dict_set(&options, "tune", tuning.tune, 0);
      char crf[32];
      std::snprintf(crf, sizeof crf, "%g", tuning.crf);
      av_dict_set(&options, "crf", crf, 0);
      av_dict_set(&options, "x264-params", tuning.params, 0);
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

    if (capture) open_sound_encoder(mp4);

    AVDictionary* muxing = nullptr;
    if (mp4) {
      // Fragments ended by the recorder (one a frame), after an index that holds no samples:
      // the file reads up to its last complete fragment even when the trailer never comes.
      av_dict_set(&muxing, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
      // 90 kHz, video's usual clock: a 32-bit sample duration then holds 13 hours of a still
      // screen.
      av_dict_set(&muxing, "video_track_timescale", "90000", 0);
    }
    // A sound source that stops delivering must not hold the pictures back: FFmpeg's
    // interleaving would wait up to 10 s for sound before writing a frame, and a crash would
    // lose them all.
    format->max_interleave_delta = 500'000;
    const int written = avformat_write_header(format, &muxing);
    av_dict_free(&muxing);
    if (written < 0) return fail(cannot_write(reason_of(written)));
    header_written = true;
    sound_ready = sound_stream != nullptr;
    return flush_whole();
  }

  std::expected<void, std::string> write(AVPacket* packet) {
    packet->stream_index = 0;
    std::unique_lock lock(mux);
    const int written = av_interleaved_write_frame(format, packet);
    lock.unlock();
    av_packet_unref(packet);
    if (written < 0) return fail(cannot_write(reason_of(written)));
    return {};
  }

  // Ends the fragment (MP4) or cluster (Matroska) being collected, puts it on disk, and checks
  // that the file is still there to hold it.
  std::expected<void, std::string> end_fragment() {
    {
      std::lock_guard lock(mux);
      if (const int flushed = av_write_frame(format, nullptr); flushed < 0) {
        return fail(cannot_write(reason_of(flushed)));
      }
      if (auto flushed = flush_whole(); !flushed) return flushed;
    }
    return still_there();
  }

  // The held packet, lasting until `until` (in the stream's clock), as a fragment of its own.
  std::expected<void, std::string> write_held(std::int64_t until) {
    held->duration = std::max<std::int64_t>(1, until - held->dts);
    holding = false;
    if (auto written = write(held); !written) return written;
    return end_fragment();
  }

  // A packet from the encoder: the held one gets its duration and is written; this one is
  // held. Returns whether it is a keyframe.
  std::expected<bool, std::string> received_packet(AVPacket* packet) {
    av_packet_rescale_ts(packet, MICROSECONDS, stream->time_base);
    // No reordering: decoding order is showing order, and the container's times must grow
    // (two frames a millisecond apart may round to one tick of Matroska's clock).
    std::int64_t ts = packet->pts;
    if (ts <= last_ts) ts = last_ts + 1;
    packet->pts = packet->dts = ts;
    last_ts = ts;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (holding) {
      if (auto written = write_held(ts); !written) return std::unexpected(written.error());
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

  std::expected<void, std::string> repeat(std::int64_t at_us);

  // Sends the frame as it is to the encoder, shown from `at_us` on.
  std::expected<bool, std::string> send(std::int64_t at_us, bool keyframe) {
    const std::int64_t at = frames == 0 ? at_us : std::max(at_us, last_at + MIN_FRAME_GAP_US);
    last_at = at;
    frame->pts = at;
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame->color_range = AVCOL_RANGE_JPEG;
    if (const int sent = avcodec_send_frame(codec, frame); sent < 0) {
      return fail(cannot_write("the encoder failed: " + av_text(sent)));
    }
    ++frames;
    return drain();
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
  const char* path = settings.path.c_str();
  const std::string exists =
      settings.path + " exists already: name another file, or add --force to overwrite it";
  struct stat before {};
  const bool there = ::stat(path, &before) == 0;
  if (there && S_ISREG(before.st_mode) && settings.existing == Existing::refuse) {
    return std::unexpected(exists);
  }
  // A device or a FIFO is opened as it is; a new file is made only if nothing took the name
  // in the meantime. Without waiting: a FIFO that no program reads would block the open.
  int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  if (!there && settings.existing == Existing::refuse) flags |= O_EXCL;
  if (settings.existing == Existing::overwrite) flags |= O_TRUNC;
  state->fd = ::open(path, flags, 0644);
  if (state->fd < 0) {
    const int error = errno;
    if (error == EEXIST) return std::unexpected(exists);
    if (error == ENXIO) {
      return std::unexpected(state->cannot_write("no program reads from this FIFO"));
    }
    return std::unexpected(state->cannot_write(os_text(error)));
  }
  struct stat opened {};
  if (::fstat(state->fd, &opened) != 0) {
    return std::unexpected(state->cannot_write(os_text(errno)));
  }
  state->regular = S_ISREG(opened.st_mode);
  state->created = !there;
  state->device = opened.st_dev;
  state->inode = opened.st_ino;
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
  if (buffer) {
    state->io = avio_alloc_context(buffer, IO_BUFFER, 1, state.get(), nullptr, &State::write_packet,
                                   &State::seek);
  }
  if (!state->io) {
    av_free(buffer);
    return std::unexpected(state->cannot_write("out of memory"));
  }
  // A FIFO or a device is written straight on: the muxers then go back for nothing.
  if (!state->regular) state->io->seekable = 0;
  if (settings.audio) state->open_source();
  if (state->capture) {
    State* reading = state.get();
    state->sound_thread = std::thread([reading] { reading->read_sound(); });
  }
  return std::unique_ptr<RecordingFile>(new RecordingFile(std::move(state)));
}

std::expected<bool, std::string> RecordingFile::add(const Picture& picture, std::int64_t at_us,
                                                    bool keyframe) {
  State& s = *state_;
  s.take_sound_failure();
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
  fill_frame(picture, *s.frame);
  const bool first = s.frames == 0;
  auto sent = s.send(at_us, keyframe);
  if (!sent || !first) return sent;
  // The first picture reaches the disk at once, as a fragment ended by its repeat: a run that
  // dies before the next change still leaves a file that plays.
  if (auto repeated = s.send(at_us + FINAL_FRAME_US, false); !repeated) {
    return std::unexpected(repeated.error());
  }
  return sent;
}

std::expected<void, std::string> RecordingFile::repeat(std::int64_t at_us) {
  State& s = *state_;
  s.take_sound_failure();
  return s.repeat(at_us);
}

std::expected<void, std::string> RecordingFile::State::repeat(std::int64_t at_us) {
  State& s = *this;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.frames == 0) return {};
  auto sent = s.send(at_us, false);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::uint64_t RecordingFile::size() const {
  std::lock_guard lock(state_->mux);
  return state_->written;
}

std::string RecordingFile::audio_problem() const {
  std::lock_guard lock(state_->mux);
  return state_->audio_problem;
}

std::expected<void, std::string> RecordingFile::finish(std::int64_t end_us) {
  State& s = *state_;
  s.stop_sound();
  s.take_sound_failure();
  if (s.sound_ready && !s.failure) s.encode_sound(true);
  s.take_sound_failure();
  if (s.failure || !s.header_written) {
    const std::optional<std::string> failure = s.failure;
    // A run that ended before its first picture leaves no empty file of its own behind, which
    // would only be refused as existing the next time.
    struct stat now {};
    if (!s.header_written && s.created && s.regular && ::stat(s.settings.path.c_str(), &now) == 0 &&
        now.st_dev == s.device && now.st_ino == s.inode) {
      ::unlink(s.settings.path.c_str());
    }
    const int fd = s.fd;
    s.fd = -1;
    s.close();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR && !failure) {
      return std::unexpected(s.cannot_write(os_text(errno)));
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }
  // The last frame repeated a frame's time before the end, so that the length does not live in
  // the last frame's duration alone, which copies and conversions drop.
  if (end_us - s.last_at >= 2 * FINAL_FRAME_US) {
    if (auto repeated = s.repeat(end_us - FINAL_FRAME_US); !repeated) return repeated;
  }
  if (const int sent = avcodec_send_frame(s.codec, nullptr); sent < 0) {
    return s.fail(s.cannot_write("the encoder failed: " + av_text(sent)));
  }
  if (auto drained = s.drain(); !drained) return std::unexpected(drained.error());
  if (s.holding) {
    // The last frame shows until the recording ends.
    const std::int64_t end = av_rescale_q(end_us, MICROSECONDS, s.stream->time_base);
    if (auto written = s.write_held(end); !written) return written;
  }
  if (const int trailer = av_write_trailer(s.format); trailer < 0) {
    return s.fail(s.cannot_write(s.reason_of(trailer)));
  }
  if (auto flushed = s.flush_io(); !flushed) return flushed;
  if (auto there = s.still_there(); !there) return there;
  const int fd = s.fd;
  s.fd = -1;
  s.close();
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(s.cannot_write(os_text(errno)));
  return {};
}

}  // namespace pixrelay::view
