// Mixing tools: a track's mixer strip (volume, pan, mute, solo, singly or together),
// automation envelopes, several device parameters at once, deleting and moving devices,
// track routing, and a return track with an effect on it.
//
// Values pass through in the DAW links' own units: volume is the linear fader level
// (0.85 is unity), pan runs from -1 to 1. The links convert; these handlers only check.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

// Turns JSON tool calls into commands on the session's DAW link and words the outcome as an
// answer. RegisterMixingTools hands the registry one table that pairs a name, description and
// argument schema with a handler. A handler reads its arguments, refuses what it can judge
// locally, sends through session.Commands(), and returns either the structured reply or a sentence
// about what changed. No mutable state is kept here between calls. Jobs made of several commands
// stop at the first failure and report what had already been applied, because nothing is rolled
// back.
constexpr const char* kCategory = "mixing";

// ---- Number texts ----

std::string Fixed2(double v) { return fmt::format("{:.2f}", v); }

// ---- Range checks shared by the single-value tools and set_mixer ----

// The negated form also turns away anything that is not a number at all.
bool VolumeInRange(double v) { return v >= 0 && v <= 1; }
// Both ends are inclusive, so hard left (-1) and hard right (1) pass while 1.01 is refused. NaN
// fails both comparisons and is refused too.
bool PanInRange(double v) { return v >= -1 && v <= 1; }

// Echoes the offending value so the caller can see which unit slipped in: a decibel figure of -6
// comes back as "You sent -6.00." next to the linear reference points.
ToolResult VolumeRefused(double v) {
  return ToolResult::Fail(
      "Volume must be 0.0–1.0 (linear, NOT dB). Common values: 0.0 = silence, ~0.85 = 0dB, 0.50 ≈ -6dB, "
      "1.0 = +6dB max. You sent " +
      Fixed2(v) + ".");
}

// Counterpart of VolumeRefused for pan: a percentage such as 30 is echoed as 30.00 beside the
// accepted range.
ToolResult PanRefused(double v) {
  return ToolResult::Fail("Pan must be -1.0 to 1.0 (-1.0 = full left, 0.0 = center, 1.0 = full right). You sent " +
                          Fixed2(v) + ".");
}

// ---- Mixer strip ----

Result<ToolResult> HandleGetMixerState(const ContextPtr& ctx, Session& session, const Json& args) {
  // Read-only, so there is no label lookup or confirmation; the link's reply is handed on as
  // structured data, and fields the DAW left out stay left out.
  auto state = session.Commands()->GetMixerState(ctx, GetInt(args, "track_index"));
  if (!state.ok()) return ToolResult::Fail("Failed to get mixer state: " + state.error().text());
  return StructuredMap(*state);
}

// The order matters: the range check comes first because it needs no DAW, then the label lookup,
// then the command. If the lookup fails the call ends with the fader untouched, and the label
// already in hand serves both the failure and the success text.
Result<ToolResult> HandleSetTrackVolume(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  double volume = GetNumber(args, "volume");
  if (!VolumeInRange(volume)) return VolumeRefused(volume);
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->SetTrackVolume(ctx, track, volume); !st.ok()) {
    return ToolResult::Fail("Failed to set volume on " + label + ": " + st.text());
  }
  // Two decimals are for reading only; the DAW was sent the unrounded value, so 0.725 or 0.7219 is
  // applied as given.
  return ToolResult::Text(label + " volume set to " + Fixed2(volume));
}

// Same sequence as HandleSetTrackVolume, with the signed pan range. Keep the check ahead of the
// lookup and the lookup ahead of the command, so that each early return leaves the track as it
// was.
Result<ToolResult> HandleSetTrackPan(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  double pan = GetNumber(args, "pan");
  if (!PanInRange(pan)) return PanRefused(pan);
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->SetTrackPan(ctx, track, pan); !st.ok()) {
    return ToolResult::Fail("Failed to set pan on " + label + ": " + st.text());
  }
  return ToolResult::Text(label + " pan set to " + Fixed2(pan));
}

// Sends the wanted state rather than a toggle, so repeating the call gives the same result.
// Whatever ArgTrue does not accept as true is sent as an unmute.
Result<ToolResult> HandleSetTrackMute(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  bool muted = ArgTrue(args, "muted");
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->SetTrackMute(ctx, track, muted); !st.ok()) {
    return ToolResult::Fail("Failed to set mute on " + label + ": " + st.text());
  }
  return ToolResult::Text(label + (muted ? " muted" : " unmuted"));
}

// Absolute like mute: the flag is sent as given, and only for this track. Nothing here clears solo
// on other tracks.
Result<ToolResult> HandleSetTrackSolo(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  bool soloed = ArgTrue(args, "soloed");
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->SetTrackSolo(ctx, track, soloed); !st.ok()) {
    return ToolResult::Fail("Failed to set solo on " + label + ": " + st.text());
  }
  return ToolResult::Text(label + (soloed ? " soloed" : " unsoloed"));
}

// Combines the four single-value tools: validates, looks up the label, queues the requested
// changes, then sends them one by one. The argument keys are "mute" and "solo" here, against
// "muted" and "soloed" in the single tools.
Result<ToolResult> HandleSetMixer(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  // Presence is tracked apart from the value because 0 and false are real requests: volume 0 is
  // silence, pan 0 is center and mute false means unmute. Testing the values themselves would drop
  // those changes.
  const bool has_volume = Find(args, "volume") != nullptr;
  const bool has_pan = Find(args, "pan") != nullptr;
  const bool has_mute = Find(args, "mute") != nullptr;
  const bool has_solo = Find(args, "solo") != nullptr;
  // These four are read whether or not the argument was given; each is meaningful only when its
  // has_ flag is set, which is why the checks and the queue below test the flag first.
  const double volume = GetNumber(args, "volume");
  const double pan = GetNumber(args, "pan");
  const bool mute = ArgTrue(args, "mute");
  const bool solo = ArgTrue(args, "solo");

  // Checked as a whole first: a bad pan must not leave a new volume half-applied.
  if (has_volume && !VolumeInRange(volume)) return VolumeRefused(volume);
  if (has_pan && !PanInRange(pan)) return PanRefused(pan);

  // Looked up once for the whole group and before the first send, so a failed lookup means none of
  // the changes went out.
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  auto daw = session.Commands();
  // Each change named as the answer names it, in the order it is sent.
  struct Change {
    // Text such as "volume=0.72", used in the success summary and in both the done and the
    // not-attempted lists of a stopped run.
    std::string part;
    // Names the action for the failure report, e.g. "set pan". It points at a string literal, so
    // it needs no owner.
    const char* step;
    // Deferred command. The lambdas capture daw, ctx, track and the values by reference, so they
    // are valid only while this call is running; a Change must not be stored or run after the
    // handler returns.
    std::function<Status()> send;
  };
  // Queuing before sending is what lets a failure list the changes that were never tried. The
  // order is fixed as volume, pan, mute, solo, whatever order the arguments came in.
  std::vector<Change> changes;
  if (has_volume) {
    changes.push_back(
        {"volume=" + Fixed2(volume), "set volume", [&] { return daw->SetTrackVolume(ctx, track, volume); }});
  }
  if (has_pan) {
    changes.push_back({"pan=" + Fixed2(pan), "set pan", [&] { return daw->SetTrackPan(ctx, track, pan); }});
  }
  if (has_mute) {
    changes.push_back({std::string("mute=") + (mute ? "true" : "false"), "set mute",
                       [&] { return daw->SetTrackMute(ctx, track, mute); }});
  }
  if (has_solo) {
    changes.push_back({std::string("solo=") + (solo ? "true" : "false"), "set solo",
                       [&] { return daw->SetTrackSolo(ctx, track, solo); }});
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < changes.size(); ++i) {
    // Stops at the first failure and leaves earlier changes in place. With volume 0.7, pan -0.2
    // and mute true, a failing pan reports "set pan" as the failed step, "volume=0.70" as done and
    // "mute=true" as not attempted.
    if (Status st = changes[i].send(); !st.ok()) {
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < changes.size(); ++j) rest.push_back(changes[j].part);
      return StepStopped(changes[i].step, st, parts, rest);
    }
    // Recorded only after the send succeeded, so parts never claims a change the DAW refused.
    parts.push_back(changes[i].part);
  }
  // A failed send has already returned, so an empty list here can only mean that none of the four
  // properties was supplied.
  if (parts.empty()) {
    return ToolResult::Fail("No mixer properties provided. Specify at least one of: volume, pan, mute, solo.");
  }
  std::string summary;
  // The separator is put before every part but the first, giving for example "volume=0.72,
  // pan=0.00, mute=false".
  for (const auto& p : parts) summary += (summary.empty() ? "" : ", ") + p;
  return ToolResult::Text(label + " mixer updated: " + summary);
}

// ---- Automation ----

Result<ToolResult> HandleCreateAutomation(const ContextPtr& ctx, Session& session, const Json& args) {
  // Must stay ahead of the command: a refusal is returned as the answer and no envelope is
  // written. An empty result lets the call go on.
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  const Json* points_arg = Find(args, "automation_points");
  // Copies the points out of the arguments, which are const, so the copy can be moved into the
  // command. Anything but an array becomes an empty list.
  Json points = points_arg && points_arg->is_array() ? *points_arg : Json::array();
  // Taken before the move below, since a moved-from value can no longer be relied on for its size.
  const size_t count = points.size();
  Json params = {{"track_index", GetInt(args, "track_index")},
                 {"parameter_name", GetString(args, "parameter_name")},
                 {"automation_points", std::move(points)}};
  const Json* clip = Find(args, "clip_index");
  // The index is forwarded as received, negative or not, and the key is left out altogether when
  // the caller gave none.
  if (clip) params["clip_index"] = *clip;
  // Only an explicit negative index means the arrangement; no index is a clip envelope.
  const char* command = clip && GetInt(args, "clip_index") < 0 ? "create_track_automation" : "create_clip_automation";
  if (auto r = session.Commands()->SendRawCommand(ctx, command, params); !r.ok()) {
    return ToolResult::Fail("Failed to create automation: " + r.error().text());
  }
  // The number is how many points were sent, not a count read back from the DAW.
  return ToolResult::Text(fmt::format("Automation created with {} points", count));
}

Result<ToolResult> HandleGetClipAutomation(const ContextPtr& ctx, Session& session, const Json& args) {
  Json params = {{"track_index", GetInt(args, "track_index")},
                 {"clip_index", GetInt(args, "clip_index")},
                 {"parameter_name", GetString(args, "parameter_name")}};
  // Goes out as a raw command, and its reply is returned as it came, without interpreting the
  // envelope data.
  auto reply = session.Commands()->SendRawCommand(ctx, "get_clip_automation", params);
  if (!reply.ok()) return ToolResult::Fail("Failed to get automation: " + reply.error().text());
  return StructuredMap(*reply);
}

Result<ToolResult> HandleClearAutomation(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  std::string parameter = GetString(args, "parameter_name");
  // Without confirm nothing is cleared: the answer describes the scope and asks for a second call.
  // That call must repeat the other arguments, because no pending request is remembered here.
  if (!ConfirmFlag(args)) {
    std::string message = "This will clear automation on " + TrackLabel(ctx, session, track);
    // An empty parameter name widens the clear to everything, so the prompt says so outright
    // before the caller agrees.
    message += parameter.empty() ? " for ALL parameters" : " for parameter " + Quote(parameter);
    message += ". Set confirm=true to proceed.";
    return NeedsConfirmation("clear_automation", message);
  }
  Json params = {{"track_index", track}};
  if (const Json* clip = Find(args, "clip_index")) params["clip_index"] = *clip;
  // The parameter name selects the command. Without one, clear_all_clip_envelopes is sent and no
  // parameter_name key goes with it; with "Pan", say, it becomes clear_clip_automation with that
  // name in the parameters.
  const char* command = "clear_all_clip_envelopes";
  if (!parameter.empty()) {
    params["parameter_name"] = parameter;
    command = "clear_clip_automation";
  }
  if (auto r = session.Commands()->SendRawCommand(ctx, command, params); !r.ok()) {
    return ToolResult::Fail("Failed to clear automation: " + r.error().text());
  }
  return ToolResult::Text("Automation cleared");
}

// ---- Devices ----

Result<ToolResult> HandleSetDeviceParametersBatch(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  // `use_udp` is not read: every parameter takes the same confirmed path, so a failure is
  // reported rather than lost.
  auto daw = session.Commands();
  // Collected in full before the first send, so that a failure can name the parameters still
  // waiting. Order and duplicates are kept; if a name appears twice, both values are sent and the
  // later one goes last.
  std::vector<std::pair<std::string, double>> wanted;
  if (const Json* list = Find(args, "parameters"); list && list->is_array()) {
    for (const Json& entry : *list) {
      // Entries that are not objects, or that have no name, are passed over without ending the
      // batch. They count neither as done nor as remaining.
      if (!entry.is_object()) continue;
      std::string name = GetString(entry, "name");
      if (name.empty()) continue;
      wanted.emplace_back(std::move(name), NumberOf(entry.value("value", Json())).value_or(0));
    }
  }
  // One formatter for both lists keeps the done and not-attempted entries in the same "name=value"
  // form.
  auto named = [](const std::pair<std::string, double>& p) { return p.first + "=" + FormatDouble(p.second); };
  std::vector<std::string> done;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& [name, value] = wanted[i];
    // Parameters are set one at a time, and those set before a failure stay set. If the second of
    // three fails, the first is reported as done, the second as the failed step and the third as
    // not attempted.
    if (auto st = daw->SetDeviceParameter(ctx, track, device, name, value); !st.ok()) {
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < wanted.size(); ++j) rest.push_back(named(wanted[j]));
      return StepStopped("set " + name, st, done, rest);
    }
    done.push_back(named(wanted[i]));
  }
  // Counts the successful sets rather than the length of the caller's list: three entries of which
  // one has no name give 2.
  const size_t set = done.size();
  return ToolResult::Text(
      fmt::format("Set {} device parameters on {}, device {}", set, TrackLabel(ctx, session, track), device));
}

Result<ToolResult> HandleDeleteDevice(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string action = GetString(args, "action");
  int64_t track = GetInt(args, "track_index");
  int64_t device = GetInt(args, "device_index");
  auto daw = session.Commands();

  // Handled before the confirmation check because a move can be put back by another move; the
  // confirm argument plays no part in it.
  if (action == "move") {
    int64_t target = GetInt(args, "target_index");
    Json params = {{"track_index", track}, {"device_index", device}, {"target_index", target}};
    if (auto r = daw->SendRawCommand(ctx, "move_device", params); !r.ok()) {
      return ToolResult::Fail("Failed to move device: " + r.error().text());
    }
    return ToolResult::Text(fmt::format("Device moved from position {} to {}", device, target));
  }
  // Deleting cannot be undone from here, so only the exact word deletes; a misspelt or
  // missing action must not fall through to it.
  if (action != "delete") return ToolResult::Fail("Unknown device action: " + action);

  // The confirmed path goes straight to the command. The device is looked up by name only for the
  // prompt below, so a confirmed delete acts purely on the track and device indexes given.
  if (ConfirmFlag(args)) {
    if (auto r = daw->SendRawCommand(ctx, "delete_device", {{"track_index", track}, {"device_index", device}});
        !r.ok()) {
      return ToolResult::Fail("Failed to delete device: " + r.error().text());
    }
    return ToolResult::Text("Device deleted");
  }
  // Fallback wording. The name lookup is a courtesy to the reader, so if the device list cannot be
  // fetched the prompt still appears, just with the bare number.
  std::string described = fmt::format("device {}", device);
  if (auto devices = daw->GetDevices(ctx, track); devices.ok() && devices->is_array()) {
    // The device index is used as a position in the returned list. The sign is tested before the
    // cast to unsigned, and the size test keeps the access in bounds: with two devices, 0 and 1
    // find a name and 2 keeps the plain number.
    if (device >= 0 && static_cast<uint64_t>(device) < devices->size()) {
      std::string name = GetString((*devices)[static_cast<size_t>(device)], "name");
      if (!name.empty()) described = fmt::format("{} (device {})", Quote(name), device);
    }
  }
  return NeedsConfirmation("delete_device", "This will delete " + described + " from " +
                                                TrackLabel(ctx, session, track) + ". Set confirm=true to proceed.");
}

// ---- Routing and returns ----

Result<ToolResult> HandleSetTrackRouting(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  auto daw = session.Commands();
  // Only the exact word "get" reads. The schema leaves action optional, so a call without it takes
  // the set path below.
  if (GetString(args, "action") == "get") {
    auto reply = daw->SendRawCommand(ctx, "get_track_routing", {{"track_index", track}});
    if (!reply.ok()) return ToolResult::Fail("Failed to get track routing: " + reply.error().text());
    return StructuredMap(*reply);
  }
  Json params = {{"track_index", track}};
  for (const char* key :
       {"input_routing_type", "input_routing_channel", "output_routing_type", "output_routing_channel"}) {
    // Empty or absent fields are left out, so the command carries only the routing the caller
    // named. Sending just output_routing_type, for example, gives a command with that key and the
    // track index.
    if (std::string value = GetString(args, key); !value.empty()) params[key] = value;
  }
  if (auto r = daw->SendRawCommand(ctx, "set_track_routing", params); !r.ok()) {
    return ToolResult::Fail("Failed to set track routing: " + r.error().text());
  }
  return ToolResult::Text(TrackLabel(ctx, session, track) + " routing updated");
}

Result<ToolResult> HandleSetupSendReturn(const ContextPtr& ctx, Session& session, const Json& args) {
  // Checked before any command is sent, because a refusal after the return track had been created
  // would leave an empty track behind.
  std::string effect = GetString(args, "effect_name");
  // An empty search could match any effect the browser holds and load that instead.
  if (effect.empty()) return ToolResult::Fail("effect_name must name the effect to load, e.g. 'Reverb'");
  const std::string wanted_name = GetString(args, "return_name");

  auto daw = session.Commands();
  // The first command with a lasting effect. If it reports failure the handler ends here, and no
  // search or load is tried.
  auto made = daw->SendRawCommand(ctx, "create_return_track", Json(nullptr));
  if (!made.ok()) return ToolResult::Fail("Failed to create return track: " + made.error().text());
  // No command names a return track: the answer names it only as the DAW said it did, and
  // says so when the name asked for could not be given.
  const std::string daw_name = made->is_object() ? GetString(*made, "name") : "";
  // Opening words shared by every later answer, success or failure. They quote the name only when
  // the DAW's reply held one.
  std::string created =
      daw_name.empty() ? "A return track was created" : "Return track " + Quote(daw_name) + " created";
  // The note appears only when a name was asked for and differs from the reported one. Asking for
  // "Verb" and getting "A-Return" adds it; an exact match, or no requested name, does not.
  if (!wanted_name.empty() && wanted_name != daw_name) {
    created += " (the DAW names return tracks itself, so it is not named " + Quote(wanted_name) + ")";
  }
  // From here on the return track exists; each answer says so, so the model does not
  // create a second one when it retries the effect.
  auto found = daw->SearchBrowser(ctx, effect, "audio_effects");
  if (!found.ok()) {
    return ToolResult::Fail(created + ", but searching for " + Quote(effect) + " failed: " + found.error().text() +
                            ". It has no effect loaded.");
  }
  std::string uri;
  // Takes the first search hit without comparing its name to the request. An empty result list and
  // a hit without a uri both leave uri empty, and so share the not-found answer below.
  if (found->is_array() && !found->empty()) uri = GetString(found->front(), "uri");
  if (uri.empty()) {
    return ToolResult::Fail(created + ", but no effect matching " + Quote(effect) +
                            " was found. It has no effect loaded.");
  }
  // A failed load is split in two: an unknown outcome must not claim the track is empty, while a
  // definite failure can say that no effect was loaded.
  if (auto r = daw->SendRawCommand(ctx, "load_instrument_or_effect", {{"uri", uri}, {"target", "return"}}); !r.ok()) {
    // A load whose reply never came may have put the effect on it.
    if (OutcomeUnknown(r.error().text())) {
      return ToolResult::Fail(created + ", but the outcome of loading " + Quote(effect) +
                              " onto it is unknown: " + r.error().text() + ". Nothing after it was attempted.");
    }
    return ToolResult::Fail(created + ", but loading " + Quote(effect) + " failed: " + r.error().text() +
                            ". It has no effect loaded.");
  }
  return ToolResult::Text(created + " with " + Quote(effect) + " effect");
}

// ---- Schemas ----

Json TrackIndex() { return AtLeast(Prop("integer", "Track index"), 0); }

// Takes the property by value and returns the changed copy, so calls can be nested inside a schema
// literal. In JSON Schema both limits are inclusive, matching the >= and <= of the range checks
// above.
Json Bounded(Json prop, double minimum, double maximum) {
  prop["minimum"] = minimum;
  prop["maximum"] = maximum;
  return prop;
}

// Lists the accepted words for the caller. HandleDeleteDevice still compares the action itself
// instead of relying on this list.
Json WithEnum(Json prop, std::vector<std::string> values) {
  prop["enum"] = std::move(values);
  return prop;
}

// An array of {name-or-time, value} objects; the item schema carries an empty description.
Json PointList(const std::string& description, const char* key, Json key_prop, const std::string& value_description) {
  // Serves both automation points (key "time") and device parameters (key "name"). Each item must
  // have its key and a value, and the value is declared as 0 to 1 in both uses.
  Json item =
      Schema({{key, std::move(key_prop)}, {"value", Bounded(Prop("number", value_description), 0, 1)}}, {key, "value"});
  item["description"] = "";
  return {{"type", "array"}, {"description", description}, {"items", std::move(item)}};
}

// Entries are filled by position, with the handler last. The property names are the keys the
// handlers look up in args, so renaming one here means renaming it in its handler too, or the
// argument will no longer be found.
std::vector<ToolDef> MixingTools() {
  return {
      {"get_mixer_state",
       "Get the mixer state for a track: volume, pan, mute, solo, sends, and peak metering. A field the DAW did not "
       "report is left out (any DAW may leave out any but the volume): REAPER gives no meters; Strudel no meters, "
       "sends, mute or solo.",
       Schema({{"track_index", TrackIndex()}}, {"track_index"}), kCategory, "", HandleGetMixerState},
      {"set_track_volume",
       "Set a track's volume level. Use conservative adjustments: for a -3dB cut use ~0.72, for -6dB use ~0.50. "
       "Never jump more than ~0.15 from the current value without asking the user first.",
       Schema({{"track_index", TrackIndex()},
               {"volume", Bounded(Prop("number",
                                       "Volume level (LINEAR 0.0–1.0, NOT dB). Reference: 0.0=silence, "
                                       "0.50≈-6dB, 0.72≈-3dB, 0.85=0dB (default), 1.0=+6dB max."),
                                  0, 1)}},
              {"track_index", "volume"}),
       kCategory, "", HandleSetTrackVolume},
      {"set_track_pan",
       "Set a track's pan position. Use subtle panning: ±0.15–0.35 for width, ±0.5 for moderate separation. Hard "
       "panning (±1.0) is almost never appropriate. Always keep lead/vocal/bass near center.",
       Schema({{"track_index", TrackIndex()},
               {"pan", Bounded(Prop("number",
                                    "Pan position (-1.0=full left, 0.0=center, 1.0=full right). Typical mixing: "
                                    "bass/kick/vocal=0, hi-hats=±0.3, pads=±0.2, guitars=±0.4."),
                               -1, 1)}},
              {"track_index", "pan"}),
       kCategory, "", HandleSetTrackPan},
      {"set_track_mute", "Mute or unmute a track.",
       Schema({{"track_index", TrackIndex()}, {"muted", Prop("boolean", "Mute (true) or unmute (false)")}},
              {"track_index", "muted"}),
       kCategory, "", HandleSetTrackMute},
      {"set_track_solo", "Solo or unsolo a track.",
       Schema({{"track_index", TrackIndex()}, {"soloed", Prop("boolean", "Solo (true) or unsolo (false)")}},
              {"track_index", "soloed"}),
       kCategory, "", HandleSetTrackSolo},
      {"set_mixer",
       "Set mixer properties for a track. All properties except track_index are optional — only provided values "
       "are changed.",
       Schema({{"track_index", TrackIndex()},
               {"volume", Bounded(Prop("number",
                                       "Volume (LINEAR 0.0–1.0). 0.50≈-6dB, 0.72≈-3dB, 0.85=0dB default. Max "
                                       "change ±0.15 without asking."),
                                  0, 1)},
               {"pan", Bounded(Prop("number",
                                    "Pan (-1.0 to 1.0). Keep bass/lead near center. Use ±0.15–0.35 for "
                                    "width."),
                               -1, 1)},
               {"mute", Prop("boolean", "Mute (true) or unmute (false)")},
               {"solo", Prop("boolean", "Solo (true) or unsolo (false)")}},
              {"track_index"}),
       kCategory, "", HandleSetMixer},
      {"create_automation",
       "Create an automation envelope with control points for a parameter. Pass track_name to verify targeting.",
       Schema(
           {{"track_index", TrackIndex()},
            {"track_name", Prop("string", "Expected track name for verification (optional)")},
            {"parameter_name", Prop("string", "Parameter name to automate")},
            {"automation_points", PointList("Automation breakpoints", "time",
                                            AtLeast(Prop("number", "Time position in beats"), 0), "Parameter value")},
            {"clip_index", AtLeast(Prop("integer", "Clip index (-1 for arrangement automation)"), -1)}},
           {"track_index", "parameter_name", "automation_points"}),
       kCategory, "", HandleCreateAutomation},
      {"get_clip_automation", "Read automation data for a parameter in a clip.",
       Schema({{"track_index", TrackIndex()},
               {"clip_index", AtLeast(Prop("integer", "Clip index"), 0)},
               {"parameter_name", Prop("string", "Parameter name")}},
              {"track_index", "clip_index", "parameter_name"}),
       kCategory, "", HandleGetClipAutomation},
      {"clear_automation", "Clear automation for a parameter. Destructive -- requires confirmation.",
       Schema({{"track_index", TrackIndex()},
               {"clip_index", AtLeast(Prop("integer", "Clip index (-1 for arrangement automation)"), -1)},
               {"parameter_name", Prop("string", "Parameter name (empty = clear all)")},
               {"confirm", Prop("boolean", "Must be true to confirm")}},
              {"track_index"}),
       kCategory, "", HandleClearAutomation},
      {"set_device_parameters_batch",
       "Set multiple device parameters at once. Optionally use UDP for low-latency real-time control.",
       Schema(
           {{"track_index", TrackIndex()},
            {"device_index", AtLeast(Prop("integer", "Device index"), 0)},
            {"parameters", PointList("Parameters to set", "name", Prop("string", "Parameter name"), "Parameter value")},
            {"use_udp", Prop("boolean", "Use UDP for low-latency (fire-and-forget, no confirmation)")}},
           {"track_index", "device_index", "parameters"}),
       kCategory, "", HandleSetDeviceParametersBatch},
      {"delete_device", "Delete a device from a track or move it to another position.",
       Schema({{"track_index", TrackIndex()},
               {"device_index", AtLeast(Prop("integer", "Device index"), 0)},
               {"action", WithEnum(Prop("string", "Action"), {"delete", "move"})},
               {"target_index", AtLeast(Prop("integer", "Target position for move action"), 0)},
               {"confirm", Prop("boolean", "Must be true for delete")}},
              {"track_index", "device_index", "action"}),
       kCategory, "", HandleDeleteDevice},
      {"set_track_routing", "Set or get a track's input/output routing configuration.",
       Schema({{"track_index", TrackIndex()},
               {"action", WithEnum(Prop("string", "Action"), {"set", "get"})},
               {"input_routing_type", Prop("string", "Input routing type")},
               {"input_routing_channel", Prop("string", "Input routing channel")},
               {"output_routing_type", Prop("string", "Output routing type")},
               {"output_routing_channel", Prop("string", "Output routing channel")}},
              {"track_index"}),
       kCategory, "", HandleSetTrackRouting},
      {"setup_send_return", "Create a return track and load an effect on it, ready to receive sends.",
       Schema({{"effect_name", Prop("string", "Effect to load (e.g. 'Reverb', 'Delay', 'Chorus')")},
               {"return_name", Prop("string", "Name for the return track")}},
              {"effect_name"}),
       kCategory, "", HandleSetupSendReturn},
  };
}

}  // namespace

void RegisterMixingTools(Registry& r) {
  // The table is a temporary that the range-for keeps alive until the loop ends, so each
  // definition can be moved into the registry instead of copied.
  for (auto& def : MixingTools()) r.Register(std::move(def));
}

}  // namespace velarion::tools
