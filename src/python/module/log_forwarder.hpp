#pragma once
// The core's log lines, in Python's logging: logger "pelorin_remote", the
// core's levels error, warn, info, debug and trace as ERROR, WARNING, INFO,
// DEBUG and TRACE (5). The module gives the logger a NullHandler, so nothing
// is printed unless the application configures logging.
//
// Runtime threads only push a line into a bounded queue, without the GIL. A
// daemon thread of the interpreter, started by the first connect(), hands
// the lines to the logger as records (log_record.hpp), dated when they were
// written, within moments and, at least once a second (and
// at every connect), takes a snapshot of the levels the logger is enabled
// for into the core's filter: a line nobody would see is never formatted.
// A forked child leaves the parent's forwarding behind; its first connect()
// starts afresh.

#include "python/capi/ref.hpp"

namespace pelorin::python {

// At module initialisation: the TRACE level name and the NullHandler. GIL
// held; 0, or -1 with the Python error set.
int install_logging();

// At every connect(): refreshes the level snapshot and starts the
// forwarding thread if it does not run yet. GIL held; 0, or -1 with the
// Python error set. May throw (std::bad_alloc): call it inside guard_entry.
int forward_logs();

// At every connect(), after forward_logs(): until it has one, asks
// pelorin_remote._otel.install() for an observer of calls and connections
// (a callable, or None while the application has set up no telemetry), and
// once given one, hands it the core's observed events (observer.hpp) in
// batches, as lists of tuples (observed_event.hpp), on the forwarding
// thread. GIL held; 0, or -1 with the Python error set.
int observe_if_asked();

// From the exit hook, GIL held: the forwarding thread hands on what it has
// and ends; waited for up to a second.
void stop_forwarding_logs();

}  // namespace pelorin::python
