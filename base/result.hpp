// Failures are values: a function that can fail answers a Result holding
// either its value or an error text meant for a person to read.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace result {

struct Unit {
  bool operator==(const Unit&) const = default;
};

// An error's own message and, when it wraps another error, that error's
// text (its whole chain) as the cause.
struct Failure {
  std::string text;
  std::string cause;
};

inline Failure fail(std::string text) { return Failure{std::move(text), {}}; }
inline Failure fail(std::string text, std::string cause) { return Failure{std::move(text), std::move(cause)}; }

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::move(std::get<0>(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The outermost message alone.
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).text;
  }
  // The wrapped error's text, or "" when there is none.
  const std::string& cause() const {
    assert(!ok());
    return std::get<1>(state_).cause;
  }
  // The whole chain: each message followed by ": " and the next.
  std::string chain() const {
    const auto& failure = std::get<1>(state_);
    return failure.cause.empty() ? failure.text : failure.text + ": " + failure.cause;
  }
  // The failure itself, to pass on unchanged as another Result's error.
  const Failure& failure() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Failure> state_;
};

// For operations that answer nothing but can fail.
using Status = Result<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace result
