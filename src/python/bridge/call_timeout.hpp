#pragma once
// A call's time limit: the TimeoutError of a call whose time is up, and the
// timer that ends an awaited call so. Either way the call is abandoned as a
// cancelled one is. GIL held.

#include "python/capi/ref.hpp"

namespace pelorin::python {

// Time limits this long are none: no timer could reach them.
inline constexpr double kLongestTimeout = 1e9;

// TimeoutError("the call did not complete within 0.5 s"), a new instance;
// null with the Python error set.
Ref timeout_error(double seconds);

// Bounds the call of `future` (one that spawn_awaitable() made) to
// `seconds`: once they have passed with the future still pending, the
// future fails with timeout_error(), and the call is abandoned (the
// future's forwarder sees it done). The timer goes when the future is done
// first. False with the Python error set (nothing armed then). On the
// future's loop's thread.
bool limit_call(PyObject* future, double seconds);

}  // namespace pelorin::python
