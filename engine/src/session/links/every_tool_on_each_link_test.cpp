// Every tool the engine offers for a DAW, called through the session's tool path against a
// recording stand-in of that DAW's link (and of Live's bridge device) that answers badly:
// without a status, with an empty success, with a refusal of each command a tool sends in
// turn, with a garbled line, or not at all while staying connected past the call's deadline.
// A tool reads as done only when every command it sent was answered with a success; a read
// answered empty gives no figures; a change left unanswered is reported with an unknown
// outcome and no change follows it; and no command goes out with an index the DAW never gave.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapters/ableton/adapter.h"
#include "adapters/ableton/fake_vst_device.h"
#include "adapters/ableton/osc.h"
#include "adapters/ableton/vst_bridge.h"
#include "adapters/flstudio/adapter.h"
#include "adapters/flstudio/midi_connection.h"
#include "adapters/flstudio/testing/fakes.h"
#include "adapters/reaper/adapter.h"
#include "midi/loopback_midi.h"
#include "session/session.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"
#include "tools/registry.h"
#include "tools/testing/typical_call.h"

namespace velarion::session {
namespace {

using nlohmann::json;
using velarion::testing::FakeLinePeer;
using namespace std::chrono_literals;
namespace fl = adapters::flstudio;

enum class Mode { kSuccess, kNoStatus, kEmpty, kRefuseNth, kGarbled, kSilent };

// The modes in the order each tool is called in them; a refusal is tried for each command
// the tool sent when all went well. A line that never comes, or never parses, is waited
// for a short while only.
struct ModeRow {
  Mode mode;
  const char* label;
  bool short_wait;
};
constexpr ModeRow kModes[] = {
    {Mode::kSuccess, "every command carried out", false},
    {Mode::kRefuseNth, "one command refused", false},
    {Mode::kNoStatus, "replies without a status", false},
    {Mode::kEmpty, "empty success", false},
    {Mode::kGarbled, "a garbled line", true},
    {Mode::kSilent, "no answer", true},
};

std::string IdOf(const json& r) { return r.value("id", "unknown"); }

// How one link's peer speaks: its acknowledgement of a request, and the bodies of its
// faulty replies (a refusal, a reply without a status, an empty one), which carry the
// request's id on the wires that answer with one.
struct Wire {
  std::string name;
  bool sysex = false;         // lines are hex SysEx frames (the controller script)
  bool has_proof = true;      // the link proves itself with session reads, answered healthily
  bool bare_success = false;  // a non-empty reply without a status is a success on this wire
  bool echoes_id = false;     // replies carry the request's id
  json no_status;             // the body of a reply without a status
  std::function<std::string(const json& request)> ack;

  std::string Reply(const json& request, json body) const {
    if (echoes_id) body["id"] = IdOf(request);
    return body.dump();
  }
  std::string Refusal(const json& request) const {
    return Reply(request, {{"status", "error"}, {"message", "REFUSED"}});
  }
  std::string NoStatus(const json& request) const { return Reply(request, no_status); }
  std::string Empty(const json& request) const { return Reply(request, json::object()); }
};

bool IsSessionRead(const json& r) { return r.value("type", "") == "get_session_info"; }

const Wire kReaper{
    "REAPER extension",
    false,
    true,
    true,
    false,
    {{"done", true}},
    [](const json& r) {
      if (IsSessionRead(r)) return std::string(R"({"status":"ok","tempo":120,"track_count":2,"daw_version":"7.0"})");
      auto a = FakeLinePeer::AcceptEverythingReaper(r.dump());
      return a.replies.empty() ? std::string(R"({"status":"ok"})") : a.replies[0];
    },
};

const Wire kLive{
    "Live Remote Script",
    false,
    true,
    true,
    false,
    {{"result", json::object()}},
    [](const json& r) {
      if (IsSessionRead(r)) return std::string(R"({"status":"success","result":{"tempo":120,"track_count":2}})");
      return std::string(R"({"status":"success","result":{}})");
    },
};

const Wire kScript{
    "FL Studio controller script",
    true,
    false,
    false,
    true,
    {{"result", json::object()}},
    [](const json& r) {
      if (IsSessionRead(r))
        return fl::testing::Ok(IdOf(r), {{"tempo", 120}, {"playing", false}, {"channel_count", 2}}).dump();
      return fl::testing::Ok(IdOf(r)).dump();
    },
};

const Wire kPlugin{
    "FL Studio bridge plug-in",
    false,
    false,
    false,
    true,
    {{"result", json::object()}},
    [](const json& r) { return FakeLinePeer::Action(fl::testing::FakePlugin::Answer(r.dump())).replies[0]; },
};

// A stand-in that answers each line as the mode says and records what each call sent.
class Recorder {
 public:
  Recorder(const Wire& wire, bool faulty, int port = 0)
      : wire_(wire), faulty_(faulty), peer_([this](const std::string& l) { return Answer(l); }, "127.0.0.1", port) {}

  int port() const { return peer_.port(); }
  // Starts a call: the mode, and for a refusal the command (from 1) refused.
  void Begin(Mode mode, int refuse = 0) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    refuse_ = refuse;
    commands_.clear();
  }
  struct Sent {
    json request;
    bool answered_ok;
  };
  std::vector<Sent> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  FakeLinePeer::Action Answer(const std::string& line) {
    std::string text = wire_.sysex ? fl::testing::PayloadOf(fl::testing::BytesOfHex(line)) : line;
    json request = json::parse(text, nullptr, false);
    FakeLinePeer::Action a;
    if (!request.is_object()) return a;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      Mode mode = faulty_ ? mode_ : Mode::kSuccess;
      if (wire_.has_proof && IsSessionRead(request)) {
        // The link's proof of step, and the tools' own session reads, stay healthy.
        reply = wire_.ack(request);
      } else {
        commands_.push_back({request, false});
        int n = static_cast<int>(commands_.size());
        switch (mode) {
          case Mode::kSuccess:
            reply = wire_.ack(request);
            commands_.back().answered_ok = true;
            break;
          case Mode::kRefuseNth:
            if (n == refuse_) {
              reply = wire_.Refusal(request);
            } else {
              reply = wire_.ack(request);
              commands_.back().answered_ok = true;
            }
            break;
          case Mode::kNoStatus:
            reply = wire_.NoStatus(request);
            commands_.back().answered_ok = wire_.bare_success;
            break;
          case Mode::kEmpty:
            reply = wire_.Empty(request);
            break;
          case Mode::kGarbled:
            reply = R"({"status":"ok","resu)";
            break;
          case Mode::kSilent:
            return a;
        }
      }
    }
    if (wire_.sysex) {
      if (reply.starts_with("{\"status\":\"ok\",\"resu")) {
        a.replies.push_back("F07D7B22737461F7");  // a frame whose JSON is cut short
      } else {
        a.replies.push_back(fl::testing::HexOf(fl::testing::Frame(json::parse(reply))));
      }
    } else {
      a.replies.push_back(reply);
    }
    return a;
  }

  friend class BridgeDevice;
  const Wire& wire_;
  const bool faulty_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kSuccess;
  int refuse_ = 0;
  std::vector<Sent> commands_;
  FakeLinePeer peer_;
};

// Whether a request may change something in the DAW (every one but its reads).
bool Changes(const json& request) {
  const std::string type = request.value("type", "");
  if (type.starts_with("/")) return !adapters::ableton::BridgeAddressOnlyReads(type);
  return !type.starts_with("get_") && !type.starts_with("search_") && !type.starts_with("list_");
}

// Live's bridge device (the Max for Live plug-in host) answering datagrams in the mode of
// the Remote Script's recorder, its requests recorded among the call's commands as
// {"type": <address>}. Its ping, like the session reads, stays healthy.
class BridgeDevice {
 public:
  explicit BridgeDevice(Recorder& recorder)
      : recorder_(recorder), device_([this](const Datagram& d) { return Answer(d); }) {}
  int port() const { return device_.port(); }

 private:
  using Datagram = adapters::ableton::testing::FakeVstDevice::Datagram;
  static std::string Encoded(const json& value) { return adapters::ableton::testing::FakeVstDevice::Reply(value); }

  static json Success(const std::string& address) {
    if (address == "/vst/load") return {{"plugin", "Vital"}, {"param_count", 812}};
    if (address == "/vst/presets") return {{"presets", {"Bass", "Init"}}};
    if (address == "/vst/info") return {{"name", "Vital"}, {"param_count", 812}};
    if (address == "/vst/save_state") return {{"chunk", "AAEC"}, {"params", {0.5}}};
    if (address == "/vst/params") return {{"params", {{{"index", 1}, {"name", "Cutoff"}, {"value", 0.5}}}}};
    if (address == "/vst/scan") return {{"plugins", {"Vital"}}};
    return {{"ok", true}};
  }

  std::vector<std::string> Answer(const Datagram& d) {
    auto message = adapters::ableton::ParseOSCMessage(d.bytes);
    if (!message.ok()) return {};
    const std::string& address = message->address;
    if (address == "/vst/ping") return {Encoded({{"ok", true}})};
    std::lock_guard lock(recorder_.mu_);
    Mode mode = recorder_.faulty_ ? recorder_.mode_ : Mode::kSuccess;
    recorder_.commands_.push_back({{{"type", address}}, false});
    const int n = static_cast<int>(recorder_.commands_.size());
    auto ok = [&] {
      recorder_.commands_.back().answered_ok = true;
      return std::vector<std::string>{Encoded(Success(address))};
    };
    switch (mode) {
      case Mode::kSuccess:
      case Mode::kNoStatus:  // the device's replies carry no status
        return ok();
      case Mode::kRefuseNth:
        if (n != recorder_.refuse_) return ok();
        return {Encoded({{"error", "REFUSED"}})};
      case Mode::kEmpty:
        return {Encoded(nullptr)};
      case Mode::kGarbled:
        return {"!!!!"};
      case Mode::kSilent:
        return {};
    }
    return {};
  }

  Recorder& recorder_;
  adapters::ableton::testing::FakeVstDevice device_;
};

// Index keys a command names a track, device or effect by.
bool NamesIndexZero(const json& request) {
  const json params = request.value("params", json::object());
  if (!params.is_object()) return false;
  for (const char* key : {"track_index", "track", "index", "fx_index", "device_index", "channel"}) {
    if (params.contains(key) && params[key].is_number_integer() && params[key].get<int64_t>() == 0) return true;
  }
  return false;
}

// The arguments of a typical call; a confirmation is given so that the tool goes ahead.
json TypicalCall(const tools::ToolDef& def) {
  json args = tools::testing::Typical(def.parameters);
  const json* properties = Find(def.parameters, "properties");
  if (properties && properties->contains("confirm")) args["confirm"] = true;
  return args;
}

// Runs every tool the session offers in every mode against `recorder`.
void Walk(const Wire& wire, Session& session, Recorder& recorder) {
  auto commander = session.CurrentCommander();
  auto defs = tools::Registry::Global().ListFiltered("", commander.get());
  ASSERT_GT(defs.size(), 20u) << wire.name;
  size_t calls = 0;
  for (const auto& def : defs) {
    if (def->category == "education") continue;
    json args = TypicalCall(*def);
    size_t sent_when_all_went_well = 0;
    for (const ModeRow& row : kModes) {
      const bool each_command = row.mode == Mode::kRefuseNth;
      for (size_t refuse = each_command ? 1 : 0; refuse <= (each_command ? sent_when_all_went_well : 0); ++refuse) {
        recorder.Begin(row.mode, static_cast<int>(refuse));
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), row.short_wait ? 300ms : 5s);
        auto result = session.CallTool(ctx, def->name, args);
        cancel();
        ++calls;
        auto sent = recorder.Commands();
        if (row.mode == Mode::kSuccess) sent_when_all_went_well = sent.size();
        std::string where = wire.name + ", " + def->name + ", " + row.label +
                            (each_command ? " #" + std::to_string(refuse) : "") + ": ";
        EXPECT_TRUE(result.ok()) << where;
        if (!result.ok()) continue;
        // A tool's own status ("loaded", "partial") passes through; only "error" is a failure.
        bool done = result->value("status", "") != "error";
        bool all_ok = true;
        // A read that failed on the way (a track's name for the text) does not undo a change
        // that was carried out; every other command must have succeeded.
        for (const auto& s : sent) {
          all_ok = all_ok && (s.answered_ok || s.request.value("type", "").starts_with("get_"));
        }
        if (done && !all_ok) {
          std::string lines;
          for (const auto& s : sent) lines += "\n  " + s.request.dump() + (s.answered_ok ? "" : "  <- not a success");
          ADD_FAILURE() << where << "reads as done: " << result->dump() << lines;
        }
        // An empty reply is no answer: a read answered so gives no figures (an empty map or
        // list) as its result. (A label read for a text may fail on the way unseen.)
        if (row.mode == Mode::kEmpty && done && !sent.empty() && result->contains("data")) {
          ADD_FAILURE() << where << "reads as done on empty replies: " << result->dump();
        }
        // A change that went out and got no telling reply may have been carried out: the call
        // says its outcome is unknown, and no change is sent after it (no other way is tried).
        if (row.mode == Mode::kSilent || row.mode == Mode::kGarbled) {
          for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].answered_ok) continue;
            if (!Changes(sent[i].request)) break;
            std::string text = result->dump();
            if (text.find("unknown") == std::string::npos || text.find("check the DAW") == std::string::npos) {
              ADD_FAILURE() << where << "does not say the outcome of " << sent[i].request.dump()
                            << " is unknown: " << text;
            }
            for (size_t j = i + 1; j < sent.size(); ++j) {
              if (!Changes(sent[j].request)) continue;  // a read for the answer's text changes nothing
              ADD_FAILURE() << where << "sent " << sent[j].request.dump() << " after " << sent[i].request.dump()
                            << " went unanswered";
            }
            break;
          }
        }
        // After a create answered without an index, nothing is sent to an index the DAW never gave.
        if (row.mode == Mode::kNoStatus || row.mode == Mode::kEmpty) {
          bool created = false;
          for (const auto& s : sent) {
            if (created && NamesIndexZero(s.request)) {
              ADD_FAILURE() << where << "sent " << s.request.dump() << " after a create that gave no index";
            }
            created = created || s.request.value("type", "").find("create") != std::string::npos;
          }
        }
      }
    }
  }
  std::printf("%s: %zu tools, %zu calls\n", wire.name.c_str(), defs.size(), calls);
}

TEST(EveryToolOnEachLink, ReaperExtension) {
  velarion::testing::TempDir home;
  Recorder recorder(kReaper, true);
  adapters::reaper::AdapterOptions opts;
  opts.drum_folder = home.path() + "/drums";
  auto adapter = std::make_shared<adapters::reaper::Adapter>("127.0.0.1", recorder.port(), opts);
  Session session(adapter, nullptr, "REAPER");
  Walk(kReaper, session, recorder);
}

TEST(EveryToolOnEachLink, LiveRemoteScript) {
  velarion::testing::TempDir home;
  Recorder recorder(kLive, true);
  BridgeDevice bridge(recorder);
  adapters::ableton::AdapterOptions opts;
  opts.bridge_ports = {bridge.port(), 0};
  opts.probe_timeout = 50ms;
  opts.browser_data_folder = home.path();
  auto adapter = std::make_shared<adapters::ableton::Adapter>("127.0.0.1", recorder.port(), opts);
  // Connected first, so the bridge device's probe puts its tools among those walked.
  ASSERT_TRUE(adapter->Connect(Context::Background()).ok());
  ASSERT_TRUE(adapter->GetCapabilities().has_vst_bridge);
  Session session(adapter, nullptr, "Ableton Live");
  Walk(kLive, session, recorder);
}

// The FL Studio adapter with both links: the one under test misbehaves, the other is healthy.
void WalkFl(const Wire& wire, bool script_faulty) {
  Recorder script(kScript, script_faulty), plugin(kPlugin, !script_faulty);
  auto ports = midi::ParseLoopbackPorts("Velarion (A)=127.0.0.1:" + std::to_string(script.port()));
  ASSERT_TRUE(ports.ok());
  auto connection = fl::NewMidiConnection(midi::NewLoopbackMidiSystem(*ports));
  auto adapter = fl::NewAdapter(connection, fl::TCPOptions{"127.0.0.1", plugin.port(), {}});
  Session session(adapter, nullptr, "FL Studio");
  Walk(wire, session, script_faulty ? script : plugin);
}

TEST(EveryToolOnEachLink, FlStudioControllerScript) { WalkFl(kScript, true); }
TEST(EveryToolOnEachLink, FlStudioBridgePlugin) { WalkFl(kPlugin, false); }

// The user's usual order: the engine is serving before the bridge plug-in is added in FL
// Studio. Note writing works once the plug-in listens, with no restart, and the walk holds
// on the link taken up late.
TEST(EveryToolOnEachLink, FlStudioBridgePluginThatStartsAfterTheEngine) {
  Recorder script(kScript, false);
  const int plugin_port = velarion::testing::FreePort();
  auto ports = midi::ParseLoopbackPorts("Velarion (A)=127.0.0.1:" + std::to_string(script.port()));
  ASSERT_TRUE(ports.ok());
  auto connection = fl::NewMidiConnection(midi::NewLoopbackMidiSystem(*ports));
  auto adapter = fl::NewAdapter(connection, fl::TCPOptions{"127.0.0.1", plugin_port, {}});
  Session session(adapter, nullptr, "FL Studio");
  const json notes = {
      {"track_index", 1}, {"clip_index", 1}, {"notes", {{{"pitch", 60}, {"start_time", 0}, {"duration", 1}}}}};
  auto before = session.CallTool(Context::Background(), "add_notes", notes);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->value("status", ""), "error") << before->dump();
  EXPECT_NE(before->dump().find("is not connected"), std::string::npos) << before->dump();
  EXPECT_FALSE(adapter->GetCapabilities().can_write_notes);

  Recorder plugin(kPlugin, true, plugin_port);
  plugin.Begin(Mode::kSuccess);
  auto after = session.CallTool(Context::Background(), "add_notes", notes);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->value("status", ""), "ok") << after->dump();
  auto sent = plugin.Commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().request.value("command", sent.back().request.value("type", "")), "write_notes")
      << sent.back().request.dump();
  EXPECT_TRUE(adapter->GetCapabilities().can_write_notes) << "the interface's tools include note writing again";
  Walk(kPlugin, session, plugin);
}

}  // namespace
}  // namespace velarion::session
