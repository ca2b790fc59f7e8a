// Device tools: a track's devices and their parameters, send levels, and parameter
// snapshots kept in the state store. Devices are addressed by position (track index,
// device index), so a snapshot belongs to a slot in the chain, not to a device's
// identity. The DAW is reached only through the session's command surface and the store
// only through its key-value accessor.
#include "tools/device_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "creative";
// The name-list row sits where a snapshot of this name would; the name is reserved so a
// save can never overwrite the list with parameter data.
constexpr std::string_view kListName = "_list";

// ---- Schemas ----

Json Bounded(Json prop) {
  prop["minimum"] = 0;
  prop["maximum"] = 1;
  return prop;
}

Json WithEnum(Json prop, std::vector<std::string> values) {
  prop["enum"] = std::move(values);
  return prop;
}

Json TrackIndex() { return AtLeast(Prop("integer", "Track index"), 0); }
Json DeviceIndex() { return AtLeast(Prop("integer", "Device index"), 0); }

// ---- Small readers and numbers ----

std::optional<double> NumberAt(const Json& object, const char* key) {
  const Json* v = Find(object, key);
  return v ? NumberOf(*v) : std::nullopt;
}

// 0..1; NaN reads as 0.
double ClampUnit(double x) {
  if (!(x > 0)) return 0;
  return x > 1 ? 1 : x;
}

// Inside [a, b] whichever way round the device reports them; NaN goes to the low end.
double ClampToRange(double v, double a, double b) {
  double lo = std::min(a, b), hi = std::max(a, b);
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

std::string Percent(double amount) { return fmt::format("{:.0f}%", amount * 100); }

state::StateAccessor* Store(const Session& session) { return session.StateSetter(); }

// ---- Snapshot store layout ----

// Keys of one device slot: each snapshot under its name, and the list of names (in the
// order of first save) beside them.
struct SlotKeys {
  std::string prefix;
  SlotKeys(int64_t track, int64_t device) : prefix(fmt::format("device_snapshot:t{}:d{}:", track, device)) {}
  std::string Snapshot(const std::string& name) const { return prefix + name; }
  std::string List() const { return prefix + std::string(kListName); }
};

// Saves and deletes read a slot's name list and write it back; two of them at once would
// lose a name. One lock per list key, drawn from a fixed set so that any number of slots
// costs no memory.
std::mutex& NameListLock(const std::string& list_key) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(list_key) % locks.size()];
}

struct NameList {
  std::vector<std::string> names;
  bool readable = true;  // false: the store failed or the row is not a list of names
  bool present = false;  // the row holds text
  bool is_null = false;  // the literal null that deleting the last name leaves
};

NameList ReadNames(state::StateAccessor* store, const std::string& key) {
  NameList out;
  auto text = store ? store->Get(key) : Result<std::string>(Error("state store not available"));
  if (!text.ok()) {
    out.readable = false;
    return out;
  }
  if (text->empty()) return out;
  out.present = true;
  auto parsed = ParseJson(*text);
  if (!parsed.ok() || !(parsed->is_array() || parsed->is_null())) {
    out.readable = false;
    return out;
  }
  out.is_null = parsed->is_null();
  if (parsed->is_array()) {
    for (const auto& e : *parsed) {
      if (e.is_string()) out.names.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::string WriteNames(const std::vector<std::string>& names) {
  return names.empty() ? std::string("null") : WriteJson(Json(names));
}

// A stored snapshot's text, or nullopt when it is missing, deleted or unreadable.
std::optional<std::string> ReadSnapshot(state::StateAccessor* store, const std::string& key) {
  if (!store) return std::nullopt;
  auto text = store->Get(key);
  if (!text.ok() || text->empty()) return std::nullopt;
  return *text;
}

// The parameter objects of a snapshot text; an error when it is not a list of objects.
Result<std::vector<Json>> ParseSnapshot(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  std::vector<Json> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Error("snapshot is not a list of parameters");
  for (const auto& e : *parsed) {
    if (!e.is_object()) return Error("snapshot holds an entry that is not a parameter object");
    out.push_back(e);
  }
  return out;
}

std::vector<Json> ParseSnapshotOrEmpty(const std::string& text) {
  auto parsed = ParseSnapshot(text);
  return parsed.ok() ? std::move(*parsed) : std::vector<Json>{};
}

// name -> value over every object with a non-empty name; a non-number value counts as 0
// and a later duplicate wins. The object is kept for its stored range.
struct StoredParam {
  double value = 0;
  const Json* object = nullptr;
};
std::map<std::string, StoredParam> ValueTable(const std::vector<Json>& objects) {
  std::map<std::string, StoredParam> table;
  for (const auto& o : objects) {
    std::string name = GetString(o, "name");
    auto value = NumberAt(o, "value");
    // A parameter stored without the value the DAW did not give is compared with nothing.
    if (name.empty() || !value) continue;
    table[name] = StoredParam{*value, &o};
  }
  return table;
}

// The stored min and max of a parameter object, when both are numbers.
std::optional<std::pair<double, double>> StoredRange(const Json* object) {
  if (!object) return std::nullopt;
  auto lo = NumberAt(*object, "min_value");
  auto hi = NumberAt(*object, "max_value");
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

// ---- Plain device tools ----

Result<ToolResult> HandleGetDevices(const ContextPtr& ctx, Session& session, const Json& args) {
  auto devices = session.Commands()->GetDevices(ctx, GetInt(args, "track_index"));
  if (!devices.ok()) return ToolResult::Fail("Failed to get devices: " + devices.error().text());
  return ResultList(*devices);
}

Result<ToolResult> HandleGetDeviceParameters(const ContextPtr& ctx, Session& session, const Json& args) {
  auto params = session.Commands()->GetDeviceParameters(ctx, GetInt(args, "track_index"), GetInt(args, "device_index"));
  if (!params.ok()) return ToolResult::Fail("Failed to get device parameters: " + params.error().text());
  return ResultList(*params);
}

Result<ToolResult> HandleSetDeviceParameter(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  std::string name = GetString(args, "parameter_name");
  double value = GetNumber(args, "value");
  if (Status st = session.Commands()->SetDeviceParameter(ctx, track, device, name, value); !st.ok()) {
    return ToolResult::Fail("Failed to set parameter: " + st.text());
  }
  return ToolResult::Text(
      fmt::format("Set {} to {:.3f} on {}, device {}", Quote(name), value, TrackLabel(ctx, session, track), device));
}

Result<ToolResult> HandleSetDeviceEnabled(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  // Only the boolean true enables: a string "true" from the model bypasses.
  const Json* flag = Find(args, "enabled");
  bool enabled = flag && flag->is_boolean() && flag->get<bool>();
  if (Status st = session.Commands()->SetDeviceEnabled(ctx, track, device, enabled); !st.ok()) {
    return ToolResult::Fail("Failed to set device enabled: " + st.text());
  }
  return ToolResult::Text(
      fmt::format("Device {} on {} {}", device, TrackLabel(ctx, session, track), enabled ? "enabled" : "bypassed"));
}

Result<ToolResult> HandleSetTrackSend(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t send = GetInt(args, "send_index");
  double value = GetNumber(args, "value");
  Json params = {{"track_index", track}, {"send_index", send}, {"value", value}};
  if (auto r = session.Commands()->SendRawCommand(ctx, "set_track_send", params); !r.ok()) {
    return ToolResult::Fail("Failed to set send level: " + r.error().text());
  }
  return ToolResult::Text(fmt::format("{} send {} set to {:.2f}", TrackLabel(ctx, session, track), send, value));
}

// ---- snapshot_device ----

// Parameters set one at a time. A refused one does not stop the rest (the answer names the
// first); one whose reply never came ends the run: the device may have taken it, and the
// answer names it and the sets that were not attempted after it.
struct ParameterRun {
  int applied = 0;
  int tried = 0;
  int planned = 0;
  std::string refused;  // the first refusal, for the answer
  std::string unknown;  // the set whose outcome is unknown, with its cause

  void Run(const ContextPtr& ctx, DAWCommander& daw, int64_t track, int64_t device,
           const std::vector<std::pair<std::string, double>>& sets) {
    planned = static_cast<int>(sets.size());
    for (const auto& [name, value] : sets) {
      ++tried;
      Status st = daw.SetDeviceParameter(ctx, track, device, name, value);
      if (st.ok()) {
        ++applied;
      } else if (OutcomeUnknown(st.text())) {
        unknown = Quote(name) + " (" + st.text() + ")";
        return;
      } else if (refused.empty()) {
        refused = Quote(name) + ": " + st.text();
      }
    }
  }
  bool Stopped() const { return !unknown.empty(); }
  // "<n> set, <r> refused (first: ...); setting "X" has an unknown outcome (...); the <m>
  // after it were not attempted".
  std::string StoppedText() const {
    const int refused_count = tried - 1 - applied;
    std::string text = fmt::format("{} of {} parameters set", applied, planned);
    if (refused_count > 0) text += fmt::format(", {} refused (first: {})", refused_count, refused);
    return text + fmt::format("; setting {} has an unknown outcome; the {} parameters after it were not attempted",
                              unknown, planned - tried);
  }
};

struct SnapshotCall {
  int64_t track = 0;
  int64_t device = 0;
  std::string name;
  SlotKeys keys;
};

// Refuses an empty name (with the action's own text) and the list's reserved name.
std::optional<ToolResult> RefuseName(const std::string& name, const char* missing_text) {
  if (name.empty()) return ToolResult::Fail(missing_text);
  if (name == kListName) return ToolResult::Fail(fmt::format("Snapshot name {} is reserved", Quote(name)));
  return std::nullopt;
}

ToolResult ListSnapshots(Session& session, const SnapshotCall& call) {
  NameList list = ReadNames(Store(session), call.keys.List());
  Json data = {{"count", list.names.size()}, {"snapshots", list.is_null ? Json(nullptr) : Json(list.names)}};
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

ToolResult SaveSnapshot(const ContextPtr& ctx, Session& session, const SnapshotCall& call) {
  if (auto refused = RefuseName(call.name, "Snapshot name is required for save")) return *refused;
  auto params = session.Commands()->GetDeviceParameters(ctx, call.track, call.device);
  if (!params.ok()) return ToolResult::Fail("Failed to read device parameters: " + params.error().text());
  Json list = params->is_array() ? *params : Json::array();
  auto* store = Store(session);
  if (!store) return ToolResult::Fail("Failed to save snapshot: state store not available");
  {
    std::lock_guard lock(NameListLock(call.keys.List()));
    if (Status st = store->Set(call.keys.Snapshot(call.name), WriteJson(list)); !st.ok()) {
      return ToolResult::Fail("Failed to save snapshot: " + st.text());
    }
    // A list that cannot be read is left alone rather than replaced by this one name.
    NameList names = ReadNames(store, call.keys.List());
    if (names.readable && std::find(names.names.begin(), names.names.end(), call.name) == names.names.end()) {
      names.names.push_back(call.name);
      (void)store->Set(call.keys.List(), WriteNames(names.names));
    }
  }
  return ToolResult::Text(fmt::format("Snapshot {} saved for {}, device {} ({} parameters)", Quote(call.name),
                                      TrackLabel(ctx, session, call.track), call.device, list.size()));
}

ToolResult RecallSnapshot(const ContextPtr& ctx, Session& session, const SnapshotCall& call) {
  if (auto refused = RefuseName(call.name, "Snapshot name is required for recall")) return *refused;
  auto text = ReadSnapshot(Store(session), call.keys.Snapshot(call.name));
  if (!text) return ToolResult::Fail(fmt::format("Snapshot {} not found", Quote(call.name)));
  auto objects = ParseSnapshot(*text);
  if (!objects.ok()) return ToolResult::Fail("Failed to parse snapshot data: " + objects.error().text());
  std::vector<std::pair<std::string, double>> sets;
  for (const auto& o : *objects) {
    std::string name = GetString(o, "name");
    auto value = NumberAt(o, "value");
    if (name.empty() || !value) continue;
    sets.emplace_back(std::move(name), *value);
  }
  ParameterRun run;
  run.Run(ctx, *session.Commands(), call.track, call.device, sets);
  const int applied = run.applied, tried = run.tried;
  const std::string& refused = run.refused;
  if (run.Stopped()) {
    return ToolResult::Fail(fmt::format("Recalled snapshot {} only in part: {}", Quote(call.name), run.StoppedText()));
  }
  if (applied < tried) {
    return ToolResult::Fail(
        fmt::format("Recalled snapshot {} only in part: applied {} of {} parameters; the others "
                    "were not set (first: {})",
                    Quote(call.name), applied, tried, refused));
  }
  return ToolResult::Text(fmt::format("Recalled snapshot {}: applied {} parameters", Quote(call.name), applied));
}

ToolResult DeleteSnapshot(Session& session, const SnapshotCall& call) {
  if (auto refused = RefuseName(call.name, "Snapshot name is required for delete")) return *refused;
  auto* store = Store(session);
  if (!store) return ToolResult::Fail("Failed to delete snapshot: state store not available");
  std::lock_guard lock(NameListLock(call.keys.List()));
  if (Status st = store->Set(call.keys.Snapshot(call.name), ""); !st.ok()) {
    return ToolResult::Fail("Failed to delete snapshot: " + st.text());
  }
  NameList names = ReadNames(store, call.keys.List());
  if (names.readable && names.present) {
    std::erase(names.names, call.name);
    (void)store->Set(call.keys.List(), WriteNames(names.names));
  }
  return ToolResult::Text(fmt::format("Snapshot {} deleted", Quote(call.name)));
}

ToolResult CompareSnapshots(Session& session, const SnapshotCall& call, const Json& args) {
  int64_t index = GetInt(args, "snapshot_index");
  auto* store = Store(session);
  NameList list = ReadNames(store, call.keys.List());
  if (auto refused = RefuseName(call.name, "snapshot_name is required for compare")) return *refused;
  int64_t have = static_cast<int64_t>(list.names.size());
  if (index < 0 || index >= have) {
    return ToolResult::Fail(fmt::format("snapshot_index {} out of range (have {} snapshots)", index, have));
  }
  const std::string& a_name = call.name;
  const std::string& b_name = list.names[static_cast<size_t>(index)];
  auto a_text = ReadSnapshot(store, call.keys.Snapshot(a_name));
  if (!a_text) return ToolResult::Fail(fmt::format("Snapshot {} not found", Quote(a_name)));
  auto b_text = ReadSnapshot(store, call.keys.Snapshot(b_name));
  if (!b_text) return ToolResult::Fail(fmt::format("Snapshot {} not found", Quote(b_name)));
  auto a_objects = ParseSnapshotOrEmpty(*a_text);
  auto b_objects = ParseSnapshotOrEmpty(*b_text);
  auto a = ValueTable(a_objects);
  auto b = ValueTable(b_objects);
  std::vector<std::string> lines;
  for (const auto& [name, pa] : a) {
    auto it = b.find(name);
    if (it == b.end() || pa.value == it->second.value) continue;
    lines.push_back(fmt::format("  {}: {:.3f} -> {:.3f}", name, pa.value, it->second.value));
  }
  std::sort(lines.begin(), lines.end());
  if (lines.empty()) {
    return ToolResult::Text(fmt::format("Snapshots {} and {} are identical", Quote(a_name), Quote(b_name)));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return ToolResult::Text(fmt::format("Differences between {} and {}:\n{}", Quote(a_name), Quote(b_name), joined));
}

Result<ToolResult> HandleSnapshotDevice(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  SnapshotCall call{track, device, GetString(args, "snapshot_name"), SlotKeys(track, device)};
  std::string action = GetString(args, "action");
  if (action == "list") return ListSnapshots(session, call);
  if (action == "save") return SaveSnapshot(ctx, session, call);
  if (action == "recall") return RecallSnapshot(ctx, session, call);
  if (action == "delete") return DeleteSnapshot(session, call);
  if (action == "compare") return CompareSnapshots(session, call, args);
  return ToolResult::Fail("Unknown snapshot action: " + action);
}

// ---- morph_snapshots ----

Result<ToolResult> HandleMorphSnapshots(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  int64_t a_index = GetInt(args, "snapshot_a");
  int64_t b_index = GetInt(args, "snapshot_b");
  // Outside 0..1 the blend would extrapolate past both snapshots.
  double amount = ClampUnit(GetNumber(args, "amount"));
  SlotKeys keys(track, device);
  auto* store = Store(session);
  NameList list = ReadNames(store, keys.List());
  int64_t have = static_cast<int64_t>(list.names.size());
  if (a_index < 0 || a_index >= have) {
    return ToolResult::Fail(fmt::format("snapshot_a index {} out of range (have {} snapshots)", a_index, have));
  }
  if (b_index < 0 || b_index >= have) {
    return ToolResult::Fail(fmt::format("snapshot_b index {} out of range (have {} snapshots)", b_index, have));
  }
  const std::string& a_name = list.names[static_cast<size_t>(a_index)];
  const std::string& b_name = list.names[static_cast<size_t>(b_index)];
  auto a_text = ReadSnapshot(store, keys.Snapshot(a_name));
  if (!a_text) return ToolResult::Fail(fmt::format("Snapshot {} not found", Quote(a_name)));
  auto b_text = ReadSnapshot(store, keys.Snapshot(b_name));
  if (!b_text) return ToolResult::Fail(fmt::format("Snapshot {} not found", Quote(b_name)));
  auto a_objects = ParseSnapshotOrEmpty(*a_text);
  auto b_objects = ParseSnapshotOrEmpty(*b_text);
  auto b = ValueTable(b_objects);

  std::vector<std::pair<std::string, double>> sets;
  for (const auto& o : a_objects) {
    std::string name = GetString(o, "name");
    auto a_value = NumberAt(o, "value");
    if (name.empty() || !a_value) continue;
    auto it = b.find(name);
    if (it == b.end()) continue;
    double value = (1 - amount) * *a_value + amount * it->second.value;
    // Stored values outside the device's range (or ranges that differ between the two
    // snapshots) must not push the parameter past what the device accepts.
    auto range = StoredRange(&o);
    if (!range) range = StoredRange(it->second.object);
    if (range) value = ClampToRange(value, range->first, range->second);
    sets.emplace_back(std::move(name), value);
  }
  ParameterRun run;
  run.Run(ctx, *session.Commands(), track, device, sets);
  const int applied = run.applied, tried = run.tried;
  if (run.Stopped()) {
    return ToolResult::Fail(
        fmt::format("Morphed between {} and {} only in part: {}", Quote(a_name), Quote(b_name), run.StoppedText()));
  }
  if (applied < tried) {
    return ToolResult::Fail(fmt::format(
        "Morphed between {} and {} only in part: set {} of {} parameters; the others were not set (first: {})",
        Quote(a_name), Quote(b_name), applied, tried, run.refused));
  }
  return ToolResult::Text(fmt::format("Morphed {} parameters between {} and {} at {}", applied, Quote(a_name),
                                      Quote(b_name), Percent(amount)));
}

// ---- generate_preset ----

// How a style leans the random draw r for parameters whose lower-cased name holds one of
// the needles: b = scale * r + offset. The first matching row of a style wins; anything
// unmatched takes r as drawn.
struct StyleBias {
  std::string_view style;
  std::array<const char*, 2> needles;  // nullptr: no second needle
  double scale;
  double offset;
};

constexpr StyleBias kStyleBias[] = {
    {"dark", {"freq", "cutoff"}, 0.4, 0.0},          {"dark", {"bright", nullptr}, 0.3, 0.0},
    {"warm", {"freq", "cutoff"}, 0.6, 0.0},          {"warm", {"resonance", "reso"}, 0.5, 0.3},
    {"bright", {"freq", "cutoff"}, 0.4, 0.6},        {"ambient", {"decay", "release"}, 0.4, 0.5},
    {"ambient", {"attack", nullptr}, 0.5, 0.3},      {"aggressive", {"drive", "dist"}, 0.4, 0.6},
    {"aggressive", {"resonance", "reso"}, 0.3, 0.6},
};

double Bias(std::string_view style, const std::string& lower_name, double r) {
  for (const auto& row : kStyleBias) {
    if (row.style != style) continue;
    for (const char* needle : row.needles) {
      if (needle && lower_name.find(needle) != std::string::npos) return row.scale * r + row.offset;
    }
  }
  return r;
}

Result<ToolResult> HandleGeneratePreset(const ContextPtr& ctx, Session& session, const Json& args,
                                        music::RandomSource& random) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  double amount = ClampUnit(Find(args, "amount") ? GetNumber(args, "amount") : 0.5);
  std::string style = GetString(args, "style");
  if (style.empty()) style = "random";

  auto daw = session.Commands();
  auto params = daw->GetDeviceParameters(ctx, track, device);
  if (!params.ok()) return ToolResult::Fail("Failed to read device parameters: " + params.error().text());
  std::vector<std::pair<std::string, double>> sets;
  if (params->is_array()) {
    for (const auto& p : *params) {
      std::string name = GetString(p, "name");
      auto current = NumberAt(p, "value");
      if (name.empty() || !current) continue;
      double low = NumberAt(p, "min_value").value_or(0);
      double high = NumberAt(p, "max_value").value_or(1);
      double b = Bias(style, LowerName(name), random.Uniform01());
      double value = (1 - amount) * *current + amount * (low + (high - low) * b);
      // A current value already out of range, or a draw of exactly 1, stays inside.
      sets.emplace_back(std::move(name), ClampToRange(value, low, high));
    }
  }
  ParameterRun run;
  run.Run(ctx, *daw, track, device, sets);
  const int applied = run.applied, tried = run.tried;
  const std::string& refused = run.refused;
  if (run.Stopped()) {
    return ToolResult::Fail(fmt::format("Generated {} preset only in part on {}, device {}: {}", Quote(style),
                                        TrackLabel(ctx, session, track), device, run.StoppedText()));
  }
  // A preset with nothing set is no preset; one set in part says what was not.
  if (applied == 0) {
    return ToolResult::Fail(tried == 0
                                ? fmt::format("Failed to generate a preset: device {} has no parameters to set", device)
                                : "Failed to generate a preset: no parameter was set (" + refused + ")");
  }
  if (applied < tried) {
    return ToolResult::Fail(fmt::format(
        "Generated {} preset only in part: randomized {} of {} parameters on {}, device {}; the others were not set "
        "(first: {})",
        Quote(style), applied, tried, TrackLabel(ctx, session, track), device, refused));
  }
  return ToolResult::Text(fmt::format("Generated {} preset: randomized {} parameters on {}, device {} (amount={})",
                                      Quote(style), applied, TrackLabel(ctx, session, track), device, Percent(amount)));
}

}  // namespace

void RegisterDeviceTools(Registry& r, music::RandomSource& random) {
  r.Register(ToolDef{"get_devices",
                     "List all devices (instruments and effects) on a track with their parameters. A field the DAW "
                     "did not report is left out (any DAW may leave out enabled and parameter_count): FL Studio "
                     "does not say whether a plug-in is enabled.",
                     Schema({{"track_index", TrackIndex()}}, {"track_index"}), kCategory, "", HandleGetDevices});
  r.Register(
      ToolDef{"get_device_parameters",
              "Get all parameters and their current values for a device. A field the DAW did not report is left out "
              "(any DAW may leave out value, min_value, max_value, display_value and is_quantized): REAPER and FL "
              "Studio give no range or quantisation (their values are on the 0.0-1.0 scale set_device_parameter "
              "takes).",
              Schema({{"track_index", TrackIndex()}, {"device_index", DeviceIndex()}}, {"track_index", "device_index"}),
              kCategory, "", HandleGetDeviceParameters});
  r.Register(ToolDef{"set_device_parameter", "Set a device parameter value (0.0-1.0 normalized range).",
                     Schema({{"track_index", TrackIndex()},
                             {"device_index", DeviceIndex()},
                             {"parameter_name", Prop("string", "Parameter name")},
                             {"value", Bounded(Prop("number", "Parameter value (normalized)"))}},
                            {"track_index", "device_index", "parameter_name", "value"}),
                     kCategory, "", HandleSetDeviceParameter});
  r.Register(ToolDef{"set_device_enabled", "Enable or bypass a device.",
                     Schema({{"track_index", TrackIndex()},
                             {"device_index", DeviceIndex()},
                             {"enabled", Prop("boolean", "Enable (true) or bypass (false)")}},
                            {"track_index", "device_index", "enabled"}),
                     kCategory, "", HandleSetDeviceEnabled});
  r.Register(ToolDef{"set_track_send", "Set a track's send level to a return track.",
                     Schema({{"track_index", TrackIndex()},
                             {"send_index", AtLeast(Prop("integer", "Send index (0-based)"), 0)},
                             {"value", Bounded(Prop("number", "Send level"))}},
                            {"track_index", "send_index", "value"}),
                     kCategory, "", HandleSetTrackSend});
  r.Register(ToolDef{
      "snapshot_device",
      "Save, recall, list, delete, or compare device parameter snapshots. Snapshots are stored persistently in the "
      "state store.",
      Schema({{"track_index", TrackIndex()},
              {"device_index", DeviceIndex()},
              {"action", WithEnum(Prop("string", "Snapshot action"), {"save", "recall", "list", "delete", "compare"})},
              {"snapshot_name", Prop("string", "Snapshot name (required for save/recall/delete)")},
              {"snapshot_index", AtLeast(Prop("integer", "Second snapshot index (for compare)"), 0)}},
             {"track_index", "device_index", "action"}),
      kCategory, "", HandleSnapshotDevice});
  r.Register(
      ToolDef{"morph_snapshots",
              "Interpolate between two saved device parameter snapshots by a blend amount (0.0 = snapshot A, 1.0 = "
              "snapshot B).",
              Schema({{"track_index", TrackIndex()},
                      {"device_index", DeviceIndex()},
                      {"snapshot_a", AtLeast(Prop("integer", "First snapshot index"), 0)},
                      {"snapshot_b", AtLeast(Prop("integer", "Second snapshot index"), 0)},
                      {"amount", Bounded(Prop("number", "Blend amount (0.0 = A, 1.0 = B)"))}},
                     // Without an amount the blend is snapshot A, so the key may be left out.
                     {"track_index", "device_index", "snapshot_a", "snapshot_b"}),
              kCategory, "", HandleMorphSnapshots});
  r.Register(
      ToolDef{"generate_preset",
              "Generate randomized device parameters within existing min/max ranges. Reads current params, randomizes "
              "values, and applies them.",
              Schema({{"track_index", TrackIndex()},
                      {"device_index", DeviceIndex()},
                      {"amount", Bounded(Prop("number",
                                              "Randomization amount (0.0 = no change, 1.0 = fully random, "
                                              "default 0.5)"))},
                      {"style", WithEnum(Prop("string", "Preset style bias"),
                                         {"random", "warm", "bright", "dark", "aggressive", "ambient"})}},
                     {"track_index", "device_index"}),
              kCategory, "", [&random](const ContextPtr& ctx, Session& session, const Json& args) {
                return HandleGeneratePreset(ctx, session, args, random);
              }});
}

}  // namespace velarion::tools
