#pragma once
// The module function connect(url, auth_token).

#include "python/capi/ref.hpp"

namespace pelorin::python {

// Its definition, for the module to create the function from.
extern PyMethodDef connect_def;

}  // namespace pelorin::python
