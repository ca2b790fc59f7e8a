// Instrument tools: drum kits and instrument tracks.
#include "tools/registry.h"

namespace velarion::tools {
namespace {

Result<ToolResult> HandleLoadDrumKit(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  auto commander = session.Adapter();
  const Json* samples = Find(args, "samples");
  if (samples && samples->is_object() && !samples->empty()) {
    auto loaded = commander->LoadCustomDrumKit(ctx, track, *samples);
    if (!loaded.ok()) return ToolResult::Fail("Failed to load custom drum kit: " + loaded.error().text());
    return ToolResult{WriteJsonIndent(*loaded, 2), *loaded, false};
  }
  std::string kit = GetString(args, "kit");
  if (kit.empty()) kit = "808";
  std::vector<std::string> sounds;
  if (const Json* list = Find(args, "sounds"); list && list->is_array()) {
    for (const auto& s : *list) {
      if (s.is_string()) sounds.push_back(s.get<std::string>());
    }
  }
  if (sounds.empty()) sounds = {"kick", "snare", "hihat"};
  auto loaded = commander->LoadBundledDrumKit(ctx, track, sounds, kit);
  if (!loaded.ok()) return ToolResult::Fail("Failed to load bundled drum kit: " + loaded.error().text());
  return ToolResult{WriteJsonIndent(*loaded, 2), *loaded, false};
}

}  // namespace

void RegisterInstrumentTools(Registry& r) {
  r.Register(ToolDef{
      "load_drum_kit",
      "Load a drum kit onto a track, one sampler per sound: the engine's own 808, lofi or boombap kits, or your "
      "own samples given as a map from sound name to file path.",
      Schema({{"track_index", Prop("integer", "Track to load the kit onto")},
              {"kit", Prop("string", "Bundled kit: 808 (default), lofi or boombap")},
              {"sounds", {{"type", "array"}, {"items", {{"type", "string"}}},
                          {"description", "Sounds to load, e.g. kick, snare, hihat (default)"}}},
              {"samples", {{"type", "object"}, {"description", "Sound name to sample file path, for your own kit"}}}},
             {"track_index"}),
      "instruments",
      "can_load_devices",
      HandleLoadDrumKit});
}

}  // namespace velarion::tools
