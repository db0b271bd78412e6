#pragma once
// A core log line as the logging.LogRecord the logger "pelorin_remote"
// handles: its level, its text, `created` when its event happened,
// `pathname` the module's native part (module "pelorin_remote") and
// `funcName` the part that wrote it (the operation of a call's lines, else
// "connect", "end", "send", "receive"...), and the extra fields every
// record of the module carries, None where they do not apply:
// pelorin_host, pelorin_port, pelorin_name (the connection's), request_id,
// operation, duration_ms and outcome (the call's).

#include "python/capi/ref.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace pelorin::python {

// Python's level of each core level.
int python_level(log::Level level) noexcept;

// A line on its way from a runtime thread to the logger, owning what it
// says.
struct CoreLine {
  explicit CoreLine(const log::Record& record)
      : level(record.level),
        text(record.text),
        time(record.time),
        where(record.context.where),
        peer(record.context.peer),
        call(record.context.call) {}
  CoreLine(log::Level level, std::string text, std::string_view where)
      : level(level), text(std::move(text)), time(std::chrono::system_clock::now()), where(where) {}

  log::Level level;
  std::string text;
  std::chrono::system_clock::time_point time;
  std::string_view where;  // static
  std::shared_ptr<const log::Peer> peer;
  std::optional<log::CallFacts> call;  // its views are static
};

// Hands `line` to `logger` as a record, unless the logger is not enabled
// for its level. GIL held; 0, or -1 with the Python error set. Not
// noexcept: on the forwarding thread, a call into Python may be ended by
// the interpreter's exit unwinding it.
int handle_core_line(PyObject* logger, const CoreLine& line);

}  // namespace pelorin::python
