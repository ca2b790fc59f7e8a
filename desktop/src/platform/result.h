#pragma once
// A value or an error text: the shape every desktop command body answers with. The text
// reaches the interface unchanged, so it carries each layer's context in front of the cause.

#include <string>
#include <utility>
#include <variant>

namespace velarion::desktop {

struct Error {
  std::string text;
};

inline Error Fail(std::string text) { return Error{std::move(text)}; }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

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
  std::variant<T, Error> v_;
};

// A result with nothing in it on success.
struct Unit {};
using Status = Result<Unit>;
inline Status Ok() { return Unit{}; }

}  // namespace velarion::desktop
