#pragma once
// A value or one error text: the shape every desktop command body answers with, from the
// settings commands to the DAW integration and the updater. The text reaches the interface
// unchanged, so each layer puts its context in front of the cause. The application has this
// one definition; scripts/check-odr fails the build if a second one comes back.

#include <string>
#include <utility>
#include <variant>

#include "system/os_error.h"

namespace velarion::desktop {

struct Failure {
  std::string text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

// A result with nothing in it on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : failed_(true), text_(std::move(failure.text)) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

inline Status Ok() { return Status(); }

}  // namespace velarion::desktop
