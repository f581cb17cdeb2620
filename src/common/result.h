/*
 * Holds either a value or an error in one variant, index 0 for the value and 1 for the error.
 * err() wraps an error so the constructors can tell the two apart even when T and E are one type.
 * Each accessor asserts the matching side, which is checked only in builds with asserts enabled.
 */
#pragma once
// Errors are values: every fallible call returns Result<T, E>, a small std::expected stand-in.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

template <class E>
struct Err {
  E error;
};
// Decays its argument: err("no file") gives Err<const char*>, which the Result constructor then
// converts into an E such as std::string.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Err<G> e) : e_(std::move(e.error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { assert(!ok_); return e_; }
  E&& error() && { assert(!ok_); return std::move(e_); }

 private:
  // E must be default-constructible, since a successful result still holds one.
  E e_{};
  bool ok_ = true;
};

}  // namespace quorvane
