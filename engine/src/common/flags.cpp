/*
 * Parses command-line arguments into typed values that callers read through pointers. Registration
 * stores a value with its fallback and records a typed pointer to it under the flag's name, so it
 * has to come before Parse. Parse walks the arguments up to the first one that is not a flag,
 * passes each value to Set for conversion, and keeps the remainder in rest_. A failure leaves its
 * text in error_, while flags set before it keep their new values.
 */
#include "common/flags.h"

#include <charconv>
#include <memory>
#include <optional>
#include <variant>

#include "common/text.h"

namespace velarion {

// Each value has its own allocation, so the returned pointer survives growth of the vector.
// Registering a name again redirects the flag to the new value; the earlier pointer stays valid
// but no longer changes.
std::string* FlagSet::String(const std::string& name, std::string fallback, std::string help) {
  strings_.push_back(std::make_unique<std::string>(fallback));
  std::string shown = fallback.empty() ? "" : Quote(fallback);
  flags_[name] = Flag{std::move(help), strings_.back().get(), shown};
  return strings_.back().get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t fallback, std::string help) {
  ints_.push_back(std::make_unique<int64_t>(fallback));
  // A zero fallback gets no default text, and Usage then omits the "(default ...)" part.
  flags_[name] = Flag{std::move(help), ints_.back().get(), fallback == 0 ? "" : std::to_string(fallback)};
  return ints_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool fallback, std::string help) {
  bools_.push_back(std::make_unique<bool>(fallback));
  flags_[name] = Flag{std::move(help), bools_.back().get(), fallback ? "true" : ""};
  return bools_.back().get();
}

namespace {

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Why a number was refused; the two cases read differently in the error text.
enum class IntError { kSyntax, kRange };

// Reads the sign, then an optional 0x prefix, then an unsigned magnitude: "-0x10" gives 16 and
// returns -16. A bare "0x" is too short for the prefix rule and fails as decimal at the "x".
std::variant<int64_t, IntError> ParseInt(const std::string& v) {
  std::string_view s = v;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return IntError::kSyntax;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // On overflow from_chars still moves past all the digits, so a number that is too long reaches
  // the range check, while one with trailing letters is a syntax error.
  if (ptr != s.data() + s.size()) return IntError::kSyntax;
  if (ec == std::errc::result_out_of_range) return IntError::kRange;
  if (ec != std::errc()) return IntError::kSyntax;
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return IntError::kRange;
  // The negative side reaches one further, to 2^63; subtracting from zero in unsigned arithmetic
  // avoids signed overflow there.
  if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return IntError::kRange;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// Converts by the type of the target pointer. On failure the target keeps its old value.
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
    return true;
  }
  if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    auto v = ParseInt(value);
    if (auto* err = std::get_if<IntError>(&v)) {
      error_ = "invalid value " + Quote(value) + " for flag -" + name + ": " +
               (*err == IntError::kRange ? "value out of range" : "parse error");
      return false;
    }
    **i = std::get<int64_t>(v);
    return true;
  }
  auto* b = std::get<bool*>(flag.target);
  auto v = ParseBool(value);
  if (!v) {
    error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
    return false;
  }
  *b = *v;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "-a=b=c" gives "b=c", and "-a=" gives an empty value rather than
    // a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program has not registered that name itself.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // A bool never consumes the next argument: "-v false" sets v to true and ends the flags at
    // "false".
    if (std::holds_alternative<bool*>(flag.target)) {
      if (!Set(name, flag, value.value_or("true"))) return Outcome::kError;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // Taken as it is, even with a leading dash, so "-n -5" works.
      value = args[i++];
    }
    if (!Set(name, flag, *value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) out += " string";
    if (std::holds_alternative<int64_t*>(flag.target)) out += " int";
    out += "\n    \t" + flag.help;
    if (!flag.default_text.empty()) out += " (default " + flag.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace velarion
