#pragma once
// An unbounded channel with any number of senders and one receiver. A send
// never blocks; the receiver learns when every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wordwhirl {

namespace channel_detail {

template <class T>
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> messages;
  int senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : queue_(other.queue_) { attach(); }
  Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the message is then dropped.
  bool send(T message) const {
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->receiver_alive) return false;
      queue_->messages.push_back(std::move(message));
    }
    queue_->ready.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::Queue<T>> queue) : queue_(std::move(queue)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  void detach() {
    if (!queue_) return;
    {
      std::lock_guard lock(queue_->mutex);
      --queue_->senders;
    }
    queue_->ready.notify_all();
  }

  std::shared_ptr<channel_detail::Queue<T>> queue_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    queue_->messages.clear();
  }

  // The next message in send order; none once the queue is empty and every
  // sender has been dropped.
  std::optional<T> receive() {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait(lock, [&] { return !queue_->messages.empty() || queue_->senders == 0; });
    std::optional<T> message;
    if (queue_->messages.empty()) return message;
    message.emplace(std::move(queue_->messages.front()));
    queue_->messages.pop_front();
    return message;
  }

  // Like receive, but gives up at `deadline`, setting `timed_out`.
  template <class Clock, class Duration>
  std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline,
                                 bool& timed_out) {
    std::unique_lock lock(queue_->mutex);
    timed_out = !queue_->ready.wait_until(
        lock, deadline, [&] { return !queue_->messages.empty() || queue_->senders == 0; });
    std::optional<T> message;
    if (timed_out || queue_->messages.empty()) return message;
    message.emplace(std::move(queue_->messages.front()));
    queue_->messages.pop_front();
    return message;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<channel_detail::Queue<T>> queue_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto queue = std::make_shared<channel_detail::Queue<T>>();
  return {Sender<T>(queue), Receiver<T>(queue)};
}

}  // namespace wordwhirl
