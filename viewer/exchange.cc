#include "exchange.h"

#include <utility>

namespace pixrelay::view {

void PictureExchange::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void PictureExchange::wake() {
  changed_.notify_all();
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

void PictureExchange::publish(Picture& picture, Clock::time_point arrived) {
  {
    std::lock_guard lock(mutex_);
    std::swap(newest_.picture, picture);
    newest_.arrived = arrived;
    newest_.number = ++state_.newest;
  }
  wake();
}

void PictureExchange::update_figures(const StreamFigures& figures) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    state_.figures = figures;
    const auto now = Clock::now();
    if (now - last_figures_wake_ >= std::chrono::milliseconds(250)) {
      last_figures_wake_ = now;
      due = true;
    }
  }
  if (due) wake();
}

void PictureExchange::set_stale(std::string reason, bool final) {
  {
    std::lock_guard lock(mutex_);
    state_.stale_reason = std::move(reason);
    state_.ended = state_.ended || final;
  }
  wake();
}

void PictureExchange::set_live() {
  {
    std::lock_guard lock(mutex_);
    state_.stale_reason.clear();
  }
  wake();
}

void PictureExchange::fail(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (state_.failure.empty()) state_.failure = std::move(message);
    state_.ended = true;
  }
  wake();
}

bool PictureExchange::take(Shown& into) {
  std::lock_guard lock(mutex_);
  if (newest_.number <= into.number) return false;
  // Copied, not swapped, so that several consumers (the window and a video) can take it; a
  // copy of a picture is cheap beside its conversion and reuses the consumer's storage.
  into.picture.width = newest_.picture.width;
  into.picture.height = newest_.picture.height;
  into.picture.gray.assign(newest_.picture.gray.begin(), newest_.picture.gray.end());
  into.arrived = newest_.arrived;
  into.number = newest_.number;
  return true;
}

bool PictureExchange::wait_newer(std::uint64_t number) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return newest_.number > number || state_.ended || stop_; });
  return newest_.number > number;
}

void PictureExchange::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool PictureExchange::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

PictureExchange::State PictureExchange::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace pixrelay::view
