#include "tools/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "tools/schema_check.h"

namespace velarion::tools {
namespace {

// "$name" or "$name.field": how a lesson recipe refers to a value an earlier call stored.
bool IsRecipeVariable(const std::string& text) {
  if (text.size() < 2 || text[0] != '$') return false;
  if (!std::isalpha(static_cast<unsigned char>(text[1])) && text[1] != '_') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; });
}

// The first recipe variable left in `value` as written, or empty.
std::string FindRecipeVariable(const Json& value) {
  if (value.is_string()) return IsRecipeVariable(value.get_ref<const std::string&>()) ? value.get<std::string>() : "";
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (std::string found = FindRecipeVariable(item); !found.empty()) return found;
    }
  }
  return "";
}

// A recipe variable that reached a tool unreplaced, where the tool takes anything but text:
// read as a number it would be 0, and the call would act on the first track. Text
// parameters keep their value as given (a track may well be called "$cash").
std::string UnsetRecipeVariable(const Json& parameters, const Json& args) {
  if (!args.is_object()) return "";
  const Json* properties = Find(parameters, "properties");
  for (auto it = args.begin(); it != args.end(); ++it) {
    const Json* property = properties ? Find(*properties, it.key()) : nullptr;
    const Json* type = property ? Find(*property, "type") : nullptr;
    if (type && type->is_string() && type->get<std::string>() == "string") continue;
    if (std::string found = FindRecipeVariable(it.value()); !found.empty()) return found;
  }
  return "";
}

}  // namespace

Registry& Registry::Global() {
  static Registry* registry = [] {
    auto* r = new Registry();  // lives for the whole process
    RegisterAllFamilies(*r);
    return r;
  }();
  return *registry;
}

namespace {

// Every array a tool takes is capped: one the schema leaves open takes at most this many
// items, as many as a clip's note grid holds.
constexpr int kArrayCap = 4096;

void CapArrays(Json& schema) {
  if (!schema.is_object()) return;
  if (const Json* type = Find(schema, "type");
      type && type->is_string() && *type == "array" && !schema.contains("maxItems")) {
    schema["maxItems"] = kArrayCap;
  }
  if (Json* items = schema.contains("items") ? &schema["items"] : nullptr) CapArrays(*items);
  if (schema.contains("properties") && schema["properties"].is_object()) {
    for (auto& property : schema["properties"]) CapArrays(property);
  }
  if (schema.contains("additionalProperties")) CapArrays(schema["additionalProperties"]);
}

// The ceiling of each number argument a schema leaves open above, by the argument's name
// (an array's items go by the array's name). A name missing here keeps the ceiling its
// tool sets; the every-tool walk checks that none is left without one.
struct Ceiling {
  double maximum;
  std::vector<std::string_view> names;
};
const std::vector<Ceiling>& Ceilings() {
  static const std::vector<Ceiling> table = {
      {kMaxBeats,
       {"start_time", "end_time", "duration", "length", "start", "end", "position", "time", "loop_start", "loop_end",
        "start_marker", "end_marker", "arrangement_position", "beat_time", "new_beat_time", "sample_time",
        "follow_time", "note_length"}},
      {kMaxGeneratedBeats, {"clip_length"}},
      {kMaxGridBeats, {"grid_size"}},
      {static_cast<double>(kMaxIndex),
       {"track_index",
        "clip_index",
        "device_index",
        "index",
        "slot_index",
        "scene_index",
        "send_index",
        "target_index",
        "target_clip_index",
        "source_track",
        "source_clip",
        "dest_track",
        "dest_clip",
        "group_track_index",
        "track_indices",
        "cue_point_index",
        "preset_index",
        "snapshot_index",
        "snapshot_a",
        "snapshot_b",
        "channel",
        "pattern",
        "step",
        "steps",
        "color_index",
        "offset",
        "limit"}},
      {static_cast<double>(kMaxColor), {"color"}},
  };
  return table;
}

void CeilNumbers(Json& schema, const std::string& name) {
  if (!schema.is_object()) return;
  if (const Json* type = Find(schema, "type"); type && type->is_string() && (*type == "number" || *type == "integer") &&
                                               !schema.contains("maximum") && !schema.contains("exclusiveMaximum")) {
    for (const auto& ceiling : Ceilings()) {
      if (std::find(ceiling.names.begin(), ceiling.names.end(), name) == ceiling.names.end()) continue;
      schema["maximum"] = static_cast<int64_t>(ceiling.maximum);
      // The model reads the ceiling where it reads the argument.
      std::string said = fmt::format("at most {}", static_cast<int64_t>(ceiling.maximum));
      const Json* description = Find(schema, "description");
      if (description && description->is_string() && !description->get_ref<const std::string&>().empty()) {
        schema["description"] = description->get<std::string>() + " (" + said + ")";
      } else {
        schema["description"] = said;
      }
      break;
    }
  }
  if (schema.contains("items")) CeilNumbers(schema["items"], name);
  if (schema.contains("properties") && schema["properties"].is_object()) {
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it)
      CeilNumbers(it.value(), it.key());
  }
  if (schema.contains("additionalProperties")) CeilNumbers(schema["additionalProperties"], name);
}

}  // namespace

void Registry::Register(ToolDef def) {
  CapArrays(def.parameters);
  CeilNumbers(def.parameters, "");
  auto shared = std::make_shared<const ToolDef>(std::move(def));
  std::unique_lock lock(mu_);
  tools_[shared->name] = std::move(shared);
}

std::shared_ptr<const ToolDef> Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const ToolDef>> Registry::ListFiltered(const std::string& category,
                                                                   const CapabilityChecker* checker) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const ToolDef>> out;
  // The map is ordered by name, so the result is already in byte order.
  for (const auto& [name, def] : tools_) {
    if (!category.empty() && def->category != category) continue;
    if (!def->required_capability.empty() && checker && !checker->HasCapability(def->required_capability)) continue;
    out.push_back(def);
  }
  return out;
}

size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<std::string> Registry::SimilarNames(const std::string& name) const {
  std::string wanted = AsciiLower(name);
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [registered, def] : tools_) {
    std::string lower = AsciiLower(registered);
    bool similar = lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos ||
                   (lower.size() >= 4 && wanted.size() >= 4 && lower.compare(0, 4, wanted, 0, 4) == 0);
    if (similar) out.push_back(registered);
    if (out.size() == 5) break;  // names come in byte order
  }
  return out;
}

Result<ToolResult> Registry::Execute(const ContextPtr& ctx, Session& session, const std::string& name,
                                     const Json& args) const {
  auto def = Get(name);
  if (!def) {
    auto similar = SimilarNames(name);
    if (similar.empty()) return Errorf("unknown tool: {}", name);
    std::string joined;
    for (const auto& s : similar) joined += (joined.empty() ? "" : ", ") + s;
    return Errorf("unknown tool: {}. Similar tools: {}", name, joined);
  }
  if (!def->required_capability.empty()) {
    auto commander = session.Commands();
    if (!commander || !commander->HasCapability(def->required_capability)) {
      return ToolResult::Fail("Tool " + Quote(def->name) + " requires capability " + Quote(def->required_capability) +
                              " which is not available on the connected DAW.");
    }
  }
  // A null on an optional argument means "not given" (clients that mark optional
  // parameters nullable send exactly that), so it is dropped here, once for every tool:
  // a handler that read it would take 0, false or the null itself to the DAW. A null inside
  // an item, and one on a required argument, stay for the schema check to refuse.
  Json given = args;
  if (given.is_object()) {
    const Json* required = Find(def->parameters, "required");
    for (auto it = given.begin(); it != given.end();) {
      bool is_required = required && required->is_array() &&
                         std::find(required->begin(), required->end(), Json(it.key())) != required->end();
      if (it.value().is_null() && !is_required) {
        it = given.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (const Json* required = Find(def->parameters, "required"); required && required->is_array()) {
    bool all_text = std::all_of(required->begin(), required->end(), [](const Json& j) { return j.is_string(); });
    if (all_text) {
      std::string missing;
      for (const auto& r : *required) {
        const auto& key = r.get_ref<const std::string&>();
        if (!given.is_object() || !given.contains(key)) missing += (missing.empty() ? "" : ", ") + key;
      }
      if (!missing.empty()) {
        return ToolResult::Fail("Tool " + Quote(def->name) + " missing required parameters: " + missing);
      }
    }
  }
  if (std::string variable = UnsetRecipeVariable(def->parameters, given); !variable.empty()) {
    return ToolResult::Fail("Tool " + Quote(def->name) + ": " + variable +
                            " is a lesson recipe variable that was never set (the step that stores it did not run or "
                            "failed); pass the value that step returned instead");
  }
  // The arguments are held against the schema the tool publishes, so that a value of the
  // wrong type or out of range fails here, before the handler reads it or the DAW sees it.
  if (auto refused = CheckArguments(def->parameters, given)) {
    return ToolResult::Fail("Tool " + Quote(def->name) + ": " + *refused);
  }
  if (!def->handler) return Errorf("tool {} has no handler", name);
  return def->handler(ctx, session, given);
}

void RegisterAllFamilies(Registry& r) {
  RegisterAdvancedTools(r);
  RegisterArrangementTools(r);
  RegisterBrowserTools(r);
  RegisterCompositionTools(r);
  RegisterCreativeTools(r);
  RegisterEducationTools(r);
  RegisterInstrumentTools(r);
  RegisterMixingTools(r);
  RegisterNoteProtectionTools(r);
  RegisterStepSequencerTools(r);
  RegisterStrudelTools(r);
  RegisterTransportTools(r);
  RegisterViewTools(r);
  RegisterVstTools(r);
}

}  // namespace velarion::tools
