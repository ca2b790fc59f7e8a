// Raw command tools against a recording DAW, called through a registry as the session
// calls them.
#include "tools/advanced.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/recording_daw.h"

namespace velarion::tools {
namespace {

using testing::recording::FakeSession;
using testing::recording::RecordingDaw;

// Each test gets its own registry, holding just the two advanced tools, and its own recording
// session, so scripted replies and failures do not leak from one test into another.
class RawCommandToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAdvancedTools(registry_); }

  ToolResult Call(const std::string& tool, const std::string& args) {
    session_.daw->calls.clear();
    auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(args));
    EXPECT_TRUE(r.ok()) << args;
    return r.ok() ? *r : ToolResult::Fail("no result");
  }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

// Builds the text expected from list_raw_commands: header, colon, blank line, then the lines with
// breaks between them and none at the end. It does not sort, so callers must pass the lines
// already in order.
std::string Listing(const std::string& header, const std::vector<std::string>& lines) {
  std::string text = header + ":\n\n";
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// What the tools and the model rely on: every command sits in a named family, names are
// unique lower-case ASCII (the search only lower-cases its own text), and every command
// that takes something out is marked as deleting.
TEST(RawCommandCatalog, EveryEntryHasAFamilyAUniqueNameAndItsDeletingMark) {
  // Both sets live outside the loop, so a command repeated in two different families is caught as
  // well as one repeated within a family.
  std::set<std::string_view> families, names;
  for (const auto& family : RawCommandCatalog()) {
    EXPECT_FALSE(family.name.empty());
    EXPECT_TRUE(families.insert(family.name).second) << "family twice: " << family.name;
    EXPECT_FALSE(family.commands.empty()) << family.name;
    for (std::string_view name : family.commands) {
      // insert().second is false when the name was already there, which is what marks a duplicate.
      EXPECT_TRUE(names.insert(name).second) << "command twice: " << name;
      EXPECT_FALSE(name.empty()) << family.name;
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << name;
      // The expectation is worked out by a different rule from the code's own: one of four words
      // anywhere in the name, rather than a list and prefixes. A new catalogue entry such as
      // "crop_something" would therefore fail here until it is added to the destructive list.
      bool takes_out = false;
      for (std::string_view word : {"delete", "remove", "clear", "crop"}) {
        takes_out = takes_out || name.find(word) != std::string_view::npos;
      }
      // Equality checks both directions: a deleting command left unmarked fails, and so does a
      // harmless one that would ask for confirmation without need.
      EXPECT_EQ(IsDeletingCommand(name), takes_out) << name;
    }
  }
  // The ones named one by one are catalogue commands, and marked.
  for (std::string_view name : DestructiveRawCommands()) {
    // Guards against the list drifting from the catalogue, for instance when a command is renamed
    // in one place and not in the other.
    EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_TRUE(IsDeletingCommand(name)) << name;
  }
  // The total is pinned on purpose. Adding or removing a command means changing this number, the
  // two in the listing test below and the one in the registration test.
  EXPECT_EQ(names.size(), 126u);
}

TEST_F(RawCommandToolsTest, ListingWithoutFiltersIsTheWholeCatalogueSorted) {
  // The expected lines come from the same catalogue the tool reads, so the fixed first and last
  // lines below are what tie the sort order to real text. "[arrangement]" sorts first and
  // "[vst_bridge]" last.
  std::vector<std::string> lines;
  for (const auto& family : RawCommandCatalog()) {
    for (std::string_view n : family.commands) lines.push_back(fmt::format("[{}] {}", family.name, n));
  }
  ASSERT_EQ(lines.size(), 126u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "[arrangement] delete_time");
  EXPECT_EQ(lines[1], "[arrangement] duplicate_clip_to_arrangement");
  EXPECT_EQ(lines[2], "[arrangement] duplicate_time");
  EXPECT_EQ(lines.back(), "[vst_bridge] set_vst_preset");
  // Three ways of giving no filter: keys left out, null, and empty text. All must produce the same
  // full listing.
  for (const char* args : {"{}", R"({"category":null,"search":null})", R"({"category":"","search":""})"}) {
    auto r = Call("list_raw_commands", args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, Listing("Found 126 raw commands", lines)) << args;
    // A text answer carries no structured data, unlike the answers of raw_command.
    EXPECT_TRUE(r.data.is_null());
  }
}

TEST_F(RawCommandToolsTest, FiltersGiveTheirHeaderAndLines) {
  struct Case {
    std::string args;
    std::string content;
  };
  const std::string none = "No commands found matching the filter criteria.";
  const std::vector<Case> cases = {
      {R"({"category":"transport"})", none},
      {R"({"category":"devices"})", none},
      {R"({"category":"Tracks"})", none},
      {R"({"search":"zzz"})", none},
      {R"({"category":"view_ui","search":"clip"})", none},
      {R"({"category":"transport_recording"})",
       Listing("Found 15 raw commands in category \"transport_recording\"",
               {"[transport_recording] jump_to_cue", "[transport_recording] move_clip_playing_pos",
                "[transport_recording] navigate_playback", "[transport_recording] set_arrangement_overdub",
                "[transport_recording] set_metronome", "[transport_recording] set_or_delete_cue",
                "[transport_recording] set_song_loop", "[transport_recording] set_song_time",
                "[transport_recording] set_tempo", "[transport_recording] start_arrangement_recording",
                "[transport_recording] start_playback", "[transport_recording] stop_arrangement_recording",
                "[transport_recording] stop_playback", "[transport_recording] tap_tempo",
                "[transport_recording] trigger_session_record"})},
      {R"({"search":"LOOP"})",
       Listing("Found 7 raw commands matching \"loop\"",
               {"[arrangement] set_loop_end", "[arrangement] set_loop_length", "[arrangement] set_loop_start",
                "[clip_properties] set_clip_looping", "[midi_editing] duplicate_clip_loop",
                "[midi_editing] set_clip_loop_points", "[transport_recording] set_song_loop"})},
      {R"({"category":"vst_bridge","search":"preset"})",
       Listing("Found 2 raw commands in category \"vst_bridge\" matching \"preset\"",
               {"[vst_bridge] get_vst_presets", "[vst_bridge] set_vst_preset"})},
      {R"({"category":"session_scenes","search":"SCENE_"})",
       Listing("Found 2 raw commands in category \"session_scenes\" matching \"scene_\"",
               {"[session_scenes] set_scene_name", "[session_scenes] set_scene_tempo"})},
      // Search text is lower-cased as Unicode: the Kelvin sign becomes a "k".
      {R"({"category":"tracks","search":"\u212Aer"})", none},
      {R"({"category":"automation","search":"TRAC\u212A"})",
       Listing("Found 2 raw commands in category \"automation\" matching \"track\"",
               {"[automation] clear_track_automation", "[automation] create_track_automation"})},
  };
  for (const auto& c : cases) {
    auto r = Call("list_raw_commands", c.args);
    EXPECT_FALSE(r.is_error) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
  }
  // Listing reads only the catalogue, so nothing may have gone to the DAW.
  EXPECT_TRUE(session_.daw->calls.empty());
}

TEST_F(RawCommandToolsTest, RawCommandPassesTheNameAndObjectParamsThrough) {
  // The reference stays good through the test because Call empties the list of calls but leaves
  // the DAW object, its replies and its failures in place.
  auto& daw = *session_.daw;
  // Replies are scripted by command name. A command with no entry here, such as "frobnicate",
  // still succeeds and is answered with an empty object.
  daw.replies["set_tempo"] = {{"tempo", 128}, {"note", "<ok>"}};
  daw.replies["eval_pattern"] = {{"status", "error"}, {"message", "no code provided"}};
  daw.replies["bare"] = 5;
  daw.replies["nothing"] = nullptr;
  // "sent" is the recorder's own form: the word raw, the command's name, then the parameters as
  // compact JSON.
  struct Case {
    std::string args;
    std::string sent;
    std::string content;
  };
  // The rows cover each shape of reply: an object passes as it is, a bare value is wrapped under
  // "result", and null becomes {}. The written text has its keys in alphabetical order, so "note"
  // precedes "tempo", and angle brackets are escaped. "frobnicate" is not in the catalogue and is
  // sent all the same.
  const std::vector<Case> cases = {
      {R"({"command":"set_tempo","params":{"tempo":128}})", R"(raw set_tempo {"tempo":128})",
       "{\n  \"note\": \"\\u003cok\\u003e\",\n  \"tempo\": 128\n}"},
      {R"({"command":"frobnicate","params":{}})", "raw frobnicate {}", "{}"},
      {R"({"command":"get_view_state","params":null})", "raw get_view_state null", "{}"},
      // A reply that carries its own failure stays an answer; the session reads its status.
      {R"({"command":"eval_pattern"})", "raw eval_pattern null",
       "{\n  \"message\": \"no code provided\",\n  \"status\": \"error\"\n}"},
      {R"({"command":"bare"})", "raw bare null", "{\n  \"result\": 5\n}"},
      {R"({"command":"nothing"})", "raw nothing null", "{}"},
  };
  for (const auto& c : cases) {
    auto r = Call("raw_command", c.args);
    EXPECT_FALSE(r.is_error) << c.args;
    // Comparing the whole list checks that the command was sent exactly once, not only that it was
    // sent.
    EXPECT_EQ(daw.calls, std::vector<std::string>{c.sent}) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    // The structured data must write out to the same text as the content, so a caller may read
    // either one.
    EXPECT_EQ(WriteJsonIndent(r.data, 2), c.content) << c.args;
  }
  // Parameters that are not a map, or a name that is not text, never reach the DAW.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"command":"get_view_state","params":[1,2]})", "params must be an object, got an array of 2 items"},
      {R"({"command":"get_view_state","params":"x"})", R"(params must be an object, got the string "x")"},
      {R"({"command":42})", "command must be a string, got the number 42"},
  };
  // These refusals come from the registry's schema check: the text opens with the tool's name, and
  // the handler, which would have turned a list into null parameters, never runs.
  for (const auto& [args, why] : refused) {
    auto r = Call("raw_command", args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.content, R"(Tool "raw_command": )" + why);
    EXPECT_TRUE(daw.calls.empty()) << args;
  }

  // Set only now, because set_tempo had to succeed in the first table.
  daw.failing = {"set_tempo"};
  auto r = Call("raw_command", R"({"command":"set_tempo","params":{"tempo":1}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, R"(Raw command "set_tempo" failed: link down)");
  // A failure carries text only, no data.
  EXPECT_TRUE(r.data.is_null());
}

// The raw road used to reach every deleting command without the confirmation that the
// dedicated tools ask for.
TEST_F(RawCommandToolsTest, DeletingCommandsNeedConfirmLikeTheDedicatedTools) {
  // A mix of catalogue names, one name outside it that is caught by its prefix
  // (delete_arrangement_clip), one in upper case, and the two that no prefix would catch
  // (crop_clip and set_or_delete_cue).
  const std::vector<std::string> deleting = {"delete_time",
                                             "delete_device",
                                             "delete_track",
                                             "delete_clip",
                                             "delete_scene",
                                             "remove_notes_range",
                                             "clear_clip_notes",
                                             "clear_clip_automation",
                                             "clear_track_automation",
                                             "delete_arrangement_clip",
                                             "DELETE_TRACK",
                                             "crop_clip",
                                             "set_or_delete_cue"};
  auto& daw = *session_.daw;
  for (const auto& name : deleting) {
    // Left out, false and null all count as not confirmed.
    for (const char* confirm : {"", R"(,"confirm":false)", R"(,"confirm":null)"}) {
      // The params carry a "confirm": true of their own. It must not be taken for the tool's flag,
      // so the command still has to be held back.
      std::string args = R"({"command":")" + name + R"(","params":{"track_index":1,"confirm":true})" + confirm + "}";
      auto r = Call("raw_command", args);
      Json want = {{"status", "needs_confirmation"},
                   {"action", "raw_command"},
                   {"message", "This will send \"" + name +
                                   "\", which deletes from the project. Set confirm=true to "
                                   "proceed."}};
      // Asking for confirmation is an ordinary answer, not an error: its status tells the caller
      // to repeat the call with the flag set.
      EXPECT_FALSE(r.is_error) << args;
      EXPECT_EQ(r.data, want) << args;
      EXPECT_EQ(r.content, WriteJsonIndent(want, 2)) << args;
      EXPECT_TRUE(daw.calls.empty()) << args;
    }
    // Neither the text "true" nor the number 1 is converted to a boolean. The schema check refuses
    // both before the handler can ask or send.
    for (const char* confirm : {R"("true")", "1"}) {
      auto refused = Call("raw_command", R"({"command":")" + name + R"(","confirm":)" + confirm + "}");
      EXPECT_TRUE(refused.is_error) << name << " " << confirm;
      EXPECT_TRUE(refused.content.starts_with(R"(Tool "raw_command": confirm must be true or false, got )"))
          << refused.content;
      EXPECT_TRUE(daw.calls.empty()) << name;
    }
    auto r = Call("raw_command", R"({"command":")" + name + R"(","params":{"track_index":1},"confirm":true})");
    EXPECT_FALSE(r.is_error) << name;
    // Once confirmed, the command goes out a single time, in the letter case it was given, and the
    // flag is not added to its parameters.
    EXPECT_EQ(daw.calls, std::vector<std::string>{"raw " + name + R"( {"track_index":1})"});
  }
  // Commands that do not take anything out are not asked about.
  for (const char* name : {"undo", "reverse_clip", "set_loop_start"}) {
    // No confirm is given, yet the command is sent at once; the missing params arrive as null.
    Call("raw_command", R"({"command":")" + std::string(name) + R"("})");
    EXPECT_EQ(daw.calls, std::vector<std::string>{"raw " + std::string(name) + " null"}) << name;
  }
}

TEST_F(RawCommandToolsTest, RegistrationStatesTheRealCatalogueSize) {
  EXPECT_EQ(registry_.Count(), 2u);
  auto raw = registry_.Get("raw_command");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->category, "advanced");
  EXPECT_EQ(raw->required_capability, "");
  // The number is computed by CatalogSize at registration, so this fails if the description stops
  // following the catalogue.
  EXPECT_NE(raw->description.find("126 catalogued commands"), std::string::npos) << raw->description;
  EXPECT_EQ(raw->description.find("264"), std::string::npos) << raw->description;
  EXPECT_EQ(raw->parameters["required"], Json::array({"command"}));
  // Compared as a whole, so the empty "properties" object must be present and no further keys may
  // appear.
  EXPECT_EQ(raw->parameters["properties"]["params"], (Json{{"type", "object"},
                                                           {"description", "Command parameters (varies by command)"},
                                                           {"properties", Json::object()}}));
  EXPECT_EQ(raw->parameters["properties"]["confirm"]["type"], "boolean");
  auto list = registry_.Get("list_raw_commands");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->category, "advanced");
  // With no required arguments the key is left out altogether rather than written as an empty
  // list.
  EXPECT_FALSE(list->parameters.contains("required"));
}

// A command whose reply never came is answered as of unknown outcome, never as failed: the
// DAW may have carried it out, and a caller that reads "failed" sends it again. A refusal
// still reads as failed.
TEST(UnknownOutcomeAnswers, AreNeverReadAsFailed) {
  // Tools from three groups share one registry here, because the wording is expected to hold for
  // tools whose failure texts differ, not just for raw_command.
  Registry registry;
  RegisterAdvancedTools(registry);
  RegisterArrangementTools(registry);
  RegisterTransportTools(registry);
  struct Row {
    const char* tool;
    const char* command;
    const char* args;
    std::string unknown;  // the answer's text before the cause, when the reply never came
    std::string refused;  // the same when the DAW refused
  };
  // Each tool phrases its failure in its own way, so each row gives both openings: "failed: "
  // turns into "has an unknown outcome: ", and a bare "Failed: " turns into "Outcome unknown: ".
  const std::vector<Row> rows = {
      {"raw_command", "set_tempo", R"({"command":"set_tempo","params":{"tempo":90}})",
       R"(Raw command "set_tempo" has an unknown outcome: )", R"(Raw command "set_tempo" failed: )"},
      {"arrangement_time_ops", "insert_silence", R"({"action":"insert_silence","start_time":0,"duration":4})",
       "Outcome unknown: ", "Failed: "},
      {"recording_control", "capture_midi", R"({"action":"capture_midi"})",
       "Recording control has an unknown outcome: ", "Recording control failed: "},
  };
  for (const auto& row : rows) {
    const std::string unknown =
        fmt::format(R"(outcome of "{}" unknown: no reply; check the DAW before repeating it)", row.command);
    // Every row runs twice, once with a cause that says the outcome is unknown and once with a
    // plain refusal, which must keep the word "failed".
    for (const auto& [cause, head] :
         {std::pair{unknown, row.unknown}, std::pair{std::string("refused"), row.refused}}) {
      FakeSession session{"Ableton Live"};
      // "failing" makes the command fail and "failures" sets the text of its error, so both are
      // needed to control the cause.
      session.daw->failing = {row.command};
      session.daw->failures[row.command] = cause;
      auto r = registry.Execute(Context::Background(), session, row.tool, Json::parse(row.args));
      ASSERT_TRUE(r.ok()) << row.tool;
      // Both kinds remain errors; an unknown outcome changes the wording, not the flag.
      EXPECT_TRUE(r->is_error) << row.tool;
      EXPECT_EQ(r->content, head + cause) << row.tool;
    }
  }
}

// The shared rewrite of failure texts whose cause is an unknown outcome; any other text
// passes unchanged.
TEST(UnknownOutcomeAnswers, FailureTextsAreRewrittenOnlyForTheirUnknownCause) {
  const std::string unknown = R"(outcome of "x" unknown: no reply; check the DAW before repeating it)";
  // Only the failure words directly before the unknown cause are changed. In the fourth row "then"
  // stands between them, so the text stays as it was. In the fifth the earlier "Search failed:
  // refused" is a real failure and is kept, while "loading failed: " right before the cause is
  // rewritten.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Failed to load: " + unknown, "Tried to load: " + unknown},
      {"Loading it failed: " + unknown, "Loading it has an unknown outcome: " + unknown},
      {"Failed: " + unknown, "Outcome unknown: " + unknown},
      {"Search failed: refused; then " + unknown, "Search failed: refused; then " + unknown},
      {"Search failed: refused; loading failed: " + unknown,
       "Search failed: refused; loading has an unknown outcome: " + unknown},
      {"Loading it failed: refused", "Loading it failed: refused"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(NotFailedWhenUnknown(in), out) << in;
}

}  // namespace
}  // namespace velarion::tools
