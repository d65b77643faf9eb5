// Errors as values: Result<T, E> holds either a value or an error, the small
// subset of std::expected (C++23) this code base needs.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun {

// Marks a value as an error on its way into a Result, so that a Result whose value and error types
// are the same can still tell the two apart.
template <class E>
struct Unexpected {
  E error;
};

// `return fail(text);` from a function returning Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}
// A string literal fits the template too, but the plain function wins the tie, so the error is an
// owned std::string and not a pointer.
inline Unexpected<std::string> fail(const char* error) {
  return {std::string(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The slot is chosen by index, not by type, so T and E may be the same.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G> Result(Unexpected<G> u)
      : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Asking for the side not held, here or in error(), throws std::bad_variant_access; check
  // has_value() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // Copies the held value; the fallback is converted to T only when there is an error.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Ok {};

// Needs a default-constructible E, because error_ exists on success too; there error() returns
// that default instead of throwing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}
  template <class G>
  requires std::is_constructible_v<E, G> Result(Unexpected<G> u)
      : failed_(true), error_(E(std::move(u.error))) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace kestrun
