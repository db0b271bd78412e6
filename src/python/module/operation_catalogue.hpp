#pragma once
// _native._operations: the catalogue (core/operations/catalogue.hpp) as
// Python reads it, for the package's blocking API, its stub, the
// command-line tool and the testing kit.

#include "python/capi/ref.hpp"

namespace pelorin::python {

// A tuple with one dict per operation, in the catalogue's order: "name",
// "parameters" (a tuple of str), "result" (the result class), "summary",
// "returns", "document" (the GraphQL document it sends), "command",
// "command_summary", "command_description" and "parameter_help" (a tuple
// of str, one per parameter). A new reference, or null with the Python
// error set. GIL held.
PyObject* operation_catalogue();

}  // namespace pelorin::python
