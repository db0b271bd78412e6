#pragma once
// A bounded multi-producer, single-consumer queue with a buffer of one item.
//
// - A producer that finds the buffer taken waits its turn (first come, first
//   served); its item is handed over as soon as the buffer frees.
// - The consumer can close the queue: waiting producers are woken and
//   refused, later sends are refused, and what is buffered can still be
//   received until the queue reports its end. Dropping the consumer closes.
// - The queue ends for the consumer once it is closed and empty, or once
//   every producer handle is gone and it is empty.
// - `interrupt()` wakes the consumer's receive without an item (any thread),
//   so that it can attend to something else; it stays set.
//
//   auto [tx, rx] = sync::make_bounded_queue<std::string>();
//   std::string item = "a";
//   if (tx.try_send(item) == QueueSender<std::string>::TrySend::kBusy)
//     tx.send_then(std::move(item), handler);  // handler(ec): queued, refused or cancelled
//   auto next = co_await rx.receive();         // item, QueueEnded or QueueInterrupted

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/sync/wait_queue.hpp"

namespace pelorin::sync {

struct QueueEnded {};
struct QueueInterrupted {};

namespace detail {
template <class T>
struct BoundedQueueState {
  std::mutex mutex;
  std::optional<T> buffer;
  WaitQueue<std::optional<T>> producers;  // each with the item it brings
  WaitQueue<> consumer;
  std::size_t senders = 0;
  bool closed = false;
  bool interrupted = false;

  bool has_item() const { return buffer.has_value() || !producers.empty(); }
  bool ended() const { return !has_item() && (closed || senders == 0); }

  // Moves the first waiting producer's item into the buffer.
  void admit_next() {
    if (buffer || producers.empty()) return;
    auto entry = producers.pop_front();
    buffer = std::move(entry.payload);
    wake(std::move(entry.handler));
  }

  void wake_consumer() {
    if (!consumer.empty()) wake(consumer.pop_front().handler);
  }
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_consumer();
  }

  // Queues the item at once when the buffer is free and nobody waits before
  // it (the item is moved from then): kQueued. kBusy leaves the item to
  // send_then(); kRefused (closed, or the consumer gone) leaves it too.
  enum class TrySend { kQueued, kBusy, kRefused };
  TrySend try_send(T& item) {
    if (!state_) return TrySend::kRefused;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return TrySend::kRefused;
    if (state_->buffer || !state_->producers.empty()) return TrySend::kBusy;
    state_->buffer.emplace(std::move(item));
    state_->wake_consumer();
    return TrySend::kQueued;
  }

  // Nothing is queued or waiting to be, and the consumer waits for the next
  // item: it is doing nothing with what was queued before.
  bool idle() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->closed && !state_->has_item() && !state_->consumer.empty();
  }

  // Queues the item once the buffer frees, after try_send() found the queue
  // busy: `handler(error_code)` runs once, never inline, on its associated
  // executor: success once the item is queued, shut_down when the queue
  // refuses it (closed, or the consumer gone, also while waiting),
  // operation_aborted when the handler's associated cancellation slot is
  // emitted first. The item is dropped when it is not queued.
  template <class Handler>
  void send_then(T item, Handler&& handler) {
    auto ready = &admit_if_room;
    detail::park_handler(state_, &detail::BoundedQueueState<T>::producers, std::optional<T>(std::move(item)), ready,
                         std::forward<Handler>(handler));
  }

 private:
  // A waiting send's check under the lock that parks it: the buffer may
  // have freed, or the queue closed, since try_send().
  static std::optional<boost::system::error_code> admit_if_room(detail::BoundedQueueState<T>& s,
                                                                std::optional<T>& payload) {
    if (s.closed) return boost::asio::error::shut_down;
    if (s.buffer || !s.producers.empty()) return std::nullopt;
    s.buffer = std::move(payload);
    s.wake_consumer();
    return boost::system::error_code{};
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  using Received = std::variant<T, QueueEnded, QueueInterrupted>;

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() {
    close();
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(state_->buffer);
    state_->buffer.reset();
  }

  // The next item; QueueEnded when the queue has ended; QueueInterrupted when
  // interrupt() was called and no item is there. Throws operation_aborted
  // when the awaiting coroutine is cancelled.
  boost::asio::awaitable<Received> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto item = take(*state)) co_return Received(std::in_place_index<0>, std::move(*item));
        if (state->ended()) co_return QueueEnded{};
        if (state->interrupted) co_return QueueInterrupted{};
      }
      auto [ec] = co_await detail::park(state, &detail::BoundedQueueState<T>::consumer, std::monostate{},
                                      [](detail::BoundedQueueState<T>& s, std::monostate&) {
                                        bool ready = s.has_item() || s.ended() || s.interrupted;
                                        return ready ? std::optional<boost::system::error_code>(std::in_place)
                                                     : std::nullopt;
                                      });
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // An item without waiting, if one is there.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

  // True when receive() would give an item at once.
  bool has_item() const {
    std::lock_guard lock(state_->mutex);
    return state_->has_item();
  }

  // How many producers wait for room, and whether a receive() waits for an
  // item (suspended, not yet woken). Read-only, for tests and diagnostics:
  // either may change at once.
  std::size_t waiting_senders() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->producers.size();
  }
  bool receiving() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->consumer.empty();
  }

  // Refuses every waiting and every later producer. Buffered items stay
  // receivable.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    auto refused = state_->producers.take_all();
    lock.unlock();
    for (auto& entry : refused) detail::wake(std::move(entry.handler), boost::asio::error::shut_down);
  }

  // Thread-safe handle that wakes this receiver (see interrupt()).
  class Interrupter {
   public:
    void interrupt() const {
      auto state = state_.lock();
      if (!state) return;
      std::unique_lock lock(state->mutex);
      state->interrupted = true;
      state->wake_consumer();
    }

   private:
    friend class QueueReceiver;
    explicit Interrupter(std::weak_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::BoundedQueueState<T>> state_;
  };
  Interrupter interrupter() const { return Interrupter(state_); }

 private:
  static std::optional<T> take(detail::BoundedQueueState<T>& state) {
    if (!state.buffer) return std::nullopt;
    std::optional<T> item = std::move(state.buffer);
    state.buffer.reset();
    if (!state.closed) state.admit_next();
    return item;
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue() {
  auto state = std::make_shared<detail::BoundedQueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace pelorin::sync
