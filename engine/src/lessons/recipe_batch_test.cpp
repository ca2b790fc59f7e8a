/*
 * Checks the lesson helpers on literal values: variable references, failure reasons, the summary
 * text, the model tier and the recap. Several tests loop over a table of cases and print the input
 * when a check fails, so covering a new input means adding a row. The tier test builds a fresh
 * ChatHandler for each row, so no provider or size carries over to the next one.
 */
#include "lessons/recipe_batch.h"

#include <gtest/gtest.h>

#include "lessons/lessons.h"

namespace velarion::lessons {
namespace {

TEST(RecipeVariables, ReferencesResolveToStoredValuesInTheirOwnKind) {
  // "number_map" holds a plain number in spite of its name, so that "$number_map.KK" tries to step
  // into something that is not an object. "nothing" is stored but null, which has to count as
  // unresolved just like a name that was never stored.
  RecipeVars vars = {
      {"drum_track_index", 2}, {"label_map", {{"KK", 36}, {"CL", 39}}}, {"number_map", 5}, {"nothing", nullptr}};
  struct Case {
    Json args;
    std::optional<Json> want;
  };
  // One bad reference voids the whole map: {"list", [1, "$missing"]} yields nullopt, not a list
  // with a gap. Null arguments resolve to an empty object, so a call written without arguments
  // still resolves.
  const std::vector<Case> cases = {
      {{{"track", "$drum_track_index"}}, Json{{"track", 2}}},
      {{{"notes", {{{"pitch", "$label_map.KK"}}, {{"pitch", "$label_map.CL"}}}}},
       Json{{"notes", {{{"pitch", 36}}, {{"pitch", 39}}}}}},
      {{{"name", "Drums"}, {"empty", ""}, {"n", 1.5}, {"on", true}},
       Json{{"name", "Drums"}, {"empty", ""}, {"n", 1.5}, {"on", true}}},
      {{{"track", "$missing"}}, std::nullopt},
      {{{"pitch", "$number_map.KK"}}, std::nullopt},
      {{{"pitch", "$label_map.XX"}}, std::nullopt},
      {{{"x", "$nothing"}}, std::nullopt},
      {{{"deep", {{"list", {1, "$missing"}}}}}, std::nullopt},
      {Json::object(), Json::object()},
      {nullptr, Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveVariables(c.args, vars), c.want) << c.args.dump();
}

// The path stops at the first value it cannot step into: "data.index" is 3, so "data.index.more"
// finds nothing. A null at the end of the path also counts as missing.
TEST(RecipeVariables, ExtractFieldFollowsObjectsOnly) {
  Json result = {{"status", "ok"}, {"data", {{"index", 3}, {"label_map", {{"KK", 36}}}, {"none", nullptr}}}};
  EXPECT_EQ(ExtractField(result, "data.index"), Json(3));
  EXPECT_EQ(ExtractField(result, "data.label_map"), Json({{"KK", 36}}));
  EXPECT_FALSE(ExtractField(result, "data.none"));
  EXPECT_FALSE(ExtractField(result, "data.index.more"));
  EXPECT_FALSE(ExtractField(result, "missing.index"));
}

// A tool's own refusal leaves the message empty and says why in its content; the learner's
// "Step ... failed:" line and the recovery prompt must not lose that reason.
TEST(RecipeFailure, ReasonFallsBackToTheContent) {
  struct Case {
    Json result;
    std::string want;
  };
  // A non-empty message wins over the content. Content that is not text, such as the number 5,
  // gives an empty reason instead of being printed.
  const std::vector<Case> cases = {
      {{{"status", "error"}, {"message", "boom"}, {"content", "ignored"}}, "boom"},
      {{{"status", "error"}, {"message", ""}, {"content", "Track 9 not found"}}, "Track 9 not found"},
      {{{"status", "error"}, {"content", "No clip in slot"}}, "No clip in slot"},
      {{{"status", "error"}}, ""},
      {{{"status", "error"}, {"content", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReason(c.result), c.want) << c.result.dump();
}

// A kit loaded in part is not a built step: recovery or the step's error follows.
TEST(RecipeFailure, FirstFailureCountsPartialCalls) {
  struct Case {
    std::vector<std::string> statuses;
    int want;  // index of the failure, -1 for none
  };
  const std::vector<Case> cases = {
      {{"ok", "ok"}, -1}, {{"ok", "partial", "error"}, 1}, {{"ok", "error", "partial"}, 1},
      {{"partial"}, 0},   {{"skipped", "ok"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<BatchResult> results;
    for (const auto& s : c.statuses) results.push_back({"load_drum_kit", Json::object(), {{"status", s}}});
    const BatchResult* failed = FirstFailure(results);
    // The returned pointer points into the vector, so subtracting its start gives the index. This
    // holds only while the vector is left unchanged after FirstFailure.
    const int got = failed ? static_cast<int>(failed - results.data()) : -1;
    EXPECT_EQ(got, c.want) << Json(c.statuses).dump();
  }
}

TEST(BatchSummary, LinesArgumentsAndCuts) {
  std::string long_message(250, 'm');
  std::vector<BatchResult> results = {
      {"create_midi_track", {{"track_index", 2}, {"name", "Bass"}}, {{"status", "ok"}, {"message", "Created"}}},
      {"get_tracks", Json::object(), {{"status", "ok"}, {"content", "2 tracks"}, {"data", {{"count", 2}}}}},
      {"play", nullptr, {{"status", "error"}, {"message", long_message}}},
  };
  // Arguments print sorted by name, so "name" comes before "track_index" although it was passed
  // second. The second call has no message and shows its content, and its data follows on a line
  // of its own. The 250 character message is cut to 200 plus "...".
  EXPECT_EQ(FormatBatchSummary(results),
            "- create_midi_track(name=Bass, track_index=2): ok - Created\n"
            "- get_tracks(): ok - 2 tracks\n"
            "  Data: {\"count\":2}\n"
            "- play(): error - " +
                std::string(200, 'm') + "...\n");
  EXPECT_EQ(FormatBatchSummary({}), "");
  EXPECT_EQ(CompactArgs({{"b", {1, 2}}, {"a", {{"k", "v"}}}}), "a=map[k:v], b=[1 2]");
}

// Gives the tier test a provider with a chosen name and model. StreamChat answers with an error,
// as no test here needs a reply.
class NamedProvider : public providers::Provider {
 public:
  NamedProvider(std::string short_name, std::string model) : short_(std::move(short_name)), model_(std::move(model)) {}
  std::string ModelID() const override { return model_; }
  std::string Name() const override { return short_; }
  std::string ShortName() const override { return short_; }
  Result<std::shared_ptr<providers::EventChannel>> StreamChat(const ContextPtr&, const std::vector<providers::Message>&,
                                                              const std::vector<providers::ToolSchema>&,
                                                              const std::string&) override {
    return Error("not used");
  }

 private:
  std::string short_, model_;
};

TEST(LessonRules, ModelTierAndRecap) {
  EXPECT_EQ(ClassifyModelTier(nullptr), 0);
  struct Case {
    std::string provider, model;
    bool local;
    int64_t size;
    ModelTier tier;
  };
  // The two sized rows fix the edge for local models: 3 GiB gives tier 2, 4 GiB gives tier 1. A
  // local size of 0 also gives tier 1, so an unset size is not taken for a tiny model.
  // "claude-3-Haiku" shows that letter case in the model name does not matter.
  const std::vector<Case> cases = {
      {"", "", false, 0, 0},
      {"ollama", "llama", true, 3LL << 30, 2},
      {"ollama", "llama", true, 4LL << 30, 1},
      {"ollama", "llama", true, 0, 1},
      {"groq", "x", false, 0, 1},
      {"gemini", "x", false, 0, 1},
      {"proxy", "claude-3-Haiku", false, 0, 1},
      {"proxy", "claude-sonnet", false, 0, 0},
  };
  for (const auto& c : cases) {
    ChatHandler chat(std::make_shared<ConversationStore>());
    if (!c.provider.empty()) chat.SetProvider(std::make_shared<NamedProvider>(c.provider, c.model));
    chat.SetLocal(c.local);
    chat.SetModelSizeBytes(c.size);
    EXPECT_EQ(ClassifyModelTier(&chat), c.tier) << c.provider << " " << c.model << " " << c.size;
  }

  LessonContext context;
  context.instruction = "Set the tempo";
  auto msg = [](const std::string& role, const std::string& text) {
    return providers::Message{role, {std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(text))}};
  };
  std::string long_text(250, 'x');
  // The recap uses the newest assistant message: "old" is passed over and the user's later "next"
  // is ignored. With no assistant message it falls back to the instruction, and with no context
  // either to a fixed sentence.
  EXPECT_EQ(AutoGenerateRecap({msg("assistant", "old"), msg("assistant", long_text), msg("user", "next")}, &context),
            "Step: Set the tempo. " + std::string(200, 'x') + "...");
  EXPECT_EQ(AutoGenerateRecap({msg("assistant", "Done it")}, nullptr), "Done it");
  EXPECT_EQ(AutoGenerateRecap({msg("user", "hi")}, &context), "Completed step: Set the tempo");
  EXPECT_EQ(AutoGenerateRecap({}, nullptr), "User advanced via Continue button.");
}

}  // namespace
}  // namespace velarion::lessons
