#pragma once
// Counts fork()s into a child process. What the bridge made before a fork
// (delivery queues, calls, connections) belongs to the parent's runtime and
// is left alone in the child, whose locks it may hold for ever: each one
// records the generation it was made in and compares it with this one.

namespace pelorin::python {

// Any thread, with or without the GIL (an atomic).
unsigned fork_generation() noexcept;

}  // namespace pelorin::python
