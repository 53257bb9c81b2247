#pragma once
// Results that carry either a value or a sentence the user can act on.

#include <string>
#include <utility>
#include <variant>

namespace wordwhirl {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// A value of type T, or the error E that stopped it. The result types build
// on it and name their error in their own terms.
template <class T, class E>
class [[nodiscard]] ValueOr {
 public:
  ValueOr(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  ValueOr(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 protected:
  const E& stored_error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class T>
class [[nodiscard]] Result : public ValueOr<T, Error> {
 public:
  using ValueOr<T, Error>::ValueOr;

  const std::string& error() const { return this->stored_error().message; }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

// A result without a value. (Not called Status: Xlib defines that as a macro.)
using Outcome = Result<void>;

inline Outcome success() { return Outcome(); }

}  // namespace wordwhirl
