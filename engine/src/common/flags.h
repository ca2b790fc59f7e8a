#pragma once
// Command-line flags in the single-dash form the desktop application and MCP hosts use:
// -port 9876, -port=9876, --port 9876, and bare -mcp for switches. Parsing stops at the
// first argument that is not a flag, or after "--".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace velarion {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a pointer valid for the life of the FlagSet, holding the default until
  // Parse sets it.
  std::string* String(const std::string& name, std::string fallback, std::string help);
  int64_t* Int(const std::string& name, int64_t fallback, std::string help);
  bool* Bool(const std::string& name, bool fallback, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses argv[1..]. On kError `error()` says why; on kHelp -h or -help was given.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of velarion-go:" followed by each flag, sorted by name, with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string help;
    std::variant<std::string*, int64_t*, bool*> target;
    std::string default_text;
  };
  bool Set(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace velarion
