// Content check of the curriculum compiled into the engine: the lesson files, the knowledge
// modules with their index, the teaching points and the plug-in documents, read straight
// from the source data folder. The catalogue below is the fixed shape of the course set;
// the recipe calls are checked against the schemas of the registered tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/capabilities.h"
#include "adapters/strudel/adapter.h"
#include "adapters/strudel/notation.h"
#include "chat/system_prompt.h"
#include "common/json.h"
#include "education/daw_terms.h"
#include "education/engine.h"
#include "education/loader.h"
#include "education/records.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/strudel_modules.h"
#include "tools/registry.h"
#include "tools/tool_sets.h"

namespace {

namespace fs = std::filesystem;
using velarion::Json;

const fs::path kData = VELARION_CURRICULUM_DIR;

using Strings = std::vector<std::string>;

struct CatalogueRow {
  std::string id;
  std::string title;
  Strings skills;
  Strings prerequisites;
  int steps;
  int minutes;
  Strings roles;
  Strings courses;
  int recipes;
  int batch;
  int explore;
  bool ableton_specific;
  bool plugin_context;
};

// id, title, skills, prerequisites, steps, minutes, roles, courses, recipe steps, of them
// batch, explore steps, written for Ableton Live, names the plug-in document.
const std::vector<CatalogueRow>& Catalogue() {
  // One row per lesson, as the catalogue reads.
  // clang-format off
  static const std::vector<CatalogueRow> rows = {
      {"ana2_arp_cmd", "Arpeggiator and Chord Memory", {"arp_patterns", "chord_voicing"}, {"ana2_fx_chain"}, 5, 15, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_envelopes", "Envelopes and G-ENV", {"adsr_shaping", "graphical_envelope"}, {"ana2_filters"}, 5, 20, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_filters", "Sculpting with Filters", {"filter_types", "filter_sweep", "resonance"}, {"ana2_oscillators"}, 5, 15, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_first_sound", "Your First ANA 2 Sound", {"vst_bridge_basics", "synth_basics"}, {"sound_design_intro"}, 6, 15, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_fx_chain", "The FX Chain", {"fx_routing", "delay_reverb", "distortion"}, {"ana2_modulation"}, 6, 15, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_modulation", "LFOs and Modulation", {"lfo_basics", "mod_matrix"}, {"ana2_envelopes"}, 5, 15, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_oscillators", "Oscillators Deep Dive", {"osc_waveforms", "wavetable_morph", "unison"}, {"ana2_first_sound"}, 6, 20, {"synth"}, {"ana2_intro"}, 0, 0, 0, true, true},
      {"ana2_patch_from_scratch", "Build a Patch from Scratch", {"sound_design_workflow"}, {"ana2_arp_cmd"}, 7, 25, {"synth"}, {"ana2_intro"}, 0, 0, 1, true, true},
      {"ana2_recreate_patch", "Recreate a Patch by Ear", {"sound_design_workflow", "critical_listening"}, {"ana2_fx_chain"}, 9, 30, {"synth"}, {"ana2_intro"}, 0, 0, 5, true, true},
      {"arrangement_101", "Arrangement Crash Course", {"arrangement_basics"}, {"bass_melody", "first_mix"}, 6, 20, {"drums", "bass", "keys"}, {"mvp"}, 0, 0, 0, false, false},
      {"automation_basics", "Automation Basics", {"automation_basics"}, {"first_beat", "bass_melody"}, 5, 10, {"synth"}, {"beginner"}, 0, 0, 0, false, false},
      {"automation_basics_strudel", "Automation Basics", {"automation_basics"}, {"first_beat", "bass_melody"}, 5, 10, {}, {"beginner"}, 5, 5, 0, false, false},
      {"b_sections", "Writing Contrasting Sections", {"section_contrast"}, {"chord_progressions", "arrangement_101"}, 7, 15, {"drums", "bass", "keys"}, {"arrangement"}, 0, 0, 1, false, false},
      {"bass_melody", "Bass & Melody 101", {"melody_basics"}, {"first_beat"}, 6, 20, {"bass", "keys"}, {"mvp", "beginner"}, 5, 5, 1, false, false},
      {"bass_melody_strudel", "Bass and Melody", {"melody_basics"}, {"first_beat_strudel"}, 5, 12, {}, {"mvp", "beginner"}, 5, 4, 0, false, false},
      {"build_ups", "Build-Ups & Drops", {"build_ups"}, {"automation_basics", "arrangement_101"}, 5, 10, {"synth", "drums"}, {"beginner"}, 0, 0, 0, false, false},
      {"chord_progressions", "Chord Progressions", {"chord_progressions"}, {"first_chords"}, 6, 15, {"keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"compression_101", "Compression 101", {"compression_basics"}, {"eq_fundamentals"}, 7, 15, {"drums"}, {"mixing"}, 0, 0, 1, false, false},
      {"counter_melodies", "Counter-Melodies", {"counter_melody"}, {"melody_craft"}, 5, 15, {"keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"drums_advanced", "Drums Part II", {"drum_layering", "drum_racks"}, {"first_beat"}, 6, 15, {"drums"}, {"beginner"}, 0, 0, 0, false, false},
      {"drums_advanced_fl", "Drums Part II", {"drum_layering", "drum_racks"}, {"first_beat"}, 6, 15, {"drums"}, {"beginner"}, 6, 6, 0, false, false},
      {"eq_fundamentals", "EQ Fundamentals", {"eq_basics"}, {"first_mix"}, 7, 15, {"drums", "bass", "keys"}, {"mixing"}, 0, 0, 1, false, false},
      {"explore_drum_variations", "Drum Pattern Variations", {"drum_basics"}, {}, 4, 10, {"drums"}, {}, 0, 0, 1, false, false},
      {"expressive_performance", "Expressive Performance", {"expression_techniques"}, {"melody_craft"}, 5, 10, {"keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"finishing_songs", "Ship It", {"finishing_workflow"}, {"arrangement_101"}, 6, 15, {"drums", "bass", "keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"first_arrangement", "Your First Arrangement", {"song_structure"}, {"arrangement_101"}, 7, 20, {"drums", "bass", "keys"}, {"beginner"}, 0, 0, 0, false, false},
      {"first_beat", "Your First Beat", {"transport_basics", "track_types", "drum_basics"}, {"getting_started"}, 7, 15, {"drums"}, {"mvp", "beginner"}, 7, 7, 0, false, false},
      {"first_beat_fl", "Your First Beat", {"transport_basics", "track_types", "drum_basics"}, {"getting_started"}, 7, 15, {}, {"mvp", "beginner"}, 7, 7, 0, false, false},
      {"first_beat_reaper", "Your First Beat", {"transport_basics", "track_types", "drum_basics"}, {"getting_started"}, 7, 15, {}, {"mvp", "beginner"}, 7, 5, 0, false, false},
      {"first_beat_strudel", "Your First Beat", {"transport_basics", "track_types", "drum_basics"}, {"getting_started"}, 6, 10, {}, {"mvp", "beginner"}, 6, 5, 0, false, false},
      {"first_chords", "Your First Chords", {"chord_basics"}, {"bass_melody"}, 6, 15, {"keys"}, {"beginner"}, 0, 0, 0, false, false},
      {"first_mix", "Your First Mix", {"volume_balance", "panning"}, {"first_beat", "bass_melody"}, 5, 15, {"drums", "bass", "keys"}, {"mvp", "mixing"}, 0, 0, 0, false, false},
      {"getting_started", "Getting Started", {"daw_orientation"}, {}, 4, 5, {}, {"mvp", "beginner"}, 4, 3, 0, true, false},
      {"getting_started_fl", "Getting Started", {"daw_orientation"}, {}, 4, 5, {}, {"mvp", "beginner"}, 4, 3, 0, false, false},
      {"getting_started_reaper", "Getting Started", {"daw_orientation"}, {}, 4, 5, {}, {"mvp", "beginner"}, 4, 3, 0, false, false},
      {"getting_started_strudel", "Getting Started", {"daw_orientation"}, {}, 4, 5, {}, {"mvp", "beginner"}, 4, 3, 0, false, false},
      {"intro_writing", "Intro Writing", {"intro_craft"}, {"arrangement_101"}, 5, 10, {"drums", "bass", "keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"kick_bass_balance", "Kick & Bass Balance", {"low_end_mixing"}, {"compression_101", "eq_fundamentals", "bass_melody"}, 6, 15, {"drums", "bass"}, {"mixing"}, 0, 0, 1, false, false},
      {"mastering_basics", "Mastering Basics", {"mastering_basics"}, {"compression_101", "eq_fundamentals"}, 6, 15, {}, {"mixing"}, 0, 0, 0, false, false},
      {"melody_craft", "Melody Craft", {"melody_contour"}, {"bass_melody"}, 6, 15, {"keys"}, {"arrangement"}, 0, 0, 1, false, false},
      {"section_proportions", "Section Proportions", {"form_balance"}, {"arrangement_101"}, 5, 10, {"drums", "bass", "keys"}, {"arrangement"}, 0, 0, 0, false, false},
      {"sends_and_reverb", "Sends & Reverb", {"sends_returns", "reverb_basics"}, {"first_mix"}, 7, 15, {}, {"mixing"}, 0, 0, 1, false, false},
      {"sidechain_pump", "Sidechain Pump", {"sidechain_compression"}, {"compression_101", "bass_melody"}, 5, 10, {"drums", "bass"}, {"mixing"}, 0, 0, 0, false, false},
      {"silence_and_dynamics", "Silence & Dynamics", {"dynamic_contrast"}, {"arrangement_101"}, 5, 10, {}, {"arrangement"}, 0, 0, 0, false, false},
      {"sound_design_intro", "Sound Design Basics", {"synth_basics"}, {"bass_melody"}, 5, 20, {"synth"}, {"mvp"}, 0, 0, 0, false, false},
      {"stereo_and_depth", "Stereo & Depth", {"stereo_imaging"}, {"first_mix"}, 6, 15, {}, {"mixing"}, 0, 0, 1, false, false},
      {"transitions_and_fills", "Transitions & Fills", {"transitions"}, {"arrangement_101"}, 5, 10, {"drums"}, {"arrangement"}, 0, 0, 0, false, false},
      {"volume_and_levels", "Volume & Levels", {"volume_basics"}, {"first_beat"}, 5, 10, {"drums"}, {"beginner"}, 0, 0, 0, false, false},
      {"warmth_and_saturation", "Warmth & Saturation", {"saturation_basics"}, {"eq_fundamentals", "bass_melody"}, 6, 10, {}, {"mixing"}, 0, 0, 1, false, false},
  };
  // clang-format on
  return rows;
}

// The built-in courses list base lesson ids.
const std::map<std::string, Strings>& Courses() {
  static const std::map<std::string, Strings> courses = {
      {"mvp", {"getting_started", "first_beat", "bass_melody", "first_mix", "sound_design_intro", "arrangement_101"}},
      {"beginner",
       {"getting_started", "first_beat", "volume_and_levels", "drums_advanced", "bass_melody", "first_chords",
        "automation_basics", "build_ups", "first_arrangement"}},
      {"mixing",
       {"first_mix", "eq_fundamentals", "compression_101", "sidechain_pump", "sends_and_reverb", "stereo_and_depth",
        "warmth_and_saturation", "kick_bass_balance", "mastering_basics"}},
      {"arrangement",
       {"melody_craft", "chord_progressions", "counter_melodies", "silence_and_dynamics", "transitions_and_fills",
        "intro_writing", "b_sections", "section_proportions", "finishing_songs", "expressive_performance"}},
      {"ana2_intro",
       {"ana2_first_sound", "ana2_oscillators", "ana2_filters", "ana2_envelopes", "ana2_modulation", "ana2_fx_chain",
        "ana2_arp_cmd", "ana2_patch_from_scratch", "ana2_recreate_patch"}},
  };
  return courses;
}

const std::set<std::string> kViewHints = {"session",
                                          "session:active_track",
                                          "timeline",
                                          "timeline:active_track",
                                          "note_editor:active_track",
                                          "note_editor:active_track:active_clip",
                                          "device_chain:active_track",
                                          "mixer",
                                          "mixer:active_track",
                                          "browser"};

const std::set<std::string> kRecipeTools = {"get_session_info",
                                            "set_tempo",
                                            "set_song_scale",
                                            "get_tracks",
                                            "play",
                                            "stop",
                                            "create_midi_track",
                                            "create_drum_track",
                                            "create_instrument_track",
                                            "load_drum_kit",
                                            "create_clip",
                                            "add_notes",
                                            "read_midi_grid",
                                            "get_drum_pads",
                                            "get_step_grid",
                                            "set_steps_batch",
                                            "set_step_params",
                                            "eval_pattern",
                                            "hush"};

// The skills of the skill map, and the three of them that carry three teaching points.
const std::set<std::string> kSkillMap = {"daw_orientation",
                                         "transport_basics",
                                         "track_types",
                                         "volume_basics",
                                         "automation_basics",
                                         "drum_basics",
                                         "melody_basics",
                                         "drum_layering",
                                         "drum_racks",
                                         "chord_basics",
                                         "chord_progressions",
                                         "melody_contour",
                                         "build_ups",
                                         "counter_melody",
                                         "expression_techniques",
                                         "volume_balance",
                                         "panning",
                                         "eq_basics",
                                         "compression_basics",
                                         "sidechain_compression",
                                         "sends_returns",
                                         "reverb_basics",
                                         "stereo_imaging",
                                         "saturation_basics",
                                         "low_end_mixing",
                                         "mastering_basics",
                                         "synth_basics",
                                         "sound_design_workflow",
                                         "critical_listening",
                                         "arrangement_basics",
                                         "song_structure",
                                         "dynamic_contrast",
                                         "transitions",
                                         "intro_craft",
                                         "section_contrast",
                                         "form_balance",
                                         "finishing_workflow"};
const std::set<std::string> kThreePointSkills = {"transport_basics", "track_types", "drum_layering"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Strings StringList(const YAML::Node& node) {
  Strings out;
  if (!node) return out;
  for (const auto& item : node) out.push_back(item.as<std::string>());
  return out;
}

std::string Text(const YAML::Node& node) { return node && node.IsScalar() ? node.as<std::string>() : std::string(); }

// A scalar keeps the type it would have after decoding: integers, decimals, booleans, text.
Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = ToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (node.Tag() == "!") return text;  // quoted: always text
      int64_t i;
      double d;
      bool b;
      if (YAML::convert<int64_t>::decode(node, i)) return i;
      if (YAML::convert<double>::decode(node, d)) return d;
      if (YAML::convert<bool>::decode(node, b)) return b;
      return text;
    }
    default:
      return nullptr;
  }
}

struct LoadedLesson {
  fs::path file;
  YAML::Node doc;
};

const std::map<std::string, LoadedLesson>& Lessons() {
  static const std::map<std::string, LoadedLesson> lessons = [] {
    std::map<std::string, LoadedLesson> out;
    for (const auto& entry : fs::directory_iterator(kData / "lessons")) {
      if (entry.path().extension() != ".yaml") continue;
      YAML::Node doc = YAML::LoadFile(entry.path().string());
      out[doc["id"].as<std::string>()] = {entry.path(), doc};
    }
    return out;
  }();
  return lessons;
}

std::string BaseId(const std::string& id) {
  for (const char* suffix : {"_fl", "_reaper", "_strudel"}) {
    std::string s(suffix);
    if (id.size() > s.size() && id.compare(id.size() - s.size(), s.size(), s) == 0)
      return id.substr(0, id.size() - s.size());
  }
  return id;
}

bool IsStrudel(const std::string& id) { return id.size() > 8 && id.ends_with("_strudel"); }

TEST(Curriculum, EveryLessonFileLoadsWithItsIdAsName) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kData / "lessons")) {
    ++files;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.path().extension(), ".yaml");
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::LoadFile(entry.path().string()));
    ASSERT_TRUE(doc.IsMap());
    EXPECT_EQ(Text(doc["id"]), entry.path().stem().string());
    EXPECT_FALSE(Text(doc["description"]).empty());
    ASSERT_TRUE(doc["steps"].IsSequence());
    for (const char* key : {"skills_taught", "prerequisites", "instrument_roles"}) {
      EXPECT_TRUE(doc[key].IsSequence()) << key;
    }
    for (const auto& role : doc["instrument_roles"]) {
      EXPECT_TRUE(role["role"].IsScalar());
      EXPECT_FALSE(Text(role["description"]).empty());
      EXPECT_NO_THROW(role["gm_compatible"].as<bool>());
    }
  }
  EXPECT_EQ(files, 49u);
  EXPECT_EQ(Lessons().size(), 49u);
}

TEST(Curriculum, CatalogueMatchesFieldByField) {
  ASSERT_EQ(Catalogue().size(), 49u);
  for (const CatalogueRow& row : Catalogue()) {
    SCOPED_TRACE(row.id);
    auto it = Lessons().find(row.id);
    ASSERT_NE(it, Lessons().end());
    const YAML::Node& doc = it->second.doc;
    EXPECT_EQ(Text(doc["title"]), row.title);
    EXPECT_EQ(StringList(doc["skills_taught"]), row.skills);
    EXPECT_EQ(StringList(doc["prerequisites"]), row.prerequisites);
    EXPECT_EQ(doc["steps"].size(), static_cast<size_t>(row.steps));
    EXPECT_EQ(doc["estimated_minutes"].as<int>(), row.minutes);
    Strings roles;
    for (const auto& role : doc["instrument_roles"]) roles.push_back(role["role"].as<std::string>());
    EXPECT_EQ(roles, row.roles);

    Strings courses;
    for (const auto& [course, lessons] : Courses()) {
      if (std::find(lessons.begin(), lessons.end(), BaseId(row.id)) != lessons.end()) courses.push_back(course);
    }
    Strings want = row.courses;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(courses, want);

    int recipes = 0, batch = 0, explore = 0;
    for (const auto& step : doc["steps"]) {
      if (step["recipe"]) ++recipes;
      if (Text(step["execution_mode"]) == "batch") ++batch;
      if (step["explore"]) ++explore;
    }
    EXPECT_EQ(recipes, row.recipes);
    EXPECT_EQ(batch, row.batch);
    EXPECT_EQ(explore, row.explore);
    EXPECT_EQ(Text(doc["daw_specific"]), row.ableton_specific ? "ableton" : "");
    EXPECT_EQ(Text(doc["plugin_context"]), row.plugin_context ? "plugins/ana2_params.json" : "");
  }
}

// The engine reads each file as this check does: every lesson, the knowledge modules and the
// teaching points decode with the engine's own loader, and recipe arguments keep the kinds
// this check reads them with.
TEST(Curriculum, EveryFileLoadsThroughTheEngineLoader) {
  for (const auto& [id, lesson] : Lessons()) {
    SCOPED_TRACE(id);
    auto parsed = velarion::education::ParseLessonYAML(ReadFile(lesson.file));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->id, id);
    ASSERT_EQ(parsed->steps.size(), lesson.doc["steps"].size());
    for (size_t i = 0; i < parsed->steps.size(); ++i) {
      const YAML::Node step = lesson.doc["steps"][i];
      const auto& loaded = parsed->steps[i];
      EXPECT_EQ(loaded.name, Text(step["name"])) << i;
      EXPECT_EQ(loaded.explore.has_value(), static_cast<bool>(step["explore"])) << i;
      ASSERT_EQ(loaded.recipe.has_value(), static_cast<bool>(step["recipe"])) << i;
      if (!loaded.recipe) continue;
      ASSERT_EQ(loaded.recipe->calls.size(), step["recipe"]["calls"].size()) << i;
      for (size_t c = 0; c < loaded.recipe->calls.size(); ++c) {
        const YAML::Node call = step["recipe"]["calls"][c];
        const auto& got = loaded.recipe->calls[c];
        EXPECT_EQ(got.tool, Text(call["tool"]));
        EXPECT_EQ(got.store_result, Text(call["store_result"]));
        EXPECT_EQ(got.extract_field, Text(call["extract_field"]));
        if (call["arguments"]) {
          EXPECT_EQ(got.arguments, ToJson(call["arguments"])) << got.tool;
        }
      }
    }
  }

  auto from_dir = velarion::education::LoadLessonsFromDir((kData / "lessons").string());
  ASSERT_TRUE(from_dir.ok()) << from_dir.error().text();
  EXPECT_EQ(from_dir->size(), 49u);
  auto embedded = velarion::education::LoadEmbeddedLessons();
  ASSERT_TRUE(embedded.ok()) << embedded.error().text();
  EXPECT_EQ(embedded->size(), 49u);
  size_t with_document = 0;
  for (const auto& lesson : *embedded) {
    if (lesson.plugin_context.empty()) continue;
    EXPECT_FALSE(lesson.plugin_context_data.empty()) << lesson.id;
    ++with_document;
  }
  EXPECT_EQ(with_document, 9u);

  auto knowledge = velarion::education::LoadKnowledgeModules();
  ASSERT_TRUE(knowledge.ok()) << knowledge.error().text();
  EXPECT_EQ(knowledge->skill_to_content.size(), 53u);
  auto index = velarion::education::ParseKnowledgeIndexYAML(ReadFile(kData / "knowledge" / "index.yaml"));
  ASSERT_TRUE(index.ok()) << index.error().text();
  EXPECT_EQ(index->size(), 11u);
  auto points = velarion::education::ParseTeachingPointsYAML(ReadFile(kData / "teaching_points.yaml"));
  ASSERT_TRUE(points.ok()) << points.error().text();
  EXPECT_FALSE(points->empty());
}

TEST(Curriculum, CoursesListOnlyBaseLessonsThatExist) {
  for (const auto& [course, lessons] : Courses()) {
    for (const std::string& id : lessons) {
      EXPECT_TRUE(Lessons().contains(id)) << course << ": " << id;
      EXPECT_EQ(BaseId(id), id) << course << ": " << id;
    }
  }
  for (const auto& [id, lesson] : Lessons()) {
    if (BaseId(id) != id) {
      EXPECT_TRUE(Lessons().contains(BaseId(id))) << id << " has no base lesson";
    }
    for (const std::string& pre : StringList(lesson.doc["prerequisites"])) {
      EXPECT_TRUE(Lessons().contains(pre)) << id << " needs " << pre;
    }
  }
}

// Each DAW is offered its own number of a course's lessons, so the words give none.
TEST(Curriculum, CourseDescriptionsCountNoLessons) {
  const std::regex count(R"(\b\d+\s+(\w+\s+)?lessons?\b)", std::regex::icase);
  ASSERT_FALSE(velarion::education::BuiltInCourses().empty());
  for (const auto& course : velarion::education::BuiltInCourses()) {
    EXPECT_FALSE(std::regex_search(course.description, count)) << course.id << ": " << course.description;
  }
}

TEST(Curriculum, TotalsAcrossTheSet) {
  int steps = 0, recipes = 0, calls = 0, storing = 0, batch = 0, ai = 0, explore = 0, hints = 0, listens = 0,
      checkpoints = 0;
  for (const auto& [id, lesson] : Lessons()) {
    int lesson_checkpoints = 0;
    for (const auto& step : lesson.doc["steps"]) {
      ++steps;
      if (const auto recipe = step["recipe"]) {
        ++recipes;
        for (const auto& call : recipe["calls"]) {
          ++calls;
          if (!Text(call["store_result"]).empty() && !Text(call["extract_field"]).empty()) ++storing;
        }
      }
      const std::string mode = Text(step["execution_mode"]);
      batch += mode == "batch";
      ai += mode == "ai";
      explore += step["explore"] ? 1 : 0;
      hints += !Text(step["view_hint"]).empty();
      listens += !Text(step["listen_prompt"]).empty();
      if (step["checkpoint"] && step["checkpoint"].as<bool>()) ++lesson_checkpoints;
    }
    checkpoints += lesson_checkpoints;
    if (id.starts_with("ana2_")) {
      EXPECT_EQ(lesson_checkpoints, 1) << id;
    }
  }
  EXPECT_EQ(steps, 278);
  EXPECT_EQ(recipes, 64);
  EXPECT_EQ(calls, 114);
  EXPECT_EQ(storing, 10);
  EXPECT_EQ(batch, 56);
  EXPECT_EQ(ai, 10);
  EXPECT_EQ(explore, 16);
  EXPECT_EQ(hints, 184);
  EXPECT_EQ(listens, 201);
  EXPECT_EQ(checkpoints, 9);
}

TEST(Curriculum, StepsHaveTheirTextsAndNoInstructionRepeats) {
  std::map<std::string, std::string> seen;  // instruction -> lesson and step
  for (const auto& [id, lesson] : Lessons()) {
    int n = 0;
    for (const auto& step : lesson.doc["steps"]) {
      ++n;
      const std::string where = id + " step " + std::to_string(n);
      SCOPED_TRACE(where);
      EXPECT_FALSE(Text(step["name"]).empty());
      EXPECT_FALSE(Text(step["explanation"]).empty());
      const std::string instruction = Text(step["instruction"]);
      EXPECT_FALSE(instruction.empty());
      auto [it, fresh] = seen.emplace(instruction, where);
      EXPECT_TRUE(fresh) << "same instruction as " << it->second;
      ASSERT_TRUE(step["tool_suggestions"].IsSequence());

      const std::string mode = Text(step["execution_mode"]);
      EXPECT_TRUE(mode.empty() || mode == "batch" || mode == "ai") << mode;
      if (mode == "batch") {
        EXPECT_TRUE(step["recipe"]) << "batch step without a recipe";
      }
      if (const auto hint = step["view_hint"]) {
        EXPECT_TRUE(kViewHints.contains(hint.as<std::string>())) << hint;
      }
      if (const auto recipe = step["recipe"]) {
        EXPECT_FALSE(Text(recipe["explanation_text"]).empty());
      }
      for (const auto& qa : step["common_questions"]) {
        EXPECT_FALSE(Text(qa["q"]).empty());
        EXPECT_FALSE(Text(qa["a"]).empty());
      }
      for (const auto& hint : step["troubleshooting"]) {
        EXPECT_FALSE(Text(hint["symptom"]).empty());
        EXPECT_FALSE(Text(hint["guidance"]).empty());
      }
      for (const auto& bridge : step["connects_to"]) {
        EXPECT_TRUE(kSkillMap.contains(Text(bridge["skill"]))) << Text(bridge["skill"]);
        EXPECT_FALSE(Text(bridge["bridge"]).empty());
      }
      if (const auto x = step["explore"]) {
        EXPECT_FALSE(Text(x["creative_prompt"]).empty());
        EXPECT_FALSE(StringList(x["evaluation_criteria"]).empty());
        EXPECT_FALSE(StringList(x["hints"]).empty());
        EXPECT_FALSE(StringList(x["feedback_tools"]).empty());
        EXPECT_FALSE(step["recipe"]) << "an explore step is run by the learner";
      }
    }
  }
}

TEST(Curriculum, StrudelVariantsUsePatternsWithoutViewsOrRoles) {
  for (const auto& [id, lesson] : Lessons()) {
    if (!IsStrudel(id)) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(lesson.doc["instrument_roles"].size(), 0u);
    bool evaluates = false, hushes = false;
    for (const auto& step : lesson.doc["steps"]) {
      EXPECT_FALSE(step["view_hint"]);
      ASSERT_TRUE(step["recipe"]) << "every Strudel step builds or stops a pattern";
      for (const auto& call : step["recipe"]["calls"]) {
        const std::string tool = call["tool"].as<std::string>();
        evaluates |= tool == "eval_pattern";
        hushes |= tool == "hush";
        if (tool == "eval_pattern") {
          EXPECT_FALSE(Text(call["arguments"]["code"]).empty());
        }
      }
    }
    EXPECT_TRUE(evaluates);
    EXPECT_TRUE(hushes);
  }
}

// Evaluates each program as the interface's Strudel host does (transpile, evaluate, query
// two cycles) and says whether it yields events.
const std::string kStrudelCheck = std::string(velarion::testing::kStrudelScriptPrelude) +
                                  R"js(for (const code of JSON.parse(readFileSync(programsFile, "utf8"))) {
  try {
    const { pattern } = await evaluate(code);
    if (typeof pattern?.queryArc !== "function") throw new Error("not a pattern");
    if (pattern.queryArc(0, 2).length === 0) throw new Error("no events in two cycles");
    console.log("verdict ok");
  } catch (e) {
    console.log("verdict bad " + String(e?.message ?? e).replace(/\n/g, " "));
  }
}
)js";

TEST(Curriculum, StrudelLessonPatternsEvaluateInStrudel) {
  Strings programs;
  for (const auto& [id, lesson] : Lessons()) {
    for (const auto& step : lesson.doc["steps"]) {
      if (!step["recipe"]) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        if (Text(call["tool"]) == "eval_pattern") programs.push_back(Text(call["arguments"]["code"]));
      }
    }
  }
  ASSERT_EQ(programs.size(), 13u);
  const std::string node = velarion::testing::FindNode();
  const std::string modules = velarion::testing::StrudelModulesDir();
  // Where the test setup names the packages, their absence is a failure, not a reason to skip.
  if (std::getenv("VELARION_STRUDEL_MODULES") != nullptr) {
    ASSERT_FALSE(node.empty()) << "node is not installed";
    ASSERT_FALSE(modules.empty()) << "Strudel's packages are missing from " << std::getenv("VELARION_STRUDEL_MODULES");
  }
  if (node.empty() || modules.empty()) GTEST_SKIP() << "node or the Strudel packages are not installed";

  std::string pattern = (fs::temp_directory_path() / "curriculum-strudel-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "check.mjs") << kStrudelCheck;
  std::ofstream(dir / "codes.json") << Json(programs).dump();
  velarion::testing::ChildProcess check(node, {(dir / "check.mjs").string(), modules, (dir / "codes.json").string()});
  auto status = check.Wait(std::chrono::seconds(120));
  std::error_code ignored;
  ASSERT_TRUE(status) << "node did not finish";
  ASSERT_EQ(*status, 0) << check.Stderr();
  Strings verdicts;
  const std::string out = check.Stdout();
  for (size_t at = out.find("verdict "); at != std::string::npos; at = out.find("verdict ", at + 1)) {
    verdicts.push_back(out.substr(at + 8, out.find('\n', at) - at - 8));
  }
  fs::remove_all(dir, ignored);
  ASSERT_EQ(verdicts.size(), programs.size()) << out << check.Stderr();
  for (size_t i = 0; i < programs.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << programs[i];
}

// Evaluates each program and describes, per sound name, what its first two cycles play as
// Strudel's own packages compute it: onsets in the first cycle (one bar), their positions,
// the notes over both cycles as MIDI numbers, and for each sound the loudest held level and
// the longest sounding time. The held level is gain times velocity times the sustain level
// that superdough's envelope rule gives; the sounding time is the hap's duration (clip
// applied by Strudel's core) at the host's 0.5 cycles per second (120 BPM) plus the release.
const std::string kStrudelDescribe = std::string(velarion::testing::kStrudelScriptPrelude) +
                                     R"js(const superdough = await load("superdough");
// superdough's envelope defaults for its basic waveforms (sine, triangle, square, sawtooth).
const synthEnvelope = [0.001, 0.05, 0.6, 0.01];
const cps = 0.5;
const midi = (n) => (typeof n === "number" ? n : core.noteToMidi(n));
for (const code of JSON.parse(readFileSync(programsFile, "utf8"))) {
  const out = {};
  try {
    const { pattern } = await evaluate(code);
    const haps = pattern.queryArc(0, 2).filter((h) => h.hasOnset());
    haps.sort((a, b) => a.whole.begin.valueOf() - b.whole.begin.valueOf());
    for (const hap of haps) {
      const v = hap.value;
      const name = v.s ?? "triangle";
      const d = (out[name] ??= { bar: 0, onsets: [], notes: [], level: 0, seconds: 0 });
      const begin = hap.whole.begin.valueOf();
      if (begin < 1) {
        d.bar += 1;
        d.onsets.push(begin);
      }
      if (v.note !== undefined) d.notes.push(midi(v.note));
      if (v.note !== undefined) (d.events ??= []).push([begin, hap.whole.end.valueOf(), midi(v.note)]);
      const env = superdough.getADSRValues([v.attack, v.decay, v.sustain, v.release], "linear", synthEnvelope);
      const level = (v.gain ?? superdough.getDefaultValue("gain")) * (v.velocity ?? 1) * env[2];
      d.level = Math.max(d.level, level);
      d.seconds = Math.max(d.seconds, hap.duration.valueOf() / cps + env[3]);
    }
    console.log("described " + JSON.stringify(out));
  } catch (e) {
    console.log("described " + JSON.stringify({ error: String(e?.message ?? e) }));
  }
}
)js";

// Runs kStrudelDescribe over the programs; empty (with a failure) when it cannot run.
std::vector<Json> DescribeInStrudel(const Strings& programs) {
  const std::string node = velarion::testing::FindNode();
  const std::string modules = velarion::testing::StrudelModulesDir();
  if (node.empty() || modules.empty()) {
    ADD_FAILURE() << "node or Strudel's packages are missing from " << velarion::testing::ExpectedStrudelModulesDir();
    return {};
  }
  std::string pattern = (fs::temp_directory_path() / "curriculum-describe-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path dir = pattern;
  std::ofstream(dir / "describe.mjs") << kStrudelDescribe;
  std::ofstream(dir / "codes.json") << Json(programs).dump();
  velarion::testing::ChildProcess run(node, {(dir / "describe.mjs").string(), modules, (dir / "codes.json").string()});
  auto status = run.Wait(std::chrono::seconds(120));
  std::error_code ignored;
  std::vector<Json> out;
  const std::string text = run.Stdout();
  for (size_t at = text.find("described "); at != std::string::npos; at = text.find("described ", at + 1)) {
    out.push_back(Json::parse(text.substr(at + 10, text.find('\n', at) - at - 10), nullptr, false));
  }
  fs::remove_all(dir, ignored);
  EXPECT_TRUE(status && *status == 0) << run.Stderr();
  EXPECT_EQ(out.size(), programs.size()) << text << run.Stderr();
  if (out.size() != programs.size()) out.clear();
  return out;
}

// The eval_pattern program of a lesson's step, by the step's name.
std::string StepProgram(const std::string& lesson, const std::string& step_name) {
  for (const auto& step : Lessons().at(lesson).doc["steps"]) {
    if (Text(step["name"]) != step_name || !step["recipe"]) continue;
    for (const auto& call : step["recipe"]["calls"]) {
      if (Text(call["tool"]) == "eval_pattern") return Text(call["arguments"]["code"]);
    }
  }
  ADD_FAILURE() << lesson << " has no program in step " << step_name;
  return "silence";
}

TEST(Curriculum, StrudelStepsPlayWhatTheyTeach) {
  struct Expect {
    std::string lesson, step;
    std::map<std::string, int> bar;  // onsets in the first bar, per sound
  };
  const std::vector<Expect> rows = {
      {"getting_started_strudel", "Play a first pattern", {{"triangle", 4}}},
      {"first_beat_strudel", "Kick pattern", {{"bd", 2}}},
      {"first_beat_strudel", "Snare on the backbeat", {{"bd", 2}, {"sn", 2}}},
      {"first_beat_strudel", "Hi-hats in eighths", {{"bd", 2}, {"sn", 2}, {"hh", 8}}},
      {"first_beat_strudel", "Accent the hats", {{"bd", 2}, {"sn", 2}, {"hh", 8}}},
      {"bass_melody_strudel", "A bass line on the roots", {{"sawtooth", 4}}},
      {"bass_melody_strudel", "Bass with the beat", {{"bd", 2}, {"sn", 2}, {"hh", 8}, {"sawtooth", 4}}},
      {"bass_melody_strudel", "Add a melody", {{"bd", 2}, {"sn", 2}, {"hh", 8}, {"sawtooth", 4}, {"triangle", 5}}},
      {"bass_melody_strudel", "Balance and shape", {{"bd", 2}, {"sn", 2}, {"hh", 8}, {"sawtooth", 4}, {"triangle", 5}}},
  };
  Strings programs;
  for (const auto& row : rows) programs.push_back(StepProgram(row.lesson, row.step));
  const std::vector<Json> got = DescribeInStrudel(programs);
  ASSERT_EQ(got.size(), rows.size());
  std::map<std::string, Json> by_step;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].lesson + " / " + rows[i].step);
    ASSERT_FALSE(got[i].contains("error")) << got[i].dump();
    std::map<std::string, int> bar;
    for (const auto& [sound, d] : got[i].items()) bar[sound] = d["bar"].get<int>();
    EXPECT_EQ(bar, rows[i].bar) << got[i].dump();
    by_step[rows[i].step] = got[i];
  }
  // Kick on beats 1 and 3, snare on 2 and 4: "boom, snap, boom, snap".
  EXPECT_EQ(by_step["Snare on the backbeat"]["bd"]["onsets"], Json::parse("[0, 0.5]"));
  EXPECT_EQ(by_step["Snare on the backbeat"]["sn"]["onsets"], Json::parse("[0.25, 0.75]"));
  // Every bass note starts with a kick or a snare.
  EXPECT_EQ(by_step["Bass with the beat"]["sawtooth"]["onsets"], Json::parse("[0, 0.25, 0.5, 0.75]"));
  EXPECT_EQ(by_step["Play a first pattern"]["triangle"]["notes"], Json::parse("[60, 64, 67, 72, 60, 64, 67, 72]"));
  // The roots A, F, C, G and home to A, in octave 2 where laptop speakers still carry them.
  EXPECT_EQ(by_step["A bass line on the roots"]["sawtooth"]["notes"], Json::parse("[45, 41, 48, 43, 45, 41, 43, 45]"));
  // The stepwise melody with its jump up to E, ending on A, over two cycles.
  EXPECT_EQ(by_step["Add a melody"]["triangle"]["notes"], Json::parse("[69, 71, 72, 76, 74, 72, 69, 71, 69]"));
  // Every melody note on a beat sits on the bass without a clash, and the last A on an A.
  for (const char* step : {"Add a melody", "Balance and shape"}) {
    SCOPED_TRACE(step);
    const Json& bass = by_step[step]["sawtooth"]["events"];
    const Json& melody = by_step[step]["triangle"]["events"];
    ASSERT_FALSE(melody.empty());
    auto bass_at = [&](double t) {
      for (const auto& e : bass) {
        if (e[0].get<double>() <= t && t < e[1].get<double>()) return e[2].get<int>();
      }
      return -1;
    };
    for (const auto& e : melody) {
      const double begin = e[0].get<double>();
      if (begin * 4 != std::floor(begin * 4)) continue;  // four beats to the cycle
      const int interval = ((e[2].get<int>() - bass_at(begin)) % 12 + 12) % 12;
      EXPECT_TRUE(interval != 1 && interval != 6 && interval != 11) << "note " << e[2] << " at " << begin;
    }
    const Json& last = melody.back();
    EXPECT_EQ(last[2].get<int>() % 12, 9);
    EXPECT_EQ(bass_at(last[0].get<double>()) % 12, 9);
    for (const auto& e : bass) EXPECT_GE(e[2].get<int>(), 41) << "bass below F2";
  }
  // "A little quieter" and "shortening its notes": step 4's melody against step 3's.
  const Json& before = by_step["Add a melody"]["triangle"];
  const Json& after = by_step["Balance and shape"]["triangle"];
  EXPECT_EQ(after["notes"], before["notes"]);
  EXPECT_LT(after["level"].get<double>(), before["level"].get<double>());
  EXPECT_LT(after["seconds"].get<double>(), before["seconds"].get<double>());
}

// Evaluates each program and prints its haps with an onset over the first four cycles
// ([begin, end, sound, MIDI note or null, gain or null]) and superdough's default gain.
const std::string kStrudelHaps = std::string(velarion::testing::kStrudelScriptPrelude) +
                                 R"js(const superdough = await load("superdough");
const midi = (n) => (n === undefined ? null : typeof n === "number" ? n : core.noteToMidi(n));
for (const code of JSON.parse(readFileSync(programsFile, "utf8"))) {
  try {
    const { pattern } = await evaluate(code);
    const haps = pattern.queryArc(0, 4).filter((h) => h.hasOnset());
    haps.sort((a, b) => a.whole.begin.valueOf() - b.whole.begin.valueOf());
    const out = haps.map((h) => [h.whole.begin.valueOf(), h.whole.end.valueOf(), h.value.s ?? "triangle",
                                 midi(h.value.note), h.value.gain ?? null]);
    console.log("haps " + JSON.stringify({ haps: out, default_gain: superdough.getDefaultValue("gain") }));
  } catch (e) {
    console.log("haps " + JSON.stringify({ error: String(e?.message ?? e) }));
  }
}
)js";

std::vector<Json> HapsInStrudel(const Strings& programs) {
  const std::string node = velarion::testing::FindNode();
  const std::string modules = velarion::testing::StrudelModulesDir();
  if (node.empty() || modules.empty()) {
    ADD_FAILURE() << "node or Strudel's packages are missing from " << velarion::testing::ExpectedStrudelModulesDir();
    return {};
  }
  std::string pattern = (fs::temp_directory_path() / "curriculum-haps-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path dir = pattern;
  std::ofstream(dir / "haps.mjs") << kStrudelHaps;
  std::ofstream(dir / "codes.json") << Json(programs).dump();
  velarion::testing::ChildProcess run(node, {(dir / "haps.mjs").string(), modules, (dir / "codes.json").string()});
  auto status = run.Wait(std::chrono::seconds(120));
  std::error_code ignored;
  std::vector<Json> out;
  const std::string text = run.Stdout();
  for (size_t at = text.find("haps "); at != std::string::npos; at = text.find("haps ", at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    out.push_back(Json::parse(text.substr(at + 5, text.find('\n', at) - at - 5), nullptr, false));
  }
  fs::remove_all(dir, ignored);
  EXPECT_TRUE(status && *status == 0) << run.Stderr();
  EXPECT_EQ(out.size(), programs.size()) << text << run.Stderr();
  if (out.size() != programs.size()) out.clear();
  return out;
}

// The backticked code on the line of `file` that holds `marker`.
std::string CodeOnLine(const std::string& file, const std::string& marker) {
  std::istringstream lines(ReadFile(kData / "knowledge" / file));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(marker) == std::string::npos) continue;
    const size_t end = line.rfind('`');
    const size_t begin = line.rfind('`', end - 1);
    if (begin != std::string::npos && end != std::string::npos && end > begin)
      return line.substr(begin + 1, end - begin - 1);
  }
  ADD_FAILURE() << file << " has no line with " << marker;
  return "silence";
}

// The major or minor triad (pitch classes) a root-note bass stands for in A minor's Am-F-C-G.
std::set<int> ChordOverBass(int bass) {
  switch (((bass % 12) + 12) % 12) {
    case 9:
      return {9, 0, 4};  // Am
    case 5:
      return {5, 9, 0};  // F
    case 0:
      return {0, 4, 7};  // C
    case 7:
      return {7, 11, 2};  // G
    default:
      return {};
  }
}

// The reference the model is given says what Strudel does: the gain pump dips on every beat
// of a held pad, the melody over the root-note bass has a chord tone on every beat, and the
// gain line names superdough's default gain.
TEST(Curriculum, ReferenceExamplesPlayAsTheySay) {
  const std::string pump = CodeOnLine("dynamics.md", "A pump can also be written as gain");
  const std::string melody = CodeOnLine("harmony.md", "Strudel, a bar to the cycle");
  const std::vector<Json> got = HapsInStrudel({pump, melody});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[0].contains("error")) << got[0].dump();
  ASSERT_FALSE(got[1].contains("error")) << got[1].dump();

  // The pad is held (one chord a cycle) and its level dips at each beat, back up between.
  std::map<double, double> gain_at;  // per onset in the first cycle, the lowest gain
  for (const auto& h : got[0]["haps"]) {
    const double begin = h[0].get<double>();
    if (begin >= 1 || h[4].is_null()) continue;
    auto [it, fresh] = gain_at.emplace(begin, h[4].get<double>());
    if (!fresh) it->second = std::min(it->second, h[4].get<double>());
  }
  for (double beat : {0.0, 0.25, 0.5, 0.75}) {
    ASSERT_TRUE(gain_at.count(beat)) << "no onset on beat " << beat << ": " << got[0].dump();
    ASSERT_TRUE(gain_at.count(beat + 0.125)) << got[0].dump();
    EXPECT_LT(gain_at[beat], 0.5) << beat;
    EXPECT_GE(gain_at[beat + 0.125], 1.0) << beat;
  }

  int beats = 0;
  std::vector<Json> bass, tune;
  for (const auto& h : got[1]["haps"]) (h[2] == "sawtooth" ? bass : tune).push_back(h);
  ASSERT_FALSE(bass.empty());
  ASSERT_FALSE(tune.empty());
  for (const auto& m : tune) {
    const double begin = m[0].get<double>();
    if (begin >= 3 || begin * 4 != std::floor(begin * 4)) continue;
    int under = -1;
    for (const auto& b : bass) {
      if (b[0].get<double>() <= begin && begin < b[1].get<double>()) under = b[3].get<int>();
    }
    const int note = m[3].get<int>();
    EXPECT_TRUE(ChordOverBass(under).count(note % 12)) << "note " << note << " over " << under << " at " << begin;
    ++beats;
  }
  EXPECT_EQ(beats, 9);

  const double default_gain = got[0]["default_gain"].get<double>();
  const std::string prompt = velarion::chat::BuildSystemPrompt("Strudel", "", "create", false, nullptr);
  const size_t line = prompt.find("- `.gain(");
  ASSERT_NE(line, std::string::npos);
  const std::string gain_line = prompt.substr(line, prompt.find('\n', line) - line);
  std::ostringstream named;
  named << "plays at " << default_gain;
  EXPECT_NE(gain_line.find(named.str()), std::string::npos) << gain_line;
  EXPECT_EQ(gain_line.find("1 leaves it unchanged"), std::string::npos) << gain_line;
}

// The pitch classes of a chord written as a letter, an optional sharp or flat and "m" for
// minor ("Am", "F", "C#m").
std::set<int> Triad(const std::string& symbol) {
  static const std::map<char, int> kLetters = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}};
  if (symbol.empty() || !kLetters.count(symbol[0])) return {};
  int root = kLetters.at(symbol[0]);
  size_t at = 1;
  if (at < symbol.size() && (symbol[at] == '#' || symbol[at] == 'b')) root += symbol[at++] == '#' ? 1 : -1;
  const bool minor = symbol.substr(at) == "m";
  if (!minor && at != symbol.size()) return {};
  return {(root + 12) % 12, (root + (minor ? 3 : 4)) % 12, (root + 7) % 12};
}

// A chord loop layered over the learner's bass fits it: on beats 1 and 3 of each bar the bass
// note is a tone of the chord above, never a semitone from one.
TEST(Curriculum, ChordLoopsFitTheBassTheyAreLayeredOver) {
  // The bass the bass-and-melody lessons write: (start beat, pitch), on Live's and Strudel's.
  std::vector<std::pair<double, int>> bass;
  for (const auto& step : Lessons().at("bass_melody").doc["steps"]) {
    if (!step["recipe"]) continue;
    for (const auto& call : step["recipe"]["calls"]) {
      if (Text(call["tool"]) != "add_notes") continue;
      std::vector<std::pair<double, int>> notes;
      for (const auto& n : call["arguments"]["notes"])
        notes.push_back({n["start_time"].as<double>(), n["pitch"].as<int>()});
      if (!notes.empty() && std::all_of(notes.begin(), notes.end(), [](const auto& n) { return n.second < 55; }))
        bass = notes;
    }
  }
  ASSERT_FALSE(bass.empty());
  auto bass_at = [&](double beat) {
    int pitch = -1;
    for (const auto& [start, p] : bass) {
      if (start <= std::fmod(beat, 8.0)) pitch = p;
    }
    return pitch;
  };
  // Strudel's: eight roots over two cycles of a bar each, one per beat.
  const std::vector<int> strudel_bass = {45, 41, 48, 43, 45, 41, 43, 45};

  struct Loop {
    std::string lesson, step;
  };
  for (const Loop& loop : {Loop{"first_chords", "Four chords that loop"}}) {
    SCOPED_TRACE(loop.lesson + " / " + loop.step);
    std::string instruction;
    for (const auto& step : Lessons().at(loop.lesson).doc["steps"]) {
      if (Text(step["name"]) == loop.step) instruction = Text(step["instruction"]);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(instruction, m, std::regex(R"(loop of ([^.]*?), one chord per (half bar|bar))")))
        << instruction;
    std::vector<std::string> chords;
    const std::string list = std::regex_replace(m[1].str(), std::regex(" and "), ", ");
    const std::regex comma(",\\s*");
    for (std::sregex_token_iterator it(list.begin(), list.end(), comma, -1), end; it != end; ++it) {
      chords.push_back(*it);
    }
    ASSERT_EQ(chords.size(), 4u) << instruction;
    const double beats_per_chord = m[2] == "half bar" ? 2 : 4;
    for (double beat = 0; beat < 16; beat += 2) {
      const std::set<int> triad = Triad(chords[static_cast<size_t>(beat / beats_per_chord) % chords.size()]);
      ASSERT_EQ(triad.size(), 3u) << chords[static_cast<size_t>(beat / beats_per_chord) % chords.size()];
      for (int pitch : {bass_at(beat), strudel_bass[static_cast<size_t>(beat) % strudel_bass.size()]}) {
        const int pc = pitch % 12;
        EXPECT_TRUE(triad.count(pc)) << "bass " << pitch << " on beat " << beat;
        for (int tone : triad) {
          const int apart = ((pc - tone) % 12 + 12) % 12;
          EXPECT_TRUE(apart != 1 && apart != 11)
              << "bass " << pitch << " a semitone from " << tone << " on beat " << beat;
        }
      }
    }
  }
}

// Strudel's built-in synthesizers: sounds that need no sample map.
const std::set<std::string> kBuiltInSynths = {"sine", "triangle", "square", "sawtooth", "supersaw", "pulse"};

// The synthesizers the interface's Strudel registers, read from its own sources: the basic
// waveforms with their aliases, the noises and every other registerSound('name', ...).
std::set<std::string> RegisteredSynths() {
  const fs::path superdough = fs::path(VELARION_STRUDEL_MODULES_DIR) / "node_modules" / "superdough";
  const std::string synth = ReadFile(superdough / "synth.mjs");
  const std::string helpers = ReadFile(superdough / "helpers.mjs");
  std::set<std::string> out;
  auto quoted = [&](const std::string& text, const std::regex& within) {
    for (std::sregex_iterator it(text.begin(), text.end(), within), end; it != end; ++it) {
      const std::string list = (*it)[1];
      static const std::regex word("'([a-z_0-9]+)'");
      for (std::sregex_iterator w(list.begin(), list.end(), word); w != end; ++w) out.insert((*w)[1]);
    }
  };
  quoted(synth, std::regex(R"(const waveforms = \[([^\]]*)\])"));
  quoted(synth, std::regex(R"(const waveformAliases = \[([\s\S]*?)\];)"));
  quoted(helpers, std::regex(R"(export const noises = \[([^\]]*)\])"));
  quoted(synth, std::regex(R"(registerSound\(\s*('[a-z_0-9]+'))"));
  return out;
}

// The sound names of every s("...") / sound("...") in a text, mini-notation taken apart.
Strings SoundNamesIn(const std::string& text) {
  Strings out;
  static const std::regex call(R"((?:^|[^A-Za-z_])(?:s|sound)\(\s*\\?"([^"\\]*)\\?")");
  static const std::regex word(R"([A-Za-z_][A-Za-z0-9_]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    const std::string mini = (*it)[1];
    for (std::sregex_iterator w(mini.begin(), mini.end(), word); w != end; ++w) {
      // A word right after ':' is a sample number's neighbour, never a name.
      if (w->position() > 0 && mini[static_cast<size_t>(w->position()) - 1] == ':') continue;
      out.push_back((*w)[0]);
    }
  }
  return out;
}

TEST(Curriculum, EverySoundTheModelIsToldOfOrTaughtPlays) {
  const Json map =
      Json::parse(ReadFile(fs::path(VELARION_STRUDEL_MODULES_DIR) / "public" / "samples" / "strudel.json"));
  std::set<std::string> playable = RegisteredSynths();
  ASSERT_TRUE(playable.contains("sawtooth") && playable.contains("saw") && playable.contains("white"));
  EXPECT_FALSE(playable.contains("z_sawtooth")) << "the interface registers no chip-tune sounds";
  for (const auto& [name, files] : map.items()) {
    if (!name.starts_with("_")) playable.insert(name);
  }
  struct Source {
    std::string where;
    std::string text;
  };
  std::vector<Source> sources;
  const std::string prompt = velarion::chat::BuildSystemPrompt("Strudel", "", "create", false, nullptr);
  const size_t at = prompt.find("### Strudel Reference");
  ASSERT_NE(at, std::string::npos);
  const std::string reference = prompt.substr(at);
  sources.push_back({"the Strudel reference", reference});
  for (const auto& entry : fs::directory_iterator(kData / "knowledge")) {
    sources.push_back({entry.path().filename().string(), ReadFile(entry.path())});
  }
  for (const auto& [id, lesson] : Lessons()) sources.push_back({id, ReadFile(lesson.file)});
  size_t names = 0;
  for (const auto& source : sources) {
    for (const auto& name : SoundNamesIn(source.text)) {
      ++names;
      EXPECT_TRUE(playable.contains(name)) << name << " in " << source.where;
    }
  }
  EXPECT_GT(names, 50u);
  // The reference's own lists of synthesizers and samples name sounds as `name`.
  const size_t synths = reference.find("#### Synthesizers");
  const size_t effects = reference.find("#### Effects");
  ASSERT_LT(synths, effects);
  const std::string lists = reference.substr(synths, effects - synths);
  static const std::regex ticked("`([a-z_][a-z0-9_]*)`");
  size_t listed = 0;
  for (std::sregex_iterator it(lists.begin(), lists.end(), ticked), end; it != end; ++it) {
    ++listed;
    EXPECT_TRUE(playable.contains((*it)[1])) << (*it)[1] << " in the reference's lists";
  }
  EXPECT_GT(listed, 20u);
}

// One octave naming everywhere, the tools': middle C = C4 = 60.
int PitchOf(const std::string& name) {
  static const std::map<char, int> kLetters = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}};
  int pitch = kLetters.at(name[0]);
  size_t at = 1;
  if (name[at] == '#')
    ++pitch, ++at;
  else if (name[at] == 'b')
    --pitch, ++at;
  return pitch + 12 * std::stoi(name.substr(at)) + 12;
}

TEST(Curriculum, NoteNamesBesideNumbersFollowTheToolsOctaves) {
  static const std::regex name_then_number(R"(\b([A-G][#b]?-?\d)\s*\((?:note |MIDI )?(\d+)\))");
  static const std::regex number_then_name(R"(\b(\d{2,3})\s*\(([A-G][#b]?-?\d)\b)");
  size_t checked = 0;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& entry : fs::directory_iterator(kData / "knowledge")) {
    texts.push_back({entry.path().filename().string(), ReadFile(entry.path())});
  }
  for (const auto& [id, lesson] : Lessons()) texts.push_back({id, ReadFile(lesson.file)});
  for (const auto& [where, text] : texts) {
    for (std::sregex_iterator it(text.begin(), text.end(), name_then_number), end; it != end; ++it, ++checked) {
      EXPECT_EQ(PitchOf((*it)[1]), std::stoi((*it)[2])) << (*it)[0] << " in " << where;
    }
    for (std::sregex_iterator it(text.begin(), text.end(), number_then_name), end; it != end; ++it, ++checked) {
      EXPECT_EQ(PitchOf((*it)[2]), std::stoi((*it)[1])) << (*it)[0] << " in " << where;
    }
  }
  EXPECT_GT(checked, 8u);
  // The drum notes the rhythm module names by octave.
  const std::string rhythm = ReadFile(kData / "knowledge" / "rhythm.md");
  EXPECT_NE(rhythm.find("kick on C2 (36)"), std::string::npos);
  EXPECT_EQ(rhythm.find("C1"), std::string::npos);
}

TEST(Curriculum, RhythmGridsReadAsTheToolsReadThemAndAccentTheBeat) {
  const std::string rhythm = ReadFile(kData / "knowledge" / "rhythm.md");
  // The velocities the grid tools give each drum step symbol.
  const std::map<char, int> kVelocity = {{'O', 127}, {'X', 120}, {'*', 110}, {'o', 100},
                                         {'x', 90},  {'+', 85},  {'.', 50}};
  static const std::regex row(R"(\n([A-Z]{2})\|([^\n]*)\|)");
  size_t hat_rows = 0, rows = 0;
  for (std::sregex_iterator it(rhythm.begin(), rhythm.end(), row), end; it != end; ++it) {
    ++rows;
    std::string steps = (*it)[2];
    steps.erase(std::remove(steps.begin(), steps.end(), '|'), steps.end());
    // The tools read two steps per beat: a 4/4 bar is eight characters.
    EXPECT_EQ(steps.size() % 8, 0u) << (*it)[0];
    if ((*it)[1] != "HC") continue;
    ++hat_rows;
    for (size_t beat = 0; beat + 1 < steps.size(); beat += 2) {
      const int on = kVelocity.count(steps[beat]) ? kVelocity.at(steps[beat]) : 0;
      const int off = kVelocity.count(steps[beat + 1]) ? kVelocity.at(steps[beat + 1]) : 0;
      EXPECT_GE(on, off) << (*it)[0] << ": the hat off the beat is louder than on it";
    }
  }
  EXPECT_GE(rows, 9u);
  EXPECT_GE(hat_rows, 2u);
}

TEST(Curriculum, TheBassAndMelodyLessonLandsItsMelodyOnTheBass) {
  auto notes_of = [](const std::string& step_name) {
    std::vector<std::tuple<double, double, int>> out;
    for (const auto& step : Lessons().at("bass_melody").doc["steps"]) {
      if (Text(step["name"]) != step_name) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        if (Text(call["tool"]) != "add_notes") continue;
        for (const auto& n : call["arguments"]["notes"]) {
          const double start = n["start_time"].as<double>();
          out.emplace_back(start, start + n["duration"].as<double>(), n["pitch"].as<int>());
        }
      }
    }
    return out;
  };
  const auto bass = notes_of("Write a root-note bass line");
  const auto melody = notes_of("Write a stepwise melody");
  ASSERT_FALSE(bass.empty());
  ASSERT_FALSE(melody.empty());
  auto bass_at = [&](double t) {
    for (const auto& [begin, stop, pitch] : bass) {
      if (begin <= t && t < stop) return pitch;
    }
    return -1;
  };
  for (const auto& [begin, stop, pitch] : melody) {
    if (begin != std::floor(begin)) continue;
    const int interval = ((pitch - bass_at(begin)) % 12 + 12) % 12;
    EXPECT_TRUE(interval != 1 && interval != 6 && interval != 11) << "note " << pitch << " at beat " << begin;
  }
  const auto& [last_begin, last_stop, last_pitch] = melody.back();
  EXPECT_EQ(last_pitch % 12, 9);
  EXPECT_EQ(bass_at(last_begin) % 12, 9) << "the final A over an A in the bass";
}

TEST(Curriculum, EverySoundNameOfTheLessonsAndTheEngineIsInTheLocalSampleMap) {
  const Json map =
      Json::parse(ReadFile(fs::path(VELARION_STRUDEL_MODULES_DIR) / "public" / "samples" / "strudel.json"));
  ASSERT_TRUE(map.is_object());
  std::set<std::string> local;
  for (const auto& [name, files] : map.items()) {
    if (!name.starts_with("_")) local.insert(name);
  }
  // What the engine writes for drum notes, over every pitch.
  for (int64_t pitch = 0; pitch <= 127; ++pitch) {
    const std::string name(velarion::adapters::strudel::DrumSoundFor(pitch));
    EXPECT_TRUE(local.contains(name)) << "pitch " << pitch << " plays " << name;
  }
  // What every lesson program plays, as Strudel reads it.
  Strings programs;
  for (const auto& [id, lesson] : Lessons()) {
    for (const auto& step : lesson.doc["steps"]) {
      if (!step["recipe"]) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        if (Text(call["tool"]) == "eval_pattern") programs.push_back(Text(call["arguments"]["code"]));
      }
    }
  }
  const std::vector<Json> got = DescribeInStrudel(programs);
  ASSERT_EQ(got.size(), programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    ASSERT_FALSE(got[i].contains("error")) << programs[i];
    for (const auto& [sound, d] : got[i].items()) {
      EXPECT_TRUE(local.contains(sound) || kBuiltInSynths.contains(sound)) << sound << " in " << programs[i];
    }
  }
}

// Which JSON kinds a schema type admits; a "number" takes integers too.
bool Admits(const std::string& type, const Json& value) {
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

// Collects the variable references of an argument value, at any depth.
void References(const Json& value, Strings& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with("$")) out.push_back(text.substr(1));
  } else if (value.is_array() || value.is_object()) {
    for (const auto& member : value) References(member, out);
  }
}

// Checks one argument against its schema; a reference stands for a stored value whose kind
// the schema cannot judge here.
void CheckValue(const std::string& where, const Json& schema, const Json& value) {
  if (value.is_string() && value.get_ref<const std::string&>().starts_with("$")) return;
  const std::string type = schema.value("type", "");
  EXPECT_TRUE(Admits(type, value)) << where << ": " << value.dump() << " is not " << type;
  if (type == "array" && value.is_array() && schema.contains("items")) {
    for (const auto& item : value) CheckValue(where + "[]", schema["items"], item);
  }
  if (type == "object" && value.is_object() && schema.contains("properties")) {
    for (const auto& [key, member] : value.items()) {
      ASSERT_TRUE(schema["properties"].contains(key)) << where << ": unknown member " << key;
      CheckValue(where + "." + key, schema["properties"][key], member);
    }
  }
  if (schema.contains("enum") && value.is_string()) {
    const auto& allowed = schema["enum"];
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), value), allowed.end()) << where << ": " << value.dump();
  }
  if (schema.contains("minimum") && value.is_number()) {
    EXPECT_GE(value.get<double>(), schema["minimum"].get<double>());
  }
  if (schema.contains("maximum") && value.is_number()) {
    EXPECT_LE(value.get<double>(), schema["maximum"].get<double>());
  }
}

// Answers from a DAW's capability record, as its link's commander does.
class Capabilities : public velarion::tools::CapabilityChecker {
 public:
  explicit Capabilities(velarion::adapters::DAWCapabilities caps) : caps_(std::move(caps)) {}
  bool HasCapability(const std::string& name) const override { return caps_.Has(name); }

 private:
  velarion::adapters::DAWCapabilities caps_;
};

// Over every step of every lesson each DAW is offered, as that DAW shows it: each suggested
// tool is in the DAW's tool list and in the lesson's in-app tool set, and is none of the
// calls its link always refuses.
TEST(Curriculum, StepsSuggestOnlyToolsTheDAWHas) {
  struct Daw {
    std::string name, suffix;
    velarion::adapters::DAWCapabilities caps;
    std::set<std::string> refused;
  };
  const std::vector<Daw> daws = {
      // The Strudel tools refuse every other DAW, and the bundled kits load only into REAPER.
      {"Ableton Live",
       "",
       velarion::adapters::AbletonCapabilities(),
       {"eval_pattern", "hush", "get_patterns", "modify_pattern", "set_viz_mode", "load_drum_kit"}},
      {"REAPER",
       "_reaper",
       velarion::adapters::ReaperCapabilities(),
       {"eval_pattern", "hush", "get_patterns", "modify_pattern", "set_viz_mode"}},
      {"FL Studio",
       "_fl",
       velarion::adapters::FLStudioCapabilities(true),
       {"get_clip_notes", "read_midi_grid", "create_clip", "load_device", "write_midi_grid", "transpose_notes",
        "humanize_notes", "quantize_notes", "create_instrument_track", "set_device_enabled", "setup_send_return",
        "harmonize_melody", "copy_notes_between_clips", "eval_pattern", "hush", "get_patterns", "modify_pattern",
        "set_viz_mode"}},
      // What Strudel's link refuses whatever the arguments (a test of the engine over MCP
      // holds the link's tool table to the same list).
      {"Strudel",
       "_strudel",
       velarion::adapters::strudel::StrudelCapabilities(),
       {"load_device",
        "set_device_parameter",
        "set_device_enabled",
        "get_device_parameters",
        "create_instrument_track",
        "search_browser",
        "get_arrangement_clips",
        "create_automation",
        "get_clip_automation",
        "transpose_notes",
        "quantize_notes",
        "set_track_send",
        "create_arrangement_clip",
        "edit_arrangement_clip",
        "arrangement_time_ops",
        "duplicate_clip",
        "set_clip_name",
        "set_clip_properties",
        "setup_send_return",
        "get_return_tracks",
        "set_track_routing",
        "group_tracks",
        "duplicate_track",
        "freeze_track",
        "set_loop",
        "set_metronome",
        "set_time_signature",
        "undo",
        "redo",
        "load_sample",
        "get_browser_tree",
        "generate_preset"}},
  };
  auto embedded = velarion::education::LoadEmbeddedLessons();
  ASSERT_TRUE(embedded.ok()) << embedded.error().text();
  std::map<std::string, velarion::education::Lesson> all;
  for (const auto& l : *embedded) all[l.id] = l;
  for (const auto& daw : daws) {
    SCOPED_TRACE(daw.name);
    Capabilities checker(daw.caps);
    std::set<std::string> listed;
    for (const auto& def : velarion::tools::Registry::Global().ListFiltered("", &checker)) listed.insert(def->name);
    for (const auto& t : velarion::tools::LessonAlwaysAllowedTools(daw.name)) {
      EXPECT_FALSE(daw.refused.count(t)) << t << " in the lesson tool set";
    }
    size_t steps = 0;
    for (const auto& [id, base] : velarion::education::OfferedLessons(all, daw.suffix)) {
      const auto lesson = velarion::education::LessonForDAW(base, daw.name, &checker);
      for (const auto& step : lesson.steps) {
        ++steps;
        for (const auto& tool : step.tool_suggestions) {
          EXPECT_TRUE(listed.count(tool)) << id << " / " << step.name << ": " << tool << " is not in the tool list";
          EXPECT_FALSE(daw.refused.count(tool)) << id << " / " << step.name << ": " << tool << " always fails";
        }
      }
    }
    EXPECT_GT(steps, 50u);
  }
}

// Copying clips into the arrangement is Live's Session view: the arranging steps tell the
// learner and the model to do that only where the copy tool exists.
TEST(Curriculum, ArrangingStepsCopyClipsOnlyWhereTheDAWCan) {
  struct Daw {
    std::string name, suffix;
    bool copies;
  };
  const std::vector<Daw> daws = {{"Ableton Live", "", true},
                                 {"REAPER", "_reaper", false},
                                 {"FL Studio", "_fl", false},
                                 {"Strudel", "_strudel", false}};
  const Strings lessons = {"arrangement_101", "first_arrangement", "intro_writing", "b_sections",
                           "section_proportions"};
  auto embedded = velarion::education::LoadEmbeddedLessons();
  ASSERT_TRUE(embedded.ok()) << embedded.error().text();
  std::map<std::string, velarion::education::Lesson> all;
  for (const auto& l : *embedded) all[l.id] = l;
  const std::regex clips(R"(\bclips?\b|into the arrangement)", std::regex::icase);
  for (const auto& daw : daws) {
    SCOPED_TRACE(daw.name);
    EXPECT_EQ(velarion::tools::ToolWorksOn("duplicate_to_arrangement", daw.name), daw.copies);
    const auto offered = velarion::education::OfferedLessons(all, daw.suffix);
    ASSERT_TRUE(offered.count("arrangement_101"));
    size_t copying = 0;
    for (const auto& id : lessons) {
      auto it = offered.find(id);
      if (it == offered.end()) continue;
      const auto lesson = velarion::education::LessonForDAW(it->second, daw.name);
      for (const auto& step : lesson.steps) {
        Strings texts = {step.name, step.instruction, step.explanation, step.listen_prompt};
        for (const auto& qa : step.common_questions) texts.insert(texts.end(), {qa.question, qa.answer});
        for (const auto& text : texts) {
          if (!std::regex_search(text, clips)) continue;
          ++copying;
          EXPECT_TRUE(daw.copies) << id << " / " << step.name << ": " << text;
        }
      }
    }
    // Live keeps its own wording.
    if (daw.copies) {
      EXPECT_GT(copying, 0u);
    }
  }
}

// Step instructions on a DAW ask only for what it has: on Strudel no automation lane (a
// changing value is a pattern of values there), on FL Studio no humanising tool and no
// melody or bass from a lesson it is not offered.
TEST(Curriculum, StepInstructionsAskOnlyForWhatTheDAWHas) {
  const struct {
    std::string name, suffix, lacks;
  } daws[] = {
      {"Strudel", "_strudel", R"(\bautomat(e|ed|ing)\b|automation lane)"},
      {"FL Studio", "_fl",
       R"(existing melody|humanised version|bass line|bypassed level|toggle the compressor|create a return track)"},
  };
  auto embedded = velarion::education::LoadEmbeddedLessons();
  ASSERT_TRUE(embedded.ok()) << embedded.error().text();
  std::map<std::string, velarion::education::Lesson> all;
  for (const auto& l : *embedded) all[l.id] = l;
  for (const auto& daw : daws) {
    SCOPED_TRACE(daw.name);
    const std::regex lacks(daw.lacks, std::regex::icase);
    for (const auto& [id, base] : velarion::education::OfferedLessons(all, daw.suffix)) {
      for (const auto& step : velarion::education::LessonForDAW(base, daw.name).steps) {
        EXPECT_FALSE(std::regex_search(step.instruction, lacks))
            << id << " / " << step.name << ": " << step.instruction;
      }
    }
  }
  // No lesson offered on FL Studio makes a keys track or a bass line: "Your First Chords"
  // writes into the keys channel the learner names, and its chords stand on their roots.
  const auto chords = velarion::education::LessonForDAW(all.at("first_chords"), "FL Studio");
  const std::regex made_elsewhere(R"(keys track|bass line|bass note)", std::regex::icase);
  for (const auto& step : chords.steps) {
    EXPECT_FALSE(std::regex_search(step.instruction, made_elsewhere)) << step.name << ": " << step.instruction;
    EXPECT_FALSE(std::regex_search(step.explanation, made_elsewhere)) << step.name << ": " << step.explanation;
  }
}

TEST(Curriculum, RecipeCallsMatchTheToolSchemas) {
  const auto& registry = velarion::tools::Registry::Global();
  for (const auto& [id, lesson] : Lessons()) {
    int n = 0;
    for (const auto& step : lesson.doc["steps"]) {
      ++n;
      if (!step["recipe"]) continue;
      ASSERT_TRUE(step["recipe"]["calls"].IsSequence()) << id << " step " << n;
      for (const auto& call : step["recipe"]["calls"]) {
        const std::string tool = call["tool"].as<std::string>();
        const std::string where = id + " step " + std::to_string(n) + " " + tool;
        EXPECT_TRUE(kRecipeTools.contains(tool)) << where << " is not a recipe tool";
        auto def = registry.Get(tool);
        ASSERT_TRUE(def) << where << " is not registered";
        ASSERT_TRUE(call["arguments"].IsMap()) << where;
        const Json args = ToJson(call["arguments"]);
        const Json& props = def->parameters["properties"];
        for (const auto& [key, value] : args.items()) {
          ASSERT_TRUE(props.contains(key)) << where << ": unknown argument " << key;
          CheckValue(where + " " + key, props[key], value);
        }
        if (def->parameters.contains("required")) {
          for (const auto& required : def->parameters["required"]) {
            EXPECT_TRUE(args.contains(required.get<std::string>())) << where << " lacks " << required;
          }
        }
      }
    }
  }
}

TEST(Curriculum, EveryReferenceIsStoredEarlierInTheSameLesson) {
  for (const auto& [id, lesson] : Lessons()) {
    std::set<std::string> stored;
    int n = 0;
    for (const auto& step : lesson.doc["steps"]) {
      ++n;
      if (!step["recipe"]) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        const std::string where = id + " step " + std::to_string(n) + " " + call["tool"].as<std::string>();
        Strings refs;
        References(ToJson(call["arguments"]), refs);
        for (const std::string& ref : refs) {
          const std::string name = ref.substr(0, ref.find('.'));
          EXPECT_TRUE(stored.contains(name)) << where << " uses $" << ref << " before anything stores " << name;
          if (ref.find('.') != std::string::npos) {
            EXPECT_EQ(name, "label_map") << where << ": only maps have members";
          }
        }
        const std::string store = Text(call["store_result"]);
        const std::string field = Text(call["extract_field"]);
        EXPECT_EQ(store.empty(), field.empty()) << where << ": store_result and extract_field come together";
        if (!store.empty()) {
          EXPECT_TRUE(field.starts_with("data.")) << where;
          stored.insert(store);
        }
      }
    }
  }
}

// A recipe that changes a channel or track it did not make in the same lesson (its index
// written as a number, not a stored variable) may be changing the learner's own: it names
// the channel it expects, so that anything else is left alone and the learner asked.
TEST(Curriculum, RecipesWriteIntoChannelsTheyDidNotMakeOnlyUnderTheNamesTheyExpect) {
  const auto& reads = velarion::tools::ReadOnlyTools();
  size_t guarded = 0;
  for (const auto& [id, lesson] : Lessons()) {
    int n = 0;
    for (const auto& step : lesson.doc["steps"]) {
      ++n;
      if (!step["recipe"]) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        const std::string tool = call["tool"].as<std::string>();
        if (reads.contains(tool) || tool.starts_with("get_")) continue;
        const Json args = ToJson(call["arguments"]);
        for (const char* key : {"channel", "track_index"}) {
          if (!args.contains(key) || !args[key].is_number()) continue;
          const Strings names = StringList(call["expects_name"]);
          EXPECT_FALSE(names.empty()) << id << " step " << n << " " << tool << " writes into " << key << " "
                                      << args[key] << " without naming the one it expects";
          if (!names.empty()) ++guarded;
        }
      }
    }
  }
  EXPECT_GT(guarded, 0u);
}

TEST(Curriculum, SuggestedToolsAreRegistered) {
  const auto& registry = velarion::tools::Registry::Global();
  for (const auto& [id, lesson] : Lessons()) {
    for (const auto& step : lesson.doc["steps"]) {
      Strings names = StringList(step["tool_suggestions"]);
      if (step["explore"]) {
        for (const auto& name : StringList(step["explore"]["feedback_tools"])) names.push_back(name);
      }
      for (const auto& name : names) {
        EXPECT_TRUE(registry.Get(name)) << id << ": " << name;
      }
    }
  }
}

TEST(Curriculum, KnowledgeIndexMapsEveryTaughtSkillToAModuleSection) {
  const YAML::Node index = YAML::LoadFile((kData / "knowledge" / "index.yaml").string());
  ASSERT_TRUE(index.IsMap());
  EXPECT_EQ(index.size(), 11u);
  std::set<std::string> mapped;
  std::set<std::string> files;
  for (const auto& entry : index) {
    const std::string key = entry.first.as<std::string>();
    const std::string file = entry.second["file"].as<std::string>();
    SCOPED_TRACE(key);
    files.insert(file);
    const std::string text = ReadFile(kData / "knowledge" / file);
    ASSERT_FALSE(text.empty()) << file;
    size_t h1 = 0;
    std::set<std::string> sections;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# ")) ++h1;
      if (line.starts_with("## ")) sections.insert(line.substr(3));
    }
    EXPECT_EQ(h1, 1u) << file;
    for (const std::string& skill : StringList(entry.second["skills"])) {
      EXPECT_TRUE(mapped.insert(skill).second) << skill << " is mapped twice";
      EXPECT_TRUE(sections.contains(skill)) << file << " has no section for " << skill;
    }
  }
  EXPECT_EQ(mapped.size(), 53u);

  std::set<std::string> taught;
  for (const auto& [id, lesson] : Lessons()) {
    for (const auto& skill : StringList(lesson.doc["skills_taught"])) taught.insert(skill);
  }
  EXPECT_EQ(taught, mapped);

  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(kData / "knowledge")) {
    if (entry.path().extension() == ".md") on_disk.insert(entry.path().filename().string());
  }
  EXPECT_EQ(on_disk, files);
}

// Each module teaches every skill of its entry in the same three parts the model looks for
// (parameters, techniques, examples), at some length, and names the topics it is there for.
TEST(Curriculum, KnowledgeModulesCoverEachSkillInThreeParts) {
  const std::map<std::string, Strings> topics = {
      {"fundamentals", {"tempo", "bpm", "transport", "loop", "midi", "audio", "return"}},
      {"harmony", {"scale", "triad", "progression", "roman", "borrowed", "contour", "counter", "voicing", "inversion"}},
      {"rhythm", {"kick", "snare", "hi-hat", "velocity", "swing", "layer", "drum rack", "choke"}},
      {"mixing_fundamentals", {"dbfs", "headroom", "eq", "high-pass", "balance", "sidechain", "mono"}},
      {"dynamics", {"threshold", "ratio", "attack", "release", "sidechain", "lufs", "limiter"}},
      {"spatial_mixing", {"pan", "stereo", "mono", "send", "return", "reverb", "pre-delay", "saturation"}},
      {"arrangement",
       {"verse", "chorus", "bridge", "intro", "transition", "build", "drop", "finish", "contrast", "proportion"}},
      {"synthesis", {"oscillator", "filter", "envelope", "lfo", "workflow", "reference"}},
      {"synth_deep",
       {"sine", "sawtooth", "wavetable", "unison", "detune", "low-pass", "resonance", "sustain", "release", "bridge"}},
      {"modulation_and_fx", {"lfo", "rate", "depth", "matrix", "insert", "delay", "reverb", "distortion"}},
      {"expression", {"velocity", "timing", "automation", "arpeggiator", "pitch bend", "mod wheel"}},
  };
  const YAML::Node index = YAML::LoadFile((kData / "knowledge" / "index.yaml").string());
  ASSERT_EQ(index.size(), topics.size());
  for (const auto& entry : index) {
    const std::string key = entry.first.as<std::string>();
    SCOPED_TRACE(key);
    const std::string text = ReadFile(kData / "knowledge" / entry.second["file"].as<std::string>());
    // Sections by skill, each with its third-level headings and its length.
    std::map<std::string, std::pair<std::set<std::string>, size_t>> sections;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("## ")) current = line.substr(3);
      if (current.empty()) continue;
      if (line.starts_with("### ")) sections[current].first.insert(line.substr(4));
      sections[current].second += line.size() + 1;
    }
    for (const std::string& skill : StringList(entry.second["skills"])) {
      ASSERT_TRUE(sections.contains(skill)) << skill;
      for (const char* part : {"Parameters", "Techniques", "Examples"}) {
        EXPECT_TRUE(sections[skill].first.contains(part)) << skill << " has no part " << part;
      }
      EXPECT_GE(sections[skill].second, 600u) << skill << " is too thin to teach from";
    }
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ASSERT_TRUE(topics.contains(key));
    for (const std::string& topic : topics.at(key)) {
      EXPECT_NE(lower.find(topic), std::string::npos) << key << " never mentions " << topic;
    }
  }
}

TEST(Curriculum, TeachingPointsForEverySkillOfTheMap) {
  const YAML::Node points = YAML::LoadFile((kData / "teaching_points.yaml").string());
  ASSERT_TRUE(points.IsMap());
  std::set<std::string> skills;
  for (const auto& entry : points) {
    const std::string skill = entry.first.as<std::string>();
    skills.insert(skill);
    ASSERT_TRUE(entry.second.IsSequence()) << skill;
    EXPECT_EQ(entry.second.size(), kThreePointSkills.contains(skill) ? 3u : 4u) << skill;
    for (const auto& point : entry.second) {
      ASSERT_TRUE(point.IsScalar()) << skill;
      const size_t length = point.as<std::string>().size();
      EXPECT_GE(length, 36u) << skill << ": " << point.as<std::string>();
      EXPECT_LE(length, 115u) << skill << ": " << point.as<std::string>();
    }
  }
  EXPECT_EQ(skills, kSkillMap);
}

TEST(Curriculum, PluginDocumentsHaveTheirShape) {
  const Json params = Json::parse(ReadFile(kData / "plugins" / "ana2_params.json"));
  EXPECT_EQ(params["plugin"], "ANA 2");
  for (const char* key : {"vendor", "version", "note", "usage_instructions"}) {
    EXPECT_TRUE(params[key].is_string()) << key;
  }
  EXPECT_NE(params["note"].get<std::string>().find("Approximate"), std::string::npos);
  EXPECT_EQ(params["workflow"].size(), 5u);
  const Strings sections = {"oscillators", "samplers",    "filters",      "envelopes", "lfos",
                            "effects",     "arpeggiator", "chord_memory", "macros",    "global"};
  ASSERT_EQ(params["sections"].size(), sections.size());
  size_t key_parameters = 0;
  const std::set<std::string> kinds = {"toggle", "continuous", "discrete", "selector"};
  for (const auto& name : sections) {
    const Json& section = params["sections"][name];
    EXPECT_TRUE(section["description"].is_string()) << name;
    for (const auto& p : section["key_parameters"]) {
      ++key_parameters;
      EXPECT_TRUE(p["name"].is_string());
      EXPECT_TRUE(p["index"].is_number_integer());
      EXPECT_TRUE(kinds.contains(p["type"].get<std::string>())) << p.dump();
    }
  }
  EXPECT_EQ(key_parameters, 117u);

  const Json live = Json::parse(ReadFile(kData / "plugins" / "ana2_live_params.json"));
  EXPECT_EQ(live["param_count"], 2557);
  ASSERT_EQ(live["params"].size(), 2557u);
  EXPECT_EQ(live["params"][476], (Json{{"index", 477}, {"name", "Program"}}));
  EXPECT_EQ(live["params"][477]["name"], "MIDI CC 1|0");
  EXPECT_EQ(live["params"][2556]["index"], 2557);
  EXPECT_NE(live["generated_from"].get<std::string>().find("Approximate"), std::string::npos);
}

// ---- recipes through the engine ---------------------------------------------------------

// A temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "curriculum-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs recipe calls through the engine's MCP mode, standing in for the lesson runner: a
// text that begins with "$" is replaced by a value an earlier call stored, and a call with
// store_result keeps the member of its result data that extract_field names.
class RecipeDriver {
 public:
  RecipeDriver(const Strings& flags, const fs::path& home) {
    Strings args = {"-mcp", "-db", (home / "state.db").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    engine_ = std::make_unique<velarion::testing::ChildProcess>(
        VELARION_GO_BINARY, args, std::map<std::string, std::string>{{"HOME", home.string()}});
    Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "curriculum-check"}, {"version", "1"}}}}}});
    Answer(0);
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // Every recipe call of the lesson, in order; each must succeed.
  void RunLesson(const std::string& id) {
    std::map<std::string, Json> vars;
    int n = 0;
    for (const auto& step : Lessons().at(id).doc["steps"]) {
      ++n;
      if (!step["recipe"]) continue;
      for (const auto& call : step["recipe"]["calls"]) {
        const std::string tool = call["tool"].as<std::string>();
        const std::string where = id + " step " + std::to_string(n) + " " + tool;
        Json args = Resolve(call["arguments"] ? ToJson(call["arguments"]) : Json::object(), vars, where);
        Json result = Call(tool, args);
        ASSERT_TRUE(result.is_object()) << where;
        const std::string text = result["content"].empty() ? "" : result["content"][0].value("text", "");
        ASSERT_FALSE(result.value("isError", false)) << where << ": " << text;
        const std::string store = Text(call["store_result"]);
        if (store.empty()) continue;
        // A map result's text is its data written as JSON.
        Json data = Json::parse(text, nullptr, false);
        const std::string field = Text(call["extract_field"]).substr(std::string("data.").size());
        ASSERT_TRUE(data.is_object() && data.contains(field)) << where << " gave no " << field << ": " << text;
        vars[store] = data[field];
      }
    }
  }

  std::string Stderr() { return engine_->Stderr(); }

 private:
  Json Resolve(const Json& value, const std::map<std::string, Json>& vars, const std::string& where) {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("$")) {
      const std::string ref = value.get<std::string>().substr(1);
      const std::string name = ref.substr(0, ref.find('.'));
      auto it = vars.find(name);
      if (it == vars.end()) {
        ADD_FAILURE() << where << ": $" << name << " was not stored";
        return nullptr;
      }
      Json out = it->second;
      if (ref.find('.') != std::string::npos) out = out.value(ref.substr(ref.find('.') + 1), Json());
      return out;
    }
    if (value.is_array() || value.is_object()) {
      Json out = value;
      for (auto& member : out) member = Resolve(member, vars, where);
      return out;
    }
    return value;
  }

  Json Call(const std::string& tool, const Json& arguments) {
    const int id = ++next_id_;
    Send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}});
    return Answer(id)["result"];
  }

  void Send(const Json& message) { engine_->WriteStdin(message.dump() + "\n"); }

  Json Answer(int id) {
    while (auto line = engine_->ReadStdoutLine(std::chrono::seconds(30))) {
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine_->Stderr();
    return Json::object();
  }

  std::unique_ptr<velarion::testing::ChildProcess> engine_;
  int next_id_ = 0;
};

TEST(CurriculumRecipes, StrudelLessonsRunEveryCall) {
  ScratchDir home;
  ASSERT_FALSE(home.path().empty());
  RecipeDriver driver({"-daw", "strudel"}, home.path());
  for (const char* id : {"getting_started_strudel", "first_beat_strudel", "bass_melody_strudel"}) {
    SCOPED_TRACE(id);
    driver.RunLesson(id);
  }
}

TEST(CurriculumRecipes, ReaperLessonsRunEveryCallAgainstAnExtensionThatAcceptsEverything) {
  ScratchDir home;
  ASSERT_FALSE(home.path().empty());
  velarion::testing::FakeLinePeer reaper(velarion::testing::FakeLinePeer::AcceptEverythingReaper);
  RecipeDriver driver({"-daw", "reaper", "-daw-port", std::to_string(reaper.port())}, home.path());
  for (const char* id : {"getting_started_reaper", "first_beat_reaper"}) {
    SCOPED_TRACE(id);
    driver.RunLesson(id);
  }
  // The kit step reached the extension: one sampler per drum sound.
  size_t samplers = 0;
  for (const std::string& line : reaper.Lines()) {
    Json request = Json::parse(line, nullptr, false);
    if (request.value("type", "") == "load_device" && request["params"].value("uri", "") == "ReaSamplOmatic5000") {
      ++samplers;
    }
  }
  EXPECT_EQ(samplers, 3u);
}

}  // namespace
