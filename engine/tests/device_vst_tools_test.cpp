// The device, snapshot and VST bridge tools of the built engine, called over its
// WebSocket against Ableton Live: a stand-in Remote Script that plays one track with one
// device and records every command, and a stand-in Max for Live bridge device on
// 127.0.0.1:9883. Engines with "-daw ableton" bind the bridge's fixed reply port 9884,
// hence the FixedPorts prefix.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace device_vst_tools_test {
namespace {

using adapters::ableton::testing::FakeVstDevice;
using nlohmann::json;
using std::chrono::seconds;

// One tool call on its own client (each client has its own call-rate allowance).
json RunTool(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  // Messages of other types can arrive on the socket before the result, so up to 100 are read and
  // the rest skipped. If none is a tool_result, or a read times out, the caller gets a null json,
  // whose "status" then compares unequal instead of throwing.
  for (int i = 0; i < 100; ++i) {
    auto m = client.ReadJson(seconds(15));
    if (!m) break;
    if ((*m)["type"] == "tool_result") return (*m)["result"];
  }
  return json();
}

// Reads the engine's key-value table through a read-only connection of its own, so a check cannot
// alter what it checks. A database that will not open, a missing table and a missing row all give
// nullopt, which callers turn into a fallback text.
std::optional<std::string> StoredValue(const std::string& db, const std::string& key) {
  sqlite3* h = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT value FROM kv WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      // The column text belongs to the statement and dies with it, so it is copied into `out`
      // before the finalize below.
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // SQLite normally hands back a handle even when opening fails, so the close stands outside the
  // branch. Closing a null handle does nothing.
  sqlite3_close(h);
  return out;
}

// ---- The bridge device's side of OSC ----

using OscArg = std::variant<int32_t, float, std::string>;
// One decoded message; `args` keeps the order of the type tags, and each variant alternative
// records which tag the argument came with.
struct Osc {
  std::string address;
  std::vector<OscArg> args;
};

// Reads one padded OSC string at `pos`; empty optional on a malformed message.
std::optional<std::string> OscString(const std::string& b, size_t& pos) {
  // A string runs to its first NUL. Without one the message is malformed and `pos` stays where it
  // was; a `pos` beyond the end of the buffer also lands here, as find then returns npos.
  size_t end = b.find('\0', pos);
  if (end == std::string::npos) return std::nullopt;
  std::string s = b.substr(pos, end - pos);
  // Steps over the NUL and the padding to the next multiple of four. "/vst/ping" from 0 ends at 9,
  // and (9 + 4) & ~3 gives 12; a string ending at 8 also gives 12, since its NUL needs a whole
  // extra word.
  pos = (end + 4) & ~size_t(3);
  return s;
}

// OSC numbers are big-endian. The uint8_t casts keep a byte above 0x7F from being sign-extended
// into the higher bits. The caller must have checked that four bytes remain at `pos`.
uint32_t Be32(const std::string& b, size_t pos) {
  return uint32_t(uint8_t(b[pos])) << 24 | uint32_t(uint8_t(b[pos + 1])) << 16 | uint32_t(uint8_t(b[pos + 2])) << 8 |
         uint32_t(uint8_t(b[pos + 3]));
}

// Decodes the address, then the tag string, then one argument per tag, with `pos` carried through
// all the reads. The order matters, because an argument's place is known only once everything
// before it has been read.
Osc ParseOsc(const std::string& b) {
  Osc m;
  size_t pos = 0;
  m.address = OscString(b, pos).value_or("");
  // A message without a tag string is taken as having no arguments: the fallback is the bare comma
  // that substr(1) drops.
  std::string tags = OscString(b, pos).value_or(",");
  for (char t : tags.substr(1)) {
    if (t == 's') {
      m.args.emplace_back(OscString(b, pos).value_or(""));
    } else if (pos + 4 <= b.size()) {
      // Every tag other than 's' is read as a four-byte word, as an integer for 'i' and as a float
      // otherwise. A number cut short by the end of the buffer is left out of `args`.
      uint32_t raw = Be32(b, pos);
      pos += 4;
      if (t == 'i') {
        m.args.emplace_back(int32_t(raw));
      } else {
        float f;
        // Copies the bit pattern rather than converting the number: 0x3F000000 becomes 0.5f, not
        // 1056964608.
        std::memcpy(&f, &raw, 4);
        m.args.emplace_back(f);
      }
    }
  }
  return m;
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "SGk=", S and G
// give 12 bits, so 'H' goes out and 4 stay; k makes 10, so 'i' goes out and 2 stay; '=' ends the
// loop and those 2 are dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) break;  // padding
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bytes already emitted still sit above `bits` in the accumulator, so the mask is needed to
      // cut them off. They later shift out of the unsigned value without harm.
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// A bridge device hosting "Vital": it answers each address from a table and records the
// decoded requests after the start-up ping.
class BridgeDevice {
 public:
  // `delay` holds back every answer, as a device still loading would.
  explicit BridgeDevice(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : delay_(delay), device_([this](const FakeVstDevice::Datagram& d) { return Answer(d); }, 9883) {}

  std::vector<Osc> Requests() const {
    std::vector<Osc> out;
    for (const auto& d : device_.Received()) {
      Osc m = ParseOsc(d.bytes);
      // Drops every ping, not just the first, so the address lists the tests expect do not depend
      // on how often the engine probes.
      if (m.address != "/vst/ping") out.push_back(std::move(m));
    }
    return out;
  }

 private:
  std::vector<std::string> Answer(const FakeVstDevice::Datagram& d) {
    // The preset list starts with a number on purpose: a name's position must count entries that
    // are not text, which puts "Init" at 2.
    static const std::map<std::string, json> kReplies = {
        {"/vst/ping", {{"ok", true}}},
        {"/vst/load", {{"plugin", "Vital"}, {"param_count", 812}}},
        {"/vst/presets", {{"presets", {7, "Bright Pad", "Init"}}}},
        {"/vst/preset", {{"ok", true}}},
        {"/vst/info", {{"name", "Vital"}, {"param_count", 812}}},
        {"/vst/save_state", {{"chunk", "AAEC"}, {"params", {0.5, 0.25}}}},
        {"/vst/set_batch", {{"ok", true}}},
    };
    // The ping is held back too, which is what lets a test delay the start-up probe itself.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto it = kReplies.find(ParseOsc(d.bytes).address);
    // An address outside the table still gets an answer, so a wrong request shows up as an error
    // rather than as a timeout.
    json reply = it == kReplies.end() ? json{{"error", "unknown address"}} : it->second;
    return {FakeVstDevice::Reply(reply)};
  }

  // Declared ahead of device_, so it is set before the device receives a callback that reads it.
  const std::chrono::milliseconds delay_;
  FakeVstDevice device_;
};

// ---- The Remote Script ----

json LiveParam(int index, const std::string& name, double value, double lo, double hi) {
  // The field names are the script's own. In the snapshot the engine stores, "min" and "max" are
  // expected as "min_value" and "max_value", and "display_value" is left out.
  return {{"index", index}, {"name", name},        {"value", value},       {"min", lo},
          {"max", hi},      {"display_value", ""}, {"is_quantized", false}};
}

// Track 0 is "Keys"; device 1's parameters are whatever the test set last.
class RemoteScript {
 public:
  RemoteScript() : peer_([this](const std::string& line) { return Answer(line); }) {}
  int port() const { return peer_.port(); }
  void SetParams(json params) {
    // The lock is shared with Answer, which runs on the peer's thread; the next
    // get_device_parameters reports the new list.
    std::lock_guard lock(mu_);
    params_ = std::move(params);
  }
  // The (name, value) of each set_device_parameter since the last call.
  std::vector<std::pair<std::string, double>> TakeSets() {
    std::vector<std::pair<std::string, double>> out;
    auto lines = peer_.Lines();
    for (size_t i = seen_; i < lines.size(); ++i) {
      json r = json::parse(lines[i], nullptr, false);
      if (!r.is_object() || r.value("type", "") != "set_device_parameter") continue;
      const json& p = r["params"];
      // The -1 defaults make a command without an index fail here rather than pass for track 0,
      // device 1.
      EXPECT_EQ(p.value("track_index", -1), 0);
      EXPECT_EQ(p.value("device_index", -1), 1);
      out.emplace_back(p.value("parameter_name", ""), p.value("value", -1.0));
    }
    // Taken from the same copy of the log that was scanned, so a line arriving meanwhile is kept
    // for the next call.
    seen_ = lines.size();
    return out;
  }

 private:
  FakeLinePeer::Action Answer(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    std::string type = request.is_object() ? request.value("type", "") : "";
    // Any other command, set_device_parameter included, is acknowledged with an empty result. A
    // set is only logged and never changes params_, so the device keeps reporting what SetParams
    // gave it.
    json reply = {{"status", "success"}, {"result", json::object()}};
    // The session info always carries the tempo.
    if (type == "get_session_info") reply["result"] = {{"tempo", 120}};
    if (type == "get_track_info") {
      reply["result"] = {{"name", "Keys"}};
    } else if (type == "get_device_parameters") {
      std::lock_guard lock(mu_);
      reply["result"] = {{"parameters", params_}};
    }
    FakeLinePeer::Action action;
    action.replies = {reply.dump()};
    return action;
  }

  std::mutex mu_;
  json params_ = json::array();
  size_t seen_ = 0;
  FakeLinePeer peer_;  // last: its thread starts once the fields above exist
};

// A running engine with a home directory of its own, so each test starts with an empty store.
// Ready must have returned true before Run is used.
class Engine {
 public:
  explicit Engine(int daw_port) {
    port_ = FreePort();
    child_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "ableton", "-daw-port", std::to_string(daw_port), "-port",
                                 std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
  }
  bool Ready() { return child_->WaitForStderr("Velarion server ready", seconds(15)); }
  std::string Stderr() { return child_->Stderr(); }
  json Run(const std::string& tool, const json& args) { return RunTool(port_, tool, args); }
  std::optional<std::string> Stored(const std::string& key) {
    return StoredValue(home_.path() + "/.velarion/state.db", key);
  }

 private:
  // Declared before child_ and so destroyed after it: the engine is gone before its home directory
  // is.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

class FixedPortsDeviceTools : public ::testing::Test {
 protected:
  // Not done in SetUp, because a test that wants the bridge must bring its device up first: the
  // engine pings it at start-up.
  void Start() {
    engine_ = std::make_unique<Engine>(script_.port());
    ASSERT_TRUE(engine_->Ready()) << engine_->Stderr();
  }
  json Snapshot(const json& extra) {
    json args = {{"track_index", 0}, {"device_index", 1}};
    args.update(extra);
    return engine_->Run("snapshot_device", args);
  }
  json Device(const std::string& tool, json args) {
    args["track_index"] = 0;
    args["device_index"] = 1;
    return engine_->Run(tool, args);
  }
  // Order counts as well as content, and the sets are consumed, so each call covers only what came
  // since the last. The size is asserted first because the loop indexes `got` by the length of
  // `want`.
  void ExpectSets(const std::vector<std::pair<std::string, double>>& want, const std::string& what) {
    auto got = script_.TakeSets();
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << what;
      // Allows for rounding: a morphed value such as 0.2 + 0.25 * 0.4 need not be the same double
      // as 0.3.
      EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << what;
    }
  }

  RemoteScript script_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FixedPortsDeviceTools, SnapshotsAreKeptComparedMorphedAndDeleted) {
  Start();
  script_.SetParams(json::array({LiveParam(0, "Cutoff", 0.2, 0, 1), LiveParam(1, "Drive", 10, 0, 20)}));
  json saved = Snapshot({{"action", "save"}, {"snapshot_name", "A"}});
  EXPECT_EQ(saved["status"], "ok");
  EXPECT_EQ(saved["content"], R"(Snapshot "A" saved for Track 0 (Keys), device 1 (2 parameters))");
  // "B" has a parameter that "A" lacks, so the comparison and the morph below must leave OnlyB
  // out.
  script_.SetParams(json::array(
      {LiveParam(0, "Cutoff", 0.6, 0, 1), LiveParam(1, "Drive", 20, 0, 20), LiveParam(2, "OnlyB", 0.5, 0, 1)}));
  EXPECT_EQ(Snapshot({{"action", "save"}, {"snapshot_name", "B"}})["status"], "ok");
  EXPECT_EQ(engine_->Stored("device_snapshot:t0:d1:A").value_or(""),
            R"([{"index":0,"is_quantized":false,"max_value":1,"min_value":0,"name":"Cutoff","value":0.2},)"
            R"({"index":1,"is_quantized":false,"max_value":20,"min_value":0,"name":"Drive","value":10}])");

  json list = Snapshot({{"action", "list"}});
  EXPECT_EQ(list["content"], "{\n  \"count\": 2,\n  \"snapshots\": [\n    \"A\",\n    \"B\"\n  ]\n}");
  EXPECT_EQ(list["data"], (json{{"count", 2}, {"snapshots", {"A", "B"}}}));

  // snapshot_index counts from 0 in list order, so 1 is "B" and 2 is already out of range. The
  // name "_list" is refused because the list of names is itself stored under that key.
  struct Row {
    json args;
    std::string status;
    std::string content;
  } rows[] = {
      {{{"action", "compare"}, {"snapshot_name", "A"}, {"snapshot_index", 1}},
       "ok",
       "Differences between \"A\" and \"B\":\n  Cutoff: 0.200 -> 0.600\n  Drive: 10.000 -> 20.000"},
      {{{"action", "compare"}, {"snapshot_name", "A"}, {"snapshot_index", 2}},
       "error",
       "snapshot_index 2 out of range (have 2 snapshots)"},
      {{{"action", "save"}, {"snapshot_name", "_list"}}, "error", R"(Snapshot name "_list" is reserved)"},
  };
  for (const auto& row : rows) {
    json r = Snapshot(row.args);
    EXPECT_EQ(r["status"], row.status) << row.content;
    EXPECT_EQ(r["content"], row.content);
  }
  // Neither the failed compare nor the refused save may have touched the list.
  EXPECT_EQ(engine_->Stored("device_snapshot:t0:d1:_list").value_or(""), R"(["A","B"])");

  // Discards any sets logged so far, so the next check sees the morph's alone.
  script_.TakeSets();
  json morph = Device("morph_snapshots", {{"snapshot_a", 0}, {"snapshot_b", 1}, {"amount", 0.25}});
  EXPECT_EQ(morph["content"], R"(Morphed 2 parameters between "A" and "B" at 25%)");
  // A quarter of the way from A to B: 0.2 + 0.25 * (0.6 - 0.2) = 0.3 and 10 + 0.25 * (20 - 10) =
  // 12.5.
  ExpectSets({{"Cutoff", 0.3}, {"Drive", 12.5}}, "morph at 0.25");
  morph = Device("morph_snapshots", {{"snapshot_a", 0}, {"snapshot_b", 1}});
  EXPECT_EQ(morph["content"], R"(Morphed 2 parameters between "A" and "B" at 0%)");
  ExpectSets({{"Cutoff", 0.2}, {"Drive", 10}}, "morph without an amount");

  json preset = Device("generate_preset", {{"amount", 0}});
  EXPECT_EQ(preset["status"], "ok");
  EXPECT_EQ(preset["content"],
            R"(Generated "random" preset: randomized 3 parameters on Track 0 (Keys), device 1 (amount=0%))");
  ExpectSets({{"Cutoff", 0.6}, {"Drive", 20}, {"OnlyB", 0.5}}, "preset at amount 0");

  EXPECT_EQ(Snapshot({{"action", "delete"}, {"snapshot_name", "B"}})["content"], R"(Snapshot "B" deleted)");
  // The fallback is a word of its own, so a missing row or an unreadable database cannot pass for
  // a deleted snapshot.
  EXPECT_EQ(engine_->Stored("device_snapshot:t0:d1:B").value_or("<absent>"), "");
  EXPECT_EQ(engine_->Stored("device_snapshot:t0:d1:_list").value_or(""), R"(["A"])");
  // With "B" off the list, the index that named it before is now out of range.
  json after = Snapshot({{"action", "compare"}, {"snapshot_name", "A"}, {"snapshot_index", 1}});
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["content"], "snapshot_index 1 out of range (have 1 snapshots)");
}

TEST_F(FixedPortsDeviceTools, VstToolsAreRefusedWithoutTheBridge) {
  Start();  // nothing answers the start-up ping on 9883
  json r = engine_->Run("load_vst", {{"name", "Vital"}});
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["content"],
            R"(Tool "load_vst" requires capability "has_vst_bridge" which is not available on the connected DAW.)");
}

TEST_F(FixedPortsDeviceTools, VstToolsReachTheBridgeDevice) {
  // Must exist before Start, or the start-up ping goes unanswered and the tools are refused as in
  // the test above.
  BridgeDevice device;
  Start();

  json loaded = engine_->Run("load_vst", {{"name", "Vital"}, {"format", "vst3"}});
  // The answer's own status word becomes the call's status.
  EXPECT_EQ(loaded["status"], "loaded") << loaded;
  EXPECT_EQ(loaded["content"], "{\n  \"param_count\": 812,\n  \"plugin\": \"Vital\",\n  \"status\": \"loaded\"\n}");

  json preset = engine_->Run("set_vst_preset", {{"name", "init"}});
  // The name matches "Init" whatever its case, and the message repeats the caller's spelling.
  EXPECT_EQ(preset["content"], R"(Switched to preset "init")");

  // An entry without a value is refused before anything reaches the device.
  json missing = engine_->Run("set_vst_params_batch", {{"params", {{{"index", 1}, {"value", 0.5}}, {{"index", 2}}}}});
  EXPECT_EQ(missing["status"], "error") << missing;
  // Entries are numbered from 0, so the second one is params[1]. The single /vst/set_batch in the
  // address list below shows that this call sent nothing.
  EXPECT_EQ(missing["content"], R"(Tool "set_vst_params_batch": params[1].value is required)");

  json batch = engine_->Run("set_vst_params_batch", {{"params", {{{"index", 1}, {"value", 0.5}}}}});
  EXPECT_EQ(batch["content"], "Set 1 parameters successfully");

  json snap = engine_->Run("save_vst_snapshot", {{"snapshot_name", "Pad"}});
  EXPECT_EQ(snap["content"], R"(Saved VST snapshot "Pad" (Vital, 812 params))");
  // Joins two answers: the plugin name and parameter count from /vst/info, and the state from
  // /vst/save_state. The key carries no track or device.
  EXPECT_EQ(engine_->Stored("vst_snapshot:Pad").value_or(""),
            R"({"name":"Pad","param_count":812,"plugin":"Vital","state":{"chunk":"AAEC","params":[0.5,0.25]}})");

  auto sent = device.Requests();
  std::vector<std::string> addresses;
  for (const auto& m : sent) addresses.push_back(m.address);
  // Setting a preset by name takes two requests, the list first and then the position found in it.
  // This is an assertion because the checks below index into `sent`.
  ASSERT_EQ(addresses, (std::vector<std::string>{"/vst/load", "/vst/presets", "/vst/preset", "/vst/set_batch",
                                                 "/vst/info", "/vst/save_state"}));
  // Variants are equal only when they hold the same alternative, so these checks cover the type
  // tag as well: a float 2 would not match int32_t(2).
  EXPECT_EQ(sent[0].args, (std::vector<OscArg>{std::string("Vital"), std::string("vst3")}));
  EXPECT_TRUE(sent[1].args.empty());
  EXPECT_EQ(sent[2].args, (std::vector<OscArg>{int32_t(2)}));  // "Init" after a number and "Bright Pad"
  ASSERT_EQ(sent[3].args.size(), 1u);
  // The whole batch travels as one string argument, the JSON array in base64.
  EXPECT_EQ(Base64Decode(std::get<std::string>(sent[3].args[0])), R"([{"index":1,"value":0.5}])");
}

// MCP mode makes its tool list once, at start-up: the bridge tools are on it when the
// device answers its probe, even late, and a call without the device names what is missing.
json McpAnswer(ChildProcess& engine, int id) {
  // Skips notifications, answers to other ids and lines that are not JSON. A timeout or the end of
  // the output gives a null json, on which contains() is false.
  while (auto line = engine.ReadStdoutLine(seconds(15))) {
    json j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
  return nullptr;
}

json McpRequest(ChildProcess& engine, int id, const std::string& method, const json& params) {
  // A message is one line: dump() without an indent writes no line breaks and escapes those inside
  // strings. Only one request may be outstanding, as the wait for its answer throws away any
  // other.
  engine.WriteStdin(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
  return McpAnswer(engine, id);
}

TEST(FixedPortsMcpBridgeTools, ListedWhenTheDeviceAnswersAndRefusedNamingTheCapabilityWithout) {
  const std::vector<std::string> vst_tools = {
      "load_vst",        "list_vsts",      "get_vst_params",   "set_vst_param", "set_vst_params_batch",
      "get_vst_presets", "set_vst_preset", "save_vst_snapshot"};
  for (bool device_there : {true, false}) {
    SCOPED_TRACE(device_there ? "device answering after 50 ms" : "no device");
    RemoteScript script;
    std::unique_ptr<BridgeDevice> device;
    if (device_there) device = std::make_unique<BridgeDevice>(std::chrono::milliseconds(50));
    TempDir home;
    ChildProcess engine(
        VELARION_GO_BINARY,
        {"-mcp", "-daw", "ableton", "-daw-port", std::to_string(script.port()), "-db", home.path() + "/state.db"},
        {{"HOME", home.path()}});
    json init = McpRequest(engine, 0, "initialize",
                           {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}});
    ASSERT_TRUE(init.contains("result")) << init << engine.Stderr();
    // Written directly because a notification has no id and gets no answer; McpRequest would wait
    // for one until its timeout.
    engine.WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n");
    json listed = McpRequest(engine, 1, "tools/list", json::object());
    std::set<std::string> names;
    for (const auto& t : listed["result"]["tools"]) names.insert(t.value("name", ""));
    for (const auto& tool : vst_tools) EXPECT_EQ(names.contains(tool), device_there) << tool;

    // Called in both rounds, so a host that ignores the list and calls an unlisted tool is covered
    // too.
    json call = McpRequest(engine, 2, "tools/call", {{"name", "get_vst_presets"}, {"arguments", json::object()}});
    if (device_there) {
      ASSERT_TRUE(call.contains("result")) << call;
      EXPECT_FALSE(call["result"].value("isError", false)) << call;
      std::vector<std::string> addresses;
      for (const auto& m : device->Requests()) addresses.push_back(m.address);
      EXPECT_EQ(addresses, std::vector<std::string>{"/vst/presets"});
    } else {
      // Here the refusal is a JSON-RPC error, not a result marked isError.
      ASSERT_TRUE(call.contains("error")) << call;
      EXPECT_NE(call["error"].value("message", "").find("has_vst_bridge"), std::string::npos) << call;
    }
    // End of input is what tells the engine to finish, so it has to come before the wait.
    engine.CloseStdin();
    EXPECT_TRUE(engine.Wait(seconds(15)).has_value());
  }
}

}  // namespace
}  // namespace device_vst_tools_test
}  // namespace velarion::testing
