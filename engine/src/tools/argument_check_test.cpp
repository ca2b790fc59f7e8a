// Every tool's published schema, walked: each typed or ranged argument's wrong variants are
// refused by the registry, naming the argument, before the DAW stand-in hears anything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tools/registry.h"
#include "tools/schema_check.h"
#include "tools/testing/recording_daw.h"
#include "tools/testing/typical_call.h"

namespace velarion::tools {
namespace {

using testing::NumberAt;
using testing::TypeOf;
using testing::Typical;
using testing::recording::FakeSession;

struct Variant {
  std::string label;
  Json value;
};

// The wrong values for one argument: the wrong JSON types, a fraction for an integer, the
// texts of non-finite numbers, each side of its range, a null where it is required, an
// array past its cap.
std::vector<Variant> WrongVariants(const Json& schema, bool required) {
  std::vector<Variant> out;
  std::string type = TypeOf(schema);
  bool has_enum = Find(schema, "enum") != nullptr;
  if (type == "integer" || type == "number") {
    out.push_back({"numeric text", "2"});
    out.push_back({"text", "two"});
    out.push_back({"NaN as text", "NaN"});
    out.push_back({"Infinity as text", "Infinity"});
    if (type == "integer") out.push_back({"fraction", 2.5});
    if (auto m = NumberAt(schema, "minimum")) out.push_back({"below the minimum", *m - 1});
    if (auto m = NumberAt(schema, "exclusiveMinimum")) out.push_back({"at the exclusive minimum", *m});
    if (auto m = NumberAt(schema, "maximum")) out.push_back({"past the maximum", *m + 1});
    if (auto m = NumberAt(schema, "exclusiveMaximum")) out.push_back({"at the exclusive maximum", *m});
  } else if (type == "boolean") {
    out.push_back({"true as text", "true"});
    out.push_back({"false as text", "false"});
    out.push_back({"a number", 1});
  } else if (type == "array") {
    out.push_back({"text", "[1, 2]"});
    if (auto cap = NumberAt(schema, "maxItems")) {
      const Json* items = Find(schema, "items");
      Json many = Json::array();
      for (size_t i = 0; i <= static_cast<size_t>(*cap); ++i) many.push_back(items ? Typical(*items) : Json(i));
      out.push_back({"past maxItems", many});
    }
  } else if (has_enum) {
    out.push_back({"outside the enum", "no-such-choice"});
    out.push_back({"a number", 3});
  }
  if (required && (type == "integer" || type == "number" || type == "boolean" || has_enum)) {
    out.push_back({"null where required", nullptr});
  }
  return out;
}

// The tools' family order registers every tool; the stand-in offers every capability, so
// the walk covers the tools of every DAW's list (each DAW offers a subset).
class EveryToolSchema : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAllFamilies(registry_); }
  Registry registry_;
};

TEST_F(EveryToolSchema, WrongTypesAndRangesAreRefusedNamingTheArgumentBeforeTheDaw) {
  size_t tools = 0, refused = 0;
  for (const auto& def : registry_.ListFiltered("", nullptr)) {
    ++tools;
    const Json* properties = Find(def->parameters, "properties");
    ASSERT_NE(properties, nullptr) << def->name;
    std::set<std::string> required;
    if (const Json* r = Find(def->parameters, "required")) {
      for (const auto& key : *r) required.insert(key.get<std::string>());
    }
    Json typical = Typical(def->parameters);
    EXPECT_EQ(CheckArguments(def->parameters, typical), std::nullopt) << def->name << " " << WriteJson(typical);

    auto expect_refused = [&](const Json& args, const std::string& argument, const std::string& label) {
      FakeSession session;
      auto result = registry_.Execute(Context::Background(), session, def->name, args);
      ASSERT_TRUE(result.ok()) << def->name;
      EXPECT_TRUE(result->is_error) << def->name << " " << argument << " (" << label << "): " << WriteJson(args);
      EXPECT_NE(result->content.find(argument), std::string::npos)
          << def->name << " " << argument << " (" << label << "): " << result->content;
      EXPECT_TRUE(session.daw->calls.empty())
          << def->name << " " << argument << " (" << label << ") reached the DAW: " << session.daw->calls[0];
      ++refused;
    };

    for (auto it = properties->begin(); it != properties->end(); ++it) {
      for (const auto& variant : WrongVariants(it.value(), required.contains(it.key()))) {
        Json args = typical;
        args[it.key()] = variant.value;
        expect_refused(args, it.key(), variant.label);
      }
    }
    Json unknown = typical;
    unknown["no_such_argument"] = 1;
    expect_refused(unknown, "no_such_argument", "not a name the tool takes");
  }
  EXPECT_GT(tools, 100u);
  EXPECT_GT(refused, 500u);
}

// Every array a tool takes is capped, and every tool closes its top-level names.
TEST_F(EveryToolSchema, EveryArrayIsCappedAndEveryToolClosesItsArguments) {
  std::function<void(const std::string&, const Json&)> walk = [&](const std::string& where, const Json& schema) {
    if (!schema.is_object()) return;
    if (TypeOf(schema) == "array") {
      EXPECT_TRUE(schema.contains("maxItems")) << where;
    }
    if (const Json* items = Find(schema, "items")) walk(where + "[]", *items);
    if (const Json* properties = Find(schema, "properties")) {
      for (auto it = properties->begin(); it != properties->end(); ++it) walk(where + "." + it.key(), it.value());
    }
  };
  for (const auto& def : registry_.ListFiltered("", nullptr)) {
    EXPECT_EQ(def->parameters.value("additionalProperties", Json(true)), Json(false)) << def->name;
    walk(def->name, def->parameters);
  }
}

// Every number a tool takes has a ceiling a DAW session can hold, so nothing the engine
// sends or counts from it can overflow; every item the engine writes from names the keys
// it cannot do without.
TEST_F(EveryToolSchema, EveryNumberHasACeilingAndEveryItemItsRequiredKeys) {
  std::function<void(const std::string&, const Json&)> walk = [&](const std::string& where, const Json& schema) {
    if (!schema.is_object()) return;
    std::string type = TypeOf(schema);
    if (type == "integer" || type == "number") {
      auto ceiling = NumberAt(schema, "maximum");
      if (!ceiling) ceiling = NumberAt(schema, "exclusiveMaximum");
      EXPECT_TRUE(ceiling.has_value()) << where << " has no ceiling";
      // Within what a 64-bit integer holds exactly, so a count made from it cannot wrap.
      if (ceiling) {
        EXPECT_LE(*ceiling, 1e9) << where;
      }
    }
    if (type == "object" && where.find("[]") != std::string::npos) {
      const Json* required = Find(schema, "required");
      EXPECT_TRUE(required && required->is_array() && !required->empty()) << where << " requires no key";
    }
    if (const Json* items = Find(schema, "items")) walk(where + "[]", *items);
    if (const Json* properties = Find(schema, "properties")) {
      for (auto it = properties->begin(); it != properties->end(); ++it) walk(where + "." + it.key(), it.value());
    }
  };
  for (const auto& def : registry_.ListFiltered("", nullptr)) walk(def->name, def->parameters);
}

// An item of an array argument that leaves out a key its schema requires is refused naming
// the item and the key, before the DAW hears anything.
TEST_F(EveryToolSchema, AnItemWithoutARequiredKeyIsRefusedNamingIt) {
  size_t refused = 0;
  for (const auto& def : registry_.ListFiltered("", nullptr)) {
    const Json* properties = Find(def->parameters, "properties");
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      const Json* items = Find(it.value(), "items");
      const Json* required = items ? Find(*items, "required") : nullptr;
      if (!required) continue;
      for (const auto& key : *required) {
        Json item = Typical(*items);
        item.erase(key.get<std::string>());
        Json args = Typical(def->parameters);
        if (properties->contains("confirm")) args["confirm"] = true;
        args[it.key()] = Json::array({item});
        std::string want = it.key() + "[0]." + key.get<std::string>() + " is required";
        FakeSession session;
        auto result = registry_.Execute(Context::Background(), session, def->name, args);
        ASSERT_TRUE(result.ok()) << def->name;
        EXPECT_TRUE(result->is_error) << def->name << " " << WriteJson(args);
        EXPECT_NE(result->content.find(want), std::string::npos) << def->name << ": " << result->content;
        EXPECT_TRUE(session.daw->calls.empty()) << def->name << " " << want;
        ++refused;
      }
    }
  }
  EXPECT_GE(refused, 7u);  // a note's three, an automation point's two, a parameter's two
}

// The plainly wrong calls a model makes most, each of which once acted on the wrong thing.
TEST_F(EveryToolSchema, CommonModelMistakesAreRefusedWithOneClearSentence) {
  Json many_notes = Json::array();
  for (int i = 0; i < 100000; ++i) {
    many_notes.push_back({{"pitch", 60}, {"start_time", i * 0.25}, {"duration", 0.25}, {"velocity", 100}});
  }
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"delete_track",
       {{"index", "2"}, {"confirm", true}},
       R"(Tool "delete_track": index must be an integer, got the string "2")"},
      {"set_track_mute",
       {{"track_index", 0}, {"muted", "true"}},
       R"(Tool "set_track_mute": muted must be true or false, got the string "true")"},
      {"set_loop",
       {{"start", 0}, {"length", 4}, {"enabled", "false"}},
       R"(Tool "set_loop": enabled must be true or false, got the string "false")"},
      {"generate_chord_progression",
       {{"track_index", 0}, {"clip_index", 0}, {"key", "A"}, {"scale_name", "minor"}, {"progression", "i-iv-VII"}},
       R"(Tool "generate_chord_progression": there is no argument "key"; the arguments are: )"},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 0}, {"notes", many_notes}},
       R"(Tool "add_notes": notes must hold at most 4096 items, got 100000)"},
      {"create_clip",
       {{"track_index", 0}, {"clip_index", 0}, {"length", 1e308}},
       R"(Tool "create_clip": length must be at most 100000, got the number 1e+308)"},
      {"set_clip_name",
       {{"track_index", 1e19}, {"clip_index", 0}, {"name", "Verse"}},
       R"(Tool "set_clip_name": track_index must be at most 10000, got the number 10000000000000000000)"},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 0}, {"notes", {{{"pitch", 60}, {"start_time", 0}, {"velocity", 100}}}}},
       R"(Tool "add_notes": notes[0].duration is required)"},
  };
  for (const auto& c : cases) {
    FakeSession session;
    auto result = registry_.Execute(Context::Background(), session, c.tool, c.args);
    ASSERT_TRUE(result.ok()) << c.tool;
    EXPECT_TRUE(result->is_error) << c.tool;
    EXPECT_TRUE(result->content.starts_with(c.want)) << c.tool << ": " << result->content;
    EXPECT_TRUE(session.daw->calls.empty()) << c.tool;
  }
}

// A session that writes down each change with the values it was sent.
class ValueRecorder : public testing::recording::RecordingDaw {
 public:
  Result<Json> GetTrack(Ctx, int64_t track) override {
    return Json{{"index", double(track)}, {"name", "T" + std::to_string(track)}};
  }
  Status SetTrackVolume(Ctx, int64_t track, double v) override { return Sent(fmt::format("volume {} {}", track, v)); }
  Status SetTrackPan(Ctx, int64_t track, double v) override { return Sent(fmt::format("pan {} {}", track, v)); }
  Status SetTrackMute(Ctx, int64_t track, bool v) override { return Sent(fmt::format("mute {} {}", track, v)); }
  Status SetTrackSolo(Ctx, int64_t track, bool v) override { return Sent(fmt::format("solo {} {}", track, v)); }
  Status CreateClip(Ctx, int64_t track, int64_t clip, double length) override {
    return Sent(fmt::format("create clip {} {} {}", track, clip, length));
  }
  Status AddNotes(Ctx, int64_t track, int64_t clip, const Json& notes) override {
    return Sent(fmt::format("notes {} {} {}", track, clip, WriteJson(notes)));
  }
  Result<Json> GetClipNotes(Ctx, int64_t, int64_t) override { return Json::array(); }
  Result<Json> GetClips(Ctx, int64_t) override { return Json::array(); }

 private:
  Status Sent(std::string line) {
    calls.push_back(std::move(line));
    return Status::Ok();
  }
};

// Ordinary calls as models send them, with nulls for the options they leave to the tool
// and notes without a velocity: each does what the same call without those keys does.
TEST_F(EveryToolSchema, NullsAndLeftOutVelocitiesAreSentAsTheDefaults) {
  struct Case {
    std::string tool;
    Json args;
    std::vector<std::string> sent;   // each must be in one of the lines sent
    std::vector<std::string> never;  // none may be
  };
  const std::vector<Case> cases = {
      {"set_mixer",
       {{"track_index", 0}, {"volume", 0.6}, {"pan", nullptr}, {"mute", nullptr}, {"solo", nullptr}},
       {"volume 0 0.6"},
       {"pan", "mute", "solo"}},
      {"set_mixer", {{"track_index", 0}, {"volume", nullptr}, {"pan", 0.25}}, {"pan 0 0.25"}, {"volume"}},
      {"create_clip", {{"track_index", 0}, {"clip_index", 1}, {"length", nullptr}}, {"create clip 0 1 4"}, {}},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"notes", {{{"pitch", 60}, {"start_time", 0}, {"duration", 1}}}}},
       {R"("pitch":60,"start_time":0,"velocity":100})"},
       {}},
      {"generate_euclidean_rhythm",
       {{"track_index", 0}, {"clip_index", 1}, {"hits", 3}, {"steps", 8}, {"pitch", nullptr}, {"velocity", nullptr}},
       {R"("pitch":36)"},
       {R"("velocity":0)", R"("pitch":0,)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    testing::FakeSession<ValueRecorder, false> session;
    auto result = registry_.Execute(Context::Background(), session, c.tool, c.args);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->is_error) << result->content;
    std::string sent;
    for (const auto& line : session.daw->calls) sent += line + "\n";
    for (const auto& want : c.sent) EXPECT_NE(sent.find(want), std::string::npos) << want << " in:\n" << sent;
    for (const auto& never : c.never) EXPECT_EQ(sent.find(never), std::string::npos) << never << " in:\n" << sent;
  }
}

// A session of four tracks (0-3, or none when emptied) that writes down what it is told.
class FourTracks : public testing::recording::RecordingDaw {
 public:
  int64_t count = 4;
  Result<Json> GetTrack(Ctx, int64_t track) override {
    calls.push_back("GetTrack " + std::to_string(track));
    if (track < 0 || track >= count) return Error("track not found");
    return Json{{"index", double(track)}, {"name", "T" + std::to_string(track)}};
  }
  Result<Json> GetTracks(Ctx) override {
    calls.push_back("GetTracks");
    Json list = Json::array();
    for (int64_t i = 0; i < count; ++i) list.push_back({{"index", double(i)}, {"name", "T" + std::to_string(i)}});
    return list;
  }
  Status DeleteTrack(Ctx, int64_t track) override { return Sent("DeleteTrack " + std::to_string(track)); }
  Status SetTrackVolume(Ctx, int64_t track, double) override { return Sent("SetTrackVolume " + std::to_string(track)); }
  Status SetTrackMute(Ctx, int64_t track, bool) override { return Sent("SetTrackMute " + std::to_string(track)); }

 private:
  Status Sent(std::string line) {
    calls.push_back(std::move(line));
    return Status::Ok();
  }
};

// A track index past the session's end is refused with the count the tool has just read,
// and the command is never sent; the last track still takes it.
TEST_F(EveryToolSchema, AnIndexPastTheLastTrackIsRefusedWithTheCount) {
  struct Case {
    std::string tool;
    Json args;
    int64_t count;
    std::string want;  // the answer, refused or done
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"set_track_volume",
       {{"track_index", 10000}, {"volume", 0.5}},
       4,
       "track_index 10000: the session has 4 tracks (0-3)",
       {"GetTrack 10000", "GetTracks"}},
      {"set_track_volume",
       {{"track_index", 4}, {"volume", 0.5}},
       4,
       "track_index 4: the session has 4 tracks (0-3)",
       {"GetTrack 4", "GetTracks"}},
      {"set_track_volume",
       {{"track_index", 3}, {"volume", 0.5}},
       4,
       "Track 3 (T3) volume set to 0.50",
       {"GetTrack 3", "SetTrackVolume 3"}},
      {"set_track_mute",
       {{"track_index", 4}, {"muted", true}},
       4,
       "track_index 4: the session has 4 tracks (0-3)",
       {"GetTrack 4", "GetTracks"}},
      {"delete_track",
       {{"index", 10000}, {"confirm", true}},
       4,
       "index 10000: the session has 4 tracks (0-3)",
       {"GetTrack 10000", "GetTracks"}},
      {"delete_track", {{"index", 3}, {"confirm", true}}, 4, "Track 3 (T3) deleted", {"GetTrack 3", "DeleteTrack 3"}},
      {"delete_track",
       {{"index", 0}, {"confirm", true}},
       0,
       "index 0: the session has 0 tracks",
       {"GetTrack 0", "GetTracks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    testing::FakeSession<FourTracks, false> session;
    session.daw->count = c.count;
    auto result = registry_.Execute(Context::Background(), session, c.tool, c.args);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->content, c.want);
    EXPECT_EQ(result->is_error, c.want.find("the session has") != std::string::npos);
    EXPECT_EQ(session.daw->calls, c.calls);
  }
}

}  // namespace
}  // namespace velarion::tools
