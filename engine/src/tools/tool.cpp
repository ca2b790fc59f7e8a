/*
 * Holds the shared steps between tool handlers and the DAW: writing notes and securing a clip for
 * them, checking replies, wording failures, and building results and parameter schemas. Failure
 * answers made here go through ToolResult::Fail, which rewords them when the outcome of a change
 * is unknown. The result builders write the same value as text and as data, and the schema helpers
 * return new JSON values that can be nested.
 */
#include "tools/tool.h"

#include <fmt/format.h>

#include "common/steps.h"
#include "common/text.h"

namespace velarion::tools {

Status AddDrumNotes(const ContextPtr& ctx, DAWCommander& commander, int64_t track, int64_t clip, const Json& notes) {
  if (auto* drums = commander.DrumNotes()) return drums->AddDrumNotes(ctx, track, clip, notes);
  return commander.AddNotes(ctx, track, clip, notes);
}

Result<ClipInSlot> EnsureClip(const ContextPtr& ctx, DAWCommander& commander, int64_t track, int64_t clip,
                              double length, double part_end) {
  Status created = commander.CreateClip(ctx, track, clip, length);
  // The capability matters only once the create has failed; a successful create returns the same
  // empty value, meaning no earlier clip was found.
  if (created.ok() || !commander.HasCapability("can_create_clips")) return ClipInSlot{};
  // A create whose reply never came may have made the clip: nothing more is sent.
  if (OutcomeUnknown(created.text())) return created.error();
  auto clips = commander.GetClips(ctx, track);
  if (!clips.ok()) {
    return Errorf("{} (the track's clips could not be read to see whether the slot holds one: {})", created.text(),
                  clips.error().text());
  }
  if (clips->is_array()) {
    for (const Json& c : *clips) {
      const Json* index = c.is_object() ? Find(c, "index") : nullptr;
      // An entry without a numeric index is skipped, and the first one that matches decides.
      if (!index || NumberOf(*index) != static_cast<double>(clip)) continue;
      ClipInSlot slot{true, std::nullopt};
      const Json* given = Find(c, "length");
      // A missing, zero or negative length stays unset, and the fit check below is then skipped.
      if (auto n = given ? NumberOf(*given) : std::nullopt; n && *n > 0) slot.length = *n;
      // The tolerance absorbs rounding: in a clip of 4 beats a part ending at 4.0000000001 fits,
      // while one ending at 4.5 is refused.
      if (slot.length && part_end > *slot.length + 1e-9) {
        return Errorf(
            "{}; slot {} already holds a clip of {} beats, and the part's notes reach beat {}: those past its end "
            "would never be heard (choose an empty slot, or lengthen that clip first)",
            created.text(), clip, FormatDouble(*slot.length), FormatDouble(part_end));
      }
      return slot;
    }
  }
  // The read worked but showed no clip in this slot, so the DAW's own refusal stands.
  return created.error();
}

Result<Json> RefuseUnhandledReply(Result<Json> reply) {
  if (!reply.ok() || !reply->is_object()) return reply;
  const Json* message = Find(*reply, "message");
  // Only the message prefix counts; the reply's status is not looked at.
  if (message && message->is_string() && message->get_ref<const std::string&>().starts_with("unhandled command: ")) {
    return Error(message->get<std::string>());
  }
  return reply;
}

std::string NotFailedWhenUnknown(std::string content) {
  if (!OutcomeUnknown(content)) return content;
  constexpr std::string_view kFailed = "Failed to ";
  if (content.starts_with(kFailed)) return content.replace(0, kFailed.size(), "Tried to ");
  // "<what> failed: <cause>" where that cause (up to the next clause) is the unknown outcome.
  constexpr std::string_view kFailedColon = " failed: ";
  constexpr std::string_view kBareFailed = "Failed: ";
  size_t at = content.starts_with(kBareFailed) ? 0 : content.find(kFailedColon);
  // Tests each cause by itself, so that a plain failure keeps its wording. In "A failed: x; B
  // failed: y" with only y unknown, the first cause ends at "; " and is passed over, and the text
  // becomes "A failed: x; B has an unknown outcome: y".
  while (at != std::string::npos) {
    const size_t width = at == 0 && content.starts_with(kBareFailed) ? kBareFailed.size() : kFailedColon.size();
    const size_t cause = at + width;
    const size_t clause_end = content.find("; ", cause);
    if (OutcomeUnknown(std::string_view(content).substr(
            cause, clause_end == std::string::npos ? std::string::npos : clause_end - cause))) {
      return content.replace(at, width,
                             width == kBareFailed.size() ? "Outcome unknown: " : " has an unknown outcome: ");
    }
    // Searching on from the cause moves forward each time, so the loop ends.
    at = content.find(kFailedColon, cause);
  }
  return content;
}

ToolResult StepStopped(std::string_view step, const Status& stopped, const std::vector<std::string>& done,
                       const std::vector<std::string>& not_attempted) {
  // The text must begin with exactly "Failed to ", because Fail finds the words to replace by that
  // prefix.
  return ToolResult::Fail(fmt::format("Failed to {}: {}; {}", step, stopped.text(), StepsAccount(done, not_attempted)));
}

ToolResult Structured(const Json& data) { return ToolResult{WriteJsonIndent(data, 2), data, false}; }

ToolResult StructuredMap(const Json& map) {
  return ToolResult{WriteJsonIndent(map, 2), map.is_object() ? map : Json(nullptr), false};
}

ToolResult FailWith(std::string_view prefix, const Error& error) {
  // No separator is added, so the prefix has to bring its own colon and space.
  return ToolResult::Fail(std::string(prefix) + error.text());
}

ToolResult Failed(std::string_view step, const std::string& cause) {
  return ToolResult::Fail(fmt::format("Failed to {}: {}", step, cause));
}

Json ReplyMap(const Json& reply) {
  if (reply.is_object()) return reply;
  if (reply.is_null()) return Json::object();
  // Wrapped because a result's data must be an object or null: a reply of [1, 2] becomes
  // {"result": [1, 2]}.
  return Json{{"result", reply}};
}

ToolResult StructuredReply(const Json& reply) { return Structured(ReplyMap(reply)); }

ToolResult ResultList(const Json& items) {
  // Anything but an array is kept as given and counted as 0.
  Json data = {{"items", items}, {"count", items.is_array() ? items.size() : 0}};
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

Json Prop(const std::string& type, const std::string& description) {
  return {{"type", type}, {"description", description}};
}

Json Schema(const Json& properties, const std::vector<std::string>& required) {
  Json schema = {{"type", "object"}, {"properties", properties.is_object() ? properties : Json::object()}};
  // Left out when empty, so a schema without required arguments has no such key.
  if (!required.empty()) schema["required"] = required;
  schema["additionalProperties"] = false;
  return schema;
}

// Works on its own copy, so bounds can be nested: AtMost(Above(p, 0), 8) allows values above 0 up
// to and including 8.
Json AtLeast(Json prop, double minimum) {
  prop["minimum"] = minimum;
  return prop;
}

Json Above(Json prop, double minimum) {
  prop["exclusiveMinimum"] = minimum;
  return prop;
}

Json AtMost(Json prop, double maximum) {
  prop["maximum"] = maximum;
  return prop;
}

Json Within(Json prop, double minimum, double maximum) {
  prop["minimum"] = minimum;
  prop["maximum"] = maximum;
  return prop;
}

}  // namespace velarion::tools
