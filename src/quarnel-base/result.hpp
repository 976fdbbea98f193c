/*
 * Result keeps a T at variant index 0 or an E at index 1, chosen by in_place_index so that even a
 * T equal to E stays distinct; a T converts to success and an Err to failure.
 */
#pragma once
// A value or an error, for module edges: GCC 12's C++20 has no std::expected.
#include <string>
#include <utility>
#include <variant>

namespace quarnel_base {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // Any Err<F> whose error can build an E is accepted: Err{"text"} becomes a std::string error.
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quarnel_base
