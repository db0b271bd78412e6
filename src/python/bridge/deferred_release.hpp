#pragma once
// References that threads without the GIL let go of: queued, and released
// by the next entry into the module.

#include "python/capi/ref.hpp"

namespace pelorin::python {

// Queues a reference for release; safe on any thread, with or without the
// GIL. The queue is emptied by release_deferred().
void release_later(PyObject* object) noexcept;

// Releases the queued references. GIL held. Every entry point of the module
// calls it, so the queue never outlives the next call into the module.
void release_deferred();

}  // namespace pelorin::python
