#pragma once
// The process-wide background runtime: one worker thread per CPU available
// to the process (at least one), each running an io_context of its own.
// A connection is made on one worker and stays there: its loops, its calls'
// steps and their deliveries run on that thread, one at a time, with no
// strand and no hop to another thread. New connections go to the workers
// in turn. Created on first use under a lock; lives until the process ends.

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"

namespace pelorin::runtime {

// The runtime's first worker, the runtime created on the first call: where
// work that belongs to no connection is started. The error describes why
// the threads or the I/O driver could not be made.
Result<boost::asio::io_context*, std::string> get();

// The worker for new work that is to have a worker of its own (a connect,
// and the connection it makes): the runtime's workers in turn. `worker` is
// one of them (as get() gave it); a context of no runtime's comes back as it is.
boost::asio::io_context& next_worker(boost::asio::io_context& worker);

// Number of worker threads a new runtime gets: the CPUs of the affinity
// mask, reduced by a cgroup CPU quota where one is set, at least one.
std::size_t available_parallelism();

// Stops the runtime and joins its threads (interpreter exit). After this,
// is_stopping() is true and no task of the runtime may touch Python.
void shutdown();
bool is_stopping() noexcept;

}  // namespace pelorin::runtime
