#pragma once
// The process-wide background runtime: one io_context run by one worker
// thread per CPU available to the process (at least one). Created on first
// use under a lock; lives until the process ends.

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"

namespace pelorin::runtime {

// The runtime, created on the first call. The error describes why the
// threads or the I/O driver could not be made.
Result<boost::asio::io_context*, std::string> get();

// Number of worker threads a new runtime gets: the CPUs of the affinity
// mask, reduced by a cgroup CPU quota where one is set, at least one.
std::size_t available_parallelism();

// Stops the runtime and joins its threads (interpreter exit). After this,
// is_stopping() is true and no task of the runtime may touch Python.
void shutdown();
bool is_stopping() noexcept;

}  // namespace pelorin::runtime
