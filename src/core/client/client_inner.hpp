#pragma once
// ClientInner: what ties a connection's background loops to its client.
// Dropping it closes the socket (no close frame) and cancels both loops.

#include <functional>
#include <memory>
#include <utility>

#include "core/client/pending_requests.hpp"
#include "core/spawner/task_spawner.hpp"

namespace pelorin::client {

class ClientInner {
 public:
  // `close_connection` closes the socket; it is called once, from the
  // destructor, and must be non-blocking and callable from any thread.
  ClientInner(spawner::TaskHandle receiver_handle, spawner::TaskHandle sender_handle,
              std::shared_ptr<PendingRequests> operations, std::function<void()> close_connection)
      : receiver_handle(std::move(receiver_handle)),
        sender_handle(std::move(sender_handle)),
        operations(std::move(operations)),
        close_connection_(std::move(close_connection)) {}
  ClientInner(const ClientInner&) = delete;
  ClientInner& operator=(const ClientInner&) = delete;
  ~ClientInner() {
    if (close_connection_) close_connection_();
  }

  spawner::TaskHandle receiver_handle;
  spawner::TaskHandle sender_handle;
  std::shared_ptr<PendingRequests> operations;

 private:
  std::function<void()> close_connection_;
};

}  // namespace pelorin::client
