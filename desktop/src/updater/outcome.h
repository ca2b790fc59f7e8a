#pragma once
// A value or one error text: the updater's commands answer the page with either, and the text
// reaches it unchanged, so it carries each step's context in front of the cause.

#include <string>
#include <utility>
#include <variant>

namespace velarion::desktop::updater {

struct Problem {
  std::string text;
};

inline Problem Refuse(std::string text) { return Problem{std::move(text)}; }

template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Outcome(Problem problem) : v_(std::move(problem)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Problem> v_;
};

struct Done {};
using Step = Outcome<Done>;
inline Step Fine() { return Done{}; }

}  // namespace velarion::desktop::updater
