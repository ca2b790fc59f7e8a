// Each read tool, called through the session's tool path against a stand-in of each DAW's
// link that answers the read with only the keys the read requires: the reply carries no
// figure (a number or a flag) that the stand-in did not give. Indices and the count of the
// items listed are what the DAW implied by its list; every other figure must be one it sent,
// under its own key.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/ableton/adapter.h"
#include "adapters/flstudio/adapter.h"
#include "adapters/flstudio/midi_connection.h"
#include "adapters/flstudio/testing/fakes.h"
#include "adapters/reaper/adapter.h"
#include "midi/loopback_midi.h"
#include "session/session.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"

namespace velarion::session {
namespace {

using nlohmann::json;
using velarion::testing::FakeLinePeer;
using namespace std::chrono_literals;
namespace fl = adapters::flstudio;

// One read: the tool and its arguments, and the DAW command it sends with the least reply
// that command's read takes.
struct Read {
  std::string tool;
  json args;
  std::string command;
  json reply;
};

// How a link's peer wraps a reply body.
enum class Wire { kLive, kReaper, kFlScript, kFlPlugin };

// A peer answering each command from `replies` (an empty body for any other).
FakeLinePeer::Responder Answering(Wire wire, const std::map<std::string, json>* replies) {
  return [wire, replies](const std::string& line) {
    const bool sysex = wire == Wire::kFlScript;
    json request = json::parse(sysex ? fl::testing::PayloadOf(fl::testing::BytesOfHex(line)) : line, nullptr, false);
    FakeLinePeer::Action a;
    if (!request.is_object()) return a;
    auto it = replies->find(request.value("type", ""));
    json body = it == replies->end() ? json::object() : it->second;
    const std::string id = request.value("id", "unknown");
    switch (wire) {
      case Wire::kLive:
        a.replies.push_back(json{{"status", "success"}, {"result", body}}.dump());
        break;
      case Wire::kReaper:
        body["status"] = "ok";
        a.replies.push_back(body.dump());
        break;
      case Wire::kFlScript:
        a.replies.push_back(fl::testing::HexOf(fl::testing::Frame(fl::testing::Ok(id, body))));
        break;
      case Wire::kFlPlugin:
        a.replies.push_back(fl::testing::Ok(id, body).dump());
        break;
    }
    return a;
  };
}

// Every number and flag in `value`, with the key it sits under.
void Figures(const json& value, const std::string& key, std::vector<std::pair<std::string, json>>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) Figures(it.value(), it.key(), out);
  } else if (value.is_array()) {
    for (const auto& v : value) Figures(v, key, out);
  } else if (value.is_number() || value.is_boolean()) {
    out.emplace_back(key, value);
  }
}

// The figures of `got` that the stand-in's reply does not hold under the same key (the
// minimal replies carry no key the adapters rename).
std::vector<std::string> Invented(const json& got, const Read& read) {
  std::vector<std::pair<std::string, json>> given, shown;
  Figures(read.reply, "", given);
  Figures(got, "", shown);
  std::vector<std::string> out;
  for (const auto& [key, value] : shown) {
    if (key == "index" || key == "count") continue;
    bool found = false;
    for (const auto& g : given) {
      found = found || (g.first == key && g.second.is_boolean() == value.is_boolean() && g.second == value);
    }
    if (!found) out.push_back(key + "=" + value.dump());
  }
  return out;
}

void CheckReads(const std::string& daw, Session& session, std::map<std::string, json>& replies,
                const std::vector<Read>& reads) {
  for (const auto& read : reads) {
    // The session read that proves the link stays answered with its one required key.
    replies = {{"get_session_info", {{"tempo", 120}}}};
    replies[read.command] = read.reply;
    auto result = session.CallTool(Context::Background(), read.tool, read.args);
    const std::string where = daw + ", " + read.tool + " answered " + read.reply.dump() + ": ";
    ASSERT_TRUE(result.ok()) << where << result.error().text();
    ASSERT_EQ(result->value("status", ""), "ok") << where << result->dump();
    ASSERT_TRUE(result->contains("data")) << where << result->dump();
    auto invented = Invented((*result)["data"], read);
    std::string names;
    for (const auto& n : invented) names += " " + n;
    EXPECT_TRUE(invented.empty()) << where << "figures the DAW did not give:" << names << "\n" << result->dump();
  }
}

// The reads every DAW answers in the same words.
const json kTrack = {{"track_index", 0}};
const json kDevice = {{"track_index", 0}, {"device_index", 0}};

TEST(ReadsCarryOnlyWhatTheDawGave, LiveRemoteScript) {
  velarion::testing::TempDir home;
  std::map<std::string, json> replies;
  FakeLinePeer peer(Answering(Wire::kLive, &replies));
  adapters::ableton::AdapterOptions opts;
  opts.bridge_ports = {9, 0};
  opts.probe_timeout = 50ms;
  opts.browser_data_folder = home.path();
  auto adapter = std::make_shared<adapters::ableton::Adapter>("127.0.0.1", peer.port(), opts);
  Session session(adapter, nullptr, "Ableton Live");
  CheckReads("Live", session, replies,
             {
                 {"get_tracks", json::object(), "get_all_tracks_info", {{"tracks", {{{"name", "Bass"}}}}}},
                 {"get_track_info", kTrack, "get_track_info", {{"name", "Bass"}}},
                 {"get_mixer_state", kTrack, "get_track_info", {{"volume", 0.5}}},
                 {"get_session_info", json::object(), "get_session_info", {{"tempo", 120}}},
                 {"get_transport_state", json::object(), "get_session_info", {{"tempo", 120}}},
                 {"get_devices", kTrack, "get_track_info", {{"devices", {{{"name", "Operator"}}}}}},
                 {"get_track_devices", kTrack, "get_track_info", {{"devices", {{{"name", "Operator"}}}}}},
                 {"get_device_parameters", kDevice, "get_device_parameters", {{"parameters", {{{"name", "Cutoff"}}}}}},
             });
}

TEST(ReadsCarryOnlyWhatTheDawGave, ReaperExtension) {
  velarion::testing::TempDir home;
  std::map<std::string, json> replies;
  FakeLinePeer peer(Answering(Wire::kReaper, &replies));
  adapters::reaper::AdapterOptions opts;
  opts.drum_folder = home.path() + "/drums";
  auto adapter = std::make_shared<adapters::reaper::Adapter>("127.0.0.1", peer.port(), opts);
  Session session(adapter, nullptr, "REAPER");
  const json track = {{"tracks", {{{"index", 0}, {"name", "Kick"}}}}};
  CheckReads("REAPER", session, replies,
             {
                 {"get_tracks", json::object(), "get_tracks", track},
                 {"get_track_info", kTrack, "get_tracks", track},
                 {"get_mixer_state", kTrack, "get_mixer_state", {{"volume", 0}}},
                 {"get_session_info", json::object(), "get_session_info", {{"tempo", 120}}},
                 {"get_transport_state", json::object(), "get_session_info", {{"tempo", 120}}},
                 {"get_devices", kTrack, "get_devices", {{"devices", {{{"index", 0}, {"name", "ReaEQ"}}}}}},
                 {"get_device_parameters",
                  kDevice,
                  "get_device_parameters",
                  {{"parameters", {{{"index", 0}, {"name", "Gain"}}}}}},
             });
}

TEST(ReadsCarryOnlyWhatTheDawGave, FlStudio) {
  std::map<std::string, json> replies;
  FakeLinePeer script(Answering(Wire::kFlScript, &replies));
  FakeLinePeer plugin(Answering(Wire::kFlPlugin, &replies));
  auto ports = midi::ParseLoopbackPorts("Velarion (A)=127.0.0.1:" + std::to_string(script.port()));
  ASSERT_TRUE(ports.ok());
  auto connection = fl::NewMidiConnection(midi::NewLoopbackMidiSystem(*ports));
  auto adapter = fl::NewAdapter(connection, fl::TCPOptions{"127.0.0.1", plugin.port(), {}});
  Session session(adapter, nullptr, "FL Studio");
  const json channels = {{"channels", {{{"index", 0}, {"name", "Kick"}}}}};
  CheckReads(
      "FL Studio", session, replies,
      {
          {"get_tracks", json::object(), "get_channels", channels},
          {"get_track_info", kTrack, "get_channels", channels},
          {"get_mixer_state", kTrack, "get_mixer_track", {{"volume", 0.5}}},
          {"get_session_info", json::object(), "get_session_info", {{"tempo", 120}}},
          {"get_transport_state", json::object(), "get_session_info", {{"tempo", 120}}},
          {"get_devices", kTrack, "get_plugin_info", {{"name", "3x Osc"}}},
          {"get_device_parameters", kDevice, "get_plugin_params", {{"params", {{{"index", 0}, {"name", "Cutoff"}}}}}},
      });
}

}  // namespace
}  // namespace velarion::session
