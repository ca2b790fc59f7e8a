#pragma once
// Errors travel as values. Each layer puts its context in front of the cause, so a
// failure reads as a path: "load session: scan message: database is locked".

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velarion {

// A failure with a human-readable text. Optional kind tags let callers tell expected
// shutdowns and time-outs apart from real faults without comparing texts.
class Error {
 public:
  // kTransient, kRateLimit and kChat are the model providers' failures: the first two are
  // worth one retry, the last is shown to the user as it is.
  enum class Kind { kGeneric, kCanceled, kDeadline, kNotFound, kClosed, kTransient, kRateLimit, kChat };

  explicit Error(std::string text, Kind kind = Kind::kGeneric) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }

  // "ctx: cause", keeping the cause's kind so a canceled read stays canceled after wrapping.
  Error Wrap(std::string_view context) const { return Error(std::string(context) + ": " + text_, kind_); }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  Kind kind_;
};

// Whether `text` says that a command's outcome is unknown ("outcome of "<command>"
// unknown: ..."), as the DAW links say when its reply never came: the DAW may have done
// it, and sending it again may do it twice.
inline bool OutcomeUnknown(std::string_view text) {
  return text.find("outcome of \"") != std::string_view::npos && text.find(" unknown: ") != std::string_view::npos;
}

// Formats a new error: Errorf("kv get {}: {}", Quote(key), cause.text()).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps with a formatted context: Wrapf(err, "insert message seq {}", seq).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.Wrap(fmt::format(format, std::forward<Args>(args)...));
}

// Status is the result of an operation with no value: ok, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  std::string text() const { return error_ ? error_->text() : std::string(); }

 private:
  std::optional<Error> error_;
};

// Result<T> holds a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  // Meant for failed statuses; an ok one has no value to give, so it becomes an error
  // rather than a Result that holds neither.
  Result(Status status)  // NOLINT
      : v_(status.ok() ? Error("internal error: result without a value") : status.error()) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velarion
