// Browser family: search the DAW's browser and load what it found onto a track, browse
// its category tree, list a track's devices and a device's presets, preview an item, and
// read the song position.
//
// The model is steered to one road, search first and then load the URI the search gave,
// because URIs it makes up fail in the DAW in confusing ways. Anything shaped like a URL
// or a file path is refused here, before the DAW sees it.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "tools/instruments.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

using Ctx = const ContextPtr&;

// Matches case-sensitively and anywhere in the text, not only at the start.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// substr cuts at the end of a short text instead of failing, so a text shorter than the prefix
// simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "C:", "d:" and the like at the start: a Windows drive.
bool HasDrivePrefix(std::string_view text) {
  // The length is tested first so that reading text[1] stays in range. The drive letter is
  // compared against plain ASCII ranges, so "C:" and "d:kick" match while "1:" does not.
  return text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

// ---- handlers --------------------------------------------------------------------------

Result<ToolResult> HandleSearchBrowser(Ctx ctx, Session& session, const Json& args) {
  // Passed to the DAW as given. An empty query is not refused here.
  const std::string query = GetString(args, "query");
  // Adapters read an empty category as no filter; unknown ones are theirs to judge.
  const std::string category = GetString(args, "category");
  auto items = session.Commands()->SearchBrowser(ctx, query, category);
  if (!items.ok()) return FailWith("Browser search failed: ", items.error());
  // A reply that is not an array is answered like an empty one. Neither is an error: the model
  // gets plain text that repeats the query and category, so it can see what to change.
  if (!items->is_array() || items->empty()) {
    return ToolResult::Text(fmt::format("No results found for {} in category {}", Quote(query), Quote(category)));
  }
  return ResultList(*items);
}

Result<ToolResult> HandleLoadDevice(Ctx ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const std::string uri = GetString(args, "uri");
  // The schema only demands that uri is present, so an empty string can still arrive here. The
  // message sends the model back to search_browser.
  if (uri.empty()) return ToolResult::Fail("URI is required. Use search_browser first to find the correct URI.");
  // Looks for "://" anywhere in the value. A browser URI such as "query:AudioFx#Name:FileId_1234"
  // has colons but no "://", so it passes.
  if (Contains(uri, "://")) {
    return ToolResult::Fail(fmt::format(
        "Invalid device URI {}. URIs don't use :// schemes. Use search_browser first to find the correct URI (e.g., "
        "'query:AudioFx#Name:FileId_1234').",
        Quote(uri)));
  }
  // LoadDevice runs before the label is built, so a failed load returns without a lookup for the
  // track's name.
  if (auto st = session.Commands()->LoadDevice(ctx, track, uri); !st.ok()) {
    return FailWith("Failed to load device: ", st.error());
  }
  return ToolResult::Text("Device loaded onto " + TrackLabel(ctx, session, track));
}

// Whether a sample value is refused before anything is sent. Browser URIs ("query:",
// "path:") name browser entries, so only schemes, pack folders and backslashes are
// refused in them; a plain name goes to the DAW's own sample lookup, which must never be
// handed a file path, so separators, drives and parent steps are refused there too.
bool RefusedSampleValue(std::string_view value, bool browser_uri) {
  // These three are refused for both kinds of value, so even "query:factory_packs/kick" is stopped
  // by the second test.
  if (Contains(value, "://") || Contains(value, "factory_packs/") || Contains(value, "\\")) return true;
  // From here on a browser URI is accepted. "path:drums/kick" may contain a slash, because it
  // names a browser entry and not a file.
  if (browser_uri) return false;
  // Only plain names get this far. "kick" passes, while "drums/kick.wav", "C:kick" and "../kick"
  // are refused. The test for ".." is a plain substring match, so a name like "kick..wav" is
  // refused too.
  return Contains(value, "/") || HasDrivePrefix(value) || Contains(value, "..");
}

// Sorts the value into browser URI or plain name, refuses path-like values, then takes one of two
// routes to the DAW. A URI loads the same way as in load_device, and a plain name goes out as the
// raw load_sample command.
Result<ToolResult> HandleLoadSample(Ctx ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const std::string value = GetString(args, "sample_uri");
  if (value.empty()) {
    return ToolResult::Fail(
        "sample_uri is required. Use search_browser with category='samples' first to find the correct URI.");
  }
  // Case-sensitive on purpose: the DAW's URIs are spelt exactly so.
  const bool browser_uri = StartsWith(value, "query:") || StartsWith(value, "path:");
  // Has to come before either route, since nothing further down looks at the value again.
  if (RefusedSampleValue(value, browser_uri)) {
    return ToolResult::Fail(fmt::format(
        "Invalid sample URI {}. Do not invent file paths. Use search_browser with category='samples' first, then pass "
        "the URI from the results to load_device.",
        Quote(value)));
  }
  auto commander = session.Commands();
  // Both branches must have the same type for the conditional. status() reduces the raw command's
  // result to success or error and drops the reply body, which this tool does not use.
  Status loaded =
      browser_uri
          ? commander->LoadDevice(ctx, track, value)
          : commander->SendRawCommand(ctx, "load_sample", {{"track_index", track}, {"sample_uri", value}}).status();
  if (!loaded.ok()) return FailWith("Failed to load sample: ", loaded.error());
  return ToolResult::Text("Sample loaded onto " + TrackLabel(ctx, session, track));
}

// Hands the device list on as the DAW gave it. There is no special text for an empty list, unlike
// in search_browser.
Result<ToolResult> HandleGetTrackDevices(Ctx ctx, Session& session, const Json& args) {
  auto devices = session.Commands()->GetDevices(ctx, GetInt(args, "track_index"));
  if (!devices.ok()) return FailWith("Failed to get devices: ", devices.error());
  return ResultList(*devices);
}

Result<ToolResult> HandleGetSongPosition(Ctx ctx, Session& session, const Json&) {
  // The command takes no parameters, so JSON null is sent in their place.
  auto reply = session.Commands()->SendRawCommand(ctx, "get_song_time", nullptr);
  if (!reply.ok()) return FailWith("Failed to get song position: ", reply.error());
  // An empty reply holds no position, not position zero.
  if (!reply->is_object() || reply->empty()) {
    // Reported as an error so that the model does not read a missing position as the start of the
    // song.
    return ToolResult::Fail("Failed to get song position: the DAW's reply held no position");
  }
  return StructuredMap(*reply);
}

// One tool covers two raw commands, and whether path is empty decides between them. category_type
// goes along with either one.
Result<ToolResult> HandleGetBrowserTree(Ctx ctx, Session& session, const Json& args) {
  const std::string path = GetString(args, "path");
  const std::string category_type = GetString(args, "category_type");
  // Only values that were given are added. With both empty the DAW receives {} and not empty
  // strings.
  Json params = Json::object();
  if (!path.empty()) params["path"] = path;
  if (!category_type.empty()) params["category_type"] = category_type;
  auto reply =
      session.Commands()->SendRawCommand(ctx, path.empty() ? "get_browser_tree" : "get_browser_items_at_path", params);
  if (!reply.ok()) return FailWith("Failed to browse: ", reply.error());
  return StructuredMap(*reply);
}

// Listing and loading share the track and device parameters. "list" returns early with the DAW's
// reply, and any other action runs on into loading, so a third action in the schema would need its
// own branch above that.
Result<ToolResult> HandleLoadDevicePreset(Ctx ctx, Session& session, const Json& args) {
  const std::string action = GetString(args, "action");
  Json params = {{"track_index", GetInt(args, "track_index")}, {"device_index", GetInt(args, "device_index")}};
  auto commander = session.Commands();
  if (action == "list") {
    auto reply = commander->SendRawCommand(ctx, "get_device_presets", params);
    if (!reply.ok()) return FailWith("Failed to list presets: ", reply.error());
    return StructuredMap(*reply);
  }
  // An empty name is treated as not given and stays out of the command.
  if (std::string name = GetString(args, "preset_name"); !name.empty()) params["preset_name"] = name;
  // Find tells an absent index from index 0, which the schema allows. Reading it as a plain
  // integer with a default of 0 would blur the two. If a name was given as well, both are sent and
  // the choice is left to the DAW.
  if (const Json* index = Find(args, "preset_index")) params["preset_index"] = *index;
  // Only success or failure is read from the reply, and the answer does not say which preset was
  // loaded.
  if (auto reply = commander->SendRawCommand(ctx, "load_device_preset", params); !reply.ok()) {
    return FailWith("Failed to load preset: ", reply.error());
  }
  return ToolResult::Text("Preset loaded");
}

Result<ToolResult> HandlePreviewBrowserItem(Ctx ctx, Session& session, const Json& args) {
  // The URI goes to the DAW unchanged, and the reply's body is not passed back to the model.
  auto reply = session.Commands()->SendRawCommand(ctx, "preview_browser_item", {{"uri", GetString(args, "uri")}});
  if (!reply.ok()) return FailWith("Failed to preview item: ", reply.error());
  return ToolResult::Text("Previewing browser item");
}

// ---- registration ----------------------------------------------------------------------

Json Enum(Json prop, std::vector<std::string> values) {
  // prop is the function's own copy, so the values can be added and the result used directly
  // inside a Schema call.
  prop["enum"] = std::move(values);
  return prop;
}

// Each entry gives a name, the description the model reads, the argument schema, the family, the
// required capability and the handler. The empty capability means that no entry depends on one.
// The handlers read arguments without reporting wrong types, so limits such as a lowest index of 0
// or the allowed actions have to be stated in the schemas. The descriptions also carry the
// steering towards search_browser, so a change to their wording can change what the model does.
std::vector<ToolDef> BrowserTools() {
  return {
      {"search_browser",
       "Search the DAW's browser for instruments, effects, samples, or presets by name. This is the fastest and most "
       "reliable way to find browser items -- always use this before get_browser_tree. Returns items with URIs that "
       "can be passed directly to load_device.",
       Schema({{"query", Prop("string", "Search term (substring match)")},
               {"category", Enum(Prop("string", "Filter by category"), {"all", "instruments", "sounds", "audio_effects",
                                                                        "samples", "drums", "midi_effects"})}},
              {"query"}),
       "browser", "", HandleSearchBrowser},
      {"load_device",
       "Load a device, preset, or plugin onto a track by its browser URI. IMPORTANT: Always use the EXACT uri string "
       "returned by search_browser. Never modify, fabricate, or guess URIs.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index to load onto"), 0)},
               {"uri", Prop("string", "Browser item URI (use exact value from search_browser results)")}},
              {"track_index", "uri"}),
       "browser", "", HandleLoadDevice},
      {"get_track_devices", "List all devices (instruments and effects) on a track.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)}}, {"track_index"}), "browser", "",
       HandleGetTrackDevices},
      {"get_song_position", "Get the current playback position in beats.", Schema({}), "browser", "",
       HandleGetSongPosition},
      {"load_sample",
       "Load an audio sample onto a track. Prefer load_device with a URI from search_browser instead -- it is faster "
       "and more reliable. Only use load_sample when you have a plain sample name (not a file path).",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
               {"sample_uri", Prop("string",
                                   "URI from search_browser results (e.g. 'query:Samples#FileId_1234'), or a plain "
                                   "sample name")}},
              {"track_index", "sample_uri"}),
       "browser", "", HandleLoadSample},
      {"get_browser_tree",
       "Browse the category tree or list items at a specific path. Prefer search_browser for finding items by name -- "
       "it is faster and returns loadable URIs directly. Use get_browser_tree only when you need to explore available "
       "categories or browse without a specific search term.",
       Schema({{"path", Prop("string", "Path to browse (empty for root categories)")},
               {"category_type", Prop("string", "Category type filter")}}),
       "browser", "", HandleGetBrowserTree},
      {"load_device_preset", "List available presets for a device, or load a preset by name/index.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
               {"device_index", AtLeast(Prop("integer", "Device index"), 0)},
               {"action", Enum(Prop("string", "Action"), {"list", "load"})},
               {"preset_name", Prop("string", "Preset name (for load action)")},
               {"preset_index", AtLeast(Prop("integer", "Preset index (for load action)"), 0)}},
              {"track_index", "device_index", "action"}),
       "browser", "", HandleLoadDevicePreset},
      {"preview_browser_item", "Preview/audition a browser item.",
       Schema({{"uri", Prop("string", "Browser item URI to preview")}}, {"uri"}), "browser", "",
       HandlePreviewBrowserItem},
      // The instruments family registers this name again later with the capability it
      // needs; that definition replaces this one.
      {"load_drum_kit", "Load a drum kit onto a track, one sampler per drum sound.",
       Schema({{"track_index", AtLeast(Prop("integer", "Track to load the drum kit onto"), 0)},
               {"kit", Prop("string", "Drum kit family")},
               {"sounds", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Drum sounds to load"}}},
               {"samples", {{"type", "object"}, {"description", "Sound name to sample file path"}}}},
              {"track_index"}),
       "browser", "", HandleLoadDrumKit},
  };
}

}  // namespace

// Has to run before the instruments family registers its tools. In the reverse order the
// load_drum_kit entry above would replace the one that carries the capability.
void RegisterBrowserTools(Registry& r) {
  // The loop keeps the returned vector alive while it runs, and each definition is moved out of it
  // once.
  for (ToolDef& def : BrowserTools()) r.Register(std::move(def));
}

}  // namespace velarion::tools
