#pragma once
// The module's class Pelorin: the instances of objects/pelorin_type.hpp with
// the methods of operations/ and connect_blocking.hpp.

#include "python/capi/ref.hpp"

#include <string>

#include "python/objects/pelorin_type.hpp"

namespace pelorin::python {

// The class object, made on first use. Borrowed; null with the Python error
// set on failure.
PyObject* pelorin_class();

// A new instance taking over `inner`, shown by repr() with `url` (see
// shown_url()); null with the Python error set.
PyObject* new_pelorin(GuardedPelorin inner, std::string url);

}  // namespace pelorin::python
