#include "exchange.h"

#include <algorithm>
#include <utility>

namespace pixrelay::view {
namespace {

// Pen reports come at up to a few hundred a second; a subscriber that looks less often than
// this many reports needs only the latest anyway.
constexpr std::size_t PEN_QUEUE_LIMIT = 256;

}  // namespace

// The order matters because several fields can be set at once: fail also sets ended, and a final
// set_stale leaves both a reason and ended.
StreamCondition StreamState::condition() const {
  if (!failure.empty()) return StreamCondition::failed;
  if (ended) return StreamCondition::ended;
  if (!stale_reason.empty()) return StreamCondition::stale;
  if (resting) return StreamCondition::resting;
  return StreamCondition::live;
}

// All of a slot is guarded by the exchange's mutex.
struct Subscription::Slot {
  Keep keep = Keep::newest;
  std::size_t queue_limit = 1;
  std::function<void()> wake;
  std::condition_variable changed;
  bool news = false;               // something came since the subscriber last waited
  std::uint64_t taken = 0;         // Keep::newest: the number of the last picture taken
  std::deque<TakenPicture> queue;  // Keep::every_change
  std::uint64_t dropped = 0;
  std::vector<PenReport> pens;
};

Subscription::Subscription(PictureExchange& exchange, std::shared_ptr<Slot> slot)
    : exchange_(exchange), slot_(std::move(slot)) {}

Subscription::~Subscription() { exchange_.unsubscribe(slot_.get()); }

bool Subscription::take(TakenPicture& into) {
  std::lock_guard lock(exchange_.mutex_);
  if (slot_->keep == Keep::every_change) {
    if (slot_->queue.empty()) return false;
    into = std::move(slot_->queue.front());
    slot_->queue.pop_front();
    return true;
  }
  if (!exchange_.newest_.picture || exchange_.newest_.number <= slot_->taken) return false;
  into = exchange_.newest_;
  slot_->taken = into.number;
  return true;
}

bool Subscription::take_pen(std::vector<PenReport>& into) {
  into.clear();
  std::lock_guard lock(exchange_.mutex_);
  // The swap leaves the caller's emptied vector in the slot, so the lock is not held for copying
  // reports.
  std::swap(into, slot_->pens);
  return !into.empty();
}

bool Subscription::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(exchange_.mutex_);
  const bool woken =
      slot_->changed.wait_until(lock, deadline, [&] { return slot_->news || exchange_.stop_; });
  // One flag covers all news so far, and pictures left in the queue don't raise it again: call
  // take until it returns false before waiting.
  slot_->news = false;
  return woken;
}

void Subscription::wait() {
  std::unique_lock lock(exchange_.mutex_);
  slot_->changed.wait(lock, [&] { return slot_->news || exchange_.stop_; });
  slot_->news = false;
}

std::uint64_t Subscription::dropped() const {
  std::lock_guard lock(exchange_.mutex_);
  return slot_->dropped;
}

StreamState Subscription::state() const { return exchange_.state(); }

bool Subscription::stopping() const { return exchange_.stopping(); }

std::unique_ptr<Subscription> PictureExchange::subscribe(SubscribeOptions options) {
  auto slot = std::make_shared<Subscription::Slot>();
  slot->keep = options.keep;
  slot->queue_limit = std::max<std::size_t>(1, options.queue_limit);
  slot->wake = std::move(options.wake);
  std::lock_guard lock(mutex_);
  const bool have_newest = newest_.picture != nullptr;
  if (slot->keep == Keep::every_change && have_newest) slot->queue.push_back(newest_);
  slot->news = have_newest;
  slots_.push_back(slot);
  return std::unique_ptr<Subscription>(new Subscription(*this, std::move(slot)));
}

void PictureExchange::unsubscribe(const Subscription::Slot* slot) {
  // Wake callbacks run under this lock, so one in progress finishes before the slot is removed.
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [&](const auto& held) { return held.get() == slot; });
}

// The caller holds mutex_.
void PictureExchange::notify_locked() {
  for (const auto& slot : slots_) {
    slot->news = true;
    slot->changed.notify_all();
    if (slot->wake) slot->wake();
  }
}

void PictureExchange::publish(Picture& picture, Clock::time_point arrived) {
  std::lock_guard lock(mutex_);
  auto published = std::make_shared<Picture>(std::move(picture));
  // The picture it replaces goes back to the producer unless a subscriber still holds it (or
  // a queue does). Only this lock's holder can copy the pointer, so the count cannot grow.
  std::shared_ptr<const Picture> replaced = std::move(newest_.picture);
  newest_.picture = published;
  newest_.arrived = arrived;
  newest_.number = ++state_.newest;
  for (const auto& slot : slots_) {
    if (slot->keep != Keep::every_change) continue;
    if (slot->queue.size() >= slot->queue_limit) {
      slot->queue.pop_back();
      ++slot->dropped;
    }
    slot->queue.push_back(newest_);
  }
  if (replaced && replaced.use_count() == 1) {
    picture = std::move(const_cast<Picture&>(*replaced));
    held_back_.reset();  // the producer has a buffer: no spare is kept for it
  } else {
    picture = Picture{};
    if (replaced) held_back_ = std::move(replaced);
  }
  notify_locked();
}

void PictureExchange::take_back(Picture& picture) {
  std::lock_guard lock(mutex_);
  if (!picture.pixels.empty()) return;
  if (held_back_ && held_back_.use_count() == 1) {
    picture = std::move(const_cast<Picture&>(*held_back_));
    held_back_.reset();
    return;
  }
  // The newest itself, once every subscriber has taken it and let it go (a video converts it
  // into frames of its own): nobody can want it again, and the picture to come replaces it. A
  // subscriber that comes before that picture is published waits for it.
  if (!newest_.picture || newest_.picture.use_count() != 1) return;
  for (const auto& slot : slots_) {
    if (slot->keep == Keep::newest && slot->taken < newest_.number) return;
  }
  picture = std::move(const_cast<Picture&>(*newest_.picture));
  newest_.picture.reset();
}

void PictureExchange::publish_pen(const PenReport& report) {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    // At the limit the oldest report goes, so the latest pen position is kept.
    if (slot->pens.size() >= PEN_QUEUE_LIMIT) slot->pens.erase(slot->pens.begin());
    slot->pens.push_back(report);
  }
  notify_locked();
}

void PictureExchange::update_figures(const StreamFigures& figures) {
  std::lock_guard lock(mutex_);
  state_.figures = figures;
  const auto now = Clock::now();
  // Figures are stored on each call, but after a wake at 0 ms, updates at 100 and 200 ms wake
  // nobody and one at 300 ms does.
  if (now - last_figures_wake_ >= std::chrono::milliseconds(250)) {
    last_figures_wake_ = now;
    notify_locked();
  }
}

void PictureExchange::set_stale(std::string reason) {
  std::lock_guard lock(mutex_);
  state_.stale_reason = std::move(reason);
  notify_locked();
}

void PictureExchange::set_ended(std::string reason) {
  std::lock_guard lock(mutex_);
  state_.stale_reason = std::move(reason);
  state_.ended = true;
  notify_locked();
}

void PictureExchange::set_live() {
  std::lock_guard lock(mutex_);
  state_.stale_reason.clear();
  state_.resting = false;
  notify_locked();
}

void PictureExchange::set_resting(bool resting) {
  std::lock_guard lock(mutex_);
  // Repeating the current value wakes nobody.
  if (state_.resting == resting) return;
  state_.resting = resting;
  notify_locked();
}

void PictureExchange::set_no_pointer(std::string reason) {
  std::lock_guard lock(mutex_);
  if (state_.no_pointer == reason) return;
  state_.no_pointer = std::move(reason);
  notify_locked();
}

void PictureExchange::set_recording(std::string status) {
  std::lock_guard lock(mutex_);
  if (state_.recording == status) return;
  state_.recording = std::move(status);
  notify_locked();
}

void PictureExchange::press(RecordKey key) {
  std::lock_guard lock(mutex_);
  ++(key == RecordKey::start_stop ? state_.record_presses : state_.pause_presses);
  notify_locked();
}

void PictureExchange::nudge() {
  std::lock_guard lock(mutex_);
  ++state_.nudges;
}

void PictureExchange::fail(std::string message) {
  std::lock_guard lock(mutex_);
  // The message must not be empty, since condition() recognises a failure by its text.
  if (state_.failure.empty()) state_.failure = std::move(message);
  state_.ended = true;
  notify_locked();
}

void PictureExchange::request_stop() {
  std::lock_guard lock(mutex_);
  // Never reset, so from here on waits return at once and loops must check stopping.
  stop_ = true;
  notify_locked();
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
