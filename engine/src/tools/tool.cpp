#include "tools/tool.h"

namespace velarion::tools {

Status AddDrumNotes(const ContextPtr& ctx, DAWCommander& commander, int64_t track, int64_t clip, const Json& notes) {
  if (auto* drums = dynamic_cast<DrumNoteWriter*>(&commander)) return drums->AddDrumNotes(ctx, track, clip, notes);
  return commander.AddNotes(ctx, track, clip, notes);
}

Result<Json> RefuseUnhandledReply(Result<Json> reply) {
  if (!reply.ok() || !reply->is_object()) return reply;
  const Json* message = Find(*reply, "message");
  if (message && message->is_string() && message->get_ref<const std::string&>().starts_with("unhandled command: ")) {
    return Error(message->get<std::string>());
  }
  return reply;
}

int64_t GetInt(const Json& args, const std::string& key) {
  const Json* v = Find(args, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    // Positive integers decode as unsigned; a detour through double would drop digits.
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  auto d = NumberOf(*v);
  return d ? TruncToInt64(*d) : 0;
}

double GetFloat(const Json& args, const std::string& key) {
  const Json* v = Find(args, key);
  if (!v) return 0;
  return NumberOf(*v).value_or(0);
}

ToolResult Structured(const Json& data) { return ToolResult{WriteJsonIndent(data, 2), data, false}; }

ToolResult StructuredMap(const Json& map) {
  return ToolResult{WriteJsonIndent(map, 2), map.is_object() ? map : Json(nullptr), false};
}

ToolResult ResultList(const Json& items) {
  Json data = {{"items", items}, {"count", items.is_array() ? items.size() : 0}};
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

Json Prop(const std::string& type, const std::string& description) {
  return {{"type", type}, {"description", description}};
}

Json Schema(const Json& properties, const std::vector<std::string>& required) {
  Json schema = {{"type", "object"}, {"properties", properties.is_object() ? properties : Json::object()}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace velarion::tools
