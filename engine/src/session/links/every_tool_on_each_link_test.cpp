// Every tool the engine offers for a DAW, called through the session's tool path against a
// recording stand-in of that DAW's link (and of Live's bridge device) that answers badly:
// without a status, with an empty success, with a refusal of each command a tool sends in
// turn, with a garbled line, or not at all while staying connected past the call's deadline.
// A tool reads as done only when every command it sent was answered with a success; a read
// answered empty gives no figures; a change left unanswered is reported with an unknown
// outcome and no change follows it; and no command goes out with an index the DAW never gave.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/ableton/adapter.h"
#include "adapters/ableton/fake_vst_device.h"
#include "adapters/ableton/osc.h"
#include "adapters/ableton/vst_bridge.h"
#include "adapters/flstudio/adapter.h"
#include "adapters/flstudio/midi_connection.h"
#include "adapters/flstudio/testing/fakes.h"
#include "adapters/reaper/adapter.h"
#include "adapters/strudel/adapter.h"
#include "midi/loopback_midi.h"
#include "session/session.h"
#include "state/store.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"
#include "tools/registry.h"
#include "tools/testing/typical_call.h"
#include "tools/tool_sets.h"

namespace velarion::session {
namespace {

using nlohmann::json;
using velarion::testing::FakeLinePeer;
using namespace std::chrono_literals;
namespace fl = adapters::flstudio;

// kSilentNth leaves one command (the Nth) unanswered and carries out the others.
enum class Mode { kSuccess, kNoStatus, kEmpty, kStatusOnly, kRefuseNth, kGarbled, kSilent, kSilentNth };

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
    {Mode::kStatusOnly, "a success status and nothing else", false},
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
  json status_only = {{"status", "ok"}};  // the body of a reply that says only "ok"

  std::string Reply(const json& request, json body) const {
    if (echoes_id) body["id"] = IdOf(request);
    return body.dump();
  }
  std::string Refusal(const json& request) const {
    return Reply(request, {{"status", "error"}, {"message", "REFUSED"}});
  }
  std::string NoStatus(const json& request) const { return Reply(request, no_status); }
  std::string Empty(const json& request) const { return Reply(request, json::object()); }
  std::string StatusOnly(const json& request) const { return Reply(request, status_only); }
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

// The same extension numbering every new track and FX alike, so that two calls that do
// the same thing are answered alike.
const Wire kReaperSteady = [] {
  Wire wire = kReaper;
  wire.ack = [](const json& r) {
    json reply = json::parse(kReaper.ack(r));
    if (reply.contains("index")) reply["index"] = 2;
    if (reply.contains("fx_index")) reply["fx_index"] = 0;
    return reply.dump();
  };
  return wire;
}();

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
    {{"status", "success"}, {"result", {{"status", "ok"}}}},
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
    {{"status", "ok"}, {"result", {{"status", "ok"}}}},
};

const Wire kPlugin{
    "FL Studio bridge plug-in",
    false,
    false,
    false,
    true,
    {{"result", json::object()}},
    [](const json& r) { return FakeLinePeer::Action(fl::testing::FakePlugin::Answer(r.dump())).replies[0]; },
    {{"status", "ok"}, {"result", {{"status", "ok"}}}},
};

bool Changes(const json& request);

// An FL Studio adapter whose controller script answers over loopback MIDI at `script_port`
// and whose bridge plug-in listens at `plugin_port`.
std::shared_ptr<fl::Adapter> FlAdapter(int script_port, int plugin_port) {
  auto ports = midi::ParseLoopbackPorts("Velarion (A)=127.0.0.1:" + std::to_string(script_port));
  if (!ports.ok()) throw std::runtime_error(ports.error().text());
  return fl::NewAdapter(fl::NewMidiConnection(midi::NewLoopbackMidiSystem(*ports)),
                        fl::TCPOptions{"127.0.0.1", plugin_port, {}});
}

// A stand-in that answers each line as the mode says and records what each call sent.
class Recorder {
 public:
  Recorder(const Wire& wire, bool faulty, int port = 0)
      : wire_(wire), faulty_(faulty), peer_([this](const std::string& l) { return Answer(l); }, "127.0.0.1", port) {}

  int port() const { return peer_.port(); }
  // Starts a call: the mode, and for a refusal or a silence the command (from 1) it meets.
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
          case Mode::kStatusOnly:
            reply = wire_.StatusOnly(request);
            // It acknowledges a change; it answers no read.
            commands_.back().answered_ok = Changes(request);
            break;
          case Mode::kGarbled:
            reply = R"({"status":"ok","resu)";
            break;
          case Mode::kSilent:
            return a;
          case Mode::kSilentNth:
            if (n == refuse_) return a;
            reply = wire_.ack(request);
            commands_.back().answered_ok = true;
            break;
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
      case Mode::kStatusOnly:
        recorder_.commands_.back().answered_ok = !adapters::ableton::BridgeAddressOnlyReads(address);
        return {Encoded({{"status", "ok"}})};
      case Mode::kGarbled:
        return {"!!!!"};
      case Mode::kSilent:
        return {};
      case Mode::kSilentNth:
        if (n == recorder_.refuse_) return {};
        return ok();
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
        // A read answered with a status and nothing else carries none of its data: a tool
        // that only read gives no figures from it.
        if (row.mode == Mode::kStatusOnly && done && !sent.empty() && result->contains("data") &&
            std::none_of(sent.begin(), sent.end(), [](const auto& s) { return Changes(s.request); })) {
          ADD_FAILURE() << where << "reads as done on replies that carry only a status: " << result->dump();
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
            // What may have been done is never said not to have been.
            if (text.find("did not") != std::string::npos) {
              ADD_FAILURE() << where << "says \"did not\" of an unknown outcome: " << text;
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

// The commands one call sent, without the ids the wire numbers them by.
std::vector<json> SentWithoutIds(const Recorder& recorder) {
  std::vector<json> out;
  for (const auto& s : recorder.Commands()) {
    json request = s.request;
    request.erase("id");
    out.push_back(std::move(request));
  }
  return out;
}

// One call of a tool: the commands it sent, without the ids the wire numbers them by, and
// its reply.
using Outcome = std::pair<std::vector<json>, json>;
using CallFunc = std::function<Outcome(const std::string& tool, const json& args)>;

// Every optional argument of every tool the DAW offers, sent as null, acts exactly as the
// call that leaves it out: the same commands reach the stand-in and the same reply comes
// back. Clients that mark optional parameters nullable send exactly that null.
void WalkNulls(const std::string& daw, const tools::CapabilityChecker* checker, const CallFunc& call) {
  auto defs = tools::Registry::Global().ListFiltered("", checker);
  size_t arguments = 0;
  for (const auto& def : defs) {
    if (def->category == "education") continue;
    const json* properties = Find(def->parameters, "properties");
    ASSERT_NE(properties, nullptr) << def->name;
    std::set<std::string> required;
    if (const json* r = Find(def->parameters, "required")) {
      for (const auto& key : *r) required.insert(key.get<std::string>());
    }
    json typical = TypicalCall(*def);
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      if (required.contains(it.key())) continue;
      json without = typical;
      without.erase(it.key());
      json with_null = typical;
      with_null[it.key()] = nullptr;
      auto [sent_without, reply_without] = call(def->name, without);
      auto [sent_null, reply_null] = call(def->name, with_null);
      std::string where = daw + ", " + def->name + ", " + it.key() + " as null: ";
      EXPECT_EQ(json(sent_null), json(sent_without)) << where;
      EXPECT_EQ(reply_null, reply_without) << where;
      ++arguments;
    }
  }
  EXPECT_GT(arguments, 100u) << daw;
  std::printf("%s: %zu optional arguments sent as null\n", daw.c_str(), arguments);
}

// The calls of the null walk on a link whose stand-in answers every command with success.
CallFunc OnLink(Session& session, Recorder& recorder) {
  return [&session, &recorder](const std::string& tool, const json& args) {
    recorder.Begin(Mode::kSuccess);
    auto result = session.CallTool(Context::Background(), tool, args);
    json reply = result.ok() ? *result : json{{"error", result.error().text()}};
    return Outcome{SentWithoutIds(recorder), reply};
  };
}

void WalkNulls(const Wire& wire, Session& session, Recorder& recorder) {
  auto commander = session.CurrentCommander();
  WalkNulls(wire.name, commander.get(), OnLink(session, recorder));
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

TEST(EveryToolOnEachLink, ReaperExtensionNullIsAbsent) {
  velarion::testing::TempDir home;
  Recorder recorder(kReaperSteady, false);
  adapters::reaper::AdapterOptions opts;
  opts.drum_folder = home.path() + "/drums";
  auto adapter = std::make_shared<adapters::reaper::Adapter>("127.0.0.1", recorder.port(), opts);
  Session session(adapter, nullptr, "REAPER");
  WalkNulls(kReaperSteady, session, recorder);
}

// A Live link whose bridge device answers. The probe may wait as long as a loaded machine
// needs: the device is there, and a probe that gives up early leaves its tools out.
std::shared_ptr<adapters::ableton::Adapter> LiveWithBridge(const velarion::testing::TempDir& home,
                                                           const Recorder& recorder, const BridgeDevice& bridge) {
  adapters::ableton::AdapterOptions opts;
  opts.bridge_ports = {bridge.port(), 0};
  opts.probe_timeout = 5s;
  opts.browser_data_folder = home.path();
  return std::make_shared<adapters::ableton::Adapter>("127.0.0.1", recorder.port(), opts);
}

TEST(EveryToolOnEachLink, LiveRemoteScript) {
  velarion::testing::TempDir home;
  Recorder recorder(kLive, true);
  BridgeDevice bridge(recorder);
  auto adapter = LiveWithBridge(home, recorder, bridge);
  // Connected first, so the bridge device's probe puts its tools among those walked.
  ASSERT_TRUE(adapter->Connect(Context::Background()).ok());
  ASSERT_TRUE(adapter->GetCapabilities().has_vst_bridge);
  Session session(adapter, nullptr, "Ableton Live");
  Walk(kLive, session, recorder);
}

TEST(EveryToolOnEachLink, LiveRemoteScriptNullIsAbsent) {
  velarion::testing::TempDir home;
  Recorder recorder(kLive, false);
  adapters::ableton::AdapterOptions opts;
  opts.bridge_ports = {9, 0};
  opts.probe_timeout = 50ms;
  opts.browser_data_folder = home.path();
  auto adapter = std::make_shared<adapters::ableton::Adapter>("127.0.0.1", recorder.port(), opts);
  Session session(adapter, nullptr, "Ableton Live");
  WalkNulls(kLive, session, recorder);
}

// The FL Studio adapter with both links: the one under test misbehaves, the other is healthy.
// With `nulls`, both are healthy and the null walk runs instead, recording the plug-in's
// link, which carries the notes and the mixer.
void WalkFl(const Wire& wire, bool script_faulty, bool nulls = false) {
  Recorder script(kScript, script_faulty && !nulls), plugin(kPlugin, !script_faulty && !nulls);
  auto adapter = FlAdapter(script.port(), plugin.port());
  Session session(adapter, nullptr, "FL Studio");
  if (nulls) {
    WalkNulls(wire, session, script_faulty ? script : plugin);
  } else {
    Walk(wire, session, script_faulty ? script : plugin);
  }
}

TEST(EveryToolOnEachLink, FlStudioControllerScript) { WalkFl(kScript, true); }
TEST(EveryToolOnEachLink, FlStudioBridgePlugin) { WalkFl(kPlugin, false); }
TEST(EveryToolOnEachLink, FlStudioControllerScriptNullIsAbsent) { WalkFl(kScript, true, true); }
TEST(EveryToolOnEachLink, FlStudioBridgePluginNullIsAbsent) { WalkFl(kPlugin, false, true); }

// Each command one call sent on either FL Studio link, as "type params".
std::vector<std::string> Lines(const Recorder& script, const Recorder& plugin) {
  std::vector<std::string> out;
  for (const Recorder* link : {&script, &plugin}) {
    for (const auto& s : link->Commands()) {
      out.push_back(s.request.value("type", "") + " " + s.request.value("params", json::object()).dump());
    }
  }
  return out;
}

// FL Studio keeps a loop mode but no loop region, and its note write carries no mute: the
// mode switches with `enabled` alone and the answer names no region, a region is refused
// with that advice, and a muted note is refused before anything is written.
TEST(EveryToolOnEachLink, FlStudioSwitchesItsLoopModeAndRefusesMutedNotes) {
  Recorder script(kScript, false), plugin(kPlugin, false);
  auto adapter = FlAdapter(script.port(), plugin.port());
  Session session(adapter, nullptr, "FL Studio");
  const json note = {{"pitch", 60}, {"start_time", 0}, {"duration", 1}};
  json muted = note;
  muted["mute"] = true;
  struct Case {
    std::string tool;
    json args;
    std::string status;
    std::string content;             // the reply's text holds it
    std::vector<std::string> sent;   // each is in one line sent
    std::vector<std::string> never;  // none is
    std::optional<size_t> sent_count;
  };
  const std::vector<Case> cases = {
      {"set_loop", {{"enabled", true}}, "ok", "Loop mode switched on", {R"(set_loop_mode {"mode":1})"}, {}, 1},
      {"set_loop", {{"enabled", false}}, "ok", "Loop mode switched off", {R"(set_loop_mode {"mode":0})"}, {}, 1},
      {"set_loop",
       {{"start", 8}, {"length", 4}, {"enabled", true}},
       "error",
       "FL Studio keeps no loop region, only its loop mode: call set_loop with enabled alone to switch it; nothing "
       "was changed",
       {},
       {},
       0},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 0}, {"notes", {note, muted}}},
       "error",
       "FL Studio cannot write a muted note (note 1, pitch 60 at beat 0); nothing was written",
       {},
       {"write_notes"},
       std::nullopt},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 0}, {"notes", {note}}},
       "ok",
       "Added 1 notes",
       {R"("velocity":100)"},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    script.Begin(Mode::kSuccess);
    plugin.Begin(Mode::kSuccess);
    auto result = session.CallTool(Context::Background(), c.tool, c.args);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->value("status", ""), c.status) << result->dump();
    EXPECT_NE(result->value("content", result->value("message", "")).find(c.content), std::string::npos)
        << result->dump();
    auto lines = Lines(script, plugin);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    for (const auto& want : c.sent) EXPECT_NE(all.find(want), std::string::npos) << want << " in:\n" << all;
    for (const auto& never : c.never) EXPECT_EQ(all.find(never), std::string::npos) << never << " in:\n" << all;
    if (c.sent_count) {
      EXPECT_EQ(lines.size(), *c.sent_count) << all;
    }
  }
}

// Strudel's stand-in is the page's end of the engine's broadcast. Each rig is a fresh
// adapter holding two patterns of notes, so that no call sees what an earlier one made.
struct StrudelRig {
  explicit StrudelRig(state::Store* store = nullptr) {
    std::shared_ptr<adapters::DAWAdapter> made =
        adapters::strudel::NewAdapter([this](const ContextPtr&, const json& message) {
          std::lock_guard lock(mu);
          sent.push_back(message);
          return Status::Ok();
        });
    adapter = made;
    auto ctx = Context::Background();
    EXPECT_TRUE(adapter->Connect(ctx).ok());
    for (const char* name : {"drums", "keys"}) EXPECT_TRUE(adapter->CreateMIDITrack(ctx, -1, name).ok());
    records::Note n;
    n.pitch = 48;
    n.duration = 1;
    n.velocity = 90;
    EXPECT_TRUE(adapter->AddNotes(ctx, 1, 0, {n}).ok());
    Take();
    session = std::make_unique<Session>(adapter, store, "Strudel");
  }
  std::vector<json> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<json> sent;
  std::shared_ptr<adapters::DAWAdapter> adapter;
  std::unique_ptr<Session> session;
};

TEST(EveryToolOnEachLink, StrudelNullIsAbsent) {
  StrudelRig offer;
  auto commander = offer.session->CurrentCommander();
  WalkNulls("Strudel", commander.get(), [](const std::string& tool, const json& args) {
    StrudelRig rig;
    auto result = rig.session->CallTool(Context::Background(), tool, args);
    json reply = result.ok() ? *result : json{{"error", result.error().text()}};
    return Outcome{rig.Take(), reply};
  });
}

// remove_notes on Strudel takes out the notes starting in its span whose pitches lie in its
// range (both ends counted, as the tool says), from the notes the engine keeps for the
// pattern, and answers how many it took.
TEST(EveryToolOnEachLink, StrudelRemoveNotesTakesOutItsSpanAndCountsIt) {
  velarion::testing::TempDir home;
  auto store = state::Store::NewStore(home.path() + "/state.db");
  ASSERT_TRUE(store.ok()) << store.error().text();
  StrudelRig rig(store->get());
  auto call = [&](const std::string& tool, const json& args) {
    auto result = rig.session->CallTool(Context::Background(), tool, args);
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : json();
  };
  json notes = json::array();
  for (auto [pitch, start] : {std::pair{60, 0}, {64, 1}, {67, 2}, {72, 2.5}, {62, 3}}) {
    notes.push_back({{"pitch", pitch}, {"start_time", start}, {"duration", 0.5}});
  }
  ASSERT_EQ(call("add_notes", {{"track_index", 1}, {"clip_index", 0}, {"notes", notes}})["status"], "ok");
  json removed = call("remove_notes", {{"track_index", 1},
                                       {"clip_index", 0},
                                       {"start", 1},
                                       {"end", 3},
                                       {"pitch_start", 60},
                                       {"pitch_end", 67},
                                       {"confirm", true}});
  EXPECT_EQ(removed["status"], "ok") << removed.dump();
  EXPECT_EQ(removed.value("content", ""),
            "Removed 2 notes from beat 1.00 to 3.00 (pitch 60-67). Snapshot saved, use restore_clip_notes to undo.");
  json left = call("get_clip_notes", {{"track_index", 1}, {"clip_index", 0}});
  std::vector<int64_t> pitches;
  for (const auto& n : left["data"]["items"]) pitches.push_back(std::llround(n["pitch"].get<double>()));
  EXPECT_EQ(pitches, (std::vector<int64_t>{48, 60, 72, 62})) << left.dump();
}

// What a tool's failure says when the DAW's link or the tool itself turns the call down
// whatever the DAW would answer: no such command there, no way to do it on that DAW.
const std::regex kRefusal(
    "cannot |not supported|not directly supported|does not support|only available in Strudel mode|"
    "only supported on |(Strudel|REAPER) has no |Strudel keeps no |not available on Strudel|unhandled command");

// Every tool a DAW is offered, called as a model ordinarily calls it against a stand-in
// that carries out every command: the ones turned down all the same are the ones the
// engine's own link or tool refuses on that DAW whatever the arguments, and the tool table
// that lessons and lesson turns are narrowed by says exactly those do not work there.
void ExpectToolTableNamesEveryRefusal(const std::string& daw, Session& session) {
  auto commander = session.CurrentCommander();
  auto defs = tools::Registry::Global().ListFiltered("", commander.get());
  ASSERT_GT(defs.size(), 40u) << daw;
  // Arguments a typical call leaves out but the tool needs before it reaches the link.
  const std::map<std::string, json> needs = {
      {"snapshot_device", {{"snapshot_name", "a"}}},
      {"set_device_parameters_batch", {{"parameters", json::array({{{"name", "cutoff"}, {"value", 0.5}}})}}},
      {"write_midi_grid", {{"grid", "KK|x---x---x---x---|"}}},
      {"set_loop", {{"start", 0}, {"length", 4}, {"enabled", true}}},
      {"add_notes", {{"notes", json::array({{{"pitch", 60}, {"start_time", 0}, {"duration", 1}}})}}},
  };
  // What the table withholds although the link sends it: FL Studio's link cannot read notes
  // back, so an edit of notes in place could never be checked, and its controller script is
  // not known to carry one out.
  const std::set<std::string> withheld =
      daw == "FL Studio" ? std::set<std::string>{"transpose_notes", "quantize_notes"} : std::set<std::string>{};
  size_t refused = 0;
  for (const auto& def : defs) {
    if (def->category == "education" || def->name == "raw_command") continue;
    json args = TypicalCall(*def);
    if (auto more = needs.find(def->name); more != needs.end()) args.update(more->second);
    auto result = session.CallTool(Context::Background(), def->name, args);
    ASSERT_TRUE(result.ok()) << daw << ", " << def->name;
    const std::string text = result->value("message", "") + " " + result->value("content", "");
    // Strudel has no browser: a search there finds nothing, whatever it looks for.
    const bool turned_down =
        (result->value("status", "") == "error" && std::regex_search(text, kRefusal)) ||
        (daw == "Strudel" && def->name == "search_browser" && text.find("No results found") != std::string::npos);
    refused += turned_down;
    EXPECT_FALSE(turned_down && withheld.count(def->name)) << daw << ", " << def->name << " is refused by the link";
    EXPECT_EQ(tools::ToolWorksOn(def->name, daw), !turned_down && !withheld.count(def->name))
        << daw << ", " << def->name << ": " << text.substr(0, 300);
  }
  std::printf("%s: %zu tools, %zu always refused\n", daw.c_str(), defs.size(), refused);
}

// A state store in `home`, where the note tools keep their snapshots.
std::unique_ptr<state::Store> StoreIn(const velarion::testing::TempDir& home) {
  auto store = state::Store::NewStore(home.path() + "/state.db");
  EXPECT_TRUE(store.ok()) << store.error().text();
  return store.ok() ? std::move(*store) : nullptr;
}

TEST(EveryToolOnEachLink, ToolTableNamesWhatReaperRefuses) {
  velarion::testing::TempDir home;
  auto store = StoreIn(home);
  Recorder recorder(kReaper, false);
  adapters::reaper::AdapterOptions opts;
  opts.drum_folder = home.path() + "/drums";
  auto adapter = std::make_shared<adapters::reaper::Adapter>("127.0.0.1", recorder.port(), opts);
  Session session(adapter, store.get(), "REAPER");
  ExpectToolTableNamesEveryRefusal("REAPER", session);
}

TEST(EveryToolOnEachLink, ToolTableNamesWhatLiveRefuses) {
  velarion::testing::TempDir home;
  Recorder recorder(kLive, false);
  BridgeDevice bridge(recorder);
  auto adapter = LiveWithBridge(home, recorder, bridge);
  ASSERT_TRUE(adapter->Connect(Context::Background()).ok());
  auto store = StoreIn(home);
  Session session(adapter, store.get(), "Ableton Live");
  ExpectToolTableNamesEveryRefusal("Ableton Live", session);
}

TEST(EveryToolOnEachLink, ToolTableNamesWhatFlStudioRefuses) {
  velarion::testing::TempDir home;
  auto store = StoreIn(home);
  Recorder script(kScript, false), plugin(kPlugin, false);
  auto adapter = FlAdapter(script.port(), plugin.port());
  Session session(adapter, store.get(), "FL Studio");
  ExpectToolTableNamesEveryRefusal("FL Studio", session);
}

TEST(EveryToolOnEachLink, ToolTableNamesWhatStrudelRefuses) {
  velarion::testing::TempDir home;
  auto store = StoreIn(home);
  StrudelRig rig(store.get());
  ExpectToolTableNamesEveryRefusal("Strudel", *rig.session);
}

// The user's usual order: the engine is serving before the bridge plug-in is added in FL
// Studio. Note writing works once the plug-in listens, with no restart, and the walk holds
// on the link taken up late.
TEST(EveryToolOnEachLink, FlStudioBridgePluginThatStartsAfterTheEngine) {
  Recorder script(kScript, false);
  const int plugin_port = velarion::testing::FreePort();
  auto adapter = FlAdapter(script.port(), plugin_port);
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

// A call of a tool that sends several changes, and what its reply must hold whichever of
// them stops it.
struct MultiStep {
  std::string tool;
  json args;
  // Any one of these names what went in before the step, any one what was not attempted.
  std::vector<std::string> before = {"before it"};
  std::vector<std::string> after = {"not attempted", "not sent"};
  // A refused step is followed by another way of doing it, which may go in.
  bool falls_back = false;
};

// A generator names the clip it made, and that no note was written after a failed create.
const std::vector<std::string> kGeneratorBefore = {"before it"};
const std::vector<std::string> kGeneratorAfter = {"not attempted", "no notes were written", "nothing was written"};

bool HoldsAny(const std::string& text, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const auto& w) { return text.find(w) != std::string::npos; });
}

std::string TextOf(const json& result) { return result.value("content", "") + result.value("message", ""); }

// Each multi-step call stopped at each of its changes in turn, refused or left unanswered:
// the reply names what went in before that step (when anything did) and what was not
// attempted (when anything was left), never says "did not" of an unknown outcome, and no
// change is sent after one. A read on the way is not a step of the change.
void WalkSteps(const std::string& daw, Session& session, Recorder& recorder, const std::vector<MultiStep>& calls) {
  for (const auto& c : calls) {
    recorder.Begin(Mode::kSuccess);
    auto all_well = session.CallTool(Context::Background(), c.tool, c.args);
    ASSERT_TRUE(all_well.ok());
    ASSERT_NE(all_well->value("status", ""), "error") << daw << ", " << c.tool << ": " << all_well->dump();
    const auto planned = recorder.Commands();
    size_t changes = 0;
    for (size_t n = 1; n <= planned.size(); ++n) {
      if (!Changes(planned[n - 1].request)) continue;
      ++changes;
      bool before = false, after = false;
      for (size_t k = 0; k < planned.size(); ++k) {
        if (!Changes(planned[k].request)) continue;
        before = before || k + 1 < n;
        after = after || k + 1 > n;
      }
      for (Mode mode : {Mode::kRefuseNth, Mode::kSilentNth}) {
        const bool silent = mode == Mode::kSilentNth;
        const std::string where =
            daw + ", " + c.tool + ", " + planned[n - 1].request.dump() + (silent ? " unanswered" : " refused") + ": ";
        recorder.Begin(mode, static_cast<int>(n));
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), silent ? 1500ms : 10s);
        auto result = session.CallTool(ctx, c.tool, c.args);
        cancel();
        ASSERT_TRUE(result.ok()) << where;
        const std::string text = TextOf(*result);
        if (!silent && c.falls_back && result->value("status", "") != "error") continue;
        EXPECT_EQ(result->value("status", ""), "error") << where << result->dump();
        if (before) {
          EXPECT_TRUE(HoldsAny(text, c.before)) << where << text;
        }
        if (after) {
          EXPECT_TRUE(HoldsAny(text, c.after)) << where << text;
        }
        if (!silent) continue;
        EXPECT_NE(text.find("unknown"), std::string::npos) << where << text;
        EXPECT_EQ(text.find("did not"), std::string::npos) << where << text;
        auto sent = recorder.Commands();
        for (size_t k = n; k < sent.size(); ++k) {
          EXPECT_FALSE(Changes(sent[k].request)) << where << "sent " << sent[k].request.dump() << " after it";
        }
      }
    }
    EXPECT_GE(changes, 2u) << daw << ", " << c.tool << " is not a multi-step call";
  }
}

const json kThreeParameters = {
    {"track_index", 0},
    {"device_index", 0},
    {"parameters",
     {{{"name", "Cutoff"}, {"value", 0.1}}, {{"name", "Drive"}, {"value", 0.2}}, {{"name", "Mix"}, {"value", 0.3}}}}};
const json kWholeMixer = {{"track_index", 0}, {"volume", 0.5}, {"pan", 0.2}, {"mute", true}, {"solo", false}};
const json kClipLoop = {{"track_index", 0}, {"clip_index", 0}, {"looping", true}, {"loop_start", 0}, {"loop_end", 4}};

// REAPER's extension with two tracks, for the tools that look the track up first.
const Wire kReaperTwoTracks = [] {
  Wire wire = kReaperSteady;
  wire.ack = [](const json& r) {
    json reply = json::parse(kReaperSteady.ack(r));
    const std::string type = r.value("type", "");
    const json tracks = {{{"index", 0}, {"name", "Drums"}}, {{"index", 1}, {"name", "Bass"}}};
    if (type == "get_track_info") reply.update({{"index", 0}, {"name", "Drums"}});
    if (type == "get_tracks") reply["tracks"] = tracks;
    if (type == "get_device_parameters") {
      reply["parameters"] = json::array();
      int index = 0;
      for (const char* name : {"Cutoff", "Drive", "Mix"}) {
        reply["parameters"].push_back({{"index", index++}, {"name", name}, {"value", 0.5}, {"min", 0}, {"max", 1}});
      }
    }
    return reply.dump();
  };
  return wire;
}();

TEST(MultiStepReplies, ReaperExtension) {
  velarion::testing::TempDir home;
  Recorder recorder(kReaperTwoTracks, true);
  adapters::reaper::AdapterOptions opts;
  opts.drum_folder = home.path() + "/drums";
  auto adapter = std::make_shared<adapters::reaper::Adapter>("127.0.0.1", recorder.port(), opts);
  auto store = StoreIn(home);
  Session session(adapter, store.get(), "REAPER");
  WalkSteps("REAPER", session, recorder,
            {{"set_mixer", kWholeMixer},
             {"set_device_parameters_batch", kThreeParameters},
             {"load_drum_kit", {{"track_index", 0}, {"kit", "808"}, {"sounds", {"kick", "snare"}}}},
             {"generate_drum_pattern", {{"track_index", 0}, {"clip_index", 0}}, kGeneratorBefore, kGeneratorAfter},
             {"write_midi_grid",
              {{"track_index", 0}, {"clip_index", 0}, {"grid", "C4|o-o-|"}},
              kGeneratorBefore,
              kGeneratorAfter}});
}

// Live's answers carry what each next step needs: where a track went, what a search found.
const Wire kLiveTelling = [] {
  Wire wire = kLive;
  wire.ack = [](const json& r) {
    const std::string type = r.value("type", "");
    json result = json::object();
    if (IsSessionRead(r)) result = {{"tempo", 120}, {"track_count", 2}};
    if (type == "create_midi_track") result = {{"index", 2}};
    if (type == "get_track_info") result = {{"name", "Bass"}, {"index", 0}};
    if (type == "search_browser") {
      result = {{"results",
                 {{{"name", "Analog"}, {"uri", "query:Synths#Analog"}, {"is_device", true}, {"is_loadable", true}}}}};
    }
    return json{{"status", "success"}, {"result", result}}.dump();
  };
  return wire;
}();

TEST(MultiStepReplies, LiveRemoteScript) {
  velarion::testing::TempDir home;
  Recorder recorder(kLiveTelling, true);
  BridgeDevice bridge(recorder);
  auto adapter = LiveWithBridge(home, recorder, bridge);
  ASSERT_TRUE(adapter->Connect(Context::Background()).ok());
  Session session(adapter, nullptr, "Ableton Live");
  WalkSteps("Live", session, recorder,
            {{"set_mixer", kWholeMixer},
             {"set_device_parameters_batch", kThreeParameters},
             {"set_clip_loop", kClipLoop},
             // set_view names the switch and each selection it made, and those it did not.
             {"set_view",
              {{"context", "note_editor"}, {"track_index", 0}, {"clip_index", 0}, {"device_index", 0}},
              {"before it", "View switched to"},
              {"not attempted", "not selected"}},
             {"ensure_view", {{"view", "browser"}}},
             // The track made is named as made ("Live created track 2", "the new track 2").
             {"create_instrument_track",
              {{"instrument_name", "Analog"}, {"track_name", "Bass"}},
              {"before it", "created track", "new track"},
              {"not attempted"},
              true},
             {"generate_drum_pattern", {{"track_index", 0}, {"clip_index", 0}}, kGeneratorBefore, kGeneratorAfter}});
}

// FL Studio writes a long part in lines of at most 2,000 notes: the first line unanswered,
// the other two are never sent, and the reply says so.
TEST(MultiStepReplies, FlStudioBridgePlugin) {
  Recorder script(kScript, false), plugin(kPlugin, true);
  auto adapter = FlAdapter(script.port(), plugin.port());
  Session session(adapter, nullptr, "FL Studio");
  json notes = json::array();
  for (int i = 0; i < 4096; ++i)
    notes.push_back({{"pitch", 36 + i % 48}, {"start_time", i * 0.25}, {"duration", 0.25}});
  const json call = {{"track_index", 0}, {"clip_index", 0}, {"notes", notes}};
  WalkSteps("FL Studio", session, plugin, {{"add_notes", call}});

  script.Begin(Mode::kSuccess);
  plugin.Begin(Mode::kSilentNth, 1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1500ms);
  auto result = session.CallTool(ctx, "add_notes", call);
  cancel();
  ASSERT_TRUE(result.ok());
  EXPECT_NE(TextOf(*result).find("lines 2-3 (2096 notes) were not sent"), std::string::npos) << result->dump();
  EXPECT_EQ(plugin.Commands().size(), 1u);
}

// FL Studio's step batch with clear_first, the row holding the user's steps 0, 4, 8 and
// 12 and the batch asking for 2, 6, 10 and 14, through the controller script's stand-in,
// with one of its commands refused or left unanswered. No user step is lost without a word.
TEST(MultiStepReplies, FlStudioStepBatchNeverClearsTheUsersStepsSilently) {
  struct Row {
    const char* label;
    std::string type;  // the command that meets the fault
    int step;          // ... for this step (-1: any)
    bool on;           // ... switching it on (or off)
    bool silent;       // unanswered rather than refused
    std::vector<std::string> says;
    std::vector<int> row_after;  // the steps on afterwards
  };
  const std::vector<Row> rows = {
      {"a refused write",
       "set_grid_bit",
       2,
       true,
       false,
       {"Failed to set step 2: ", "went in before it: steps 0, 4, 8, 12 cleared",
        "not attempted: setting steps 6, 10, 14", "The cleared steps 0, 4, 8, 12 went back on"},
       {0, 4, 8, 12}},
      {"an unanswered write",
       "set_grid_bit",
       6,
       true,
       true,
       {"Tried to set step 6: ", "unknown", "went in before it: steps 0, 4, 8, 12 cleared, step 2 set",
        "not attempted: setting steps 10, 14"},
       {2, 6}},
      {"a refused clear",
       "set_grid_bit",
       4,
       false,
       false,
       {"Failed to clear step 4: ", "went in before it: step 0 cleared",
        "not attempted: clearing steps 8, 12, setting steps 2, 6, 10, 14", "The cleared step 0 went back on"},
       {0, 4, 8, 12}},
      {"a refused row read",
       "get_grid_bits",
       -1,
       false,
       false,
       {"Failed to read the step row before clearing it: ", "nothing was changed"},
       {0, 4, 8, 12}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fl::testing::FakeScript script;
    std::mutex mu;
    std::vector<bool> grid(16, false);
    for (int i : {0, 4, 8, 12}) grid[static_cast<size_t>(i)] = true;
    std::vector<json> switches;
    auto faulty = [&](const json& q) {
      const json params = q.value("params", json::object());
      if (q.value("type", "") != r.type) return false;
      if (r.step < 0) return true;
      const json value = params.value("value", json(false));
      const bool on = value.is_boolean() ? value.get<bool>() : value == 1;
      return params.value("step", -1) == r.step && on == r.on;
    };
    auto refusal = [](const json& q) {
      return std::vector<std::string>{
          fl::testing::Frame({{"id", q.value("id", "")}, {"status", "error"}, {"message", "REFUSED"}})};
    };
    script.On("set_grid_bit", [&](const json& q) {
      std::lock_guard lock(mu);
      switches.push_back(q);
      if (faulty(q) && !r.silent) return refusal(q);
      // An unanswered switch is carried out; only its reply is lost.
      const json params = q.value("params", json::object());
      const json value = params.value("value", json(false));
      grid[static_cast<size_t>(params.value("step", 0))] = value.is_boolean() ? value.get<bool>() : value == 1;
      if (faulty(q)) return std::vector<std::string>{};
      return std::vector<std::string>{fl::testing::Frame(fl::testing::Ok(q.value("id", "")))};
    });
    script.On("get_grid_bits", [&](const json& q) {
      std::lock_guard lock(mu);
      if (faulty(q)) return refusal(q);
      return std::vector<std::string>{fl::testing::Frame(fl::testing::Ok(q.value("id", ""), {{"grid", grid}}))};
    });
    auto ports = midi::ParseLoopbackPorts(script.LoopbackSetting());
    ASSERT_TRUE(ports.ok());
    auto connection = fl::NewMidiConnection(midi::NewLoopbackMidiSystem(*ports));
    auto adapter = fl::NewAdapter(connection, fl::TCPOptions{"127.0.0.1", velarion::testing::FreePort(), {}});
    Session session(adapter, nullptr, "FL Studio");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), r.silent ? 1500ms : 10s);
    auto result =
        session.CallTool(ctx, "set_steps_batch", {{"channel", 0}, {"steps", {2, 6, 10, 14}}, {"clear_first", true}});
    cancel();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->value("status", ""), "error") << result->dump();
    const std::string text = TextOf(*result);
    for (const auto& want : r.says) EXPECT_NE(text.find(want), std::string::npos) << want << " in: " << text;
    EXPECT_EQ(text.find("did not"), std::string::npos) << text;
    std::lock_guard lock(mu);
    std::vector<int> on;
    for (size_t i = 0; i < grid.size(); ++i) {
      if (grid[i]) on.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(on, r.row_after);
    if (r.silent) {
      ASSERT_FALSE(switches.empty());
      EXPECT_TRUE(faulty(switches.back())) << "sent after the unanswered switch: " << switches.back().dump();
    }
  }
}

}  // namespace
}  // namespace velarion::session
