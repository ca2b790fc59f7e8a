/*
 * Holds a fixed table of music skills and works out which ones a learner can take next.
 * BuildSkillMap turns the rows into Skill records and adds teaching points, taken from an embedded
 * YAML file or, failing that, made from the description. SkillMap does this once, on first use,
 * and the lookups and GetNextSkills read that shared map, which stays unchanged afterwards.
 * GetNextSkills follows the prerequisite links between skills, given what is completed and,
 * optionally, what the lessons teach.
 */
#include "education/skills.h"

#include <algorithm>
#include <functional>

#include "common/log.h"
#include "education/embedded.h"

namespace velarion::education {
namespace {

// The rows of Table fill these fields by position, so the field order here and the column order
// there must change together.
struct Row {
  const char* id;
  const char* name;
  const char* description;
  const char* category;
  int64_t level;
  std::vector<std::string> prerequisites;
  std::vector<std::string> related_tools;
};

// clang-format off
const std::vector<Row>& Table() {
  // Prerequisites name other rows by id and GetNextSkills follows them, so renaming an id means
  // changing each row that lists it. Ids must be unique, because BuildSkillMap keys on them and a
  // later row would replace an earlier one. The level does not lock a skill; here it only orders
  // the suggestions. Descriptions have no full stop at the end because BuildSkillMap may add one.
  static const std::vector<Row> kRows = {
    {"daw_orientation", "DAW Orientation", "Basic DAW navigation, interface layout, and first interaction", "fundamentals", 1, {}, {"get_session_info"}},
    {"transport_basics", "Transport Controls", "Play, stop, record, tempo, and loop controls", "fundamentals", 1, {"daw_orientation"}, {"play", "stop", "set_tempo", "set_loop"}},
    {"track_types", "Track Types", "Understanding MIDI vs audio tracks and when to use each", "fundamentals", 1, {"transport_basics"}, {"create_midi_track", "create_audio_track", "get_tracks"}},
    {"volume_basics", "Volume Fundamentals", "Understanding decibels, headroom, and clipping", "fundamentals", 1, {}, {"get_mixer_state"}},
    {"automation_basics", "Automation Lanes", "Changing parameters over time using automation", "fundamentals", 1, {"track_types"}, {"create_automation", "get_clip_automation"}},
    {"drum_basics", "Drum Programming", "Creating basic drum patterns with kick, snare, and hi-hat", "composition", 1, {"track_types"}, {"add_notes", "create_clip", "write_midi_grid", "read_midi_grid"}},
    {"melody_basics", "Melody & Scales", "Writing melodies using scales and basic music theory", "composition", 1, {"drum_basics"}, {"add_notes", "set_song_scale", "generate_chord_progression"}},
    {"drum_layering", "Drum Layering", "Adding depth to drums through velocity variation and layered percussion", "composition", 1, {"drum_basics"}, {"add_notes", "write_midi_grid"}},
    {"drum_racks", "Drum Rack Workflow", "Building custom kits with Drum Racks and sample assignment", "composition", 1, {"drum_basics"}, {"get_drum_pads", "load_device", "search_browser"}},
    {"chord_basics", "Basic Chords", "Building major and minor triads from root, third, and fifth", "composition", 1, {"melody_basics"}, {"add_notes", "generate_chord_progression"}},
    {"chord_progressions", "Chord Progressions", "Combining chords into harmonic sequences using Roman numeral analysis", "composition", 2, {"chord_basics"}, {"generate_chord_progression", "set_song_scale"}},
    {"melody_contour", "Melody Contour", "Shaping melodic lines with arc, direction, and rhythmic variation", "composition", 2, {"melody_basics"}, {"add_notes", "get_clip_notes"}},
    {"build_ups", "Build-Ups & Drops", "Creating tension with risers, snare rolls, and energy curves that resolve into drops", "composition", 1, {"automation_basics"}, {"create_automation", "write_midi_grid", "add_notes"}},
    {"counter_melody", "Counter-Melodies", "Writing a second melodic voice that complements and converses with the first", "composition", 2, {"melody_contour"}, {"add_notes", "create_clip", "get_clip_notes"}},
    {"expression_techniques", "Expressive Performance", "Adding dynamics, pitch bend, and humanization to transform robotic MIDI into living performances", "composition", 2, {"melody_basics"}, {"add_notes", "humanize_clip", "create_automation"}},
    {"volume_balance", "Volume Balancing", "Setting track volumes for a balanced mix", "mixing", 1, {"track_types"}, {"set_track_volume", "get_mixer_state"}},
    {"panning", "Stereo Panning", "Placing sounds in the stereo field", "mixing", 1, {"volume_balance"}, {"set_track_pan"}},
    {"eq_basics", "Basic EQ", "Using EQ to clean up frequencies and create clarity", "mixing", 2, {"volume_balance"}, {"load_device", "set_device_parameter"}},
    {"compression_basics", "Basic Compression", "Controlling dynamics with threshold, ratio, attack, and release", "mixing", 2, {"eq_basics"}, {"load_device", "set_device_parameter", "get_device_parameters"}},
    {"sidechain_compression", "Sidechain Compression", "Using one signal to duck another for rhythmic pumping effects", "mixing", 2, {"compression_basics"}, {"set_device_parameter", "create_automation"}},
    {"sends_returns", "Sends & Returns", "Routing audio to shared effects using auxiliary sends", "mixing", 2, {"volume_balance"}, {"set_track_send", "create_return_track"}},
    {"reverb_basics", "Basic Reverb", "Adding space and depth with reverb types and parameters", "mixing", 2, {"sends_returns"}, {"load_device", "set_device_parameter"}},
    {"stereo_imaging", "Stereo Imaging", "Widening and shaping the stereo field beyond simple panning", "mixing", 2, {"panning"}, {"set_device_parameter", "load_device"}},
    {"saturation_basics", "Saturation & Warmth", "Adding harmonic richness with saturation, overdrive, and tape emulation", "mixing", 2, {"eq_basics"}, {"load_device", "set_device_parameter"}},
    {"low_end_mixing", "Low-End Mixing", "EQ carving and sidechaining kick and bass for a tight, punchy low end", "mixing", 2, {"eq_basics", "sidechain_compression"}, {"load_device", "set_device_parameter", "set_track_pan"}},
    {"mastering_basics", "Mastering Fundamentals", "Applying final polish with mastering EQ, glue compression, and limiting for loudness", "mixing", 2, {"compression_basics", "eq_basics"}, {"load_device", "set_device_parameter", "get_mixer_state"}},
    {"synth_basics", "Synthesizer Basics", "Understanding oscillators, filters, and envelopes", "sound_design", 2, {"melody_basics"}, {"get_device_parameters", "set_device_parameter"}},
    {"sound_design_workflow", "Sound Design Workflow", "Building patches from scratch using oscillators, filters, envelopes, modulation, and effects", "sound_design", 2, {"synth_basics"}, {"set_vst_param", "get_vst_params", "save_vst_snapshot", "restore_vst_snapshot"}},
    {"critical_listening", "Critical Listening", "Identifying synthesis parameters by ear: oscillator character, filter shape, envelope timing, modulation, and effects", "sound_design", 2, {"sound_design_workflow"}, {"get_vst_params", "set_vst_param"}},
    {"arrangement_basics", "Arrangement Basics", "Understanding song sections (intro, verse, chorus, outro) and basic arrangement flow", "arrangement", 1, {"drum_basics", "melody_basics"}, {"duplicate_clip_to_arrangement", "get_arrangement_clips"}},
    {"song_structure", "Song Structure", "Advanced arrangement with bridges, breakdowns, and multi-section song forms", "arrangement", 2, {"arrangement_basics"}, {"duplicate_clip_to_arrangement", "get_arrangement_clips"}},
    {"dynamic_contrast", "Dynamic Contrast", "Using silence, negative space, and energy variation across song sections", "arrangement", 2, {"song_structure"}, {"duplicate_clip_to_arrangement", "set_track_volume"}},
    {"transitions", "Section Transitions", "Connecting song sections with fills, risers, drops, and effects", "arrangement", 2, {"song_structure"}, {"create_automation", "add_notes", "duplicate_clip_to_arrangement"}},
    {"intro_craft", "Intro Writing", "Crafting openings that hook the listener and build anticipation", "arrangement", 2, {"song_structure"}, {"duplicate_clip_to_arrangement", "set_track_volume", "create_automation"}},
    {"section_contrast", "Section Contrast", "Creating B sections and bridges that provide harmonic, textural, and energy contrast", "arrangement", 2, {"chord_progressions", "song_structure"}, {"generate_chord_progression", "create_clip", "set_track_volume"}},
    {"form_balance", "Form & Proportions", "Balancing section lengths and pacing for a track that flows from start to finish", "arrangement", 2, {"song_structure"}, {"get_arrangement_clips", "duplicate_clip_to_arrangement"}},
    {"finishing_workflow", "Finishing Songs", "Breaking through perfectionism to take a track from 80% to done", "arrangement", 2, {"song_structure"}, {"get_arrangement_clips", "export_audio"}},
  };
  return kRows;
}
// clang-format on

std::map<std::string, std::vector<std::string>> CompiledInPoints() {
  // A missing file and a failed parse both end in an empty map, and BuildSkillMap then falls back
  // to the descriptions.
  const auto& files = EmbeddedResources();
  auto it = files.find("teaching_points.yaml");
  if (it == files.end()) return {};
  auto parsed = ParseTeachingPointsYAML(it->second);
  if (!parsed.ok()) {
    // Teaching points only enrich prompts; a bad file must not keep the engine from starting.
    log::Warn("Failed to read compiled-in teaching points", {{"error", parsed.error()}});
    return {};
  }
  return *parsed;
}

}  // namespace

// The table drives the loop, so points for an id that has no row are ignored.
std::map<std::string, Skill> BuildSkillMap(const std::map<std::string, std::vector<std::string>>& points) {
  std::map<std::string, Skill> out;
  for (const auto& r : Table()) {
    // Skill takes the prerequisites before the level, the reverse of Row. The teaching points
    // start empty and are filled by one of the branches below.
    Skill s{r.id, r.name, r.description, r.category, r.prerequisites, r.level, r.related_tools, {}};
    // An id with an empty list is treated like an id that is not listed.
    if (auto it = points.find(r.id); it != points.end() && !it->second.empty()) {
      s.teaching_points = it->second;
    } else {
      // Gives each skill at least one point: volume_basics, for example, falls back to
      // "Understanding decibels, headroom, and clipping."
      s.teaching_points = {s.description + "."};
    }
    // The key is copied into the map before the assignment moves the contents out of `s`.
    out[s.id] = std::move(s);
  }
  return out;
}

// The local static is initialised once, even if several threads make the first call together, so a
// warning about bad teaching points is logged at most once. Later calls return the same map.
const std::map<std::string, Skill>& SkillMap() {
  static const std::map<std::string, Skill> kMap = BuildSkillMap(CompiledInPoints());
  return kMap;
}

// Counts distinct ids; the first call also builds the map.
size_t SkillCount() { return SkillMap().size(); }

// Returns a copy, so changes the caller makes do not reach the shared map. An unknown id gives
// nullopt.
std::optional<Skill> GetSkill(const std::string& id) {
  const auto& map = SkillMap();
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Returns the skills that are not met themselves but whose prerequisites all are. With a null
// `taught`, only completion makes a skill met; a set, even an empty one, marks the skills outside
// it as untaught. With nothing completed and `taught` null, the result is daw_orientation and then
// volume_basics, the two rows without prerequisites.
std::vector<Skill> GetNextSkills(const std::set<std::string>& completed, const std::set<std::string>* taught) {
  std::vector<Skill> out;
  // A skill no offered lesson teaches gives way to its own prerequisites: it is met once
  // they are.
  std::map<std::string, bool> memo;
  // A std::function, because the lambda calls itself by name. all_of takes it by value, but the
  // copies capture by reference and so share `memo`.
  std::function<bool(const std::string&)> met = [&](const std::string& id) {
    if (completed.count(id)) return true;
    // A taught skill has to be completed; only untaught ones go on to be judged by their
    // prerequisites. If daw_orientation is completed and transport_basics is untaught,
    // transport_basics counts as met, so a taught track_types can be offered.
    if (!taught || taught->count(id)) return false;
    // Many skills share prerequisites, so a stored answer saves walking the same chain again.
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    memo[id] = false;  // a cycle meets nothing
    auto skill = SkillMap().find(id);
    // An id without a row counts as met and blocks nothing, but only when `taught` is given; with
    // null the function has already returned false. An untaught skill without prerequisites is met
    // too, since all_of is true for an empty list.
    bool ok = skill == SkillMap().end() ||
              std::all_of(skill->second.prerequisites.begin(), skill->second.prerequisites.end(), met);
    // Replaces the provisional false with the real answer.
    return memo[id] = ok;
  };
  for (const auto& [id, skill] : SkillMap()) {
    // Untaught skills never reach the result: for them `met` applies the same prerequisite test as
    // `ready`, so they are either skipped here or not ready.
    if (met(id)) continue;
    bool ready = std::all_of(skill.prerequisites.begin(), skill.prerequisites.end(), met);
    if (ready) out.push_back(skill);
  }
  // The loop collects skills in id order; this puts lower levels first and sorts by display name
  // within a level.
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    if (a.level != b.level) return a.level < b.level;
    return a.name < b.name;
  });
  return out;
}

}  // namespace velarion::education
