/*
 * These tests call the lesson parser directly with YAML text, then drive the loaders over
 * temporary folders and small in-memory resource trees. Where a load must fail, they compare the
 * error text, in full or by its fixed part, since that text is what points a lesson writer to the
 * file and line. Engines built on an in-memory store show which lessons were registered after a
 * load succeeds or fails.
 */
#include "education/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "education/test_store.h"
#include "support/child_process.h"

namespace velarion::education {
namespace {

namespace fs = std::filesystem;

// One lesson that covers both step styles: the first step has a recipe, the second an explore
// block and no execution mode. The three calls differ in their arguments on purpose: a filled
// mapping, no key at all, and an empty mapping. The unknown top-level key must not make the parse
// fail.
const char* kFull = R"(id: first_beat_fl
title: Your First Beat
description: >
  Program a beat.
skills_taught: [transport_basics, drum_basics]
estimated_minutes: 15
prerequisites: [getting_started]
instrument_roles:
  - role: drums
    description: Any drum kit
    gm_compatible: true
plugin_context: plugins/ana2_params.json
unknown_top_level_key: dropped
steps:
  - name: Tempo
    instruction: Set the tempo.
    explanation: Tempo is speed.
    tool_suggestions: [set_tempo]
    listen_prompt: Hear the click.
    view_hint: session
    checkpoint: true
    execution_mode: batch
    recipe:
      calls:
        - tool: set_tempo
          arguments: {bpm: 120, ratio: 0.5, name: "007", flag: true, none: ~, list: [1, two]}
          store_result: tempo
          extract_field: data.bpm
        - tool: get_tracks
        - tool: play
          arguments: {}
      explanation_text: "**Done.**"
    common_questions:
      - q: Why?
        a: Because.
    troubleshooting: [{symptom: Silence, guidance: Turn it up.}]
    connects_to: [{skill: daw_orientation, bridge: You met this.}]
  - name: Explore
    instruction: Try it.
    explore:
      creative_prompt: Make a groove.
      hints: [Start simple]
)";

TEST(LessonYAML, DecodesEveryFieldAndKeepsArgumentTypes) {
  auto l = ParseLessonYAML(kFull);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->id, "first_beat_fl");
  EXPECT_EQ(l->description, "Program a beat.\n");  // a folded text keeps its final line break
  EXPECT_EQ(l->skills_taught, (std::vector<std::string>{"transport_basics", "drum_basics"}));
  EXPECT_EQ(l->estimated_minutes, 15);
  ASSERT_EQ(l->instrument_roles.size(), 1u);
  EXPECT_TRUE(l->instrument_roles[0].gm_compatible);
  ASSERT_EQ(l->steps.size(), 2u);
  const Step& s = l->steps[0];
  EXPECT_EQ(s.GetExecutionMode(), "batch");
  // The second step names no execution mode, so this checks the default.
  EXPECT_EQ(l->steps[1].GetExecutionMode(), "ai");
  EXPECT_TRUE(s.checkpoint);
  ASSERT_TRUE(s.recipe);
  ASSERT_EQ(s.recipe->calls.size(), 3u);
  // The quoted "007" must stay a string with its zeros, the tilde must become null, and the mixed
  // list must keep a number beside a string.
  EXPECT_EQ(s.recipe->calls[0].arguments, (Json{{"bpm", 120},
                                                {"ratio", 0.5},
                                                {"name", "007"},
                                                {"flag", true},
                                                {"none", nullptr},
                                                {"list", Json::array({1, "two"})}}));
  // JSON comparison treats 120 and 120.0 as equal, so the check above would not notice an integer
  // turned into a float.
  EXPECT_TRUE(s.recipe->calls[0].arguments["bpm"].is_number_integer());
  EXPECT_TRUE(s.recipe->calls[1].arguments.is_null());      // no arguments key: no mapping
  EXPECT_EQ(s.recipe->calls[2].arguments, Json::object());  // arguments: {}
  EXPECT_EQ(s.recipe->explanation_text, "**Done.**");
  EXPECT_EQ(s.common_questions[0].answer, "Because.");
  EXPECT_EQ(s.troubleshooting[0].guidance, "Turn it up.");
  EXPECT_EQ(s.connects_to[0].skill, "daw_orientation");
  ASSERT_TRUE(l->steps[1].explore);
  // Explore fields that the file leaves out are still written, as null.
  EXPECT_EQ(l->steps[1].explore->ToJson(), (Json{{"creative_prompt", "Make a groove."},
                                                 {"evaluation_criteria", nullptr},
                                                 {"hints", Json::array({"Start simple"})},
                                                 {"feedback_tools", nullptr}}));
  EXPECT_EQ(s.recipe->calls[0].ToJson(), (Json{{"tool", "set_tempo"},
                                               {"arguments", s.recipe->calls[0].arguments},
                                               {"store_result", "tempo"},
                                               {"extract_field", "data.bpm"}}));
  // Here the unset store_result and extract_field disappear from the output, while missing
  // arguments remain as null. Compare the explore block above, which keeps its unset fields.
  EXPECT_EQ(s.recipe->calls[1].ToJson(), (Json{{"tool", "get_tracks"}, {"arguments", nullptr}}));
}

// Each text breaks one shape rule, such as a quoted "15" where a number belongs or a mapping where
// a list belongs. Several have no steps, but that is not why they fail: the parser accepts a
// lesson without steps, and the loader refuses it afterwards.
TEST(LessonYAML, WrongShapesFailTheWholeFile) {
  const std::vector<std::string> bad = {
      "id: x\nestimated_minutes: fifteen\n",
      "id: x\nestimated_minutes: \"15\"\n",
      "id: x\nskills_taught: {a: b}\n",
      "id: x\ntitle: [a, b]\n",
      "id: x\nsteps: {name: a}\n",
      "id: x\nsteps:\n  - recipe: [a]\n",
      "id: x\nsteps:\n  - recipe: {calls: [{tool: a, arguments: [1]}]}\n",
      "id: x\nsteps:\n  - checkpoint: maybe\n",
      "- just\n- a list\n",
      "id: [unclosed\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(ParseLessonYAML(text).ok()) << text;
}

// Nine levels of ten aliases each to the level before: about 800 bytes that expand to
// 10^9 nodes when the aliases are copied out.
std::string AliasBomb() {
  // The base list holds ten scalars, so l1 stands for a hundred and l4 already for 100000, which
  // reaches the node limit the test below expects. Levels are written in ascending order because
  // YAML requires an anchor to come before its aliases.
  std::string text = "id: bomb\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  // The top alias is placed in a call's arguments, which a lesson keeps, so the repeated nodes
  // would really have to be copied.
  return text + "steps:\n  - name: a\n    recipe:\n      calls:\n        - tool: play\n          arguments: {x: *l9}\n";
}

TEST(LessonYAML, HostileFilesAreRefusedWithTheirLine) {
  struct Case {
    std::string name, text, error;
  };
  std::string deep = "id: deep\nsteps:\n  - name: a\n    recipe: {calls: [{tool: play, arguments: {x: ";
  // The brackets are balanced, so depth is the one thing wrong with this text. All of them sit on
  // the fourth line, which is the line the error must name.
  deep += std::string(1000, '[') + std::string(1000, ']') + "}}]}\n";
  const std::vector<Case> cases = {
      {"duplicate key", "id: a\ntitle: One\ntitle: Two\nsteps: [{name: a}]\n",
       "line 3: key \"title\" is given twice in one mapping"},
      {"duplicate nested key", "id: a\nsteps:\n  - name: a\n    name: b\n",
       "line 4: key \"name\" is given twice in one mapping"},
      {"second document", "id: a\nsteps: [{name: a}]\n---\nid: b\n",
       "line 3: a second YAML document starts here; a file holds one"},
      {"merge key", "base: &b {title: T}\nid: a\n<<: *b\nsteps: [{name: a}]\n",
       "line 3: merge keys (<<) are not supported"},
      {"deep nesting", deep, "line 4: nesting deeper than 64 levels"},
      {"alias bomb", AliasBomb(), "more than 100000 nodes (aliases counted as the nodes they repeat)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ParseLessonYAML(c.text);
    ASSERT_FALSE(l.ok());
    // A substring search is used because the message may carry more than the expected part; the
    // alias case leaves the line number open.
    EXPECT_NE(l.error().text().find(c.error), std::string::npos) << l.error().text();
  }
  // Aliases that stay small, and a quoted "<<" key, are ordinary YAML.
  auto fine = ParseLessonYAML("id: a\nroles: &r [x]\nother: *r\n\"<<\": text\nsteps: [{name: a}]\n");
  EXPECT_TRUE(fine.ok()) << fine.error().text();
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder.
class LessonDir : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a loader opens the file.
  void Write(const std::string& name, const std::string& text) { std::ofstream(fs::path(dir_.path()) / name) << text; }
  static std::string Minimal(const std::string& id, const std::string& title = "T") {
    return "id: " + id + "\ntitle: " + title + "\nsteps:\n  - name: one\n";
  }
  velarion::testing::TempDir dir_;
};

// The skipped files hold broken YAML, so parsing either of them would fail the load instead of
// passing unnoticed. The files are written in the order b, a to show that the result follows
// names, not creation.
TEST_F(LessonDir, ReadsOnlyYamlFilesInNameOrder) {
  Write("b.yaml", Minimal("b"));
  Write("a.YML", Minimal("a"));
  Write("notes.txt", "not yaml: [");
  Write("c.yaml.bak", "broken: [");
  Write("readme.md", "# hi");
  // A folder whose own name ends in ".yaml" must be passed over by its type, and the lesson inside
  // it must not be found.
  fs::create_directory(fs::path(dir_.path()) / "sub.yaml");
  std::ofstream(fs::path(dir_.path()) / "sub.yaml" / "d.yaml") << Minimal("d");
  auto lessons = LoadLessonsFromDir(dir_.path());
  ASSERT_TRUE(lessons.ok()) << lessons.error().text();
  ASSERT_EQ(lessons->size(), 2u);
  EXPECT_EQ((*lessons)[0].id, "a");
  EXPECT_EQ((*lessons)[1].id, "b");
}

// The valid a.yaml sorts before z.yaml and is decoded first, yet the engine must stay empty. This
// guards the rule that registration waits until the whole folder has been read.
TEST_F(LessonDir, FailuresNameTheFileAndRegisterNothing) {
  struct Case {
    std::string file, text, error;
  };
  const std::vector<Case> cases = {
      {"z.yaml", "title: no id\nsteps: [{name: a}]\n", "lesson file z.yaml has no id field"},
      {"z.yaml", "id: z\ntitle: empty\n", "lesson file z.yaml has no steps"},
      {"z.yaml", "id: z\nestimated_minutes: [1]\n", "parsing lesson file z.yaml: "},
  };
  for (const auto& c : cases) {
    velarion::testing::TempDir dir;
    std::ofstream(fs::path(dir.path()) / "a.yaml") << Minimal("a");
    std::ofstream(fs::path(dir.path()) / c.file) << c.text;
    auto store = std::make_shared<testing::MemoryStore>();
    Engine engine(store);
    Status st = LoadLessonsFromDirIntoEngine(engine, dir.path());
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The third case needs it, because the parser's own words follow the file name.
    EXPECT_EQ(st.text().rfind(c.error, 0), 0u) << st.text();
    EXPECT_TRUE(engine.Lessons().empty());
  }
  auto missing = LoadLessonsFromDir(dir_.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  // The end of this message comes from the operating system, so just the part before it is
  // compared.
  EXPECT_EQ(missing.error().text().rfind("reading lessons directory " + dir_.path() + "/nope: ", 0), 0u);
}

// Two files are bad, and name order decides which is reported: bomb.yaml comes before twice.yaml.
// Once the first is removed, the second load gets as far as the other one.
TEST_F(LessonDir, HostileFileFailsTheLoadNamingFileAndLine) {
  Write("a.yaml", Minimal("a"));
  Write("bomb.yaml", AliasBomb());
  Write("twice.yaml", Minimal("b") + "title: again\n");
  Engine engine(std::make_shared<testing::MemoryStore>());
  Status st = LoadLessonsFromDirIntoEngine(engine, dir_.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text().rfind("parsing lesson file bomb.yaml: line ", 0), 0u) << st.text();
  EXPECT_TRUE(engine.Lessons().empty());
  fs::remove(fs::path(dir_.path()) / "bomb.yaml");
  st = LoadLessonsFromDirIntoEngine(engine, dir_.path());
  EXPECT_EQ(st.text(), "parsing lesson file twice.yaml: line 5: key \"title\" is given twice in one mapping");
}

// Both files are valid and share an id. Since b.yaml is registered after a.yaml, its title is the
// one that remains; a change to the sort order would change the winner.
TEST_F(LessonDir, LaterFileOfTheSameIdWins) {
  Write("a.yaml", Minimal("same", "First"));
  Write("b.yaml", Minimal("same", "Second"));
  Engine engine(std::make_shared<testing::MemoryStore>());
  ASSERT_TRUE(LoadLessonsFromDirIntoEngine(engine, dir_.path()).ok());
  EXPECT_EQ(engine.GetLesson("same")->title, "Second");
}

// No plugins/p.json is created in the folder, yet the load succeeds: the folder loader keeps the
// path without looking the document up.
TEST_F(LessonDir, FolderLessonsCarryNoPluginText) {
  Write("a.yaml", Minimal("a") + "plugin_context: plugins/p.json\n");
  auto lessons = LoadLessonsFromDir(dir_.path());
  ASSERT_TRUE(lessons.ok());
  EXPECT_EQ((*lessons)[0].plugin_context, "plugins/p.json");
  EXPECT_EQ((*lessons)[0].plugin_context_data, "");
}

TEST(CompiledInLessons, AttachPluginTextAndFailOnAMissingDocument) {
  // The lesson text is a named string declared before the tree, so it outlives any view the tree
  // holds on it.
  const std::string lesson = "id: synth\nplugin_context: plugins/p.json\nsteps: [{name: a}]\n";
  Resources files = {
      {"lessons/synth.yaml", lesson}, {"lessons/notes.txt", "ignored"}, {"plugins/p.json", R"({"plugin":"P"})"}};
  auto loaded = LoadLessonsFromResources(files);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].plugin_context_data, R"({"plugin":"P"})");

  files.erase("plugins/p.json");
  auto failed = LoadLessonsFromResources(files);
  ASSERT_FALSE(failed.ok());
  // The message is built in two layers: the plug-in lookup names the missing path, and the lesson
  // loader puts the lesson id in front. This lets a reader find the lesson that refers to the
  // document.
  EXPECT_EQ(failed.error().text(), "lesson synth: loading plugin context plugins/p.json: file does not exist");
}

// An empty tree is a success with no lessons, not an error. The five courses are present all the
// same, so they do not depend on lesson files.
TEST(CompiledInLessons, AnEmptyTreeLoadsNothingAndTheEngineStillWorks) {
  Engine engine(std::make_shared<testing::MemoryStore>());
  ASSERT_TRUE(LoadLessonsIntoEngine(engine, Resources{}).ok());
  EXPECT_TRUE(engine.Lessons().empty());
  EXPECT_EQ(engine.Courses().size(), 5u);
}

// Two entries list three skills between them, so the map has three keys, and both rhythm skills
// lead to the same text.
TEST(KnowledgeModules, MapEverySkillOfAnEntryToItsText) {
  Resources files = {{"knowledge/index.yaml",
                      "# modules\nrhythm:\n  skills: [drum_basics, drum_racks]\n  file: rhythm.md\n"
                      "harmony:\n  skills: [chord_basics]\n  file: harmony.md\n"},
                     {"knowledge/rhythm.md", "# Rhythm\n"},
                     {"knowledge/harmony.md", "# Harmony\n"}};
  auto index = LoadKnowledgeModules(files);
  ASSERT_TRUE(index.ok()) << index.error().text();
  EXPECT_EQ(index->skill_to_content.size(), 3u);
  EXPECT_EQ(index->skill_to_content["drum_racks"], "# Rhythm\n");

  // The rhythm entry is still intact, but one missing module fails the whole index rather than
  // giving a partial one.
  files.erase("knowledge/harmony.md");
  auto missing = LoadKnowledgeModules(files);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "loading knowledge module harmony (harmony.md): file does not exist");

  // The new index replaces the old one and fails while being parsed, before any module file is
  // looked up. The harmony text erased above therefore plays no part in this result.
  files["knowledge/index.yaml"] = "rhythm: [not, a, mapping]\n";
  auto bad = LoadKnowledgeModules(files);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("parsing knowledge/index.yaml: ", 0), 0u);
}

}  // namespace
}  // namespace velarion::education
