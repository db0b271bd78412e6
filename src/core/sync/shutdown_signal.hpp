#pragma once
// A one-shot signal without a value. Dropping the sending end without
// firing counts as firing, so the receiving side learns of the end of its
// peer whichever way it ends. The receiving side can be polled (`fired()`)
// or given a listener that runs once, on the firing thread, when it fires.
//
//   auto [tx, rx] = sync::make_shutdown_signal();
//   rx.on_fire([i = queue_rx.interrupter()] { i.interrupt(); });
//   tx.fire();  // false when rx is gone

#include <functional>
#include <memory>
#include <utility>

namespace pelorin::sync {

namespace detail {
struct ShutdownState;
}

class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state);
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // Fires the signal; false when the receiving end is already gone.
  bool fire();

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver() = default;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
  ~ShutdownReceiver();

  // Fired, or the sending end dropped.
  bool fired() const;
  // Runs `listener` once when the signal fires (at once, here, if it has).
  void on_fire(std::function<void()> listener);

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();

}  // namespace pelorin::sync
