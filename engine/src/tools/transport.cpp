// Transport tools: the song-level controls of the DAW. Session and transport state,
// tempo, play and stop, undo and redo, the loop, the metronome, the playhead, the time
// signature, the song's key and scale, recording modes and cue points.
//
// Tempo, playback, undo, loop, metronome and playhead use the command surface's typed
// operations; the rest are sent by name, and what a DAW without the feature answers is
// passed on as it comes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "music/theory.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

// Stands as the category of each tool in TransportTools. The tests compare it as plain text, so a
// new word here needs one there too.
constexpr const char* kCategory = "transport";

// Both tempo limits are themselves allowed: 20 and 999 pass, 19.9 and 999.5 do not. The numbers
// stand again in the set_tempo schema and in the handler's error text, so all three places have to
// change together.
constexpr double kMinBpm = 20;
constexpr double kMaxBpm = 999;
// Beats per bar and beat unit a DAW can take; anything outside is a typo or a guess.
constexpr int64_t kMinSignature = 1;
// Inclusive, like the lower limit. The set_time_signature schema repeats 1 and 32 as literals, so
// a wider range here alone would still be refused at the schema check.
constexpr int64_t kMaxSignature = 32;
// What a disabled loop is given when no usable length came with it.
constexpr double kDefaultLoopLength = 4;

// The keys get_transport_state keeps from the session info, in this order.
constexpr std::array<const char*, 10> kTransportKeys = {"is_playing",        "is_recording",      "tempo",
                                                        "song_time",         "loop_start",        "loop_length",
                                                        "loop_enabled",      "metronome_enabled", "time_signature_num",
                                                        "time_signature_den"};

// ---- Number texts ----

std::string Fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// ---- Scale names ----

bool IsWordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Lower-cases the name, then capitalises each word's first letter ("harmonic minor" ->
// "Harmonic Minor", "harmonic_minor" -> "Harmonic_minor"). Letters outside ASCII count as
// letters; accented Latin-1 ones are capitalised too.
std::string TitleScaleName(std::string_view name) {
  // Lowering comes first because IsWordByte knows no capitals, and so that "DORIAN" ends as
  // "Dorian".
  std::string lower = LowerName(name);
  std::string out;
  out.reserve(lower.size());
  // True while the next letter would open a word, which includes the very first one.
  bool at_start = true;
  size_t i = 0;
  while (i < lower.size()) {
    auto c = static_cast<unsigned char>(lower[i]);
    if (c < 0x80) {
      // Subtracting 0x20 turns an ASCII small letter into its capital, 'm' (0x6D) into 'M' (0x4D).
      // Digits and signs at a word start go through as they are.
      out += static_cast<char>(at_start && c >= 'a' && c <= 'z' ? c - 0x20 : c);
      // Digits and underscores keep a word going, so the t of "7th" stays small, while a blank or
      // a hyphen lets the next letter be capitalised.
      at_start = !IsWordByte(c);
      ++i;
      continue;
    }
    // The whole character is measured so that its bytes are copied in one piece and the loop
    // resumes at the start of the next one.
    size_t len = Utf8SequenceLength(std::string_view(lower).substr(i));
    if (len == 0) {  // an invalid byte passes as it is and ends nothing
      out += lower[i++];
      at_start = false;
      continue;
    }
    // U+00E0..U+00FE (but not the division sign U+00F7) are c3 a0..c3 be.
    auto second = static_cast<unsigned char>(lower[i + 1]);
    // In this range the capital differs by 0x20 in the second byte: é is c3 a9 and becomes c3 89.
    // Without the exception c3 b7, the division sign, would turn into c3 97, the multiplication
    // sign.
    if (at_start && len == 2 && c == 0xC3 && second >= 0xA0 && second <= 0xBE && second != 0xB7) {
      out += lower[i];
      out += static_cast<char>(second - 0x20);
    } else {
      out.append(lower, i, len);
    }
    at_start = false;
    i += len;
  }
  return out;
}

// ---- Typed operations ----

Result<ToolResult> HandleGetSessionInfo(const ContextPtr& ctx, Session& session, const Json&) {
  auto info = session.Commands()->GetSessionInfo(ctx);
  if (!info.ok()) return ToolResult::Fail("Failed to get session info: " + info.error().text());
  return StructuredMap(*info);
}

// Asks for the same session info as HandleGetSessionInfo and copies over only the listed keys, so
// track counts and the DAW's name are left behind.
Result<ToolResult> HandleGetTransportState(const ContextPtr& ctx, Session& session, const Json&) {
  auto info = session.Commands()->GetSessionInfo(ctx);
  if (!info.ok()) return ToolResult::Fail("Failed to get transport state: " + info.error().text());
  // Starts as an object rather than null, so a DAW that reports none of the keys still yields an
  // empty map.
  Json state = Json::object();
  for (const char* key : kTransportKeys) {
    // A key the DAW left out is skipped and not filled in, so the reader can tell an unreported
    // value from a zero.
    if (const Json* v = Find(*info, key)) state[key] = *v;
  }
  return StructuredMap(state);
}

Result<ToolResult> HandleSetTempo(const ContextPtr& ctx, Session& session, const Json& args) {
  double bpm = GetNumber(args, "bpm");
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  // Calls through the registry meet the schema's bounds first and get that check's wording.
  if (!(bpm >= kMinBpm && bpm <= kMaxBpm)) {
    return ToolResult::Fail("BPM must be between 20 and 999, got " + Fixed(bpm, 1));
  }
  // The DAW gets the number unrounded and only the reply is cut to one decimal: 93.25 is sent in
  // full and reported as 93.2.
  if (auto st = session.Commands()->SetTempo(ctx, bpm); !st.ok()) {
    return ToolResult::Fail("Failed to set tempo: " + st.text());
  }
  return ToolResult::Text("Tempo set to " + Fixed(bpm, 1) + " BPM");
}

// The four tools that take no arguments and differ only in the call and the texts.
struct SimpleCall {
  // A pointer to a member of the commander interface. Calling through it still dispatches
  // virtually, so the DAW's own override runs.
  Status (DAWCommander::*call)(const ContextPtr&);
  const char* done;
  // Ends in a colon and a blank, because the DAW's error text is joined straight on.
  const char* failed;
};

// Turns a call and its two texts into a handler. The shape is captured by value since the handler
// outlives this call; its texts are bare pointers, so they have to be string literals or live as
// long as the handler.
HandlerFunc Simple(SimpleCall shape) {
  return [shape](const ContextPtr& ctx, Session& session, const Json&) -> Result<ToolResult> {
    auto daw = session.Commands();
    // Dereferencing first and then applying .* works for raw and smart pointers alike; the
    // standard smart pointers have no ->* operator.
    if (auto st = ((*daw).*(shape.call))(ctx); !st.ok()) return ToolResult::Fail(shape.failed + st.text());
    return ToolResult::Text(shape.done);
  };
}

// Takes one of two paths by the DAW's sets_loop_region capability: without it the call may carry
// enabled alone, with it both start and length are needed. The refusals return before SetLoop is
// called, which is what lets their texts say that nothing was changed.
Result<ToolResult> HandleSetLoop(const ContextPtr& ctx, Session& session, const Json& args) {
  double start = GetNumber(args, "start");
  double length = GetNumber(args, "length");
  // Looping stays on unless it is switched off in so many words.
  const Json* enabled_arg = Find(args, "enabled");
  // A missing or null value leaves looping on; only the boolean false turns it off.
  bool enabled = !(enabled_arg && enabled_arg->is_boolean() && !enabled_arg->get<bool>());
  // Asked separately because the number read from a missing argument cannot be told from one the
  // caller sent. A null counts as not given.
  const bool start_given = ArgGiven(args, "start");
  const bool length_given = ArgGiven(args, "length");
  if (!session.Commands()->HasCapability("sets_loop_region")) {
    // The DAW keeps only a loop mode; a region it was given would be lost, so it is refused.
    std::string daw = session.ActiveDAW().empty() ? std::string("This DAW") : session.ActiveDAW();
    // One of the two is enough for the refusal, since an ignored start or length would leave the
    // caller believing a region was set.
    if (start_given || length_given) {
      return ToolResult::Fail(daw +
                              " keeps no loop region, only its loop mode: call set_loop with enabled alone to "
                              "switch it; nothing was changed");
    }
    // The zeros only fill the parameters: this DAW has no region to put them in, and enabled is
    // the part that counts.
    if (auto st = session.Commands()->SetLoop(ctx, 0, 0, enabled); !st.ok()) {
      return ToolResult::Fail("Failed to set loop: " + st.text());
    }
    return ToolResult::Text(enabled ? "Loop mode switched on" : "Loop mode switched off");
  }
  // Checked here and not in the schema, because one schema serves all DAWs and FL Studio has to be
  // able to leave both out.
  if (!start_given || !length_given) {
    return ToolResult::Fail(
        "Tool \"set_loop\": start and length are required on this DAW (the loop region in beats); nothing was "
        "changed");
  }
  // A DAW cannot keep a loop region without a length, even a switched-off one.
  if (!enabled && length <= 0) length = kDefaultLoopLength;
  if (auto st = session.Commands()->SetLoop(ctx, start, length, enabled); !st.ok()) {
    return ToolResult::Fail("Failed to set loop: " + st.text());
  }
  return ToolResult::Text(fmt::format("Loop {}: start={}, length={} beats", enabled ? "enabled" : "disabled",
                                      Fixed(start, 1), Fixed(length, 1)));
}

Result<ToolResult> HandleSetMetronome(const ContextPtr& ctx, Session& session, const Json& args) {
  // A missing value would read as false here and switch the click off, which is why the schema
  // makes the argument required.
  bool enabled = ArgTrue(args, "enabled");
  if (auto st = session.Commands()->SetMetronome(ctx, enabled); !st.ok()) {
    return ToolResult::Fail("Failed to set metronome: " + st.text());
  }
  return ToolResult::Text(enabled ? "Metronome enabled" : "Metronome disabled");
}

Result<ToolResult> HandleSetPlaybackPosition(const ContextPtr& ctx, Session& session, const Json& args) {
  double position = GetNumber(args, "position");
  if (auto st = session.Commands()->SetSongPosition(ctx, position); !st.ok()) {
    return ToolResult::Fail("Failed to set playback position: " + st.text());
  }
  // Two decimals for the reader only; the DAW was given the position unrounded.
  return ToolResult::Text("Playhead moved to beat " + Fixed(position, 2));
}

// ---- Commands sent by name ----

Result<ToolResult> HandleSetTimeSignature(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t numerator = GetInt(args, "numerator");
  int64_t denominator = GetInt(args, "denominator");
  auto in_range = [](int64_t v) { return v >= kMinSignature && v <= kMaxSignature; };
  if (!in_range(numerator) || !in_range(denominator)) {
    return ToolResult::Fail(
        fmt::format("Time signature numerator and denominator must each be between {} and {}, got {}/{}", kMinSignature,
                    kMaxSignature, numerator, denominator));
  }
  // Both numbers travel in one command, so there is no moment between two sends when a new
  // numerator stands over an old denominator.
  Json params = {{"signature_numerator", numerator}, {"signature_denominator", denominator}};
  if (auto r = session.Commands()->SendRawCommand(ctx, "set_song_settings", params); !r.ok()) {
    return ToolResult::Fail("Failed to set time signature: " + r.error().text());
  }
  return ToolResult::Text(fmt::format("Time signature set to {}/{}", numerator, denominator));
}

Result<ToolResult> HandleSetSongScale(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string root = GetString(args, "root_note");
  std::string scale = GetString(args, "scale_name");
  // The same readers as the note generators, so a key this tool takes is one they take.
  auto note = music::ParseNoteName(root);
  // The root is checked before the scale, so a call with both wrong hears about the root. Only a
  // bare note passes: "F#4", with an octave, is refused just like "H".
  if (!note) return ToolResult::Fail("Unknown root note: " + root + " (use C, C#, D, Eb, etc.)");
  const music::ScaleDef* def = music::ParseScaleName(scale);
  // An unknown name gives a null pointer, and def is dereferenced below, so this return has to
  // stay ahead of that.
  if (!def) return ToolResult::Fail("Unknown scale: " + scale + " (get_scales lists the scale names)");
  // The DAW shows the scale by name, so it gets words ("Harmonic Minor"), not the table's
  // underscores.
  std::string shown(def->name);
  // Without this "harmonic_minor" would come out of TitleScaleName as "Harmonic_minor", since an
  // underscore does not end a word there.
  std::replace(shown.begin(), shown.end(), '_', ' ');
  // The command carries a pitch class and no spelling, so "Cb" goes out as 11, the same number as
  // B.
  Json params = {{"root_note", note->pitch_class}, {"scale_name", TitleScaleName(shown)}, {"scale_mode", true}};
  if (auto r = session.Commands()->SendRawCommand(ctx, "set_song_scale", params); !r.ok()) {
    return ToolResult::Fail("Failed to set song scale: " + r.error().text());
  }
  // Names the key as it was read and the scale as the table spells it: Cb with "harmonic minor"
  // answers "Cb harmonic_minor", though the DAW was sent 11 and "Harmonic Minor".
  return ToolResult::Text("Song scale set to " + note->spelling + " " + std::string(def->name));
}

// Which flags each recording action carries; the command gets them all, false unless given
// as true.
struct RecordingAction {
  // What the caller sends as action; the match is exact, capitals included.
  const char* action;
  const char* command;
  // Each name serves both as the tool's argument and as the command's parameter, so the two sides
  // have to spell it alike.
  std::vector<const char*> flags;
};

// Built on first use and shared afterwards. An action added here also has to join the enum in the
// recording_control schema, or the registry refuses it before the handler runs.
const std::vector<RecordingAction>& RecordingActions() {
  static const std::vector<RecordingAction> kActions = {
      {"start_arrangement", "start_arrangement_recording", {}},
      {"stop_arrangement", "stop_arrangement_recording", {}},
      {"session_record", "set_session_record", {"enabled"}},
      {"capture_midi", "capture_midi", {}},
      {"set_overdub", "set_arrangement_overdub", {"enabled"}},
      {"set_punch", "set_punch", {"punch_in", "punch_out", "enabled"}},
  };
  return kActions;
}

Result<ToolResult> HandleRecordingControl(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string action = GetString(args, "action");
  for (const auto& a : RecordingActions()) {
    if (action != a.action) continue;
    // An object from the start, so an action without flags is sent with {} and not with null.
    Json params = Json::object();
    // Goes by the table and not by the arguments: an enabled given with stop_arrangement is
    // dropped, while a bare set_punch sends all three of its flags as false.
    for (const char* flag : a.flags) params[flag] = ArgTrue(args, flag);
    if (auto r = session.Commands()->SendRawCommand(ctx, a.command, params); !r.ok()) {
      return ToolResult::Fail("Recording control failed: " + r.error().text());
    }
    return ToolResult::Text("Recording action '" + action + "' executed");
  }
  // With the schema's enum in front, a registry call gets here only if an action stands in the
  // enum but not in the table.
  return ToolResult::Fail("Unknown recording action: " + action);
}

// Cue-point actions: the command, what it carries, and the texts of its two outcomes.
struct CueAction {
  const char* action;
  const char* command;
  Json params;  // null: the command is sent without a parameter map
  const char* done;
  const char* failed;
};

// Holds the actions whose parameters are fixed. The handler treats get_all apart because it
// returns data, and jump_to because its index comes from the call.
const std::vector<CueAction>& CueActions() {
  static const std::vector<CueAction> kActions = {
      {"jump_next", "jump_to_cue", Json{{"direction", "next"}}, "Jumped to next cue point",
       "Failed to jump to next cue point: "},
      {"jump_prev", "jump_to_cue", Json{{"direction", "prev"}}, "Jumped to previous cue point",
       "Failed to jump to previous cue point: "},
      {"toggle", "set_or_delete_cue", Json(nullptr), "Cue point toggled at playhead", "Failed to toggle cue point: "},
  };
  return kActions;
}

Result<ToolResult> HandleCuePointControl(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string action = GetString(args, "action");
  auto daw = session.Commands();
  if (action == "get_all") {
    auto reply = daw->SendRawCommand(ctx, "get_cue_points", Json(nullptr));
    if (!reply.ok()) return ToolResult::Fail("Failed to get cue points: " + reply.error().text());
    return StructuredMap(*reply);
  }
  if (action == "jump_to") {
    // A missing index reads as 0, so a bare jump_to goes to cue point 0.
    int64_t index = GetInt(args, "cue_point_index");
    // The same command serves jump_next and jump_prev, which send a direction in place of an
    // index.
    if (auto r = daw->SendRawCommand(ctx, "jump_to_cue", {{"cue_point_index", index}}); !r.ok()) {
      return ToolResult::Fail("Failed to jump to cue point: " + r.error().text());
    }
    return ToolResult::Text(fmt::format("Jumped to cue point {}", index));
  }
  for (const auto& a : CueActions()) {
    if (action != a.action) continue;
    if (auto r = daw->SendRawCommand(ctx, a.command, a.params); !r.ok()) {
      return ToolResult::Fail(a.failed + r.error().text());
    }
    return ToolResult::Text(a.done);
  }
  return ToolResult::Fail("Unknown cue action: " + action);
}

// ---- Schemas ----

Json Bounded(Json prop, int64_t minimum, int64_t maximum) {
  // Both ends are inclusive and stored as integers, so the schema shows 20 and 999 without a
  // decimal point even on a number property.
  prop["minimum"] = minimum;
  prop["maximum"] = maximum;
  return prop;
}

// The order of the values is kept, and the registry lists them in that order when it refuses one.
Json WithEnum(Json prop, std::vector<std::string> values) {
  prop["enum"] = std::move(values);
  return prop;
}

// Each entry gives name, description, schema, category, required capability and handler. The
// capability is empty throughout; set_loop asks for its own inside the handler, because it can
// still switch the loop mode without it.
std::vector<ToolDef> TransportTools() {
  return {
      {"get_session_info",
       "Get current DAW session state including tempo, transport status, track count, time signature, and playback "
       "position. A field the DAW did not report is left out (any DAW may leave out any figure but the DAW's "
       "name): REAPER gives no time signature, loop region or scene count; FL Studio no scene count; Strudel no "
       "time signature, loop, recording, scenes, metronome or position.",
       Schema({}), kCategory, "", HandleGetSessionInfo},
      {"set_tempo", "Set the project tempo in BPM.",
       Schema({{"bpm", Bounded(Prop("number", "Tempo in BPM"), 20, 999)}}, {"bpm"}), kCategory, "", HandleSetTempo},
      {"play", "Start playback.", Schema({}), kCategory, "",
       Simple({&DAWCommander::StartPlayback, "Playback started", "Failed to start playback: "})},
      {"stop", "Stop playback.", Schema({}), kCategory, "",
       Simple({&DAWCommander::StopPlayback, "Playback stopped", "Failed to stop playback: "})},
      {"undo", "Undo the last action.", Schema({}), kCategory, "",
       Simple({&DAWCommander::Undo, "Undo performed", "Failed to undo: "})},
      {"redo", "Redo the last undone action.", Schema({}), kCategory, "",
       Simple({&DAWCommander::Redo, "Redo performed", "Failed to redo: "})},
      {"set_loop",
       "Set the loop region start, length, and enabled state. FL Studio keeps no loop region: there, give enabled "
       "alone to switch its loop mode; elsewhere start and length are required.",
       Schema({{"start", AtLeast(Prop("number", "Loop start position in beats (not on FL Studio)"), 0)},
               {"length", Above(Prop("number", "Loop length in beats (not on FL Studio)"), 0)},
               {"enabled", Prop("boolean", "Enable or disable looping (default true)")}}),
       kCategory, "", HandleSetLoop},
      {"set_metronome", "Enable or disable the metronome click track.",
       Schema({{"enabled", Prop("boolean", "Enable the metronome")}}, {"enabled"}), kCategory, "", HandleSetMetronome},
      {"set_playback_position", "Move the playhead to a specific position in beats.",
       Schema({{"position", AtLeast(Prop("number", "Position in beats"), 0)}}, {"position"}), kCategory, "",
       HandleSetPlaybackPosition},
      {"set_time_signature", "Set the time signature (e.g. 4/4, 3/4, 6/8).",
       Schema({{"numerator", Bounded(Prop("integer", "Beats per bar"), 1, 32)},
               {"denominator", Bounded(Prop("integer", "Beat unit (4=quarter, 8=eighth)"), 1, 32)}},
              {"numerator", "denominator"}),
       kCategory, "", HandleSetTimeSignature},
      {"set_song_scale",
       "Set the song's musical key and scale (e.g. C minor, A major). This sets the scale indicator in the DAW.",
       Schema({{"root_note", Prop("string", "Root note (e.g. C, F#, Bb)")},
               {"scale_name", Prop("string", "Scale name (e.g. Major, Minor, Dorian)")}},
              {"root_note", "scale_name"}),
       kCategory, "", HandleSetSongScale},
      {"get_transport_state",
       "Get the current transport state: playing, recording, tempo, time position, loop settings, and metronome "
       "state. A field the DAW did not report is left out (any DAW may leave out any of them): REAPER gives no "
       "time signature or loop region; Strudel no time signature, loop, recording, metronome or position.",
       Schema({}), kCategory, "", HandleGetTransportState},
      {"recording_control",
       "Control recording modes: start/stop arrangement recording, session record, capture MIDI, set overdub/punch "
       "modes.",
       Schema({{"action",
                WithEnum(Prop("string", "Recording action"), {"start_arrangement", "stop_arrangement", "session_record",
                                                              "capture_midi", "set_overdub", "set_punch"})},
               {"enabled", Prop("boolean", "Enable/disable for session_record, overdub, and punch modes")},
               {"punch_in", Prop("boolean", "Enable punch-in")},
               {"punch_out", Prop("boolean", "Enable punch-out")}},
              {"action"}),
       kCategory, "", HandleRecordingControl},
      {"cue_point_control", "Manage cue points/locators: get all, jump to index, jump next/prev, toggle/set.",
       Schema({{"action", WithEnum(Prop("string", "Cue point action"),
                                   {"get_all", "jump_to", "jump_next", "jump_prev", "toggle"})},
               {"cue_point_index", AtLeast(Prop("integer", "Cue point index for jump_to"), 0)}},
              {"action"}),
       kCategory, "", HandleCuePointControl},
  };
}

}  // namespace

void RegisterTransportTools(Registry& r) {
  // The temporary vector lives until the loop ends, so each definition can be moved out of it into
  // the registry.
  for (auto& def : TransportTools()) r.Register(std::move(def));
}

}  // namespace velarion::tools
