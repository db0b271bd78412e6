#include "python/module/pelorin_class.hpp"

#include <utility>

#include "python/module/connect_blocking.hpp"
#include "python/operations/blocking.hpp"
#include "python/operations/methods.hpp"

namespace pelorin::python {

namespace {

template <class Method>
constexpr PyCFunction as_cfunction(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef pelorin_methods[] = {
    {"query_system_info", as_cfunction(operations::query_system_info), kFastKeywords,
     operations::query_system_info_doc},
    {"start_script", as_cfunction(operations::start_script), kFastKeywords, operations::start_script_doc},
    {"stop_script", as_cfunction(operations::stop_script), kFastKeywords, operations::stop_script_doc},
    {"play_sequence", as_cfunction(operations::play_sequence), kFastKeywords, operations::play_sequence_doc},
    {"close", as_cfunction(operations::close), kFastKeywords, operations::close_doc},
    {"set_auth_token", as_cfunction(operations::set_auth_token), kFastKeywords, operations::set_auth_token_doc},
    {"__aenter__", as_cfunction(operations::aenter), kFastKeywords, operations::aenter_doc},
    {"__aexit__", as_cfunction(operations::aexit), METH_FASTCALL, operations::aexit_doc},
    // What pelorin_remote.sync wraps (connect_blocking.hpp, blocking.hpp).
    {"_connect_blocking", as_cfunction(connect_blocking), METH_STATIC | kFastKeywords, connect_blocking_doc},
    {"_query_system_info_blocking", as_cfunction(operations::query_system_info_blocking), METH_FASTCALL,
     operations::query_system_info_blocking_doc},
    {"_start_script_blocking", as_cfunction(operations::start_script_blocking), METH_FASTCALL,
     operations::start_script_blocking_doc},
    {"_stop_script_blocking", as_cfunction(operations::stop_script_blocking), METH_FASTCALL,
     operations::stop_script_blocking_doc},
    {"_play_sequence_blocking", as_cfunction(operations::play_sequence_blocking), METH_FASTCALL,
     operations::play_sequence_blocking_doc},
    {"_close_blocking", as_cfunction(operations::close_blocking), METH_FASTCALL, operations::close_blocking_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* pelorin_class() { return pelorin_class_with(pelorin_methods); }

PyObject* new_pelorin(GuardedPelorin inner, std::string url) {
  PyObject* type_object = pelorin_class();
  if (!type_object) return nullptr;
  return new_pelorin_of(type_object, std::move(inner), std::move(url));
}

}  // namespace pelorin::python
