// VST bridge tools: load a VST, VST3 or AU plug-in into the Max for Live bridge device,
// page through its full parameter list, set parameters one at a time or in batches, list
// and switch presets, and keep snapshots of the whole plug-in state in the state store.
// Every exchange goes through the command surface's VSTBridgeCommand; only a DAW whose
// bridge answered offers these tools. Indices are passed on as the model gave them:
// parameters count from 1, presets from 0, as the schemas tell it.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "vst";
constexpr const char* kCapability = "has_vst_bridge";
// How many skipped batch entries the answer names one by one.
constexpr size_t kMaxNamedSkips = 20;

// The bridge's replies are shown to the model whole (StructuredReply): a reply that is not
// a map still travels as one.

// A JSON number cut toward zero; 0 for anything else.
int64_t CountOf(const Json& reply, const char* key) {
  const Json* v = Find(reply, key);
  auto n = v ? NumberOf(*v) : std::nullopt;
  return n ? TruncToInt64(*n) : 0;
}

Result<ToolResult> HandleLoadVST(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string name = GetString(args, "name");
  if (name.empty()) return ToolResult::Fail("Plugin name is required");
  Json params = {{"name", name}};
  // "auto" lets the device choose; any other text goes through for the device to judge.
  if (std::string format = GetString(args, "format"); !format.empty() && format != "auto") params["format"] = format;
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/load", params);
  if (!reply.ok()) {
    return ToolResult::Fail(fmt::format("Failed to load plugin {}: {}", Quote(name), reply.error().text()));
  }
  // Only what the device said goes into the answer: no empty name, no count of 0 it never gave.
  Json data = {{"status", "loaded"}};
  if (std::string plugin = GetString(*reply, "plugin"); !plugin.empty()) data["plugin"] = plugin;
  if (Find(*reply, "param_count")) data["param_count"] = CountOf(*reply, "param_count");
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

Result<ToolResult> HandleListVSTs(const ContextPtr& ctx, Session& session, const Json& args) {
  Json params = Json::object();
  for (const char* key : {"format", "type"}) {
    if (std::string v = GetString(args, key); !v.empty() && v != "all") params[key] = v;
  }
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/scan", params);
  if (!reply.ok()) return ToolResult::Fail("Failed to scan plugins: " + reply.error().text());
  return StructuredReply(*reply);
}

Result<ToolResult> HandleGetVSTParams(const ContextPtr& ctx, Session& session, const Json& args) {
  Json params = Json::object();
  // Only what differs from the device's own defaults (offset 0, limit 100) is sent.
  int64_t offset = Find(args, "offset") ? GetInt(args, "offset") : 0;
  int64_t limit = Find(args, "limit") ? GetInt(args, "limit") : 100;
  if (offset > 0) params["offset"] = offset;
  if (limit != 100) params["limit"] = limit;
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/params", params);
  if (!reply.ok()) return ToolResult::Fail("Failed to get VST parameters: " + reply.error().text());
  return StructuredReply(*reply);
}

Result<ToolResult> HandleSetVSTParam(const ContextPtr& ctx, Session& session, const Json& args) {
  double value = GetNumber(args, "value");
  Json params = {{"value", value}};
  // A name wins over an index when the model sends both.
  if (std::string name = GetString(args, "name"); !name.empty()) {
    params["name"] = name;
  } else if (Find(args, "index")) {
    params["index"] = GetInt(args, "index");
  } else {
    return ToolResult::Fail("Either 'index' or 'name' is required");
  }
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/set", params);
  if (!reply.ok()) return ToolResult::Fail("Failed to set VST parameter: " + reply.error().text());
  const Json* index = Find(*reply, "index");
  if (!index) return ToolResult::Text("Parameter set successfully");
  if (std::string name = GetString(*reply, "name"); !name.empty()) {
    return ToolResult::Text(fmt::format("Set parameter {} ({}) to {:.4f}", DisplayValue(*index), name, value));
  }
  return ToolResult::Text(fmt::format("Set parameter {} to {:.4f}", DisplayValue(*index), value));
}

// How a skipped batch entry is named to the model: by its index, else its name, else its
// place in the list (from 1).
std::string EntryName(const Json& entry, size_t position) {
  if (const Json* index = Find(entry, "index"); index && index->is_number()) return "index " + DisplayValue(*index);
  if (std::string name = GetString(entry, "name"); !name.empty()) return "name " + Quote(name);
  return "entry " + std::to_string(position + 1);
}

Result<ToolResult> HandleSetVSTParamsBatch(const ContextPtr& ctx, Session& session, const Json& args) {
  const Json* given = Find(args, "params");
  if (!given || !given->is_array() || given->empty()) return ToolResult::Fail("No parameters provided");
  Json kept = Json::array();
  std::vector<std::string> skipped;
  size_t skip_count = 0;
  for (size_t i = 0; i < given->size(); ++i) {
    const Json& entry = (*given)[i];
    if (!entry.is_object()) continue;
    // The device reads a missing value as 0; sending the entry would silence the
    // parameter instead of leaving it alone.
    const Json* value = Find(entry, "value");
    if (!value || !value->is_number()) {
      if (++skip_count <= kMaxNamedSkips) skipped.push_back(EntryName(entry, i));
      continue;
    }
    kept.push_back(entry);
  }
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/set_batch", Json{{"params", kept}});
  if (!reply.ok()) return ToolResult::Fail("Failed to set VST parameters batch: " + reply.error().text());
  std::string text = fmt::format("Set {} parameters successfully", kept.size());
  if (skip_count > 0) {
    std::string names;
    for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
    text += fmt::format("; skipped {} without a numeric value: {}", skip_count, names);
    if (skip_count > skipped.size()) text += fmt::format(" and {} more", skip_count - skipped.size());
  }
  return ToolResult::Text(text);
}

Result<ToolResult> HandleGetVSTPresets(const ContextPtr& ctx, Session& session, const Json&) {
  auto reply = session.Commands()->VSTBridgeCommand(ctx, "/vst/presets", nullptr);
  if (!reply.ok()) return ToolResult::Fail("Failed to get VST presets: " + reply.error().text());
  return StructuredReply(*reply);
}

Result<ToolResult> HandleSetVSTPreset(const ContextPtr& ctx, Session& session, const Json& args) {
  auto daw = session.Commands();
  std::string name = GetString(args, "name");
  int64_t index = 0;
  if (!name.empty()) {
    auto reply = daw->VSTBridgeCommand(ctx, "/vst/presets", nullptr);
    if (!reply.ok()) return ToolResult::Fail("Failed to get presets list: " + reply.error().text());
    const Json* presets = Find(*reply, "presets");
    std::string wanted = LowerName(name);
    int64_t found = -1;
    if (presets && presets->is_array()) {
      // The position counts every element, text or not, as the device numbers them.
      for (size_t i = 0; i < presets->size() && found < 0; ++i) {
        const Json& p = (*presets)[i];
        if (p.is_string() && LowerName(p.get_ref<const std::string&>()) == wanted) found = static_cast<int64_t>(i);
      }
    }
    if (found < 0) {
      return ToolResult::Fail(
          fmt::format("Preset {} not found. Use get_vst_presets to see available presets.", Quote(name)));
    }
    index = found;
  } else if (Find(args, "index")) {
    index = GetInt(args, "index");
  } else {
    return ToolResult::Fail("Either 'index' or 'name' is required");
  }
  if (auto r = daw->VSTBridgeCommand(ctx, "/vst/preset", Json{{"index", index}}); !r.ok()) {
    return ToolResult::Fail("Failed to set VST preset: " + r.error().text());
  }
  if (!name.empty()) return ToolResult::Text("Switched to preset " + Quote(name));
  return ToolResult::Text(fmt::format("Switched to preset {}", index));
}

Result<ToolResult> HandleSaveVSTSnapshot(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string name = GetString(args, "snapshot_name");
  if (name.empty()) return ToolResult::Fail("Snapshot name is required");
  auto daw = session.Commands();
  auto info = daw->VSTBridgeCommand(ctx, "/vst/info", nullptr);
  if (!info.ok()) return ToolResult::Fail("Failed to get plugin info: " + info.error().text());
  auto state = daw->VSTBridgeCommand(ctx, "/vst/save_state", nullptr);
  if (!state.ok()) return ToolResult::Fail("Failed to capture VST state: " + state.error().text());

  const Json* plugin = Find(*info, "name");
  const Json* count = Find(*info, "param_count");
  Json record = {{"name", name},
                 {"param_count", count ? *count : Json(nullptr)},
                 {"plugin", plugin ? *plugin : Json(nullptr)},
                 {"state", *state}};
  auto* store = session.StateSetter();
  if (!store) return ToolResult::Fail("Failed to save snapshot: state store not available");
  if (Status st = store->Set("vst_snapshot:" + name, WriteJson(record)); !st.ok()) {
    return ToolResult::Fail("Failed to save snapshot: " + st.text());
  }
  // A device that does not say which plug-in it hosts is answered plainly rather than
  // with a placeholder the model might take for a name.
  std::string plugin_text = !plugin || plugin->is_null() ? "unknown plugin"
                            : plugin->is_string()        ? plugin->get<std::string>()
                                                         : DisplayValue(*plugin);
  return ToolResult::Text(
      fmt::format("Saved VST snapshot {} ({}, {} params)", Quote(name), plugin_text, CountOf(*info, "param_count")));
}

Json BatchParamsSchema() {
  Json item = Schema({{"index", AtLeast(Prop("integer", "Parameter index (1-based)"), 1)},
                      {"value", Within(Prop("number", "Normalized value 0.0-1.0"), 0, 1)}},
                     {"index", "value"});
  Json params = Prop("array", "Array of {index, value} pairs");
  params["items"] = item;
  return params;
}

Json WithEnum(Json prop, std::vector<std::string> values) {
  prop["enum"] = std::move(values);
  return prop;
}

}  // namespace

void RegisterVstTools(Registry& r) {
  Json value = Prop("number", "Normalized parameter value");
  value["minimum"] = 0;
  value["maximum"] = 1;
  const std::vector<ToolDef> defs = {
      {"load_vst",
       "Load a VST/VST3/AU plugin into the M4L VST Bridge device, enabling full parameter access (no 128-param "
       "limit).",
       Schema({{"name", Prop("string", "Plugin name (e.g. 'Vital', 'Serum', 'ANA 2')")},
               {"format", WithEnum(Prop("string", "Plugin format preference"), {"auto", "vst", "vst3", "au"})}},
              {"name"}),
       kCategory, kCapability, HandleLoadVST},
      {"list_vsts", "List all installed VST/VST3/AU plugins available for loading.",
       Schema({{"format", WithEnum(Prop("string", "Filter by format"), {"all", "vst", "vst3", "au"})},
               {"type", WithEnum(Prop("string", "Filter by type"), {"all", "instrument", "effect"})}}),
       kCategory, kCapability, HandleListVSTs},
      {"get_vst_params",
       "Get all parameter names and current values for the loaded VST plugin. Supports pagination for large "
       "plugins (2000+ params).",
       Schema({{"offset", AtLeast(Prop("integer", "Start index for pagination (default 0)"), 0)},
               {"limit", Prop("integer", "Max parameters to return (default 100)")}}),
       kCategory, kCapability, HandleGetVSTParams},
      {"set_vst_param", "Set a single VST plugin parameter by index or name. Values are normalized 0.0-1.0.",
       Schema({{"index", AtLeast(Prop("integer", "Parameter index (1-based)"), 1)},
               {"name", Prop("string", "Parameter name (alternative to index)")},
               {"value", value}},
              {"value"}),
       kCategory, kCapability, HandleSetVSTParam},
      {"set_vst_params_batch", "Set multiple VST plugin parameters at once. Values are normalized 0.0-1.0.",
       Schema({{"params", BatchParamsSchema()}}, {"params"}), kCategory, kCapability, HandleSetVSTParamsBatch},
      {"get_vst_presets", "List all presets/programs for the loaded VST plugin.", Schema({}), kCategory, kCapability,
       HandleGetVSTPresets},
      {"set_vst_preset", "Switch to a VST plugin preset by index or name.",
       Schema({{"index", AtLeast(Prop("integer", "Preset index (0-based)"), 0)},
               {"name", Prop("string", "Preset name (alternative to index)")}}),
       kCategory, kCapability, HandleSetVSTPreset},
      {"save_vst_snapshot",
       "Capture the full state of all VST plugin parameters as a snapshot. Can be restored later for A/B comparison "
       "or preset morphing.",
       Schema({{"snapshot_name", Prop("string", "Name for this snapshot")}}, {"snapshot_name"}), kCategory, kCapability,
       HandleSaveVSTSnapshot},
  };
  for (const auto& def : defs) r.Register(def);
}

}  // namespace velarion::tools
