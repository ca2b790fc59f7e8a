// Instruments family: the session's tracks (list, create, rename, colour, delete, arm,
// duplicate, inspect, group, freeze, returns), instrument and drum tracks built from the
// DAW's browser, drum-rack pads as grid labels, and the drum kits the engine carries.
#include "tools/instruments.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "music/grid_notation.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

using Ctx = const ContextPtr&;

// ---- argument readers and answers ----------------------------------------------------

// A track position: -1 (the end) unless the model gave one.
int64_t PositionArg(const Json& args) { return ArgSet(args, "index") ? GetInt(args, "index") : -1; }

// The index of a track map that the command surface answered; any other value gives 0.
int64_t IndexOf(const Json& track) {
  const Json* v = Find(track, "index");
  if (!v) return 0;
  auto n = NumberOf(*v);
  return n ? TruncToInt64(*n) : 0;
}

// The size test comes first because the subtraction after it is unsigned and would wrap for a text
// shorter than the suffix. For "kit.adg" and ".adg" it compares from position 7 - 4 = 3. An empty
// suffix matches any text.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The pointer is borrowed from the commander, so a caller keeps its own shared pointer to the
// commander for as long as it uses the result. Null means that loading by name is not on offer,
// and callers test for that before each use.
ByNameLoader* ByName(const std::shared_ptr<DAWCommander>& commander) {
  return commander ? commander->ByName() : nullptr;
}

// ---- track tools -----------------------------------------------------------------------

Result<ToolResult> HandleGetTracks(Ctx ctx, Session& session, const Json&) {
  // The list goes back as the DAW gave it; the arguments are not read at all, which is why that
  // parameter has no name.
  auto tracks = session.Commands()->GetTracks(ctx);
  if (!tracks.ok()) return FailWith("Failed to get tracks: ", tracks.error());
  return ResultList(*tracks);
}

// Without an index argument the DAW is asked for position -1. The answer is the map the DAW sent
// back, so the index in it is the DAW's own and not the position asked for.
Result<ToolResult> HandleCreateMIDITrack(Ctx ctx, Session& session, const Json& args) {
  auto track = session.Commands()->CreateMIDITrack(ctx, PositionArg(args), GetString(args, "name"));
  if (!track.ok()) return FailWith("Failed to create MIDI track: ", track.error());
  return StructuredMap(*track);
}

// Follows the same steps as the MIDI variant; the command and the failure text are what differ, so
// a change to the handling of position or name belongs in both.
Result<ToolResult> HandleCreateAudioTrack(Ctx ctx, Session& session, const Json& args) {
  auto track = session.Commands()->CreateAudioTrack(ctx, PositionArg(args), GetString(args, "name"));
  if (!track.ok()) return FailWith("Failed to create audio track: ", track.error());
  return StructuredMap(*track);
}

// Works in three steps: look up the label, send the rename, answer with the stored label. A failed
// lookup ends the call before anything in the session has changed.
Result<ToolResult> HandleSetTrackName(Ctx ctx, Session& session, const Json& args) {
  int64_t index = GetInt(args, "index");
  std::string name = GetString(args, "name");
  // Taken before the rename, so the answer shows the old name next to the new one.
  auto labelled = TrackLabelBeforeCommand(ctx, session, "index", index);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  // The status lives in the if statement alone, because success carries nothing the answer needs;
  // the text is built from the label and the new name.
  if (auto st = session.Commands()->SetTrackName(ctx, index, name); !st.ok()) {
    return FailWith("Failed to set track name: ", st.error());
  }
  return ToolResult::Text(fmt::format("{} renamed to {}", label, Quote(name)));
}

// Has the same shape as the rename. The colour is a plain number handed to the DAW command and
// repeated in the answer, so a call with color 14 ends in "color set to 14" after the track's
// label.
Result<ToolResult> HandleSetTrackColor(Ctx ctx, Session& session, const Json& args) {
  int64_t index = GetInt(args, "index");
  int64_t color = GetInt(args, "color");
  auto labelled = TrackLabelBeforeCommand(ctx, session, "index", index);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->SetTrackColor(ctx, index, color); !st.ok()) {
    return FailWith("Failed to set track color: ", st.error());
  }
  return ToolResult::Text(fmt::format("{} color set to {}", label, color));
}

// Meant to be called twice: without confirm it describes what would go, and with confirm=true it
// deletes. The label lookup stands ahead of both, so the question can name the track, and a failed
// lookup is reported before any question is asked.
Result<ToolResult> HandleDeleteTrack(Ctx ctx, Session& session, const Json& args) {
  int64_t index = GetInt(args, "index");
  auto labelled = TrackLabelBeforeCommand(ctx, session, "index", index);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  // Kept from before the delete, because afterwards the same index names another track or none at
  // all.
  std::string label = *labelled;
  // Only the boolean true deletes: "true" as text or 1 may be the model guessing.
  const Json* confirm = Find(args, "confirm");
  // The order of the three tests matters: the value must exist before its type is asked, and must
  // be a boolean before it is read as one.
  if (!confirm || !confirm->is_boolean() || !confirm->get<bool>()) {
    // This is an ordinary structured answer and not a failure, so the caller can read status and
    // message and put the question to the user. No delete command has been sent at this point.
    return StructuredMap(
        Json{{"status", "needs_confirmation"},
             {"action", "delete_track"},
             {"message", fmt::format("This will permanently delete {}. Set confirm=true to proceed.", label)}});
  }
  if (auto st = session.Commands()->DeleteTrack(ctx, index); !st.ok()) {
    return FailWith("Failed to delete track: ", st.error());
  }
  return ToolResult::Text(label + " deleted");
}

// arm_track and freeze_track: a flag picks one of two DAW commands on one track.
struct ToggleCommand {
  // Name of the argument that holds the choice. It also appears in the error text when the value
  // cannot be used, so it must match the property name in the tool's schema.
  const char* flag;
  // Raw DAW command sent when the flag is true; the next field holds its opposite.
  const char* on_command;
  const char* off_command;
  // Word put after the track label in the answer when the flag is true, so it has to read well
  // there, as in a label followed by "armed".
  const char* on_word;
  const char* off_word;
  // Prefix for failures. It ends in a colon and a space because the reason is joined straight onto
  // it.
  const char* failure;
};

// With armed=false this row sends disarm_track and answers with the track's label and "disarmed".
constexpr ToggleCommand kArm = {"armed", "arm_track", "disarm_track",
                                "armed", "disarmed",  "Failed to arm/disarm track: "};
// With freeze=true this row sends freeze_track and answers with the label and "frozen". The order
// of the values must follow the fields of ToggleCommand, as all six are plain strings and a swap
// would still compile.
constexpr ToggleCommand kFreeze = {"freeze", "freeze_track", "unfreeze_track",
                                   "frozen", "unfrozen",     "Failed to freeze/unfreeze track: "};

// Shared body of the two toggle tools. It reads the flag, then the label, and sends one command
// last, so a bad flag or a failed lookup leaves the track as it was.
Result<ToolResult> RunToggle(const ToggleCommand& t, Ctx ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  std::optional<bool> on = ArgFlag(args, t.flag, true);
  // An empty optional means the flag could not be read as a boolean. For arm_track the text
  // becomes "Failed to arm/disarm track: armed must be true or false".
  if (!on) return ToolResult::Fail(fmt::format("{}{} must be true or false", t.failure, t.flag));
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  // The choice is carried by the command name; the parameters hold the track index and no flag.
  auto sent = session.Commands()->SendRawCommand(ctx, *on ? t.on_command : t.off_command, {{"track_index", track}});
  if (!sent.ok()) return FailWith(t.failure, sent.error());
  return ToolResult::Text(fmt::format("{} {}", label, *on ? t.on_word : t.off_word));
}

Result<ToolResult> HandleArmTrack(Ctx ctx, Session& session, const Json& args) {
  return RunToggle(kArm, ctx, session, args);
}

Result<ToolResult> HandleFreezeTrack(Ctx ctx, Session& session, const Json& args) {
  return RunToggle(kFreeze, ctx, session, args);
}

// The label belongs to the source track and is read before the command. The answer does not give
// the copy's index, so a caller that wants to work on the copy has to list the tracks again.
Result<ToolResult> HandleDuplicateTrack(Ctx ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  auto labelled = TrackLabelBeforeCommand(ctx, session, "track_index", track);
  if (!labelled.ok()) return ToolResult::Fail(labelled.error().text());
  std::string label = *labelled;
  if (auto st = session.Commands()->DuplicateTrack(ctx, track); !st.ok()) {
    return FailWith("Failed to duplicate track: ", st.error());
  }
  return ToolResult::Text(label + " duplicated");
}

// Needs no label lookup first, since the command changes nothing and its reply already describes
// the track.
Result<ToolResult> HandleGetTrackInfo(Ctx ctx, Session& session, const Json& args) {
  auto track = session.Commands()->GetTrack(ctx, GetInt(args, "track_index"));
  if (!track.ok()) return FailWith("Failed to get track info: ", track.error());
  return StructuredMap(*track);
}

// One tool covers two DAW commands: fold and unfold go to set_track_fold with a single group
// index, and the rest goes to group_tracks with a list. Each branch reads just the arguments it
// needs.
Result<ToolResult> HandleGroupTracks(Ctx ctx, Session& session, const Json& args) {
  const Json* action = Find(args, "action");
  // A missing or non-text action becomes an empty word, which matches neither fold nor unfold and
  // so takes the grouping branch.
  const std::string word = action && action->is_string() ? action->get<std::string>() : std::string();
  auto commander = session.Commands();
  if (word == "fold" || word == "unfold") {
    int64_t group = GetInt(args, "group_track_index");
    // Both words use the same command; the comparison turns "fold" into true and "unfold" into
    // false.
    auto sent = commander->SendRawCommand(ctx, "set_track_fold", {{"track_index", group}, {"fold", word == "fold"}});
    if (!sent.ok()) return ToolResult::Fail(fmt::format("Failed to {} group: {}", word, sent.error().text()));
    // Adding "ed" to the word gives "folded" or "unfolded", which works because no other word
    // reaches this branch. The label is looked up after the command here, as folding leaves the
    // group's name alone.
    return ToolResult::Text(fmt::format("{} {}ed", TrackLabel(ctx, session, group), word));
  }
  // Every other action groups; the DAW judges the list, which goes on as the model gave it.
  const Json* indices = Find(args, "track_indices");
  // A missing list, or a value that is not an array, is sent as null and not as an empty array, so
  // the DAW can tell "no list given" from "a list with nothing in it".
  Json list = indices && indices->is_array() ? *indices : Json(nullptr);
  auto sent = commander->SendRawCommand(ctx, "group_tracks", {{"track_indices", std::move(list)}});
  if (!sent.ok()) return FailWith("Failed to group tracks: ", sent.error());
  return ToolResult::Text("Tracks grouped");
}

Result<ToolResult> HandleGetReturnTracks(Ctx ctx, Session& session, const Json&) {
  // The command takes no parameters, hence the null in their place.
  auto reply = session.Commands()->SendRawCommand(ctx, "get_return_tracks", nullptr);
  if (!reply.ok()) return FailWith("Failed to get return tracks: ", reply.error());
  return StructuredMap(*reply);
}

// ---- instrument and drum tracks ------------------------------------------------------

// Short kit names the model and users say, to the kit names of Live's library.
constexpr std::pair<std::string_view, std::string_view> kDrumKitAliases[] = {
    {"808", "808 Core Kit"},
    {"606", "606 Core Kit"},
    {"909", "909 Core Kit"},
    {"707", "707 Core Kit"},
    {"505", "505 Core Kit"},
    {"c78", "C78 Core Kit"},
    {"dmx", "DMX Core Kit"},
    {"er", "ER Core Kit"},
    {"ld", "LD Core Kit"},
    {"percussion", "Percussion Core Kit"},
    {"boom bap", "Boom Bap Kit"},
    {"hiphop", "Boom Bap Kit"},
    {"hip-hop", "Boom Bap Kit"},
    {"hip hop", "Boom Bap Kit"},
    {"techno", "AG Techno Kit"},
    {"house", "Chicago Kit"},
    {"dancehall", "Dancehall 80s Kit"},
};

// The whole text has to equal an alias: "808" gives "808 Core Kit", while "808 deep" gives nothing
// and is left to the fallback searches. The input is put in lower case before comparing, so a new
// alias must be written in lower case or it will not match.
std::optional<std::string> KitForAlias(const std::string& kit) {
  const std::string lower = LowerName(kit);
  for (const auto& [alias, name] : kDrumKitAliases) {
    if (alias == lower) return std::string(name);
  }
  return std::nullopt;
}

// Searches for a kit the model named without an alias, most specific first.
struct KitQuery {
  // Added directly to the kit name, so it brings its own leading space.
  std::string_view suffix;
  // Browser category for the search; empty when the search is not narrowed to one.
  std::string_view category;
};
// Tried from top to bottom, and the first hit wins, so the order decides which kit is loaded.
// "Acoustic" is searched as "Acoustic Core Kit", "Acoustic Kit", "Acoustic Core" and finally as
// plain "Acoustic" within drums. The bare word is the loosest query, which is why it comes last
// and has a category.
constexpr KitQuery kKitFallbacks[] = {{" Core Kit", ""}, {" Kit", ""}, {" Core", ""}, {"", "drums"}};

// Whether a browser hit can stand for a kit or preset: any device, a rack preset file, or
// a name that says kit or rack. Samples and folders are not.
bool IsPresetItem(const Json& item) {
  // A true is_device settles the matter at once. False, missing or not a boolean does not rule the
  // item out; it just moves on to the tests on URI and name.
  if (const Json* device = Find(item, "is_device"); device && device->is_boolean() && device->get<bool>()) {
    return true;
  }
  const std::string uri = LowerName(GetString(item, "uri"));
  const std::string name = LowerName(GetString(item, "name"));
  // An item called "808 Core Kit.adg" passes by its ending and by "kit". One called "Kick
  // 808.wav", with a URI ending in .wav and no device flag, matches none of the four tests and is
  // passed over.
  return EndsWith(uri, ".adg") || EndsWith(name, ".adg") || name.find("kit") != std::string::npos ||
         name.find("rack") != std::string::npos;
}

// The first kit-like hit of one search; none when the search fails or finds none.
std::optional<Json> FindKit(Ctx ctx, DAWCommander& commander, const std::string& query, const std::string& category) {
  // A failed search and an empty one look the same to the caller, which can then go on to its next
  // query without handling errors for each.
  auto items = commander.SearchBrowser(ctx, query, category);
  if (!items.ok() || !items->is_array()) return std::nullopt;
  for (const Json& item : *items) {
    // The hit is copied into the optional, so it stays valid after the search result is gone. Hits
    // are taken in the order the browser returned them, with no ranking of their own.
    if (item.is_object() && IsPresetItem(item)) return item;
  }
  return std::nullopt;
}

// What to try after an instrument failed to load, in the DAW's own terms.
std::string InstrumentHint(const std::string& daw) {
  // The name is compared in lower case, so "REAPER" and "Reaper" get the same hint. A DAW name
  // that matches none of the tests below gets the general advice at the end.
  const std::string name = AsciiLower(daw);
  if (name == "reaper") return "Try the name of a plug-in REAPER has, such as \"ReaSynth\".";
  if (name == "fl studio") return "Try the name of a plug-in FL Studio has, such as \"3x Osc\".";
  if (name == "strudel") {
    return "Strudel has no devices: write the part with eval_pattern and a sound such as "
           "note(\"a2 c3\").s(\"sawtooth\").";
  }
  return "Try a more specific name (e.g., \"Analog\" or \"Drift\" instead of \"Bass\").";
}

// Creates the track first and then tries to load: the first browser hit by URI, the name through
// the by-name loader, and the plain name as if it were a URI. It ends in one of three states:
// loaded, unknown with the track left in place, or failed with a roll-back attempted.
Result<ToolResult> HandleCreateInstrumentTrack(Ctx ctx, Session& session, const Json& args) {
  const std::string instrument = GetString(args, "instrument_name");
  const std::string name = ArgTextOr(args, "track_name", instrument);
  auto commander = session.Commands();
  auto track = commander->CreateMIDITrack(ctx, PositionArg(args), name);
  // A track made but not named for sure is not the one asked for: nothing is loaded onto it.
  if (!track.ok()) {
    // The text also says what was not tried, so the caller knows that no load was sent after the
    // track command failed.
    return ToolResult::Fail("Failed to create track: " + track.error().text() + "; not attempted: loading instrument " +
                            Quote(instrument));
  }
  // The DAW may have put the track elsewhere than asked: every later step uses its index.
  const int64_t index = IndexOf(*track);

  // Up to three ways to load it. A load whose reply never came may have loaded it, so no
  // further way is tried after one: a second instrument could land on the track.
  Status loaded = Error("not loaded");
  // Captures loaded by reference, so each call judges the latest attempt. The starting value is a
  // failure whose text must not count as an unknown outcome; otherwise the later ways would be
  // skipped whenever the search finds nothing.
  auto go_on = [&] { return !loaded.ok() && !OutcomeUnknown(loaded.text()); };
  // The emptiness test guards front() below. The first hit is taken without the kit filter, since
  // an instrument may be of any kind.
  if (auto items = commander->SearchBrowser(ctx, instrument, ""); items.ok() && items->is_array() && !items->empty()) {
    const std::string uri = GetString(items->front(), "uri");
    // Without a URI loaded keeps its starting failure, and the by-name loader gets its turn.
    if (!uri.empty()) loaded = commander->LoadDevice(ctx, index, uri);
  }
  // A DAW without a by-name loader skips this step, and loaded keeps the result of the browser
  // attempt.
  if (ByNameLoader* by_name = ByName(commander); by_name && go_on()) {
    loaded = by_name->LoadDeviceByName(ctx, index, instrument);
  }
  // Last resort: some DAWs take a plain plug-in name where a URI goes.
  if (go_on()) loaded = commander->LoadDevice(ctx, index, instrument);
  // Has to stand before the roll-back below: the instrument may be on the track already, and
  // deleting the track would then remove something that did load. The message gives the track's
  // index so that its state can be checked.
  if (OutcomeUnknown(loaded.text())) {
    return ToolResult::Fail(
        fmt::format("Failed to load instrument {} onto the new track {}: {}", Quote(instrument), index, loaded.text()));
  }
  // From here on the load is known to have failed, so the new track would be an empty leftover and
  // is removed.
  if (!loaded.ok()) {
    // The roll-back is reported only when the DAW says it happened.
    if (Status undone = commander->DeleteTrack(ctx, index); !undone.ok()) {
      return ToolResult::Fail(
          fmt::format("Failed to load instrument {}. The new track {} is still there: removing it "
                      "failed ({}). {}",
                      Quote(instrument), index, undone.text(), InstrumentHint(session.ActiveDAW())));
    }
    // Leaves out the DAW's own reason and gives the hint instead. The other failure branches do
    // carry a reason: the unknown load above gives its text, and the failed removal gives that of
    // the delete.
    return ToolResult::Fail(fmt::format("Failed to load instrument {}. Track creation rolled back. {}",
                                        Quote(instrument), InstrumentHint(session.ActiveDAW())));
  }
  // The index is the DAW's, while name and instrument are the values asked for; the DAW is not
  // asked again for what it really called them.
  return StructuredMap(
      Json{{"index", index},
           {"name", name},
           {"instrument", instrument},
           {"message", fmt::format("Created track {} with instrument {}", Quote(name), Quote(instrument))}});
}

// Differs from the instrument tool in what happens when nothing is found: the track is kept, and
// the answer is plain text, not a failure. A kit that was found but certainly failed to load from
// its URI does lead to a roll-back.
Result<ToolResult> HandleCreateDrumTrack(Ctx ctx, Session& session, const Json& args) {
  // A call without arguments gives kit "808" and track name "808 Drums". With kit_name "909" alone
  // the name becomes "909 Drums".
  const std::string kit = ArgTextOr(args, "kit_name", "808");
  const std::string name = ArgTextOr(args, "track_name", kit + " Drums");
  auto commander = session.Commands();
  auto track = commander->CreateMIDITrack(ctx, PositionArg(args), name);
  if (!track.ok()) {
    return ToolResult::Fail("Failed to create track: " + track.error().text() + "; not attempted: loading drum kit " +
                            Quote(kit));
  }
  const int64_t index = IndexOf(*track);
  // Whatever kit is found, notes written to this track later are drum hits.
  if (auto* drums = commander->DrumNotes()) drums->MarkDrumTrack(index);
  // Strudel has no kits to look for: the marked track plays its notes as drum samples.
  if (AsciiLower(session.ActiveDAW()) == "strudel") {
    return StructuredMap(Json{{"index", index},
                              {"name", name},
                              {"message", fmt::format("Created drum track {} at index {}: notes written to it play "
                                                      "Strudel's drum samples (bd, sn, hh, ...)",
                                                      Quote(name), index)}});
  }

  std::optional<Json> candidate;
  // An alias is searched under its full library name: "house" looks for "Chicago Kit". If that
  // finds nothing, the loop below goes on with the word as the user gave it, starting with "house
  // Core Kit".
  if (auto library_kit = KitForAlias(kit)) candidate = FindKit(ctx, *commander, *library_kit, "");
  for (const KitQuery& q : kKitFallbacks) {
    // Tested at the head of each round, so a hit from the alias skips all the fallback searches,
    // and a hit from one round stops the next.
    if (candidate) break;
    candidate = FindKit(ctx, *commander, kit + std::string(q.suffix), std::string(q.category));
  }
  // Shared by the three cases where no kit could be had: no candidate, a candidate without URI and
  // no by-name loader, and such a candidate whose load by name failed.
  auto not_found = [&] {
    // The empty track stays: the user may still drop a kit on it by hand.
    return ToolResult::Text(fmt::format(
        "Created MIDI track {} at index {}, but could not find drum kit {} in browser. Try: '808', '606', '909', "
        "'707', 'Boom Bap', 'Techno', or 'House'.",
        Quote(name), index, Quote(kit)));
  };
  if (!candidate) return not_found();

  const std::string uri = GetString(*candidate, "uri");
  // The browser's name for the hit, or the requested word when it has none. It is used for loading
  // by name and in the final answer, so the caller sees which kit was really picked.
  const std::string label = ArgTextOr(*candidate, "name", kit);
  ByNameLoader* by_name = ByName(commander);
  // A load whose reply never came may have put the kit on the track: neither another way
  // of loading (a second kit could land beside it) nor removing the track is tried.
  auto unknown = [&](const Status& loaded) {
    // Names the track and its index, since the track is still there, and says which steps were
    // left out so that the caller does not assume a clean-up.
    return ToolResult::Fail(fmt::format(
        "Failed to load drum kit {} onto the new track {} at index {}: {}. Nothing after it was attempted (no other "
        "way of loading it, no removal of the track)",
        Quote(label), Quote(name), index, loaded.text()));
  };
  if (uri.empty()) {
    // A hit without a URI cannot be loaded as found; its name is the only way left, and
    // when that fails too the kit was in effect not found.
    if (!by_name) return not_found();
    Status loaded = by_name->LoadDeviceByName(ctx, index, label);
    // Has to be asked before the test below, because not_found would claim that there is no kit
    // when one may in fact have landed on the track.
    if (OutcomeUnknown(loaded.text())) return unknown(loaded);
    if (!loaded.ok()) return not_found();
  } else {
    // The URI points at exactly the item that was found, so it is tried ahead of the name, which
    // could match something else.
    Status loaded = commander->LoadDevice(ctx, index, uri);
    if (OutcomeUnknown(loaded.text())) return unknown(loaded);
    // Reached after a load that certainly failed. Without a by-name loader, loaded keeps the
    // failure of the URI attempt, and that reason ends up in the message.
    if (!loaded.ok() && by_name) loaded = by_name->LoadDeviceByName(ctx, index, label);
    // Asked a second time because the load by name may have lost its reply as well; without this
    // the roll-back could delete a track that holds a kit.
    if (OutcomeUnknown(loaded.text())) return unknown(loaded);
    if (!loaded.ok()) {
      // The roll-back is reported only when the DAW says it happened.
      if (Status undone = commander->DeleteTrack(ctx, index); !undone.ok()) {
        return ToolResult::Fail(
            fmt::format("Failed to load drum kit {}: {}. The new track {} is still there: removing "
                        "it failed ({})",
                        Quote(kit), loaded.text(), index, undone.text()));
      }
      return ToolResult::Fail(
          fmt::format("Failed to load drum kit {}. Track creation rolled back: {}", Quote(kit), loaded.text()));
    }
  }
  // The kit field holds the name of the hit and not the request, so asking for "techno" can answer
  // with "AG Techno Kit".
  return StructuredMap(Json{{"index", index},
                            {"name", name},
                            {"kit", label},
                            {"message", fmt::format("Created drum track {} with {}", Quote(name), label)}});
}

// Passes on the DAW's pad reply and adds to it: label_map for writing grid notation, pad_summary
// as a short line to read, and device_name when the DAW left it out.
Result<ToolResult> HandleGetDrumPads(Ctx ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const int64_t device = ArgSet(args, "device_index") ? GetInt(args, "device_index") : 0;
  auto commander = session.Commands();
  auto reply = commander->SendRawCommand(ctx, "get_drum_pads", {{"track_index", track}, {"device_index", device}});
  if (!reply.ok()) return FailWith("Failed to get drum pads: ", reply.error());
  // A reply that is not an object is replaced by an empty one, so that fields can be added below
  // without a type error. Moving out of the reply is fine, as it is not read again.
  Json result = reply->is_object() ? std::move(*reply) : Json::object();

  if (const Json* pads = Find(result, "pads"); pads && pads->is_array()) {
    std::vector<music::DrumPad> list;
    std::string summary;
    for (const Json& pad : *pads) {
      // Entries that are not objects are left out of both the label map and the summary, but they
      // stay in the pads array that goes back.
      if (!pad.is_object()) continue;
      music::DrumPad p;
      // A note that is present but not a number counts as 0; without a note field the pad keeps
      // the value DrumPad starts with.
      if (const Json* note = Find(pad, "note")) p.note = TruncToInt64(NumberOf(*note).value_or(0));
      p.name = GetString(pad, "name");
      // Pads without a name are left out of the summary but still go into the list below. Notes 36
      // "Kick", 38 without a name and 42 "Hat" give "36:Kick, 42:Hat", while the list holds three
      // pads.
      if (!p.name.empty()) {
        if (!summary.empty()) summary += ", ";
        summary += fmt::format("{}:{}", p.note, p.name);
      }
      // The pad is moved away here, so its name must have gone into the summary before this line.
      list.push_back(std::move(p));
    }
    Json labels = Json::object();
    // Labels become the keys and notes the values, so a part written with labels can be turned
    // back into the notes of this rack.
    for (const auto& [label, note] : music::BuildLabelMapFromPads(list)) labels[label] = note;
    result["label_map"] = std::move(labels);
    result["pad_summary"] = std::move(summary);
  }

  // The DAW may not say which device it read; the device list can, when the index is in it.
  if (!Find(result, "device_name") && device >= 0) {
    // The list is fetched only when the name is missing, which saves a command otherwise. The
    // index is checked against the size before it is used, and a failed fetch is not an error: the
    // answer just goes out without device_name.
    if (auto devices = commander->GetDevices(ctx, track);
        devices.ok() && devices->is_array() && device < static_cast<int64_t>(devices->size())) {
      if (const Json* dn = Find((*devices)[static_cast<size_t>(device)], "name"); dn && dn->is_string()) {
        result["device_name"] = *dn;
      }
    }
  }
  return StructuredMap(result);
}

// ---- registration ----------------------------------------------------------------------

Json Enum(Json prop, std::vector<std::string> values) {
  // The property is a copy, so a schema fragment passed in by name is not changed for its other
  // users.
  prop["enum"] = std::move(values);
  return prop;
}

// Text the model reads in the tool's schema. The default it promises is filled in by
// HandleLoadDrumKit, so the two must be changed together.
const char kSoundsDescription[] =
    "Which drum sounds to load from the bundled kit (kick, snare, hihat, clap, hat_open, rim, shaker, perc, tom_lo, "
    "cowbell). Default: kick, snare, hihat";
const char kSamplesDescription[] =
    "Custom samples: maps sound name to absolute file path. Each key is a GM drum name (kick, snare, hihat, clap, "
    "hat_open, rim, etc.) and value is the WAV/AIFF path. Example: {\"kick\": \"C:/Samples/my_kick.wav\", \"snare\": "
    "\"C:/Samples/snare.wav\"}";

// The table that ties each tool name to its description, argument schema and handler. Argument
// names here must match the ones the handlers read: rename, colour and delete use "index" for the
// track, while arm, freeze, duplicate and info use "track_index". Defaults promised in the
// descriptions are likewise set in the handlers.
std::vector<ToolDef> InstrumentTools() {
  // Shared by the two plain create tools. The minimum is -1 and not 0, because -1 is the value
  // that asks for the end of the list.
  const Json position = AtLeast(Prop("integer", "Track index position (-1 for end)"), -1);
  return {
      {"get_tracks",
       "List all tracks in the session with their names, types, colors, and indices. A field the DAW did not report "
       "is left out (any DAW may leave out colour, arm, mute, solo, volume, pan and the device and clip counts): "
       "REAPER gives no colour; FL Studio no arm state, device or clip count; Strudel no colour, arm, mute or solo "
       "state.",
       Schema({}), "instruments", "", HandleGetTracks},
      {"create_midi_track", "Create a new MIDI track. Use index=-1 to add at the end.",
       Schema({{"index", position}, {"name", Prop("string", "Track name")}}), "instruments", "", HandleCreateMIDITrack},
      {"create_audio_track", "Create a new audio track. Use index=-1 to add at the end.",
       Schema({{"index", position}, {"name", Prop("string", "Track name")}}), "instruments", "",
       HandleCreateAudioTrack},
      {"set_track_name", "Rename a track.",
       Schema({{"index", AtLeast(Prop("integer", "Track index"), 0)}, {"name", Prop("string", "New track name")}},
              {"index", "name"}),
       "instruments", "", HandleSetTrackName},
      {"set_track_color", "Set a track's color by index.",
       Schema({{"index", AtLeast(Prop("integer", "Track index"), 0)},
               {"color", AtLeast(Prop("integer", "Color index"), 0)}},
              {"index", "color"}),
       "instruments", "", HandleSetTrackColor},
      {"delete_track",
       "Delete a track and all its clips/devices. DESTRUCTIVE: You MUST ask the user for permission before calling "
       "this tool. Never delete tracks unprompted.",
       Schema({{"index", AtLeast(Prop("integer", "Track index to delete"), 0)},
               {"confirm", Prop("boolean", "Must be true to confirm deletion")}},
              {"index"}),
       "instruments", "", HandleDeleteTrack},
      {"arm_track", "Arm or disarm a track for recording.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
               {"armed", Prop("boolean", "Arm (true) or disarm (false)")}},
              {"track_index"}),
       "instruments", "", HandleArmTrack},
      {"duplicate_track", "Duplicate a track with all its devices and clips.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index to duplicate"), 0)}}, {"track_index"}),
       "instruments", "", HandleDuplicateTrack},
      {"get_track_info",
       "Get detailed information about a track including routing, devices, clips, and arm state. A field the DAW "
       "did not report is left out (any DAW may leave out colour, arm, mute, solo, volume, pan and the device and "
       "clip counts): REAPER gives no colour; FL Studio no arm state, device or clip count; Strudel no colour, arm, "
       "mute or solo state.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)}}, {"track_index"}), "instruments", "",
       HandleGetTrackInfo},
      {"group_tracks", "Create a group from tracks, or fold/unfold an existing group.",
       Schema({{"action", Enum(Prop("string", "Group action"), {"group", "fold", "unfold"})},
               {"track_indices",
                {{"type", "array"},
                 {"description", "Track indices to group"},
                 {"maxItems", 256},
                 {"items", {{"type", "integer"}, {"minimum", 0}, {"description", ""}}}}},
               {"group_track_index", AtLeast(Prop("integer", "Group track index for fold/unfold"), 0)}},
              {"action"}),
       "instruments", "", HandleGroupTracks},
      {"freeze_track", "Freeze or unfreeze a track to reduce CPU load.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
               {"freeze", Prop("boolean", "Freeze (true) or unfreeze (false)")}},
              {"track_index"}),
       "instruments", "", HandleFreezeTrack},
      {"get_return_tracks", "List all return/send tracks.", Schema({}), "instruments", "", HandleGetReturnTracks},
      {"create_instrument_track",
       "Create a MIDI track and load an instrument in one step. Searches the browser for the instrument by name.",
       Schema({{"instrument_name", Prop("string", "Instrument to search for (e.g. 'Analog', 'Operator', 'Wavetable')")},
               {"track_name", Prop("string", "Track name (defaults to instrument name)")},
               {"index", AtLeast(Prop("integer", "Track position (-1 for end)"), -1)}},
              {"instrument_name"}),
       "instruments", "", HandleCreateInstrumentTrack},
      {"create_drum_track",
       "Create a MIDI track and load a drum kit. Searches for kit by name (e.g. '808', '909', 'Kit-Indie').",
       Schema({{"kit_name", Prop("string", "Drum kit to search for (e.g. '808', '606', '909', 'Acoustic')")},
               {"track_name", Prop("string", "Track name (defaults to kit name + ' Drums')")},
               {"index", AtLeast(Prop("integer", "Track position (-1 for end)"), -1)}}),
       "instruments", "", HandleCreateDrumTrack},
      {"get_drum_pads",
       "Get the drum pad layout for a Drum Rack, showing which sample is loaded on each pad. Returns a note-to-sample "
       "mapping useful for grid notation.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index with Drum Rack"), 0)},
               {"device_index", AtLeast(Prop("integer", "Device index (default 0)"), 0)}},
              {"track_index"}),
       "instruments", "has_drum_rack", HandleGetDrumPads},
      {"load_drum_kit",
       "Load drum samples onto a track using ReaSamplOmatic5000. Creates one RS5K instance per drum sound, each mapped "
       "to its GM MIDI note. Use 'kit' for bundled presets (808, lofi, boombap) or 'samples' to load the user's own "
       "WAV/AIFF files. REAPER-only.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track to load the drum kit onto"), 0)},
               {"kit",
                Enum(Prop("string", "Drum kit family (ignored when samples is provided)"), {"808", "lofi", "boombap"})},
               {"sounds",
                {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"maxItems", 16},
                 {"uniqueItems", true},
                 {"description", kSoundsDescription}}},
               {"samples",
                {{"type", "object"},
                 {"additionalProperties", {{"type", "string"}}},
                 {"description", kSamplesDescription}}}},
              {"track_index"}),
       "instruments", "can_load_devices", HandleLoadDrumKit},
  };
}

}  // namespace

// A kit loaded in part is an error that names what is in place and what is not.
ToolResult DrumKitAnswer(const Json& loaded) {
  ToolResult r = StructuredMap(loaded);
  // The error flag is set on top of the structured answer, so the details of what was loaded stay
  // in it. Any other status, or none, leaves the answer as an ordinary one.
  if (GetString(loaded, "status") == "partial") r.is_error = true;
  return r;
}

// Chooses between two sources: a non-empty samples object wins, and kit and sounds are then not
// read at all; otherwise a bundled kit is loaded. The tool table uses this function further up, so
// it needs a declaration ahead of that table.
Result<ToolResult> HandleLoadDrumKit(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  auto commander = session.Commands();
  // An empty object, or a value of another type, counts as no samples and leads on to the bundled
  // kit.
  if (const Json* samples = Find(args, "samples"); samples && samples->is_object() && !samples->empty()) {
    auto loaded = commander->LoadCustomDrumKit(ctx, track, *samples);
    if (!loaded.ok()) return FailWith("Failed to load custom drum kit: ", loaded.error());
    return DrumKitAnswer(*loaded);
  }
  const std::string kit = ArgTextOr(args, "kit", "808");
  std::vector<std::string> sounds;
  // An empty list is treated like a missing one and gets the three default sounds.
  if (const Json* list = Find(args, "sounds"); list && list->is_array() && !list->empty()) {
    // Members that are not text are dropped; a list of nothing but those loads nothing.
    for (const Json& s : *list) {
      // The type test guards the conversion: ["kick", 5, "clap"] gives kick and clap, in the order
      // given.
      if (s.is_string()) sounds.push_back(s.get<std::string>());
    }
  } else {
    sounds = {"kick", "snare", "hihat"};
  }
  auto loaded = commander->LoadBundledDrumKit(ctx, track, sounds, kit);
  if (!loaded.ok()) return FailWith("Failed to load bundled drum kit: ", loaded.error());
  return DrumKitAnswer(*loaded);
}

void RegisterInstrumentTools(Registry& r) {
  // Each definition is moved out of a list built anew for this call, so nothing else sees the
  // emptied entries, and the list lives until the loop ends.
  for (ToolDef& def : InstrumentTools()) r.Register(std::move(def));
}

}  // namespace velarion::tools
