#pragma once
// The one catch at the edge between the interpreter and our C++: a function the interpreter calls
// (a property getter or setter, a method, a constructor) goes into its slot or table row through
// `guarded`, so a C++ exception its work throws (std::bad_alloc from any allocation, a library's
// own) is raised as a Python exception. Unwinding into the interpreter's C frames would end the
// process.
#include "sdk/python/args.h"

#include <exception>
#include <type_traits>

namespace quorvane::py {

// Runs `body` (the work of one entry point, returning a new reference or a status); when it
// throws, raises the exception's Python form and returns the entry point's failure value.
template <class Body>
auto call_guarded(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  static_assert(std::is_same_v<R, PyObject*> || std::is_same_v<R, int>,
                "an entry point returns an object (nullptr on failure) or a status (-1 on failure)");
  try {
    return body();
  } catch (...) {
    exception_to_py(std::current_exception()).raise();
  }
  if constexpr (std::is_same_v<R, int>) {
    return -1;
  } else {
    return nullptr;
  }
}

template <class Fn>
struct Guard;
template <class R, class... Args>
struct Guard<R (*)(Args...)> {
  template <R (*Fn)(Args...)>
  static R call(Args... args) noexcept {
    return call_guarded([&] { return Fn(args...); });
  }
};

// `Fn` as an entry point for a slot or a table row: same signature, nothing thrown.
template <auto Fn>
inline constexpr auto guarded = &Guard<decltype(Fn)>::template call<Fn>;

}  // namespace quorvane::py
