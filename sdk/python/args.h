#pragma once
// One argument parser for every method of the module: matching positional and keyword arguments
// to a parameter list, the conversions of each parameter kind, the note naming a refused
// parameter, and errors that can be made without the interpreter lock and raised later.
#include "sdk/python/pyref.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::py {

// Parameters of one method: display name "{cls}.{method}()", names in signature order, and how
// many leading ones are required. Nothing is positional-only or keyword-only; no catch-alls.
struct ParamSpec {
  const char* cls;
  const char* method;
  std::vector<const char*> names;
  std::size_t required;
};

// Fills out[i] with a borrowed reference to the argument of parameter i, or nullptr when it was
// not given. Returns false with TypeError set when the call does not match the parameters.
bool match_args(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions of one value; each returns nullopt with the interpreter's error set.
std::optional<std::string> to_text(PyObject* v);
// The same text as a view of the str's own UTF-8 form, valid while the str lives.
std::optional<std::string_view> to_text_view(PyObject* v);
std::optional<std::uint32_t> to_u32(PyObject* v);
std::optional<std::uint64_t> to_u64(PyObject* v);
std::optional<bool> to_flag(PyObject* v);
std::optional<double> to_real(PyObject* v);
// A `queries` argument: any sequence of texts, but never a text itself.
std::optional<std::vector<std::string>> to_texts(PyObject* v);

// Attaches "while processing '<param>'" to the error being raised (interpreters with add_note).
void note_parameter(const char* param);

// Converts a parameter whose default is None: absent and None both give nullopt in `out`.
// Returns false (error set, parameter noted) when the value is refused.
template <class T, class Conv>
bool optional_param(PyObject* v, const char* name, Conv conv, std::optional<T>& out) {
  out.reset();
  if (v == nullptr || v == Py_None) return true;
  auto converted = conv(v);
  if (!converted) {
    note_parameter(name);
    return false;
  }
  out = std::move(*converted);
  return true;
}

// Converts a parameter with another default (or a required one): None is refused like any
// other value of the wrong type; absent keeps `out` as it is.
template <class T, class Conv>
bool param(PyObject* v, const char* name, Conv conv, T& out) {
  if (v == nullptr) return true;
  auto converted = conv(v);
  if (!converted) {
    note_parameter(name);
    return false;
  }
  out = std::move(*converted);
  return true;
}

// An exception decided on a thread that may not hold the interpreter lock; the exception
// object is built only when it is raised.
struct PendingError {
  PyObject* type;  // a built-in exception class (immortal for our purposes)
  std::string message;

  static PendingError runtime(std::string msg) { return {PyExc_RuntimeError, std::move(msg)}; }
  static PendingError value(std::string msg) { return {PyExc_ValueError, std::move(msg)}; }
  // Raises it (needs the lock); always returns nullptr for `return err.raise();`.
  PyObject* raise() const;
  // Builds the exception object (needs the lock); nullptr with an error set on failure.
  PyObject* make() const;
};

// The Python exception of a C++ exception that reached the module's edge: MemoryError for
// std::bad_alloc, RuntimeError with the exception's text for anything else. Needs no interpreter
// lock; when even the text cannot be copied, MemoryError.
PendingError exception_to_py(const std::exception_ptr& e) noexcept;

// The remote client's error kinds and their Python exceptions.
enum class ClientErrorKind { Connection, Status, InvalidArgument, Timeout };
PendingError client_error_to_py(ClientErrorKind kind, std::uint16_t code, std::string message);

}  // namespace quorvane::py
