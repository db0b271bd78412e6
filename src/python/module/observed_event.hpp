#pragma once
// An observed event (core/log/observer.hpp) as the tuple that
// pelorin_remote._otel reads:
//
//   (kind, time_ns, host, port, name, operation, request_id, duration_s,
//    outcome, call_id, counted, reason)
//
// kind "call_started", "call_ended", "connection_opened" or
// "connection_ended"; time_ns when it happened, in nanoseconds since the
// epoch; None where a field does not apply.

#include "python/capi/ref.hpp"

#include "core/log/observer.hpp"

namespace pelorin::python {

// A new tuple, or null with the Python error set. GIL held.
Ref event_tuple(const log::Event& event);

}  // namespace pelorin::python
