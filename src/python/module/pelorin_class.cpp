/*
 * Gives the Pelorin class its methods. MethodTable, specialised for the catalogue's OperationList,
 * lays out one static PyMethodDef array. pelorin_class passes that array to pelorin_class_with,
 * and new_pelorin makes instances of the resulting class. The array's order is fixed: each
 * operation's awaitable method, then close, set_auth_token and the async context methods, then
 * _connect_blocking, each operation's blocking method, and _close_blocking.
 */
#include "python/module/pelorin_class.hpp"

#include <utility>

#include "python/module/connect_blocking.hpp"
#include "python/operations/blocking.hpp"
#include "python/operations/catalogue_methods.hpp"
#include "python/operations/methods.hpp"

namespace pelorin::python {

namespace {

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;
using operations::as_cfunction;

// The operations' methods, awaitable and blocking (catalogue_methods.hpp),
// then the others.
template <class... Descriptors>
struct MethodTable;
// Only this partial specialisation is defined; it unpacks the descriptors. Any argument other than
// an OperationList fails to compile.
template <class... Descriptors>
struct MethodTable<pelorin::operations::OperationList<Descriptors...>> {
  // As a static inline array it has static storage, so the class can keep pointing at it. The
  // final all-null entry is the sentinel that CPython needs.
  static inline PyMethodDef methods[] = {
      operations::awaitable_method_def<Descriptors>()...,
      {"close", as_cfunction(operations::close), kFastKeywords, operations::close_doc},
      {"set_auth_token", as_cfunction(operations::set_auth_token), kFastKeywords, operations::set_auth_token_doc},
      {"__aenter__", as_cfunction(operations::aenter), kFastKeywords, operations::aenter_doc},
      {"__aexit__", as_cfunction(operations::aexit), METH_FASTCALL, operations::aexit_doc},
      // What pelorin_remote.sync wraps (connect_blocking.hpp, blocking.hpp).
      {"_connect_blocking", as_cfunction(connect_blocking), METH_STATIC | kFastKeywords, connect_blocking_doc},
      operations::blocking_method_def<Descriptors>()...,
      {"_close_blocking", as_cfunction(operations::close_blocking), METH_FASTCALL, operations::close_blocking_doc},
      {nullptr, nullptr, 0, nullptr},
  };
};

}  // namespace

PyObject* pelorin_class() {
  return pelorin_class_with(MethodTable<pelorin::operations::Catalogue>::methods);
}

PyObject* new_pelorin(GuardedPelorin inner, std::string url) {
  PyObject* type_object = pelorin_class();
  // If the class cannot be made, the null and its error pass straight to the caller.
  if (!type_object) return nullptr;
  return new_pelorin_of(type_object, std::move(inner), std::move(url));
}

}  // namespace pelorin::python
