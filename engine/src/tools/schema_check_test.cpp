/*
 * Holds the schema checker to two measures: the verdicts of the public JSON Schema test suite, and
 * a table of tool arguments with the exact sentence expected for each refusal. The suite run
 * filters out schemas with keywords the checker does not read, then compares only accepted against
 * refused. The table goes through CheckArguments, and so also covers optional nulls, unknown names
 * and the paths in the messages.
 */
#include "tools/schema_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace velarion::tools {
namespace {

// The JSON Schema test suite as Debian installs it (package json-schema-test-suite).
const char* kSuiteDir = "/usr/share/json-schema-test-suite/tests/draft7";

// Whether `schema` uses only keywords the checker knows, so that the suite's verdict on it
// is the checker's to match.
bool UsesOnlyKnownKeywords(const Json& schema) {
  // A schema with a keyword outside this set is skipped. The description keyword is listed though
  // the checker does not read it, because it never changes a verdict. A keyword newly taught to
  // the checker must be added here, or its cases stay skipped.
  static const std::set<std::string> kKnown = {
      "type",     "enum",     "minimum",    "maximum", "exclusiveMinimum",     "exclusiveMaximum", "minItems",
      "maxItems", "required", "properties", "items",   "additionalProperties", "uniqueItems",      "description"};
  if (schema.is_boolean()) return true;
  if (!schema.is_object()) return false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!kKnown.contains(it.key())) return false;
    // The keys under properties are free names, not keywords, so only the schemas they hold are
    // examined. Treating a property called "foo" as a keyword would skip the whole group.
    if (it.key() == "properties") {
      for (const auto& property : it.value()) {
        if (!UsesOnlyKnownKeywords(property)) return false;
      }
    } else if (it.key() == "items" && it.value().is_array()) {
      for (const auto& item : it.value()) {
        if (!UsesOnlyKnownKeywords(item)) return false;
      }
    } else if (it.key() == "items" || it.key() == "additionalProperties") {
      // Reached for a single items schema and for additionalProperties, where a plain flag counts
      // as a known schema.
      if (!UsesOnlyKnownKeywords(it.value())) return false;
    }
  }
  return true;
}

// Every case of the suite's files for the keywords the tool schemas use whose schema stays
// within those keywords: the checker's verdict matches the suite's.
TEST(SchemaCheck, AgreesWithTheJsonSchemaTestSuite) {
  const std::vector<std::string> files = {"type",
                                          "enum",
                                          "minimum",
                                          "maximum",
                                          "exclusiveMinimum",
                                          "exclusiveMaximum",
                                          "minItems",
                                          "maxItems",
                                          "uniqueItems",
                                          "required",
                                          "properties",
                                          "items",
                                          "additionalProperties",
                                          "boolean_schema"};
  // Stops at once with a hint when the suite is not installed, before the loop tries to open its
  // files.
  ASSERT_TRUE(std::filesystem::is_directory(kSuiteDir)) << kSuiteDir << " is missing: scripts/setup installs it";
  size_t checked = 0;
  for (const auto& file : files) {
    std::ifstream in(std::string(kSuiteDir) + "/" + file + ".json");
    ASSERT_TRUE(in) << file;
    Json groups = Json::parse(in);
    for (const auto& group : groups) {
      // The checker ignores keywords it does not know and could accept a value the suite calls
      // invalid, so comparing verdicts there would prove nothing.
      if (!UsesOnlyKnownKeywords(group["schema"])) continue;
      for (const auto& test : group["tests"]) {
        // Uses CheckValue, not CheckArguments, because the latter would read a null document as an
        // empty object and let optional nulls pass, which the suite does not expect.
        auto refused = CheckValue(group["schema"], test["data"], "");
        bool valid = test["valid"].get<bool>();
        // No sentence means accepted, so the two sides agree when the absence of a refusal equals
        // the suite's valid flag.
        EXPECT_EQ(!refused.has_value(), valid)
            << file << ": " << group["description"].get<std::string>() << ": " << test["description"].get<std::string>()
            << " (" << refused.value_or("accepted") << ")";
        ++checked;
      }
    }
  }
  // Each file gives cases within the known keywords; a smaller count means the suite moved.
  EXPECT_GT(checked, 150u);
}

// A tool's arguments: what is refused and the sentence that says so.
TEST(SchemaCheck, ArgumentsRefusedWithTheArgumentTheExpectationAndWhatCame) {
  // The outer object is closed and so refuses unknown names, while params has no
  // additionalProperties and takes any key. Only track_index is required, which makes null
  // acceptable for the other arguments.
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "track_index": {"type": "integer", "minimum": 0},
      "muted": {"type": "boolean"},
      "volume": {"type": "number", "minimum": 0, "maximum": 1},
      "grid": {"type": "number", "exclusiveMinimum": 0},
      "mode": {"type": "string", "enum": ["up", "down"]},
      "sounds": {"type": "array", "items": {"type": "string"}, "maxItems": 3, "uniqueItems": true},
      "notes": {"type": "array", "items": {"type": "object", "properties": {"pitch": {"type": "integer",
                "minimum": 0, "maximum": 127}}, "required": ["pitch"]}},
      "params": {"type": "object"}
    },
    "required": ["track_index"],
    "additionalProperties": false
  })");
  struct Case {
    const char* args;
    // nullopt means the arguments are accepted.
    std::optional<std::string> want;
  };
  // The same null is accepted for muted and volume but refused for track_index, which is required.
  // A path counts from zero: in the notes 60 and 128, the second breaks the maximum of 127 and is
  // named notes[1].pitch. The text "true" is refused for muted because nothing is converted.
  const std::vector<Case> cases = {
      {R"({"track_index": 2})", std::nullopt},
      {R"({"track_index": 2.0})", std::nullopt},
      {R"({"track_index": 0, "muted": null, "volume": null})", std::nullopt},
      {R"({"track_index": 0, "params": {"anything": "goes"}})", std::nullopt},
      {R"({"track_index": "2"})", R"(track_index must be an integer, got the string "2")"},
      {R"({"track_index": 2.5})", "track_index must be an integer, got the number 2.5"},
      {R"({"track_index": null})", "track_index must be an integer, got null"},
      {R"({"track_index": -1})", "track_index must be at least 0, got the number -1"},
      {R"({"track_index": 0, "muted": "true"})", R"(muted must be true or false, got the string "true")"},
      {R"({"track_index": 0, "volume": "NaN"})", R"(volume must be a number, got the string "NaN")"},
      {R"({"track_index": 0, "volume": 10})", "volume must be at most 1, got the number 10"},
      {R"({"track_index": 0, "grid": 0})", "grid must be above 0, got the number 0"},
      {R"({"track_index": 0, "mode": "sideways"})", R"(mode must be one of "up", "down", got the string "sideways")"},
      {R"({"track_index": 0, "sounds": ["a", "b", "c", "d"]})", "sounds must hold at most 3 items, got 4"},
      {R"({"track_index": 0, "sounds": ["kick", "kick"]})",
       R"(sounds must not repeat an item, got the string "kick" twice)"},
      {R"({"track_index": 0, "notes": [{"pitch": 60}, {"pitch": 128}]})",
       "notes[1].pitch must be at most 127, got the number 128"},
      {R"({"track_index": 0, "notes": [{}]})", "notes[0].pitch is required"},
      {R"({"track_index": 0, "key": "A"})",
       R"(there is no argument "key"; the arguments are: grid, mode, muted, notes, params, sounds, track_index, volume)"},
  };
  for (const auto& c : cases) {
    // Compares the whole sentence, so a change of wording in the checker has to be made here too.
    EXPECT_EQ(CheckArguments(schema, Json::parse(c.args)), c.want) << c.args;
  }
}

}  // namespace
}  // namespace velarion::tools
