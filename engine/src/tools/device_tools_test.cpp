/*
 * Runs the device tools through a registry, with a scripted commander standing in for the DAW and
 * an in-memory state store, and checks the reply text, the error flag, the commands sent and the
 * text stored. A call goes from a fixture helper into Registry::Execute, and from there to the
 * tool, which reaches the fake and the store through the shared session. The fake logs attempts
 * and accepted sets separately, so a test can tell a refused set from one that was never sent.
 * Tables that need a clean log swap in a new fake or clear the old one, while the store lives for
 * the whole test.
 */
#include "tools/device_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace {

// A device chain on one named track (0, "Keys"): it answers GetDevices and
// GetDeviceParameters from scripted lists, records every change, and refuses the
// parameter names in `refuse`. Operations the device tools never use fail loudly.
class FakeCommander : public testing::UnusedCommander {
 public:
  Json devices = Json::array();
  // Returned for any track and device index, so a test that addresses device 3 still sees this
  // list.
  Json params = Json::array();
  std::optional<Error> read_error;   // GetDevices and GetDeviceParameters fail with it
  std::optional<Error> write_error;  // every change fails with it
  // A refused name shows up in `calls` but not in `sets`, and the error is an ordinary one, so a
  // run of sets is expected to carry on past it.
  std::set<std::string> refuse;
  std::set<std::string> unanswered;  // sets whose reply never came
  // One line per logged operation, written before the failure checks, so failed attempts are here
  // too. GetTrack does not log, which is why expected lists show no trace of the track name
  // lookup.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, double>> sets;  // SetDeviceParameter name, value
  // Payload of the latest raw command; `calls` keeps only the command's name.
  Json raw_params;
  // Guards `calls`, `sets` and the copy of `params`, because the concurrent save test enters the
  // fake from eight threads. The other fields are set up before those threads start.
  mutable std::mutex mu;

  bool HasCapability(const std::string&) const override { return true; }
  // Only track 0 has a name. For another index the lookup fails and the replies fall back to the
  // bare number: "Track 4" instead of "Track 0 (Keys)".
  Result<Json> GetTrack(Ctx, int64_t track) override {
    if (track == 0) return Json{{"index", 0.0}, {"name", "Keys"}};
    return Error("no such track");
  }
  Result<Json> GetDevices(Ctx, int64_t track) override {
    Log(fmt::format("GetDevices {}", track));
    if (read_error) return *read_error;
    return devices;
  }
  Result<Json> GetDeviceParameters(Ctx, int64_t track, int64_t device) override {
    Log(fmt::format("GetDeviceParameters {} {}", track, device));
    if (read_error) return *read_error;
    // Taken after Log has released the same mutex; the copy into the result is made while it is
    // held.
    std::lock_guard lock(mu);
    return params;
  }
  // The checks run in a fixed order: the general write error, then refusal by name, then the lost
  // reply. Only a set that passes all three is added to `sets`, so `sets` is what the device
  // accepted, in order.
  Status SetDeviceParameter(Ctx, int64_t track, int64_t device, const std::string& name, double value) override {
    Log(fmt::format("SetDeviceParameter {} {} {} {}", track, device, name, FormatDouble(value)));
    if (write_error) return *write_error;
    if (refuse.contains(name)) return Error("parameter refused");
    if (unanswered.contains(name)) {
      // Refusals and lost replies are both plain errors built from one string, so this wording is
      // all the fake offers to tell them apart. Rewording it would change what
      // ASetOfUnknownOutcomeEndsTheRun exercises.
      return Error("outcome of \"set_device_parameter\" unknown: no reply; check the DAW before repeating it");
    }
    std::lock_guard lock(mu);
    sets.emplace_back(name, value);
    return Status::Ok();
  }
  Status SetDeviceEnabled(Ctx, int64_t track, int64_t device, bool on) override {
    Log(fmt::format("SetDeviceEnabled {} {} {}", track, device, on));
    if (write_error) return *write_error;
    return Status::Ok();
  }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& p) override {
    Log("Raw " + command);
    raw_params = p;
    if (write_error) return *write_error;
    return Json::object();
  }

  Error Unused() override { return No(); }

 private:
  // Takes `mu` itself, and std::mutex is not recursive, so a caller must not hold the lock when it
  // logs.
  void Log(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  static Error No() { return Error("not used by the device tools"); }
};

using FakeSession = testing::FakeSession<FakeCommander>;

// Draws from a fixed list, in order, so every sent value can be worked out by hand.
class ScriptedRandom : public music::RandomSource {
 public:
  std::vector<double> draws;
  // Grows across calls and is not reset by assigning `draws`; a test that installs a new list sets
  // this back to 0 to start at its first value.
  size_t next = 0;
  // Wraps round at the end of the list, so {0.5} serves three parameters with 0.5 each. An empty
  // list yields 0, which also avoids a modulo by zero.
  double Uniform01() override { return draws.empty() ? 0 : draws[next++ % draws.size()]; }
  int64_t UniformInt(int64_t lo, int64_t) override { return lo; }
};

// Builds a parameter as the DAW lists it, with a range of 0 to 1 unless given. The index is a
// double like other JSON numbers here; whole values are still written without a fraction, as the
// stored text in SnapshotLifecycle shows.
Json Param(int index, const std::string& name, double value, double lo = 0, double hi = 1) {
  return {{"index", double(index)}, {"name", name},        {"value", value},       {"min_value", lo},
          {"max_value", hi},        {"display_value", ""}, {"is_quantized", false}};
}

using Sets = std::vector<std::pair<std::string, double>>;

// Holds the registry, the scripted draws and the session that a test's calls share. GoogleTest
// builds a new fixture for each test, so no snapshot or logged call carries over from one test to
// another.
class DeviceToolsTest : public ::testing::Test {
 protected:
  // The generator is handed over by reference, so draws a test assigns later are the ones
  // generate_preset uses.
  void SetUp() override { RegisterDeviceTools(registry_, random_); }

  // Fills in track 0 and device 1 unless the test gives its own. The two tools that do not require
  // device_index are left without it. A tool's own failure arrives as an ok result with is_error
  // set; a result that is not ok means Execute itself failed, which is recorded as a test failure
  // and turned into a failed ToolResult so the caller can go on.
  ToolResult Run(const std::string& tool, Json args) {
    if (!args.contains("track_index")) args["track_index"] = 0;
    if (!args.contains("device_index") && tool != "get_devices" && tool != "set_track_send") args["device_index"] = 1;
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    EXPECT_TRUE(r.ok()) << tool;
    return r.ok() ? *r : ToolResult::Fail(r.error().text());
  }
  // Leaves out an empty name and an absent index instead of sending them, so a test that wants to
  // pass an empty snapshot_name has to call Run directly.
  ToolResult Snap(const std::string& action, const std::string& name = "", std::optional<int> index = {}) {
    Json args = {{"action", action}};
    if (!name.empty()) args["snapshot_name"] = name;
    if (index) args["snapshot_index"] = *index;
    return Run("snapshot_device", args);
  }
  // Saves a snapshot of the chain as it stands with the given parameters.
  void SaveWith(const std::string& name, Json params) {
    // The fake keeps this list afterwards, so the device goes on reporting the parameters of the
    // latest save.
    daw().params = std::move(params);
    auto r = Snap("save", name);
    ASSERT_FALSE(r.is_error) << r.content;
  }
  // Looks the fake up on each use, so it follows a test that replaces session_.daw. A reference
  // kept across such a replacement could dangle.
  FakeCommander& daw() { return *session_.daw; }
  // Belongs to the session and not to the fake, so snapshots survive when a test installs a new
  // commander.
  testing::MemoryState& store() { return session_.state; }

  Registry registry_;
  ScriptedRandom random_;
  FakeSession session_;
};

TEST_F(DeviceToolsTest, DefinitionsAndCreativeFamily) {
  struct Row {
    const char* name;
    std::vector<std::string> required;
  } rows[] = {
      {"get_devices", {"track_index"}},
      {"get_device_parameters", {"track_index", "device_index"}},
      {"set_device_parameter", {"track_index", "device_index", "parameter_name", "value"}},
      {"set_device_enabled", {"track_index", "device_index", "enabled"}},
      {"set_track_send", {"track_index", "send_index", "value"}},
      {"snapshot_device", {"track_index", "device_index", "action"}},
      {"morph_snapshots", {"track_index", "device_index", "snapshot_a", "snapshot_b"}},
      {"generate_preset", {"track_index", "device_index"}},
  };
  // A second registry, filled only by the creative family's own registration, shows that the
  // device tools are reachable that way and not just through RegisterDeviceTools.
  Registry creative;
  RegisterCreativeTools(creative);
  for (const auto& r : rows) {
    auto def = registry_.Get(r.name);
    ASSERT_TRUE(def) << r.name;
    EXPECT_EQ(def->category, "creative");
    EXPECT_EQ(def->required_capability, "");
    // Compares JSON arrays, so the order of the required names counts as well as their presence.
    EXPECT_EQ(def->parameters["required"], Json(r.required)) << r.name;
    EXPECT_TRUE(creative.Get(r.name)) << r.name << " is not registered with the creative family";
  }
  // Catches a tool that is registered but has no row above.
  EXPECT_EQ(registry_.Count(), std::size(rows));
  auto props = registry_.Get("snapshot_device")->parameters["properties"];
  EXPECT_EQ(props["action"]["enum"], Json({"save", "recall", "list", "delete", "compare"}));
  // Pins the bounds as well as the text: the minimum and maximum are what make an amount of 3 or
  // -2 fail before the tool runs.
  EXPECT_EQ(WriteJson(registry_.Get("morph_snapshots")->parameters["properties"]["amount"]),
            R"x({"description":"Blend amount (0.0 = A, 1.0 = B)","maximum":1,"minimum":0,"type":"number"})x");
  EXPECT_EQ(registry_.Get("generate_preset")->parameters["properties"]["style"]["enum"],
            Json({"random", "warm", "bright", "dark", "aggressive", "ambient"}));
}

TEST_F(DeviceToolsTest, PlainToolsSendAndAnswer) {
  struct Row {
    const char* tool;
    Json args;
    std::string content;
    std::vector<std::string> calls;
  } rows[] = {
      {"set_device_parameter",
       {{"parameter_name", "Cutoff"}, {"value", 1}},
       R"(Set "Cutoff" to 1.000 on Track 0 (Keys), device 1)",
       {"SetDeviceParameter 0 1 Cutoff 1"}},
      {"set_device_parameter",
       {{"track_index", 4}, {"parameter_name", "Dry/Wet"}, {"value", 0.25}},
       R"(Set "Dry/Wet" to 0.250 on Track 4, device 1)",
       {"SetDeviceParameter 4 1 Dry/Wet 0.25"}},
      {"set_device_enabled", {{"enabled", true}}, "Device 1 on Track 0 (Keys) enabled", {"SetDeviceEnabled 0 1 true"}},
      {"set_device_enabled",
       {{"enabled", false}},
       "Device 1 on Track 0 (Keys) bypassed",
       {"SetDeviceEnabled 0 1 false"}},
      {"set_track_send",
       {{"track_index", 3}, {"send_index", 1}, {"value", 0.5}},
       "Track 3 send 1 set to 0.50",
       {"Raw set_track_send"}},
  };
  for (const auto& row : rows) {
    // A new fake per row keeps `calls` down to what this row sent, so the exact comparison below
    // also proves that nothing extra went out.
    session_.daw = std::make_shared<FakeCommander>();
    auto r = Run(row.tool, row.args);
    EXPECT_FALSE(r.is_error) << row.tool;
    EXPECT_EQ(r.content, row.content);
    EXPECT_TRUE(r.data.is_null());
    EXPECT_EQ(daw().calls, row.calls) << row.content;
  }
  // Reads the fake left by the last row, so the set_track_send row has to stay at the end of the
  // table.
  EXPECT_EQ(WriteJson(daw().raw_params), R"({"send_index":1,"track_index":3,"value":0.5})");
}

// Values the schemas do not take are refused before the device hears anything.
TEST_F(DeviceToolsTest, ValuesOutsideTheSchemaReachNoDevice) {
  // The rows show that arguments are not converted: "true" and 1 are no booleans, and "Dark" and
  // "Save" fail on their capital letter. The row with snapshot_a -1 gets the schema's message
  // although no snapshots exist, so the schema is checked before the name list is consulted.
  struct Row {
    const char* tool;
    Json args;
    std::string content;
  } rows[] = {
      {"set_device_parameter",
       {{"parameter_name", "Cutoff"}, {"value", 1.5}},
       R"(Tool "set_device_parameter": value must be at most 1, got the number 1.5)"},
      {"set_device_enabled",
       {{"enabled", "true"}},
       R"(Tool "set_device_enabled": enabled must be true or false, got the string "true")"},
      {"set_device_enabled",
       {{"enabled", 1}},
       R"(Tool "set_device_enabled": enabled must be true or false, got the number 1)"},
      {"generate_preset",
       {{"amount", 1}, {"style", "Dark"}},
       R"(Tool "generate_preset": style must be one of "random", "warm", "bright", "dark", "aggressive", "ambient", )"
       R"(got the string "Dark")"},
      {"generate_preset", {{"amount", 4}}, R"(Tool "generate_preset": amount must be at most 1, got the number 4)"},
      {"morph_snapshots",
       {{"snapshot_a", 0}, {"snapshot_b", 1}, {"amount", 3}},
       R"(Tool "morph_snapshots": amount must be at most 1, got the number 3)"},
      {"morph_snapshots",
       {{"snapshot_a", 0}, {"snapshot_b", 1}, {"amount", -2}},
       R"(Tool "morph_snapshots": amount must be at least 0, got the number -2)"},
      {"morph_snapshots",
       {{"snapshot_a", -1}, {"snapshot_b", 9}},
       R"(Tool "morph_snapshots": snapshot_a must be at least 0, got the number -1)"},
      {"snapshot_device",
       {{"action", "compare"}, {"snapshot_name", "A"}, {"snapshot_index", -1}},
       R"(Tool "snapshot_device": snapshot_index must be at least 0, got the number -1)"},
      {"snapshot_device",
       {{"action", "recall"}, {"snapshot_name", 7}},
       R"(Tool "snapshot_device": snapshot_name must be a string, got the number 7)"},
      {"snapshot_device",
       {{"action", "Save"}, {"snapshot_name", "A"}},
       R"(Tool "snapshot_device": action must be one of "save", "recall", "list", "delete", "compare", )"
       R"(got the string "Save")"},
      {"snapshot_device", {{"action", nullptr}}, R"(Tool "snapshot_device": action must be a string, got null)"},
  };
  for (const auto& row : rows) {
    session_.daw = std::make_shared<FakeCommander>();
    auto r = Run(row.tool, row.args);
    EXPECT_TRUE(r.is_error) << row.tool;
    EXPECT_EQ(r.content, row.content);
    // Looks at `calls` and not just `sets`, so even a read of the device's parameters would fail
    // the test.
    EXPECT_TRUE(daw().calls.empty()) << row.content;
  }
}

TEST_F(DeviceToolsTest, ListsComeAsCountAndItems) {
  daw().devices = Json::array({{{"index", 0.0}, {"name", "Operator"}, {"enabled", true}, {"parameter_count", 2.0}}});
  daw().params = Json::array({Param(0, "Cutoff", 0.5)});
  auto devices = Run("get_devices", {{"track_index", 2}});
  EXPECT_EQ(devices.data, (Json{{"count", 1}, {"items", daw().devices}}));
  // rfind with position 0 is a starts-with test. The expected prefix also fixes the two-space
  // indent and the sorted keys, which put "enabled" ahead of "index" and "name".
  EXPECT_EQ(devices.content.rfind("{\n  \"count\": 1,\n  \"items\": [\n    {\n      \"enabled\": true,", 0), 0u)
      << devices.content;
  auto params = Run("get_device_parameters", {{"track_index", 2}, {"device_index", 3}});
  EXPECT_EQ(params.data, (Json{{"count", 1}, {"items", daw().params}}));
  // Explicit indices must reach the DAW unchanged; device 3 here would turn into 1 if Run
  // overwrote what the test gave.
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetDevices 2", "GetDeviceParameters 2 3"}));
}

TEST_F(DeviceToolsTest, DawFailuresBecomeTheToolsTexts) {
  struct Row {
    const char* tool;
    Json args;
    std::string content;
  } rows[] = {
      {"get_devices", Json::object(), "Failed to get devices: link down"},
      {"get_device_parameters", Json::object(), "Failed to get device parameters: link down"},
      {"set_device_parameter", {{"parameter_name", "X"}, {"value", 0.1}}, "Failed to set parameter: link down"},
      {"set_device_enabled", {{"enabled", true}}, "Failed to set device enabled: link down"},
      {"set_track_send", {{"send_index", 0}, {"value", 0.1}}, "Failed to set send level: link down"},
      {"snapshot_device", {{"action", "save"}, {"snapshot_name", "A"}}, "Failed to read device parameters: link down"},
      {"generate_preset", Json::object(), "Failed to read device parameters: link down"},
  };
  // Both errors are set for the whole table because the rows fail at different points: the listing
  // tools, save and generate_preset on the read, the other three on the write.
  daw().read_error = Error("link down");
  daw().write_error = Error("link down");
  for (const auto& row : rows) {
    auto r = Run(row.tool, row.args);
    EXPECT_TRUE(r.is_error) << row.tool;
    EXPECT_EQ(r.content, row.content);
  }
  // The save row failed while reading the device, so it must leave neither a snapshot nor a name
  // list behind.
  EXPECT_TRUE(store().values.empty());
}

TEST_F(DeviceToolsTest, SnapshotLifecycle) {
  // Keys are built from the track index, the device index and the snapshot name; "_list" takes the
  // place of a name and holds the slot's names in order.
  const std::string list_key = "device_snapshot:t0:d1:_list";
  auto empty = Snap("list");
  EXPECT_EQ(empty.content, "{\n  \"count\": 0,\n  \"snapshots\": []\n}");
  // A slot that never had a snapshot answers with an empty array. Once its last snapshot is
  // deleted the same call answers with null, as checked near the end of this test.
  EXPECT_EQ(empty.data, (Json{{"count", 0}, {"snapshots", Json::array()}}));

  daw().params = Json::array({Param(0, "Cutoff", 0.2), Param(1, "Drive", 5, 0, 10)});
  auto saved = Snap("save", "A");
  EXPECT_EQ(saved.content, R"(Snapshot "A" saved for Track 0 (Keys), device 1 (2 parameters))");
  EXPECT_TRUE(saved.data.is_null());
  // The whole parameter object is stored, range included, and not just name and value. Morphing
  // relies on the stored range later to keep its results inside it.
  EXPECT_EQ(
      store().At("device_snapshot:t0:d1:A"),
      R"([{"display_value":"","index":0,"is_quantized":false,"max_value":1,"min_value":0,"name":"Cutoff","value":0.2},)"
      R"({"display_value":"","index":1,"is_quantized":false,"max_value":10,"min_value":0,"name":"Drive","value":5}])");
  // Saving again replaces the values and keeps the name once, in its place.
  SaveWith("A", Json::array({Param(0, "Cutoff", 0.25), Param(1, "Drive", 5, 0, 10), Param(2, "OnlyA", 1)}));
  SaveWith("B", Json::array({Param(0, "Cutoff", 0.8), Param(1, "Drive", 5, 0, 10), Param(3, "OnlyB", 1)}));
  // "A" was saved twice by now, yet it is listed once and still comes first. Positions in this
  // list are what snapshot_index, snapshot_a and snapshot_b refer to.
  EXPECT_EQ(store().At(list_key), R"(["A","B"])");
  auto list = Snap("list");
  EXPECT_EQ(list.content, "{\n  \"count\": 2,\n  \"snapshots\": [\n    \"A\",\n    \"B\"\n  ]\n}");

  // The named snapshot is compared with the one at `index` in the name list. Drive is 5 in both
  // and is left out, and so are OnlyA and OnlyB, which exist on one side only. With two names the
  // valid indices are 0 and 1, so 2 is refused.
  struct Row {
    std::string name;
    int index;
    std::string content;
    bool error;
  } compares[] = {
      {"A", 1, "Differences between \"A\" and \"B\":\n  Cutoff: 0.250 -> 0.800", false},
      {"B", 0, "Differences between \"B\" and \"A\":\n  Cutoff: 0.800 -> 0.250", false},
      {"A", 0, R"(Snapshots "A" and "A" are identical)", false},
      {"A", 2, "snapshot_index 2 out of range (have 2 snapshots)", true},
      {"Nope", 0, R"(Snapshot "Nope" not found)", true},
  };
  for (const auto& c : compares) {
    auto r = Snap("compare", c.name, c.index);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.is_error, c.error) << c.content;
  }

  daw().calls.clear();
  auto recalled = Snap("recall", "B");
  EXPECT_EQ(recalled.content, R"(Recalled snapshot "B": applied 3 parameters)");
  // Saving only reads the device, so these sets come from the recall alone. They follow the stored
  // order, and each stored value is sent, whether or not it differs from the device's current one.
  EXPECT_EQ(daw().sets, (Sets{{"Cutoff", 0.8}, {"Drive", 5}, {"OnlyB", 1}}));
  EXPECT_EQ(Snap("recall", "Nope").content, R"(Snapshot "Nope" not found)");

  EXPECT_EQ(Snap("delete", "B").content, R"(Snapshot "B" deleted)");
  EXPECT_EQ(store().At("device_snapshot:t0:d1:B"), "");
  EXPECT_EQ(Snap("recall", "B").content, R"(Snapshot "B" not found)");
  // Deleting "B" shortened the list to ["A"], so index 1, valid a moment ago, is now out of range.
  // Callers cannot hold on to an index across a delete.
  EXPECT_EQ(Snap("compare", "A", 1).content, "snapshot_index 1 out of range (have 1 snapshots)");
  // Deleting a name that was never saved reports success and leaves the list as it was.
  EXPECT_EQ(Snap("delete", "Never").content, R"(Snapshot "Never" deleted)");
  EXPECT_EQ(store().At(list_key), R"(["A"])");
  Snap("delete", "A");
  // Taking out the last name stores null and not []. The list action has to accept that and count
  // it as 0.
  EXPECT_EQ(store().At(list_key), "null");
  auto after = Snap("list");
  EXPECT_EQ(after.content, "{\n  \"count\": 0,\n  \"snapshots\": null\n}");
  // Snapshots belong to the slot: another device index sees none of them.
  EXPECT_EQ(Run("snapshot_device", {{"device_index", 2}, {"action", "list"}}).data["count"], 0);
}

TEST_F(DeviceToolsTest, SnapshotRefusalsSendNothing) {
  // "_list" is refused as a name because its key, device_snapshot:t0:d1:_list, is the one that
  // holds the name list: saving under it would overwrite the names. A name given as empty text is
  // treated like a missing one.
  struct Row {
    Json args;
    std::string content;
  } rows[] = {
      {{{"action", "save"}}, "Snapshot name is required for save"},
      {{{"action", "delete"}, {"snapshot_name", ""}}, "Snapshot name is required for delete"},
      {{{"action", "compare"}}, "snapshot_name is required for compare"},
      {{{"action", "save"}, {"snapshot_name", "_list"}}, R"(Snapshot name "_list" is reserved)"},
      {{{"action", "recall"}, {"snapshot_name", "_list"}}, R"(Snapshot name "_list" is reserved)"},
      {{{"action", "delete"}, {"snapshot_name", "_list"}}, R"(Snapshot name "_list" is reserved)"},
      {{{"action", "compare"}, {"snapshot_name", "_list"}}, R"(Snapshot name "_list" is reserved)"},
  };
  // Gives the store a snapshot and a name list first, so that a refused call would have something
  // to damage.
  SaveWith("A", Json::array({Param(0, "Cutoff", 0.2)}));
  const auto before = store().values;
  // Drops the parameter read made by the save above, which would otherwise fail the check that
  // refused calls reach no device.
  daw().calls.clear();
  for (const auto& row : rows) {
    auto r = Run("snapshot_device", row.args);
    EXPECT_TRUE(r.is_error) << row.content;
    EXPECT_EQ(r.content, row.content);
  }
  EXPECT_TRUE(daw().calls.empty());
  EXPECT_EQ(store().values, before) << "a refused call changed the store";
}

TEST_F(DeviceToolsTest, SnapshotStoreFaults) {
  daw().params = Json::array({Param(0, "Cutoff", 0.2)});
  store().fail_set = true;
  auto save = Snap("save", "A");
  EXPECT_TRUE(save.is_error);
  // The failing key is the snapshot's own, not the list's, so the error belongs to writing the
  // values.
  EXPECT_EQ(save.content, R"(Failed to save snapshot: kv set "device_snapshot:t0:d1:A": disk I/O error)");
  auto del = Snap("delete", "A");
  // The message speaks of a set here too: a delete writes to the snapshot's key, and so fails when
  // writes fail.
  EXPECT_EQ(del.content, R"(Failed to delete snapshot: kv set "device_snapshot:t0:d1:A": disk I/O error)");
  store().fail_set = false;

  // A list that cannot be read is not replaced by the one name being saved.
  store().values["device_snapshot:t0:d1:_list"] = "{broken";
  // The values are stored and the save succeeds even though the name cannot be added to the
  // damaged list; the snapshot can still be recalled by name.
  EXPECT_FALSE(Snap("save", "A").is_error);
  EXPECT_EQ(store().At("device_snapshot:t0:d1:_list"), "{broken");
  EXPECT_EQ(Snap("list").data["count"], 0);

  // The second element is a number and not an object, which makes the recall fail as a parse
  // error. Compare the next test, where objects with a missing or unusable field are merely
  // skipped.
  store().values["device_snapshot:t0:d1:Bad"] = R"([{"name":"Cutoff","value":0.5}, 3])";
  auto bad = Snap("recall", "Bad");
  EXPECT_TRUE(bad.is_error);
  // Only the start is compared, because what follows is the parser's own wording.
  EXPECT_EQ(bad.content.rfind("Failed to parse snapshot data: ", 0), 0u) << bad.content;
  store().fail_get = true;
  // "A" was stored above, so this shows that a failing read gets the same answer as a name that
  // does not exist.
  EXPECT_EQ(Snap("recall", "A").content, R"(Snapshot "A" not found)");
}

TEST_F(DeviceToolsTest, RecallSkipsUnusableAndRefusedEntries) {
  // Seven entries, of which four cannot be sent: an empty name, a missing value, a text value and
  // a missing name. They are left out of the total, so with Gain refused the answer is 2 of 3 and
  // not 2 of 7.
  store().values["device_snapshot:t0:d1:A"] =
      R"([{"name":"Cutoff","value":0.5},{"name":"","value":1},{"name":"Drive"},{"name":"Mode","value":"x"},)"
      R"({"value":0.3},{"name":"Gain","value":2},{"name":"Pan","value":-0.5}])";
  daw().refuse = {"Gain"};
  auto r = Snap("recall", "A");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, R"(Recalled snapshot "A" only in part: applied 2 of 3 parameters; the others were not set )"
                       R"((first: "Gain": parameter refused))");
  // Values go out as stored: recall restores, it does not clamp.
  EXPECT_EQ(daw().sets, (Sets{{"Cutoff", 0.5}, {"Pan", -0.5}}));
}

// Saves of one slot from many tool calls at once: each reads the name list and writes it
// back, and without serialising them some names were lost.
TEST_F(DeviceToolsTest, ConcurrentSavesKeepEveryName) {
  daw().params = Json::array({Param(0, "Cutoff", 0.2)});
  // Reads of name lists are slowed so that concurrent read-then-write updates overlap.
  store().after_get = [](const std::string& key) {
    if (key.ends_with(":_list")) std::this_thread::sleep_for(std::chrono::microseconds(300));
  };
  // Eight threads with six saves each make 48 names, s0_0 to s7_5, no two alike, so the final list
  // must hold exactly 48.
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Json args = {{"track_index", 0},
                     {"device_index", 1},
                     {"action", "save"},
                     {"snapshot_name", fmt::format("s{}_{}", t, i)}};
        auto r = registry_.Execute(Context::Background(), session_, "snapshot_device", args);
        EXPECT_TRUE(r.ok() && !r->is_error);
      }
    });
  }
  // Joining first means that the list is read only after the last save has finished.
  for (auto& th : threads) th.join();
  auto names = ParseJson(store().At("device_snapshot:t0:d1:_list"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), size_t(kThreads * kEach)) << WriteJson(*names);
  // Guards against a list of the right length that has one name twice and another missing.
  EXPECT_EQ(std::set<Json>(names->begin(), names->end()).size(), size_t(kThreads * kEach));
}

// Starts each test with "A" at index 0 and "B" at index 1. They share Cutoff and Drive and have
// one parameter each of their own, so a blend covers two parameters.
class MorphTest : public DeviceToolsTest {
 protected:
  void SetUp() override {
    // Has to come first: the saves below go through the registry that the base class fills.
    DeviceToolsTest::SetUp();
    SaveWith("A", Json::array({Param(0, "Cutoff", 0.2), Param(1, "Drive", 10, 0, 20), Param(2, "OnlyA", 0.5)}));
    SaveWith("B", Json::array({Param(0, "Cutoff", 0.6), Param(1, "Drive", 20, 0, 20), Param(3, "OnlyB", 0.5)}));
    daw().sets.clear();
  }
  // Blends from "A" to "B" unless the test picks other indices.
  ToolResult Morph(Json args) {
    if (!args.contains("snapshot_a")) args["snapshot_a"] = 0;
    if (!args.contains("snapshot_b")) args["snapshot_b"] = 1;
    return Run("morph_snapshots", args);
  }
};

TEST_F(MorphTest, BlendsByTheAmountKeptInsideZeroToOne) {
  // Each value is a + amount * (b - a). At 0.25, Cutoff is 0.2 + 0.25 * 0.4 = 0.3 and Drive is 10
  // + 0.25 * 10 = 12.5. Without an amount the blend stays at 0, which sends the first snapshot's
  // values. Swapping the snapshots at 0.5 gives the same midpoint, so only the names in the reply
  // change.
  struct Row {
    Json args;
    Sets sent;
    std::string content;
  } rows[] = {
      {{{"amount", 0.25}},
       {{"Cutoff", 0.30000000000000004}, {"Drive", 12.5}},
       R"(Morphed 2 parameters between "A" and "B" at 25%)"},
      {Json::object(), {{"Cutoff", 0.2}, {"Drive", 10}}, R"(Morphed 2 parameters between "A" and "B" at 0%)"},
      {{{"amount", 0.5}}, {{"Cutoff", 0.4}, {"Drive", 15}}, R"(Morphed 2 parameters between "A" and "B" at 50%)"},
      {{{"amount", 1}}, {{"Cutoff", 0.6}, {"Drive", 20}}, R"(Morphed 2 parameters between "A" and "B" at 100%)"},
      {{{"amount", 0.5}, {"snapshot_a", 1}, {"snapshot_b", 0}},
       {{"Cutoff", 0.4}, {"Drive", 15}},
       R"(Morphed 2 parameters between "B" and "A" at 50%)"},
  };
  for (const auto& row : rows) {
    // The rows share one fake, so the sets of the row before have to go.
    daw().sets.clear();
    auto r = Morph(row.args);
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, row.content);
    // An ASSERT, because the loop below indexes both lists and would run past the end of a shorter
    // one.
    ASSERT_EQ(daw().sets.size(), row.sent.size()) << row.content;
    for (size_t i = 0; i < row.sent.size(); ++i) {
      EXPECT_EQ(daw().sets[i].first, row.sent[i].first);
      // Tolerates the last few bits: 0.3 is not exactly representable and the blend may round
      // differently from the literal.
      EXPECT_DOUBLE_EQ(daw().sets[i].second, row.sent[i].second) << row.content;
    }
  }
}

TEST_F(MorphTest, StoredValuesOutsideTheRangeAreSentInsideIt) {
  // Halfway between 3 and 5, Gain comes to 4 and is cut to its maximum of 1. Pan is -4 on both
  // sides and is raised to its minimum of -1. Recall, by contrast, sends stored values as they
  // are.
  store().values["device_snapshot:t0:d1:A"] =
      R"([{"name":"Gain","value":3,"min_value":0,"max_value":1},{"name":"Pan","value":-4,"min_value":-1,"max_value":1}])";
  store().values["device_snapshot:t0:d1:B"] =
      R"([{"name":"Gain","value":5,"min_value":0,"max_value":1},{"name":"Pan","value":-4,"min_value":-1,"max_value":1}])";
  auto r = Morph({{"amount", 0.5}});
  EXPECT_EQ(r.content, R"(Morphed 2 parameters between "A" and "B" at 50%)");
  EXPECT_EQ(daw().sets, (Sets{{"Gain", 1}, {"Pan", -1}}));
}

TEST_F(MorphTest, RefusalsAndMissingSnapshots) {
  // The count in the message is that of the addressed slot: device 7 has no snapshots, so even
  // index 0 is out of range there.
  struct Row {
    Json args;
    std::string content;
  } rows[] = {
      {{{"snapshot_a", 2}}, "snapshot_a index 2 out of range (have 2 snapshots)"},
      {{{"snapshot_b", 5}}, "snapshot_b index 5 out of range (have 2 snapshots)"},
      {{{"device_index", 7}}, "snapshot_a index 0 out of range (have 0 snapshots)"},
  };
  for (const auto& row : rows) {
    auto r = Morph(row.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, row.content);
  }
  // Clears the stored text but leaves the name in the list, so the index still resolves to "B" and
  // the failure comes from loading it.
  store().values["device_snapshot:t0:d1:B"] = "";
  auto missing = Morph({{"amount", 0.5}});
  EXPECT_EQ(missing.content, R"(Snapshot "B" not found)");
  // Nothing was set since SetUp, so this covers the three refused rows as well as the missing
  // snapshot.
  EXPECT_TRUE(daw().sets.empty());

  // A refused parameter does not stop the others, and the answer says it was not set.
  SaveWith("B", Json::array({Param(0, "Cutoff", 0.6), Param(1, "Drive", 20, 0, 20)}));
  daw().sets.clear();
  daw().refuse = {"Drive"};
  auto part = Morph({{"amount", 1}});
  EXPECT_TRUE(part.is_error);
  EXPECT_EQ(part.content, R"(Morphed between "A" and "B" only in part: set 1 of 2 parameters; the others were not set )"
                          R"((first: "Drive": parameter refused))");
}

TEST_F(DeviceToolsTest, GeneratePresetBiasesAndStaysInRange) {
  // The value sent is current + amount * (target - current), kept inside the range. By default,
  // 0.5 + 0.5 * (0.25 - 0.5) = 0.375. At amount 1 the current value drops out: Freq becomes 20 +
  // 0.5 * 19980 = 10010. At amount 0 only the range matters, so a Gain of 5 comes back as 1. Under
  // "dark", the same draw of 0.5 gives 0.2 for Filter Freq, while Gain gets no bias and lands on
  // 0.5.
  struct Row {
    const char* what;
    Json args;
    Json params;
    // May be shorter than the parameter list, as draws repeat. In the last row two different draws
    // show that the unnamed parameter used none up: "A" gets the first one, 0.25.
    std::vector<double> draws;
    Sets sent;
    std::string text_tail;
  } rows[] = {
      {"amount 0 sends the current values",
       {{"amount", 0}},
       Json::array({Param(0, "Cutoff", 0.3), Param(1, "Drive", 12, 0, 20)}),
       {0.9},
       {{"Cutoff", 0.3}, {"Drive", 12}},
       R"("random" preset: randomized 2 parameters on Track 0 (Keys), device 1 (amount=0%))"},
      {"defaults: amount 0.5, style random",
       Json::object(),
       Json::array({Param(0, "Cutoff", 0.5)}),
       {0.25},
       {{"Cutoff", 0.375}},
       R"("random" preset: randomized 1 parameters on Track 0 (Keys), device 1 (amount=50%))"},
      {"dark leans a frequency low",
       {{"amount", 1}, {"style", "dark"}},
       Json::array({Param(0, "Filter Freq", 0.9), Param(1, "Brightness", 0.9), Param(2, "Gain", 0.9)}),
       {0.5},
       {{"Filter Freq", 0.2}, {"Brightness", 0.15}, {"Gain", 0.5}},
       R"("dark" preset: randomized 3 parameters on Track 0 (Keys), device 1 (amount=100%))"},
      {"bright, warm, ambient and aggressive rows",
       {{"amount", 1}, {"style", "aggressive"}},
       Json::array({Param(0, "Drive", 0), Param(1, "Reso", 0), Param(2, "Attack", 0)}),
       {0.5},
       {{"Drive", 0.8}, {"Reso", 0.75}, {"Attack", 0.5}},
       R"("aggressive" preset: randomized 3 parameters on Track 0 (Keys), device 1 (amount=100%))"},
      {"a wide range is honoured",
       {{"amount", 1}},
       Json::array({Param(0, "Freq", 20, 20, 20000)}),
       {0.5},
       {{"Freq", 10010}},
       R"("random" preset: randomized 1 parameters on Track 0 (Keys), device 1 (amount=100%))"},
      {"a current value outside the range comes back inside",
       {{"amount", 0}},
       Json::array({Param(0, "Gain", 5), Param(1, "Pan", -3, -1, 1)}),
       {0.5},
       {{"Gain", 1}, {"Pan", -1}},
       R"("random" preset: randomized 2 parameters on Track 0 (Keys), device 1 (amount=0%))"},
      {"unnamed parameters take no draw",
       {{"amount", 1}},
       Json::array({Param(0, "", 0.5), Param(1, "A", 0), Param(2, "B", 0)}),
       {0.25, 0.75},
       {{"A", 0.25}, {"B", 0.75}},
       R"("random" preset: randomized 2 parameters on Track 0 (Keys), device 1 (amount=100%))"},
  };
  for (const auto& row : rows) {
    session_.daw = std::make_shared<FakeCommander>();
    daw().params = row.params;
    random_.draws = row.draws;
    // Without this, a row would start in the middle of its list, at a position left by the row
    // before.
    random_.next = 0;
    auto r = Run("generate_preset", row.args);
    EXPECT_FALSE(r.is_error) << row.what;
    EXPECT_EQ(r.content, std::string("Generated ") + row.text_tail) << row.what;
    ASSERT_EQ(daw().sets.size(), row.sent.size()) << row.what;
    for (size_t i = 0; i < row.sent.size(); ++i) {
      EXPECT_EQ(daw().sets[i].first, row.sent[i].first) << row.what;
      EXPECT_DOUBLE_EQ(daw().sets[i].second, row.sent[i].second) << row.what;
    }
  }
}

TEST_F(DeviceToolsTest, GeneratePresetReportsWhatWasNotSet) {
  // Three distinct outcomes, each an error: nothing set although there were parameters, nothing
  // there to set, and a partial run. Where two parameters are refused, only the first one's error
  // is quoted.
  const struct {
    const char* what;
    Json params;
    std::set<std::string> refuse;
    std::string content;
  } rows[] = {
      {"every parameter refused",
       Json::array({Param(0, "Cutoff", 0.5), Param(1, "Drive", 0.5)}),
       {"Cutoff", "Drive"},
       R"(Failed to generate a preset: no parameter was set ("Cutoff": parameter refused))"},
      {"no parameters", Json::array(), {}, "Failed to generate a preset: device 1 has no parameters to set"},
      {"one of two refused",
       Json::array({Param(0, "Cutoff", 0.5), Param(1, "Drive", 0.5)}),
       {"Drive"},
       R"(Generated "random" preset only in part: randomized 1 of 2 parameters on Track 0 (Keys), device 1; the )"
       R"(others were not set (first: "Drive": parameter refused))"},
  };
  for (const auto& row : rows) {
    session_.daw = std::make_shared<FakeCommander>();
    daw().params = row.params;
    daw().refuse = row.refuse;
    random_.draws = {0.5, 0.5};
    random_.next = 0;
    auto r = Run("generate_preset", Json::object());
    EXPECT_TRUE(r.is_error) << row.what;
    EXPECT_EQ(r.content, row.content) << row.what;
  }
}

TEST_F(DeviceToolsTest, GeneratePresetRandomDrawsStayInsideEveryRange) {
  // The process generator, many draws: whatever comes out lies inside each range.
  Registry real;
  // Leaves out the second argument, so this registry uses the process generator and not the
  // fixture's scripted draws.
  RegisterDeviceTools(real);
  // Release has equal bounds and a current value of 0.2 outside them, so 0.1 is the only result
  // that passes. Freq's wide range and Pan's negative minimum would expose a result left on a 0 to
  // 1 scale.
  daw().params = Json::array({Param(0, "Filter Freq", 20, 20, 20000), Param(1, "Resonance", 0.9),
                              Param(2, "Pan", 0, -1, 1), Param(3, "Release", 0.2, 0.1, 0.1)});
  for (const char* style : {"random", "warm", "bright", "dark", "aggressive", "ambient"}) {
    for (int i = 0; i < 25; ++i) {
      daw().sets.clear();
      Json args = {{"track_index", 0}, {"device_index", 1}, {"amount", 1}, {"style", style}};
      // Goes to the local registry directly, since Run would use the fixture's one; that is why
      // the arguments spell out both indices.
      auto r = real.Execute(Context::Background(), session_, "generate_preset", args);
      ASSERT_TRUE(r.ok());
      // Also shows that the parameter with a zero-width range is still sent and not skipped.
      ASSERT_EQ(daw().sets.size(), 4u);
      for (size_t p = 0; p < 4; ++p) {
        double v = daw().sets[p].second;
        double lo = daw().params[p]["min_value"], hi = daw().params[p]["max_value"];
        // Both ends count as inside: a value cut to the range lands exactly on a bound, and for
        // Release the two bounds are the same.
        EXPECT_TRUE(v >= lo && v <= hi) << style << " " << daw().sets[p].first << " " << v;
      }
    }
  }
}

// A set whose reply never came ends each run of sets: nothing after it is sent, and the
// answer names it without saying what became of it or of the sets after it.
TEST_F(DeviceToolsTest, ASetOfUnknownOutcomeEndsTheRun) {
  // Pan comes last and is never the one left unanswered, so a set for it would mean that the run
  // went on after the lost reply.
  const Json three = Json::array({Param(0, "Cutoff", 0.5), Param(1, "Drive", 0.5), Param(2, "Pan", 0.5)});
  const std::string unknown =
      R"((outcome of "set_device_parameter" unknown: no reply; check the DAW before repeating it) has an unknown )"
      R"(outcome; the )";
  // The saves are made while the fake still answers normally. The two snapshots are equal, so
  // blending them at 0.5 yields 0.5 for each parameter, the same Cutoff value that recall sends.
  SaveWith("A", three);
  SaveWith("B", three);
  struct Row {
    const char* tool;
    Json args;
    const char* unanswered;
    std::string content;
    Sets sets;
  };
  // When Drive gets no reply, one parameter is set and one is left over; when Cutoff gets none,
  // nothing is set and two are left over. The one in doubt is in neither count, so the numbers add
  // up to one less than the total.
  const std::vector<Row> rows = {
      {"snapshot_device",
       {{"action", "recall"}, {"snapshot_name", "A"}},
       "Drive",
       R"(Recalled snapshot "A" only in part: 1 of 3 parameters set; setting "Drive" )" + unknown +
           "1 parameters after it were not attempted",
       {{"Cutoff", 0.5}}},
      {"morph_snapshots",
       {{"snapshot_a", 0}, {"snapshot_b", 1}, {"amount", 0.5}},
       "Drive",
       R"(Morphed between "A" and "B" only in part: 1 of 3 parameters set; setting "Drive" )" + unknown +
           "1 parameters after it were not attempted",
       {{"Cutoff", 0.5}}},
      {"generate_preset",
       Json::object(),
       "Cutoff",
       R"(Generated "random" preset only in part on Track 0 (Keys), device 1: 0 of 3 parameters set; setting )"
       R"("Cutoff" )" +
           unknown + "2 parameters after it were not attempted",
       {}},
  };
  for (const auto& row : rows) {
    daw().params = three;
    daw().sets.clear();
    daw().calls.clear();
    // Replaces the previous row's name instead of adding to it, as the fake is kept from row to
    // row.
    daw().unanswered = {row.unanswered};
    random_.draws = {0.5, 0.5, 0.5};
    random_.next = 0;
    auto r = Run(row.tool, row.args);
    EXPECT_TRUE(r.is_error) << row.tool;
    EXPECT_EQ(r.content, row.content) << row.tool;
    EXPECT_EQ(daw().sets, row.sets) << row.tool;
    // Searches the logged attempts, which would show a Pan set even if it had failed. The spaces
    // match the log format, as in "SetDeviceParameter 0 1 Pan 0.5".
    for (const auto& call : daw().calls) EXPECT_EQ(call.find(" Pan "), std::string::npos) << row.tool << ": " << call;
  }
}

}  // namespace
}  // namespace velarion::tools
