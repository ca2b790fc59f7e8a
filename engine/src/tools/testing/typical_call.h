#pragma once
// A typical call of a tool, built from its published schema: each required argument gets
// a value the schema takes, as a model's ordinary call would send it.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/json.h"

namespace velarion::tools::testing {

inline std::string TypeOf(const Json& schema) {
  const Json* type = Find(schema, "type");
  return type && type->is_string() ? type->get<std::string>() : "";
}

inline std::optional<double> NumberAt(const Json& schema, const char* key) {
  const Json* v = Find(schema, key);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// A value the schema takes, as a model's ordinary call would send it.
inline Json Typical(const Json& schema) {
  if (const Json* allowed = Find(schema, "enum"); allowed && allowed->is_array() && !allowed->empty()) {
    return (*allowed)[0];
  }
  std::string type = TypeOf(schema);
  if (type == "integer" || type == "number") {
    double low = NumberAt(schema, "minimum").value_or(NumberAt(schema, "exclusiveMinimum").value_or(0) + 1);
    double high = NumberAt(schema, "maximum").value_or(NumberAt(schema, "exclusiveMaximum").value_or(1e9) - 1);
    double v = std::clamp(1.0, low, high);
    if (type == "integer") return static_cast<int64_t>(std::ceil(v));
    return v;
  }
  if (type == "boolean") return true;
  if (type == "string") return "Bass";
  if (type == "array") {
    Json out = Json::array();
    size_t least = static_cast<size_t>(NumberAt(schema, "minItems").value_or(0));
    const Json* items = Find(schema, "items");
    for (size_t i = 0; i < least; ++i) out.push_back(items ? Typical(*items) : Json(1));
    return out;
  }
  if (type == "object") {
    Json out = Json::object();
    if (const Json* required = Find(schema, "required"); required && required->is_array()) {
      const Json* properties = Find(schema, "properties");
      for (const auto& key : *required) {
        const Json* property = properties ? Find(*properties, key.get<std::string>()) : nullptr;
        out[key.get<std::string>()] = property ? Typical(*property) : Json(1);
      }
    }
    return out;
  }
  return "Bass";
}

}  // namespace velarion::tools::testing
