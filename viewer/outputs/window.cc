#include "outputs/window.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "messages.h"
#include "outputs/pointer_mark.h"
#include "png_writer.h"

namespace pixrelay::view {
namespace {

// How bright a stale picture is drawn, out of 255: darker at a glance, still readable.
constexpr Uint8 STALE_LEVEL = 170;

std::string sdl_error() {
  const char* error = SDL_GetError();
  return error != nullptr && *error != '\0' ? error : "unknown SDL error";
}

std::string cannot_open(const std::string& reason) {
  return "cannot open a window: " + reason + "; use --snapshot or --y4m";
}

// Whether an X server takes connections at `display` (":N" or ":N.S", the local ones; any other
// form is left to SDL). Without one SDL falls back to a driver that shows nothing, and its
// probing of the others prints library notes instead of the reason.
bool local_x_server_answers(const std::string& display) {
  if (display.empty() || display[0] != ':') return true;
  const std::string number = display.substr(1, display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract socket first (where Xorg and Xvfb listen on Linux), then the file.
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;
    path.copy(address.sun_path + at, sizeof address.sun_path - at - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

// SDL wakes the event loop's wait from another thread by sending the window an X message over
// a second connection to the display. A wake sent as the window closes can reach the X server
// after the window is gone (the connections are not ordered with each other): the server
// answers BadWindow, and Xlib's default handler, run when SDL closes that connection, ends the
// viewer with status 1 after the user quit. That message carried nothing: this error alone is
// ignored, every other goes to the handler there was before.
XErrorHandler x_handler_before = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return x_handler_before != nullptr ? x_handler_before(display, error) : 0;
}

bool quarter_turn(int rotate) { return rotate == 90 || rotate == 270; }

// The subscription's wake callback, called on the decoding thread: it turns news into an SDL
// event, which ends the event loop's wait. `pending` keeps a busy stream from filling SDL's
// queue while the window is slow to look.
struct Waker {
  std::mutex mutex;
  bool pending = false;
  Uint32 type = 0;

  void wake() {
    std::lock_guard lock(mutex);
    if (pending) return;
    SDL_Event event{};
    event.type = type;
    pending = SDL_PushEvent(&event) == 1;
  }
  void handled() {
    std::lock_guard lock(mutex);
    pending = false;
  }
};

// A saved screenshot's path, alone on its line, for a script to read.
void print_path(const std::string& path) {
  std::fputs((path + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Window::Window(const WindowSettings& settings)
    : settings_(settings),
      view_turn_(settings.turn),
      report_delays_(std::getenv("PIXRELAY_VIEW_REPORT_DELAYS") != nullptr),
      pointer_shown_(settings.pointer) {}

Window::~Window() {
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  SDL_Quit();
}

std::expected<std::unique_ptr<Window>, std::string> Window::open(const WindowSettings& settings) {
  // Gray bytes go in as the Y plane of a YUV picture; only the full-range (JPEG) conversion
  // shows them as the same gray levels: the default (BT.601 video range) stretches them.
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_JPEG);
  // Shrinking the tablet's screen to a computer's display: linear filtering keeps thin pen
  // strokes and small text visible where nearest-pixel sampling drops whole rows.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
#if defined(__linux__)
  // With neither an X nor a Wayland display named there is nothing to open, and SDL's probing
  // of its drivers would only add library noise ("XDG_RUNTIME_DIR is invalid ...") to the one
  // line the user gets. A driver named by hand (SDL_VIDEODRIVER, e.g. kmsdrm) is still tried.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("SDL_VIDEODRIVER")) {
    return std::unexpected(cannot_open("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  }
  if (const char* display = std::getenv("DISPLAY");
      !unset("DISPLAY") && unset("WAYLAND_DISPLAY") &&
      (unset("SDL_VIDEODRIVER") || std::string_view(std::getenv("SDL_VIDEODRIVER")) == "x11") &&
      !local_x_server_answers(display)) {
    return std::unexpected(cannot_open("no X server at " + std::string(display)));
  }
#endif
  // Before SDL_Init: SDL's own handler, set there, hands on what it does not handle to it.
  static std::once_flag x_handler_set;
  std::call_once(x_handler_set, [] { x_handler_before = XSetErrorHandler(on_x_error); });
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::unexpected(cannot_open(sdl_error()));
  // From here on the window's destructor undoes SDL_Init.
  std::unique_ptr<Window> window(new Window(settings));

  // Without a display SDL may settle for a driver that shows nothing to anyone.
  const std::string_view driver = SDL_GetCurrentVideoDriver();
  if (driver == "offscreen" || driver == "dummy") {
    return std::unexpected(cannot_open("no display was found (SDL's video driver is \"" +
                                       std::string(driver) + "\")"));
  }
  window->wake_event_ = SDL_RegisterEvents(1);
  if (window->wake_event_ == static_cast<Uint32>(-1)) {
    return std::unexpected(cannot_open("no SDL event type is left for waking the window"));
  }

  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0 && SDL_GetDisplayBounds(0, &usable) != 0) {
    return std::unexpected(cannot_open(sdl_error()));
  }
  const auto [shown_width, shown_height] = window->shown_size();
  const double scale = std::min({1.0, usable.w / shown_width, usable.h / shown_height});
  const int width = std::max(1, static_cast<int>(std::lround(shown_width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(shown_height * scale)));
  window->window_ = SDL_CreateWindow(settings.title.c_str(), usable.x + (usable.w - width) / 2,
                                     usable.y + (usable.h - height) / 2, width, height,
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window->window_ == nullptr) return std::unexpected(cannot_open(sdl_error()));
  // Vsync: a picture is presented at the display's next refresh either way, and waiting for it
  // avoids a tear through a changing page. Presenting only on change, the wait costs nothing
  // while the screen is still.
  window->renderer_ =
      SDL_CreateRenderer(window->window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (window->renderer_ == nullptr) {
    window->renderer_ = SDL_CreateRenderer(window->window_, -1, 0);
  }
  if (window->renderer_ == nullptr) return std::unexpected(cannot_open(sdl_error()));
  // Once the window is shown its frame (from the window manager) is known: it must fit too.
  window->fit_window(1.0);
  if (auto drawn = window->draw(); !drawn) return std::unexpected(cannot_open(drawn.error()));
  return window;
}

void Window::refit_with_frame() {
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0) return;
  if (top == 0 && left == 0 && bottom == 0 && right == 0) return;
  framed_ = true;
  fit_window(windowed_scale());
}

std::pair<double, double> Window::shown_size() const {
  const auto width = static_cast<double>(picture_width_);
  const auto height = static_cast<double>(picture_height_);
  if (quarter_turn(view_turn_.rotate)) return {height, width};
  return {width, height};
}

void Window::fit_window(double wanted_scale) {
  if ((SDL_GetWindowFlags(window_) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED)) != 0) return;
  const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(display, &usable) != 0 &&
      SDL_GetDisplayBounds(display, &usable) != 0) {
    return;
  }
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0) {
    top = left = bottom = right = 0;
  }
  const int room_width = std::max(1, usable.w - left - right);
  const int room_height = std::max(1, usable.h - top - bottom);
  const auto [shown_width, shown_height] = shown_size();
  const double scale =
      std::min({wanted_scale, room_width / shown_width, room_height / shown_height});
  const int width = std::max(1, static_cast<int>(std::lround(shown_width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(shown_height * scale)));
  SDL_SetWindowSize(window_, width, height);

  // Keep the whole window, frame included, on the usable area.
  int x = 0, y = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  const int new_x = std::max(usable.x + left, std::min(x, usable.x + usable.w - right - width));
  const int new_y = std::max(usable.y + top, std::min(y, usable.y + usable.h - bottom - height));
  if (new_x != x || new_y != y) SDL_SetWindowPosition(window_, new_x, new_y);
}

void Window::turn_view() {
  // The turned picture keeps its size on the display, as far as the display allows.
  const double scale = windowed_scale();
  view_turn_ = then(view_turn_, {.rotate = 90, .flip = false});
  fit_window(scale);
}

double Window::windowed_scale() const {
  const auto [shown_width, shown_height] = shown_size();
  int width = 0, height = 0;
  SDL_GetWindowSize(window_, &width, &height);
  return std::min(width / shown_width, height / shown_height);
}

void Window::toggle_fullscreen() {
  const bool fullscreen = (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0;
  if (!fullscreen) windowed_scale_ = windowed_scale();
  if (SDL_SetWindowFullscreen(window_, fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
    print_message("cannot " + std::string(fullscreen ? "leave" : "switch to") +
                  " fullscreen: " + sdl_error());
    return;
  }
  // A turn made while fullscreen changed the picture's shape, not the window's: the window it
  // comes back to takes the turned shape, at the size it had.
  if (fullscreen) fit_window(windowed_scale_);
}

void Window::save_screenshot(const Picture* picture) const {
  if (picture == nullptr || !have_picture_) {
    print_message("no picture to save yet");
    return;
  }
  Picture shown;
  turn_picture(*picture, view_turn_, shown);
  const std::string path = screenshot_path(".");
  if (auto saved = write_png(path, shown); !saved) {
    print_message(saved.error());
    return;
  }
  if (settings_.paths_to_stderr) {
    print_message("saved " + path);
  } else {
    print_path(path);
  }
}

std::expected<void, std::string> Window::upload(const Picture& picture) {
  const auto width = static_cast<int>(picture.width);
  const auto height = static_cast<int>(picture.height);
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != picture.row_bytes() * picture.height) {
    return std::unexpected("cannot show a picture of " + std::to_string(picture.width) + " x " +
                           std::to_string(picture.height) + " pixels");
  }
  const bool colour = picture.kind == PixelKind::bgrx;
  if (texture_ == nullptr || picture.width != picture_width_ || picture.height != picture_height_ ||
      picture.kind != texture_kind_) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    // A colour picture's bytes are SDL's XRGB8888 as they are, the renderers' own format.
    texture_ = SDL_CreateTexture(renderer_, colour ? SDL_PIXELFORMAT_RGB888 : SDL_PIXELFORMAT_IYUV,
                                 SDL_TEXTUREACCESS_STREAMING, width, height);
    if (texture_ == nullptr) {
      return std::unexpected("cannot show a picture of " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels: " + sdl_error());
    }
    picture_width_ = picture.width;
    picture_height_ = picture.height;
    texture_kind_ = picture.kind;
    chroma_.assign(colour ? 0 : static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2),
                   128);
  }
  const int chroma_pitch = (width + 1) / 2;
  if (colour ? SDL_UpdateTexture(texture_, nullptr, picture.pixels.data(),
                                 static_cast<int>(picture.row_bytes())) != 0
             : SDL_UpdateYUVTexture(texture_, nullptr, picture.pixels.data(), width, chroma_.data(),
                                    chroma_pitch, chroma_.data(), chroma_pitch) != 0) {
    return std::unexpected("cannot show the picture: " + sdl_error());
  }
  return {};
}

std::expected<void, std::string> Window::draw() {
  // Dark bars beside the picture, so that a white page's edges stay visible.
  if (SDL_SetRenderDrawColor(renderer_, 32, 32, 32, 255) != 0 || SDL_RenderClear(renderer_) != 0) {
    return std::unexpected("cannot draw the window: " + sdl_error());
  }
  if (texture_ != nullptr) {
    int output_width = 0, output_height = 0;
    if (SDL_GetRendererOutputSize(renderer_, &output_width, &output_height) != 0) {
      return std::unexpected("cannot draw the window: " + sdl_error());
    }
    const auto [shown_width, shown_height] = shown_size();
    const double scale = std::min(output_width / shown_width, output_height / shown_height);
    // Whole pixels for the picture's edges, so that they stay sharp.
    const double width = std::max(1.0, std::round(shown_width * scale));
    const double height = std::max(1.0, std::round(shown_height * scale));
    const double x = std::floor((output_width - width) / 2);
    const double y = std::floor((output_height - height) / 2);
    // SDL flips first and then turns clockwise about the middle; our turn flips last. A flip
    // after a turn is the flip before the opposite turn.
    const bool quarter = quarter_turn(view_turn_.rotate);
    const double texture_width = quarter ? height : width;
    const double texture_height = quarter ? width : height;
    const SDL_FRect target{static_cast<float>(x + (width - texture_width) / 2),
                           static_cast<float>(y + (height - texture_height) / 2),
                           static_cast<float>(texture_width), static_cast<float>(texture_height)};
    const int angle = view_turn_.flip ? (360 - view_turn_.rotate) % 360 : view_turn_.rotate;
    const Uint8 level = dimmed_ ? STALE_LEVEL : 255;
    if (SDL_SetTextureColorMod(texture_, level, level, level) != 0) {
      return std::unexpected("cannot draw the picture: " + sdl_error());
    }
    if (SDL_RenderCopyExF(renderer_, texture_, nullptr, &target, angle, nullptr,
                          view_turn_.flip ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE) != 0) {
      return std::unexpected("cannot draw the picture: " + sdl_error());
    }
    if (auto drawn = draw_pointer(x, y, width / shown_width); !drawn) return drawn;
  }
  SDL_RenderPresent(renderer_);
  return {};
}

std::expected<void, std::string> Window::draw_pointer(double x, double y, double scale) {
  if (!pointer_shown_ || !pen_ || !have_picture_) return {};
  // Pen reports are upright; the picture shown carries the stream's turn and the view's.
  const auto mark =
      pointer_mark(*pen_, then(settings_.pen_turn, view_turn_), std::clamp(scale, 0.5, 1.5));
  if (!mark) return {};
  // Only over the picture, not the bars beside it.
  const auto [shown_width, shown_height] = shown_size();
  const SDL_Rect clip{static_cast<int>(x), static_cast<int>(y),
                      static_cast<int>(std::lround(shown_width * scale)),
                      static_cast<int>(std::lround(shown_height * scale))};
  std::vector<SDL_Rect> spans;
  const auto collect = [&spans](const PointerMark& shape, double at_scale, double left,
                                double top) {
    spans.clear();
    for_each_span(shape, at_scale, left, top, [&spans](int row, int from, int to) {
      if (to > from) spans.push_back({from, row, to - from, 1});
    });
  };
  // A red mark edged in white: seen on white paper and on black ink, and never taken for ink.
  PointerMark edge = *mark;
  edge.radius += 1.5;
  edge.line += 3;
  // The mark's size is in window pixels already: its centre alone is scaled.
  const auto place = [&](PointerMark shape) {
    shape.x *= scale;
    shape.y *= scale;
    return shape;
  };
  if (SDL_RenderSetClipRect(renderer_, &clip) != 0) {
    return std::unexpected("cannot draw the pointer: " + sdl_error());
  }
  for (const auto& [shape, colour] : {std::pair{place(edge), SDL_Color{255, 255, 255, 255}},
                                      std::pair{place(*mark), SDL_Color{220, 30, 30, 255}}}) {
    collect(shape, 1.0, x, y);
    if (SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a) != 0 ||
        (!spans.empty() &&
         SDL_RenderFillRects(renderer_, spans.data(), static_cast<int>(spans.size())) != 0)) {
      return std::unexpected("cannot draw the pointer: " + sdl_error());
    }
  }
  if (SDL_RenderSetClipRect(renderer_, nullptr) != 0) {
    return std::unexpected("cannot draw the pointer: " + sdl_error());
  }
  return {};
}

std::string Window::title_text(const PictureExchange::State& state) const {
  std::string title = settings_.title;
  if (!have_picture_) {
    title += " - waiting for the first picture";
  } else {
    const double kilobytes = state.figures.kilobytes_per_pass;
    char figures[160];
    std::snprintf(figures, sizeof figures, " - %.1f passes/s, %.*f KB a pass, delay %.0f ms",
                  state.figures.passes_per_second, kilobytes < 10 ? 1 : 0, kilobytes, delay_ms_);
    title += figures;
  }
  if (!state.recording.empty()) title += " - " + state.recording;
  if (state.resting && !state.ended && state.stale_reason.empty()) title += " - resting";
  if (!state.no_pointer.empty() && !state.ended) title += " - no pointer: " + state.no_pointer;
  if (state.ended) {
    title += " - ended";
    if (!state.stale_reason.empty()) title += ": " + state.stale_reason;
  } else if (!state.stale_reason.empty()) {
    title += " - stale: " + state.stale_reason;
  }
  return title;
}

std::expected<void, std::string> Window::run(PictureExchange& exchange) {
  auto waker = std::make_shared<Waker>();
  waker->type = wake_event_;
  const auto subscription = exchange.subscribe(
      {.keep = Keep::newest, .queue_limit = 1, .wake = [waker] { waker->wake(); }});

  TakenPicture shown;
  std::vector<PenReport> pens;
  bool pen_unmeasured = false;  // the shown pen report's delay is still to be reported
  bool redraw = true;           // the window shows something else than it should
  bool unmeasured = false;      // the shown picture's delay is still to be measured
  for (;;) {
    const PictureExchange::State state = exchange.state();
    if (!state.failure.empty()) return {};
    // Another output ended the run, or the producer did: the window goes with it.
    if (exchange.stopping()) return {};
    // A picture that is no longer live (the stream broke or ended) is dimmed, so that it is seen
    // as old even in fullscreen, where no title shows.
    if (const bool stale = state.ended || !state.stale_reason.empty(); stale != dimmed_) {
      dimmed_ = stale;
      redraw = true;
    }
    if (subscription->take_pen(pens)) {
      // Only the newest place counts; the pointer moves with every report, not with passes.
      const bool was_visible = pen_ && pen_->in_range;
      pen_ = pens.back();
      if (pointer_shown_ && (was_visible || pen_->in_range)) {
        redraw = true;
        pen_unmeasured = report_delays_ && pen_->in_range;
      }
    }
    if (subscription->take(shown)) {
      const bool resized =
          shown.picture->width != picture_width_ || shown.picture->height != picture_height_;
      if (auto uploaded = upload(*shown.picture); !uploaded) return uploaded;
      if (resized) fit_window(1.0);
      have_picture_ = true;
      redraw = true;
      unmeasured = true;
    }
    const bool visible =
        (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) == 0;
    if (redraw && visible) {
      if (auto drawn = draw(); !drawn) return drawn;
      redraw = false;
      if (pen_unmeasured && have_picture_) {
        pen_unmeasured = false;
        const auto now = Clock::now();
        char line[128];
        std::snprintf(line, sizeof line,
                      "pixrelay-view: pointer shown %.3f ms after its report arrived, at %.6f s",
                      std::chrono::duration<double, std::milli>(now - pen_->arrived).count(),
                      std::chrono::duration<double>(now.time_since_epoch()).count());
        std::fputs((std::string(line) + "\n").c_str(), stderr);
      }
      if (unmeasured) {
        delay_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - shown.arrived).count();
        unmeasured = false;
        if (report_delays_) {
          char line[96];
          std::snprintf(line, sizeof line,
                        "pixrelay-view: picture %llu shown %.3f ms after its last byte",
                        static_cast<unsigned long long>(shown.number), delay_ms_);
          std::fputs((std::string(line) + "\n").c_str(), stderr);
        }
      }
    }
    if (std::string title = title_text(state); title != title_) {
      SDL_SetWindowTitle(window_, title.c_str());
      title_ = std::move(title);
    }

    SDL_Event event;
    if (SDL_WaitEvent(&event) == 0) return std::unexpected("the window failed: " + sdl_error());
    bool quit = false;
    do {
      if (event.type == wake_event_) {
        waker->handled();
        continue;
      }
      switch (event.type) {
        case SDL_QUIT:
          quit = true;
          break;
        case SDL_WINDOWEVENT:
          switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
              quit = true;
              break;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_EXPOSED:
              // A window manager frames the window after it is made: once the frame is known
              // the window must fit with it.
              if (!framed_) refit_with_frame();
              redraw = true;
              break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_RESTORED:
              redraw = true;
              break;
            default:
              break;
          }
          break;
        case SDL_KEYDOWN:
          exchange.nudge();
          switch (event.key.keysym.sym) {
            case SDLK_q:
            case SDLK_ESCAPE:
              quit = true;
              break;
            case SDLK_r:
              if ((event.key.keysym.mod & KMOD_SHIFT) != 0) {
                if (event.key.repeat == 0) exchange.press(PictureExchange::RecordKey::start_stop);
                break;
              }
              turn_view();
              redraw = true;
              break;
            case SDLK_SPACE:
              if (event.key.repeat == 0) exchange.press(PictureExchange::RecordKey::pause);
              break;
            case SDLK_f:
              if (event.key.repeat == 0) toggle_fullscreen();
              break;
            case SDLK_p:
              if (event.key.repeat == 0) {
                pointer_shown_ = !pointer_shown_;
                redraw = true;
              }
              break;
            case SDLK_s:
              if (event.key.repeat == 0) save_screenshot(shown.picture.get());
              break;
            default:
              break;
          }
          break;
        case SDL_RENDER_TARGETS_RESET:
          redraw = true;
          break;
        case SDL_RENDER_DEVICE_RESET:
          // The renderer lost its textures: make the picture's anew.
          if (texture_ != nullptr) SDL_DestroyTexture(texture_);
          texture_ = nullptr;
          if (have_picture_) {
            if (auto uploaded = upload(*shown.picture); !uploaded) return uploaded;
          }
          redraw = true;
          break;
        default:
          break;
      }
    } while (!quit && SDL_PollEvent(&event) != 0);
    if (quit) {
      exchange.request_stop();
      return {};
    }
  }
}

}  // namespace pixrelay::view

namespace pixrelay::view {
namespace {

class WindowOutput final : public Output {
 public:
  explicit WindowOutput(const WindowSettings& settings) : settings_(settings) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    auto opened = Window::open(settings_);
    if (!opened) return std::unexpected(opened.error());
    window_ = std::move(*opened);
    exchange_ = &exchange;
    return {};
  }

  void run() override {
    if (auto ran = window_->run(*exchange_); !ran) failure_ = ran.error();
  }

  OutputResult finish() override {
    window_.reset();
    return {.failure = failure_, .done_before_stream_fault = false, .notes = {}};
  }

  bool on_main_thread() const override { return true; }
  bool ends_run() const override { return true; }
  bool handles_stop_signals() const override { return true; }

 private:
  WindowSettings settings_;
  std::unique_ptr<Window> window_;
  PictureExchange* exchange_ = nullptr;
  std::optional<std::string> failure_;
};

}  // namespace

std::unique_ptr<Output> make_window_output(const WindowSettings& settings) {
  return std::make_unique<WindowOutput>(settings);
}

}  // namespace pixrelay::view
