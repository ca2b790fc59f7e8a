/*
 * Reads single values from a tool's JSON arguments, adding to the common getters a fallback or a
 * stricter rule for keys that are missing, null or of the wrong type.
 */
#include "tools/args.h"

namespace velarion::tools {

int64_t ArgIntOr(const Json& args, std::string_view key, int64_t fallback) {
  return ArgGiven(args, key) ? GetInt(args, key) : fallback;
}

double ArgFloatOr(const Json& args, std::string_view key, double fallback) {
  return ArgGiven(args, key) ? GetNumber(args, key) : fallback;
}

std::string ArgTextOr(const Json& args, std::string_view key, std::string fallback) {
  std::string v = GetString(args, key);
  // GetString gives "" for absent, null and non-string values alike, so this one test covers them
  // all.
  return v.empty() ? std::move(fallback) : v;
}

bool ArgTrue(const Json& args, std::string_view key) {
  const Json* v = Find(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> ArgFlag(const Json& args, std::string_view key, bool fallback) {
  const Json* v = Find(args, key);
  if (!v || v->is_null()) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // Null has already returned the fallback, so only a wrongly typed value gets here.
  return std::nullopt;
}

bool ArgGiven(const Json& args, std::string_view key) { return Find(args, key) != nullptr; }

bool ArgSet(const Json& args, std::string_view key) {
  const Json* v = Find(args, key);
  return v && !v->is_null();
}

}  // namespace velarion::tools
