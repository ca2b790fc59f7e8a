#pragma once
// Outcomes of calls into the system: a value or one error text that a user can read.
// Desktop commands answer either a JSON value or such a text, so the text is the whole error.

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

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
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : failed_(true), text_(std::move(failure.text)) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  const std::string& error() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// The operating system's description of an error number followed by " (os error N)", the
// form every file-system error takes inside a command's error text.
inline std::string OsErrorText(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}
inline std::string OsErrorText(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace velarion::desktop
