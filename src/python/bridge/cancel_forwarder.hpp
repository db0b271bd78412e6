#pragma once
// CancelForwarder: the done-callback that spawn_awaitable attaches to each
// future. When the future ends cancelled, it asks the worker to abandon the
// operation; it does so at most once.

#include "python/bridge/call.hpp"

namespace pelorin::python {

// A new CancelForwarder holding `link`, or null with the Python error set.
Ref new_cancel_forwarder(std::shared_ptr<detail::CancelLink> link);

}  // namespace pelorin::python
