#pragma once
// A completion handler that a connection's operation calls on the
// connection's strand, passed on to run on the executor of the handler it
// wraps (for a caller that came with a completion token, e.g. a coroutine
// of another strand). Its cancellation slot is the wrapped handler's.

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "core/spawner/task_spawner.hpp"

namespace pelorin::spawner {

template <class Handler>
class OnOwnExecutor {
 public:
  OnOwnExecutor(Handler handler, Strand strand) : handler_(std::move(handler)), strand_(std::move(strand)) {}

  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  // On the strand: at once when the handler's executor is that strand's
  // kind of executor and runs here, else through it.
  template <class... Args>
  void operator()(Args&&... args) {
    auto executor = boost::asio::get_associated_executor(handler_, strand_);
    boost::asio::dispatch(executor, boost::asio::append(std::move(handler_), std::forward<Args>(args)...));
  }

 private:
  Handler handler_;
  Strand strand_;
};

}  // namespace pelorin::spawner
