#pragma once
// The records that lesson files, the knowledge index and the built-in courses decode into,
// and their JSON form. Keys are the same in YAML and JSON; fields that are "omitted when
// empty" are left out of the JSON when empty, false or absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velarion::education {

struct InstrumentRole {
  std::string role;
  std::string description;
  bool gm_compatible = false;
  Json ToJson() const;
};

// One call of a step recipe (not a logged tool call).
struct ToolCall {
  std::string tool;
  Json arguments;  // a mapping, or null when the file gives none
  std::string store_result;
  std::string extract_field;
  // For a call that writes into a channel or track the lesson did not make: words one of
  // which the target's name holds (any case); the call runs only then.
  std::vector<std::string> expects_name;
  Json ToJson() const;
};

struct StepRecipe {
  std::vector<ToolCall> calls;
  std::string explanation_text;
  Json ToJson() const;
};

struct ExploreConfig {
  std::string creative_prompt;
  std::vector<std::string> evaluation_criteria;
  std::vector<std::string> hints;
  std::vector<std::string> feedback_tools;
  // Lists the step gives none of are written as null.
  Json ToJson() const;
};

struct QuestionAnswer {
  std::string question;  // "q"
  std::string answer;    // "a"
};

struct TroubleshootingHint {
  std::string symptom;
  std::string guidance;
};

struct SkillBridge {
  std::string skill;
  std::string bridge;
};

struct Step {
  std::string instruction;
  std::string name;
  std::string explanation;
  std::vector<std::string> tool_suggestions;
  std::string listen_prompt;
  std::string view_hint;
  std::optional<StepRecipe> recipe;
  std::optional<ExploreConfig> explore;
  bool checkpoint = false;
  std::string execution_mode;
  std::vector<QuestionAnswer> common_questions;
  std::vector<TroubleshootingHint> troubleshooting;
  std::vector<SkillBridge> connects_to;

  // "ai" unless the file names another mode.
  std::string GetExecutionMode() const { return execution_mode.empty() ? "ai" : execution_mode; }
  Json ToJson() const;
};

struct Lesson {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> skills_taught;
  int64_t estimated_minutes = 0;
  std::vector<std::string> prerequisites;
  std::vector<InstrumentRole> instrument_roles;
  std::vector<Step> steps;
  std::string daw_specific;
  std::string plugin_context;
  // The text of the plug-in document `plugin_context` names; never read from or written to
  // a file.
  std::string plugin_context_data;

  Json ToJson() const;
};

struct Course {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> lesson_ids;
  std::string difficulty;
  std::string tag;  // "mvp", "full" or "beta"
  int64_t order = 0;
  Json ToJson() const;
};

struct SkillSummary {
  std::string id;
  std::string name;
  Json ToJson() const { return {{"id", id}, {"name", name}}; }
};
Json ToJson(const std::vector<SkillSummary>& skills);

// One entry of the knowledge index: the skills a Markdown module covers.
struct KnowledgeModuleEntry {
  std::vector<std::string> skills;
  std::string file;
};

// Skill id -> the whole Markdown text of the module that covers it.
struct KnowledgeIndex {
  std::map<std::string, std::string> skill_to_content;
};

// The DAW suffixes of lesson variants, in the order they are tried.
inline constexpr std::string_view kDawSuffixes[] = {"_fl", "_reaper", "_strudel"};
// The first suffix of the table that `id` ends with, or empty.
std::string LessonSuffix(std::string_view id);
// `id` without its DAW suffix.
std::string BaseLessonID(std::string_view id);

// Limits every YAML file read here must keep: levels of nesting, and nodes with each alias
// counted as the whole node it repeats. The compiled-in files use under a tenth of each.
inline constexpr size_t kMaxYAMLDepth = 64;
inline constexpr uint64_t kMaxYAMLNodes = 100000;

// Decodes one lesson file. Unknown keys are ignored; a value of the wrong shape fails the
// whole document, and so do a second document, a key given twice in one mapping, a merge
// key, or a file past the limits above, each named with its line.
Result<Lesson> ParseLessonYAML(std::string_view text);
// Decodes the knowledge index: module key -> entry.
Result<std::map<std::string, KnowledgeModuleEntry>> ParseKnowledgeIndexYAML(std::string_view text);
// Decodes a map of skill id -> list of teaching sentences.
Result<std::map<std::string, std::vector<std::string>>> ParseTeachingPointsYAML(std::string_view text);

}  // namespace velarion::education
