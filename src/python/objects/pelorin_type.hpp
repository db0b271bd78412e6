#pragma once
// The Python class Pelorin: one connected remote system. An instance holds
// a share of the core facade, which guards its own use (Pelorin::reserve);
// each operation in flight holds another. Here: its instances and their
// life; its methods are the operations' (module/pelorin_class.cpp).

#include "python/capi/ref.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "core/connect/pelorin.hpp"

namespace pelorin::python {

using GuardedPelorin = std::shared_ptr<pelorin::Pelorin>;

// The class object with `methods` (which it keeps) as its methods, made on
// first use; the module's Pelorin is module/pelorin_class.hpp's. Borrowed;
// null with the Python error set on failure.
PyObject* pelorin_class_with(PyMethodDef* methods);

// A new instance of `type_object`, the class, taking over `inner`, shown by
// repr() with `url` (see shown_url()); null with the Python error set.
PyObject* new_pelorin_of(PyObject* type_object, GuardedPelorin inner, std::string url);

// The URL as a connected object shows it: without userinfo, query and
// fragment, and with the token, should it appear anywhere else, redacted.
std::string shown_url(std::string_view url, std::string_view token);

// Hides `token` from the URL that repr() shows, as it hides the others.
void pelorin_hide_in_url(PyObject* self, std::string_view token);

// The facade share of an instance of the class (a method's `self`).
const GuardedPelorin& pelorin_inner(PyObject* self) noexcept;

// The instance's handle for closing and watching its connection.
const client::ConnectionHandle& pelorin_connection(PyObject* self) noexcept;

// Notes that close() was called on the instance: dropped before the closing
// has ended, it does not warn of an unclosed connection.
void pelorin_note_close(PyObject* self) noexcept;

// False in a process forked from the one that opened the connection: the
// socket and the loops that serve it are the parent's.
bool pelorin_owns_connection(PyObject* self) noexcept;

}  // namespace pelorin::python
