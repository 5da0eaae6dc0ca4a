// A channel that carries at most one value from one thread to another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pixrelay::sink {

enum class ReceiveError {
  TimedOut,      // the time limit passed with no value
  Disconnected,  // the sending end was released without a value
};

/// Makes a connected pair with `make_oneshot_channel<T>()`. Each end is move-only and may live
/// on its own thread; releasing an end tells the other.
template <class T>
class OneshotChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool sent = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard guard(state_->mutex);
        state_->sender_alive = false;
      }
      state_->changed.notify_all();
    }

    /// Hands `value` over without blocking. Returns false when the receiving end has already
    /// been released; `value` is then destroyed here. Only the first send can succeed.
    bool send(T value) {
      {
        std::lock_guard guard(state_->mutex);
        if (!state_->receiver_alive || state_->sent) return false;
        state_->value.emplace(std::move(value));
        state_->sent = true;
      }
      state_->changed.notify_all();
      return true;
    }

   private:
    friend class OneshotChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
    }

    /// Waits until a value arrives, the sending end is released, or `limit` has passed on the
    /// monotonic clock from now. A value that arrived before the sender went away is delivered.
    std::expected<T, ReceiveError> receive_for(std::chrono::steady_clock::duration limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      std::unique_lock guard(state_->mutex);
      state_->changed.wait_until(guard, deadline,
                                 [&] { return state_->value || !state_->sender_alive; });
      if (state_->value) {
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
      }
      if (!state_->sender_alive) return std::unexpected(ReceiveError::Disconnected);
      return std::unexpected(ReceiveError::TimedOut);
    }

   private:
    friend class OneshotChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

template <class T>
std::pair<typename OneshotChannel<T>::Sender, typename OneshotChannel<T>::Receiver>
make_oneshot_channel() {
  return OneshotChannel<T>::make();
}

}  // namespace pixrelay::sink
