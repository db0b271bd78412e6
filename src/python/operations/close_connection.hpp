#pragma once
// What closing a connection runs on the runtime, for Pelorin.close() and its
// blocking form alike.

#include <boost/asio/awaitable.hpp>

#include "python/bridge/call.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {

// The operation: the connection's closing handshake, however it ends.
inline auto closing_of(client::ConnectionHandle connection) {
  return [connection = std::move(connection)]() -> boost::asio::awaitable<Outcome<Ok>> {
    co_await connection.close();
    co_return ok_v;
  };
}

// Its result: None.
inline PyObject* closed_result(Ok&&) noexcept { Py_RETURN_NONE; }

}  // namespace pelorin::python::operations
