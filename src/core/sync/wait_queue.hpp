#pragma once
// The parking place shared by the waiting primitives of this directory: a
// FIFO of parked operations, each with an optional payload, guarded by the
// owning primitive's mutex. A parked operation is woken by completing it on
// its own executor; terminal (or any other) cancellation through its
// cancellation slot takes it out of the queue and completes it with
// operation_aborted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pelorin::sync::detail {

// A parked operation's completion handler, type-erased, with the executor
// it runs on. (Not asio::any_completion_handler: in Boost 1.81
// its move assignment wraps instead of moving, and constructing one hooks
// into the handler's cancellation slot, which park() uses itself.)
class WakeHandler {
 public:
  template <class H>
  static WakeHandler of(H&& handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    return WakeHandler(std::make_unique<Erased<std::decay_t<H>>>(std::forward<H>(handler)), std::move(executor));
  }

  // Queues the handler with `ec` on its executor; never runs it inline.
  // Deferred: when the waker runs on a runtime thread, that same thread
  // resumes the waiter as soon as the waker yields, instead of waking
  // another thread for it (one request then runs on one thread from the
  // caller to the write and from the read back to the caller).
  void post(boost::system::error_code ec) && {
    boost::asio::defer(executor_, [erased = std::move(erased_), ec]() mutable { erased->invoke(ec); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Erased final : Base {
    explicit Erased(H&& h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  WakeHandler(std::unique_ptr<Base> erased, boost::asio::any_io_executor executor)
      : erased_(std::move(erased)), executor_(std::move(executor)) {}

  std::unique_ptr<Base> erased_;
  boost::asio::any_io_executor executor_;
};

// Resumes a parked operation on its own executor. Never inline (it only
// posts), so it may be called with the owner's mutex held or from inside a
// cancellation slot's handler.
inline void wake(WakeHandler parked, boost::system::error_code ec = {}) { std::move(parked).post(ec); }

template <class Payload = std::monostate>
class WaitQueue {
 public:
  struct Entry {
    std::uint64_t id;
    WakeHandler handler;
    Payload payload;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  Entry& front() { return entries_.front(); }

  std::uint64_t push(WakeHandler handler, Payload payload) {
    std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(handler), std::move(payload)});
    return id;
  }

  Entry pop_front() {
    Entry entry = std::move(entries_.front());
    entries_.erase(entries_.begin());
    return entry;
  }

  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      Entry entry = std::move(*it);
      entries_.erase(it);
      return entry;
    }
    return std::nullopt;
  }

  std::vector<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  // A vector: the queues are short.
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Parks `handler` (any completion handler of void(error_code)) in
// `owner->*queue` with `payload`. First, under `owner->mutex`,
// `ready(*owner, payload)` may settle the wait at once by returning an
// error code (success included); nullopt parks. The handler runs once,
// never inline, on its associated executor, with the code that `ready`,
// the waker or the cancellation (through its associated slot) gave.
template <class Owner, class Payload, class Ready, class Handler>
void park_handler(std::shared_ptr<Owner> owner, WaitQueue<Payload> Owner::*queue, Payload payload, Ready& ready,
                  Handler&& handler) {
  std::unique_lock lock(owner->mutex);
  if (std::optional<boost::system::error_code> settled = ready(*owner, payload)) {
    wake(WakeHandler::of(std::forward<Handler>(handler)), *settled);
    return;
  }
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  std::uint64_t id = ((*owner).*queue).push(WakeHandler::of(std::forward<Handler>(handler)), std::move(payload));
  if (slot.is_connected()) {
    // The slot is emitted on the handler's own executor; the entry may
    // already have been woken from another thread, then this is a no-op.
    slot.assign([owner, queue, id](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      std::unique_lock lock(owner->mutex);
      std::optional<typename WaitQueue<Payload>::Entry> entry = ((*owner).*queue).take(id);
      lock.unlock();
      // The payload goes with the entry, outside the lock.
      if (entry) wake(std::move(entry->handler), boost::asio::error::operation_aborted);
    });
  }
}

// park_handler() for the awaiting coroutine: awaited, it yields a tuple of
// the error code. A plain function rather than a coroutine of its own: a
// park costs one coroutine frame (the initiation's), not two.
template <class Owner, class Payload, class Ready>
auto park(std::shared_ptr<Owner> owner, WaitQueue<Payload> Owner::*queue, Payload payload, Ready ready) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [owner = std::move(owner), queue, payload = std::move(payload), ready = std::move(ready)](auto handler) mutable {
        park_handler(std::move(owner), queue, std::move(payload), ready, std::move(handler));
      },
      token);
}

}  // namespace pelorin::sync::detail
