/*
 * Walks a value and its schema together and returns the first breach as a sentence, or nullopt
 * when there is none. Both public functions enter Check, which tries type, enum, number limits,
 * array and object in that order. The array and object steps call CheckValue for what they contain
 * and lengthen the path on the way, which is how a message comes to name notes[1].pitch. The top
 * flag is set only by CheckArguments and does not pass to nested values; it lets optional nulls
 * through and changes the wording for an unknown name.
 */
#include "tools/schema_check.h"

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"

namespace velarion::tools {
namespace {

// What came, as the refusal names it: `the string "2"`, `the number 2.5`, `null`.
std::string Described(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "the boolean true" : "the boolean false";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Keeps a long argument from filling the message: over 40 bytes, only the first 40 are quoted,
    // and the dots stand outside the closing quote.
    if (text.size() <= 40) return "the string " + Quote(text);
    return "the string " + Quote(text.substr(0, 40)) + "...";
  }
  if (value.is_number()) return "the number " + WriteJson(value);
  if (value.is_array()) return fmt::format("an array of {} item{}", value.size(), value.size() == 1 ? "" : "s");
  return "an object";
}

// A float passes when it equals its own floor: 2.0 does, 2.5 does not, as its floor is 2. The
// finite test is needed because infinity equals its floor as well.
bool IsInteger(const Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool HasType(const Json& value, const std::string& type) {
  if (type == "integer") return IsInteger(value);
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  return true;  // a type this checker does not know is not held against the value
}

// Words the expectation so that it fits after "must be". A name without its own wording, such as
// null, is used as it stands.
std::string TypeWanted(const std::string& type) {
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "string") return "a string";
  if (type == "boolean") return "true or false";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  return type;
}

std::string Bound(const Json& limit) { return WriteJson(limit); }

std::string Where(const std::string& path) { return path.empty() ? "the value" : path; }

// Always holds a sentence; the optional return type lets the checks return it directly.
std::optional<std::string> Refuse(const std::string& path, const std::string& wanted, const Json& value) {
  return fmt::format("{} must be {}, got {}", Where(path), wanted, Described(value));
}

// A missing type, an empty list of types, or a type that is neither text nor a list sets no limit.
// With a list, one match is enough: for ["integer", "null"] the text "x" is refused as "must be an
// integer or null".
std::optional<std::string> CheckType(const Json& schema, const Json& value, const std::string& path) {
  const Json* type = Find(schema, "type");
  if (!type) return std::nullopt;
  if (type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (!HasType(value, name)) return Refuse(path, TypeWanted(name), value);
  } else if (type->is_array() && !type->empty()) {
    std::string wanted;
    for (const auto& t : *type) {
      if (!t.is_string()) continue;
      if (HasType(value, t.get_ref<const std::string&>())) return std::nullopt;
      wanted += (wanted.empty() ? "" : " or ") + TypeWanted(t.get<std::string>());
    }
    return Refuse(path, wanted, value);
  }
  return std::nullopt;
}

// Passes anything that is not a number, since refusing a wrong kind is left to the type and enum
// steps. Comparisons are made as doubles, and a limit that is not itself a number is ignored.
std::optional<std::string> CheckNumber(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  auto limit = [&](const char* key) -> std::optional<double> {
    const Json* l = Find(schema, key);
    if (l && l->is_number()) return l->get<double>();
    return std::nullopt;
  };
  // Indexing a const Json requires the key to exist, which a filled limit has just shown.
  if (auto l = limit("minimum"); l && d < *l) return Refuse(path, "at least " + Bound(schema["minimum"]), value);
  if (auto l = limit("maximum"); l && d > *l) return Refuse(path, "at most " + Bound(schema["maximum"]), value);
  // The exclusive limits refuse the limit itself: with exclusiveMinimum 0, the value 0 fails here
  // but would pass a minimum of 0.
  if (auto l = limit("exclusiveMinimum"); l && d <= *l) {
    return Refuse(path, "above " + Bound(schema["exclusiveMinimum"]), value);
  }
  if (auto l = limit("exclusiveMaximum"); l && d >= *l) {
    return Refuse(path, "below " + Bound(schema["exclusiveMaximum"]), value);
  }
  return std::nullopt;
}

std::string Item(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }
std::string Member(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

std::optional<std::string> CheckArray(const Json& schema, const Json& value, const std::string& path) {
  if (!value.is_array()) return std::nullopt;
  // The size limits come before the comparison of items, so an array over its cap is refused
  // without the pairwise loop below.
  if (const Json* cap = Find(schema, "maxItems"); cap && cap->is_number() && value.size() > cap->get<double>()) {
    return fmt::format("{} must hold at most {} items, got {}", Where(path), WriteJson(*cap), value.size());
  }
  if (const Json* least = Find(schema, "minItems");
      least && least->is_number() && value.size() < least->get<double>()) {
    return fmt::format("{} must hold at least {} items, got {}", Where(path), WriteJson(*least), value.size());
  }
  if (const Json* unique = Find(schema, "uniqueItems"); unique && unique->is_boolean() && unique->get<bool>()) {
    // Compares each pair once, so the work grows with the square of the length.
    for (size_t i = 0; i < value.size(); ++i) {
      for (size_t j = i + 1; j < value.size(); ++j) {
        if (value[i] == value[j]) {
          return fmt::format("{} must not repeat an item, got {} twice", Where(path), Described(value[i]));
        }
      }
    }
  }
  const Json* items = Find(schema, "items");
  if (!items) return std::nullopt;
  for (size_t i = 0; i < value.size(); ++i) {
    const Json* item = items;
    if (items->is_array()) {
      // With one schema per position, values beyond the last schema are not checked: two schemas
      // and five values leave indexes 2 to 4 free.
      if (i >= items->size()) break;
      item = &(*items)[i];
    }
    if (auto refused = CheckValue(*item, value[i], Item(path, i))) return refused;
  }
  return std::nullopt;
}

// Missing required names are reported before any member is looked at, so they win over a wrong
// type or an unknown name in the same object.
std::optional<std::string> CheckObject(const Json& schema, const Json& value, const std::string& path, bool top) {
  if (!value.is_object()) return std::nullopt;
  const Json* properties = Find(schema, "properties");
  const Json* required = Find(schema, "required");
  auto is_required = [&](const std::string& key) {
    if (!required || !required->is_array()) return false;
    for (const auto& r : *required) {
      if (r.is_string() && r.get_ref<const std::string&>() == key) return true;
    }
    return false;
  };
  if (required && required->is_array()) {
    for (const auto& r : *required) {
      // A key holding null counts as present here. When that key is required, the loop below still
      // checks the null against its property schema.
      if (r.is_string() && !value.contains(r.get_ref<const std::string&>())) {
        return fmt::format("{} is required", Member(path, r.get<std::string>()));
      }
    }
  }
  const Json* extra = Find(schema, "additionalProperties");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json* property = properties && properties->is_object() ? Find(*properties, it.key()) : nullptr;
    // A tool's optional argument sent as null reads as not given.
    if (top && it.value().is_null() && !is_required(it.key())) continue;
    // A listed property answers to its own schema only; additionalProperties does not apply to it.
    if (property) {
      if (auto refused = CheckValue(*property, it.value(), Member(path, it.key()))) return refused;
      continue;
    }
    // Without additionalProperties the object is open, and unlisted names pass unchecked.
    if (!extra) continue;
    // A closed object refuses the name and lists those it takes, so the caller can correct the
    // call from the message alone.
    if (extra->is_boolean() && !extra->get<bool>()) {
      std::string names;
      if (properties && properties->is_object()) {
        for (auto p = properties->begin(); p != properties->end(); ++p) names += (names.empty() ? "" : ", ") + p.key();
      }
      if (top) {
        return fmt::format("there is no argument {}; the arguments are: {}", Quote(it.key()),
                           names.empty() ? "none" : names);
      }
      return fmt::format("{} has no key {}; its keys are: {}", Where(path), Quote(it.key()),
                         names.empty() ? "none" : names);
    }
    // An object here is a schema for each unlisted value. The flag true also comes this way and
    // accepts whatever it is given.
    if (extra->is_object() || extra->is_boolean()) {
      if (auto refused = CheckValue(*extra, it.value(), Member(path, it.key()))) return refused;
    }
  }
  return std::nullopt;
}

// The type step runs before enum, so a value of the wrong kind is told the type it needs and not
// the list of allowed values.
std::optional<std::string> Check(const Json& schema, const Json& value, const std::string& path, bool top) {
  // As a schema, true accepts every value and false refuses every value.
  if (schema.is_boolean()) {
    if (schema.get<bool>()) return std::nullopt;
    return fmt::format("{} is not taken here, got {}", Where(path), Described(value));
  }
  // A schema that is neither a flag nor an object sets no limits.
  if (!schema.is_object()) return std::nullopt;
  if (auto refused = CheckType(schema, value, path)) return refused;
  if (const Json* allowed = Find(schema, "enum"); allowed && allowed->is_array()) {
    bool found = false;
    for (const auto& a : *allowed) found = found || a == value;
    if (!found) {
      std::string names;
      for (const auto& a : *allowed) names += (names.empty() ? "" : ", ") + WriteJson(a);
      return Refuse(path, "one of " + names, value);
    }
  }
  if (auto refused = CheckNumber(schema, value, path)) return refused;
  if (auto refused = CheckArray(schema, value, path)) return refused;
  return CheckObject(schema, value, path, top);
}

}  // namespace

// Starts with top off, so a null nested in an argument is held to its schema even when its key is
// optional.
std::optional<std::string> CheckValue(const Json& schema, const Json& value, const std::string& path) {
  return Check(schema, value, path, false);
}

// Null arguments are checked as an empty object, so a call without any still hears about a missing
// required name.
std::optional<std::string> CheckArguments(const Json& schema, const Json& args) {
  return Check(schema, args.is_null() ? Json::object() : args, "", true);
}

}  // namespace velarion::tools
