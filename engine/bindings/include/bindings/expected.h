/*
 * Keeps either a result or an error in one variant, so a function can return either directly and
 * its caller tests ok() before reading.
 */
#pragma once
// A value or the bindings error that stopped it.

#include <utility>
#include <variant>

#include "bindings/bindings_error.h"

namespace wordwhirl::bindings {

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(bindings_error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access when an error is held; the operators below read through value()
  // and throw alike.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // Moves the value out, which a move-only T needs: std::move(result).value().
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Throws std::bad_variant_access when a value is held.
  const bindings_error& error() const& { return std::get<1>(state_); }
  bindings_error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, bindings_error> state_;
};

}  // namespace wordwhirl::bindings
