#pragma once
// ClientInner: what ties a connection's background loops to its client.
// Dropping it closes the socket (no close frame) and cancels the loops.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/connection_end.hpp"
#include "core/client/pending_requests.hpp"
#include "core/log/log.hpp"
#include "core/spawner/task_spawner.hpp"

namespace pelorin::client {

namespace conn {
class DirectWriter;
}

class ClientInner {
 public:
  using CloseGracefully = std::function<boost::asio::awaitable<void>()>;

  // `close_connection` closes the socket; it is called once, from the
  // destructor, and must be non-blocking and callable from any thread.
  // `close_gracefully` is the application's close (see ConnectionHandle).
  ClientInner(spawner::Strand strand, spawner::TaskHandle receiver_handle, spawner::TaskHandle sender_handle,
              std::shared_ptr<PendingRequests> operations,
              std::shared_ptr<ConnectionEnd> end, std::function<void()> close_connection,
              CloseGracefully close_gracefully)
      : strand(std::move(strand)),
        receiver_handle(std::move(receiver_handle)),
        sender_handle(std::move(sender_handle)),
        operations(std::move(operations)),
        end(std::move(end)),
        close_gracefully(std::move(close_gracefully)),
        close_connection_(std::move(close_connection)) {}
  ClientInner(const ClientInner&) = delete;
  ClientInner& operator=(const ClientInner&) = delete;
  ~ClientInner() {
    if (close_connection_) close_connection_();
  }

  spawner::Strand strand;  // the connection's: its stream and loops live there
  spawner::TaskHandle receiver_handle;
  spawner::TaskHandle sender_handle;
  std::shared_ptr<PendingRequests> operations;
  std::shared_ptr<ConnectionEnd> end;
  CloseGracefully close_gracefully;
  std::shared_ptr<const log::Peer> peer;  // how the connection's log lines name it
  // ws:// only: the caller's own write of a request while the connection is idle.
  std::shared_ptr<conn::DirectWriter> direct_writer;

 private:
  std::function<void()> close_connection_;
};

}  // namespace pelorin::client
