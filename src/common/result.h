#pragma once
// Result<T>: a value or an Error, shaped like std::expected<T, Error> (has_value, value,
// error, operator*, operator->) so that moving to std::expected later is mechanical.
// Operations that can fail return it and never throw across a unit boundary. Where a
// caller must tell failures apart, the error type is one that carries a kind
// (Result<T, transfer::TransferError>, say).

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// The message text of an Error is what reaches responses and log lines.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

// Shorthand for `return Error(...)` in functions that return Result<T>.
inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace corvane
