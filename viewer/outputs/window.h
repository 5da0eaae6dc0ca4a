// The viewer's window: shows the newest picture of a PictureExchange, scaled to fit and turned
// as the user asks, with the stream's figures in its title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange.h"
#include "layout.h"
#include "outputs/output.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace pixrelay::view {

struct WindowSettings {
  /// A turn applied at display, on top of the pictures' own; the `r` key adds to it.
  Orientation turn;
  /// The title's first part; the figures follow it.
  std::string title = "pixrelay-view";
  /// Saved screenshots' paths go to standard error instead of standard output (when standard
  /// output carries a video).
  bool paths_to_stderr = false;
  /// The turn the pictures already carry (--rotate, --flip), which pen reports do not.
  Orientation pen_turn;
  /// The pointer shows where the pen is (`p` toggles it).
  bool pointer = true;
};

/// An SDL2 window. Open it, run it and destroy it on the main thread.
class Window {
 public:
  /// Opens a resizable window that fits the display's usable area, sized for the tablet's
  /// screen (turned by `settings.turn`). Only one may be open at a time. An error text
  /// "cannot open a window: <reason>; use --snapshot or --y4m" when there is no display (SDL's
  /// offscreen and dummy drivers count as none) or SDL fails.
  static std::expected<std::unique_ptr<Window>, std::string> open(const WindowSettings& settings);

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  /// Shows the exchange's pictures (subscribed for the newest only) until the user quits (`q`, Esc,
  /// the window closed, SIGINT or SIGTERM), and then calls `exchange.request_stop()`; or until the
  /// exchange fails, and then returns at once without stopping it (the caller reports the failure);
  /// or until something else asks the exchange to stop.
  /// After the stream's end the last picture stays, the title says the stream ended, and the window
  /// waits for the user to quit. Keys: `r` turns the view 90 degrees clockwise, `f` toggles
  /// fullscreen, `s` saves the picture as shown to a PNG in the current folder and prints its
  /// path, `p` hides or shows the pointer; every key nudges the exchange (a resting tablet
  /// wakes). The pointer is drawn over the picture's texture at each pen report, without
  /// uploading the picture again; it is never in a saved PNG. Sleeps while nothing changes: it
  /// draws only for a new picture, a pen report, a turn, or when the window needs it; its
  /// subscription wakes SDL's event loop.
  /// An error text only when the window itself fails (drawing, uploading a picture).
  ///
  /// With PIXRELAY_VIEW_REPORT_DELAYS set in the environment, every new picture's delay (the
  /// title's figure) also goes to standard error as a line "pixrelay-view: picture N shown
  /// D ms after its last byte", so that a benchmark can read each one instead of the title; and
  /// each pen report's pointer as "pixrelay-view: pointer shown D ms after its report arrived,
  /// at T s" (T on the steady clock, for a benchmark on the same machine).
  std::expected<void, std::string> run(PictureExchange& exchange);

 private:
  explicit Window(const WindowSettings& settings);

  std::expected<void, std::string> upload(const Picture& picture);
  std::expected<void, std::string> draw();
  std::expected<void, std::string> draw_pointer(double x, double y, double scale);
  void fit_window(double wanted_scale);
  void turn_view();
  void toggle_fullscreen();
  void save_screenshot(const Picture* picture) const;  // none: says so
  void refit_with_frame();
  [[nodiscard]] double windowed_scale() const;
  [[nodiscard]] std::pair<double, double> shown_size() const;
  [[nodiscard]] std::string title_text(const PictureExchange::State& state) const;

  WindowSettings settings_;
  Orientation view_turn_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  // The pictures' size before the view's turn: the tablet's screen until the first arrives.
  std::size_t picture_width_ = SCREEN_WIDTH;
  std::size_t picture_height_ = SCREEN_HEIGHT;
  PixelKind texture_kind_ = PixelKind::gray;  // what the texture takes: YUV, or XRGB8888
  std::vector<std::uint8_t> chroma_;          // the neutral U and V planes of a gray picture
  std::uint32_t wake_event_ = 0;
  bool have_picture_ = false;
  bool dimmed_ = false;           // the picture is drawn darker: the stream is stale or ended
  double delay_ms_ = 0;           // from the shown picture's last byte to its display
  bool report_delays_ = false;    // each delay also goes to standard error (see run)
  std::string title_;             // as last set, so that an unchanged title is not set again
  double windowed_scale_ = 1;     // the picture's scale in the window before fullscreen
  bool framed_ = false;           // the window manager's frame is known and the window fits it
  bool pointer_shown_ = true;     // `p` and --no-pointer hide it
  std::optional<PenReport> pen_;  // the newest pen report
};

/// The window as one of the run's outputs: opened at `start` (on the main thread, as SDL needs),
/// run on the main thread, and ending the run when the user quits. It catches Ctrl-C and
/// SIGTERM itself (SDL turns them into a quit).
[[nodiscard]] std::unique_ptr<Output> make_window_output(const WindowSettings& settings);

}  // namespace pixrelay::view
