#pragma once
// Test peers for the FL Studio links, built on the shared JSON-lines fake peer:
//  - FakeScript plays the FL Studio controller script at the far end of a loopback MIDI
//    cable (one hex line per SysEx message, F0 7D <JSON> F7), with a small model of a
//    project that tests can reshape or override per command;
//  - FakePlugin plays the bridge plug-in (JSON request lines, one reply line each).
// Header-only so that both the unit tests and the end-to-end tests, which do not link the
// adapter library, can use it; it speaks the wire protocol on its own.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_line_peer.h"

namespace velarion::adapters::flstudio::testing {

using nlohmann::json;
using velarion::testing::FakeLinePeer;

// Raw bytes of SysEx messages, kept in std::string for easy literals.
inline std::string Frame(const json& object) {
  // The real script writes 7-bit JSON (ASCII with \u escapes), as SysEx requires.
  return "\xF0\x7D" + object.dump(-1, ' ', /*ensure_ascii=*/true) + "\xF7";
}

inline std::string HexOf(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

inline std::string BytesOfHex(const std::string& line) {
  std::string out;
  int high = -1;
  for (char c : line) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// The JSON text between F0 7D and F7.
inline std::string PayloadOf(const std::string& frame) {
  size_t begin = frame.rfind("\xF0\x7D", 0) == 0 ? 2 : 0;
  size_t end = !frame.empty() && static_cast<unsigned char>(frame.back()) == 0xF7 ? frame.size() - 1 : frame.size();
  return end > begin ? frame.substr(begin, end - begin) : std::string();
}

inline json Ok(const std::string& id, json result = json::object()) {
  return {{"id", id}, {"status", "ok"}, {"result", std::move(result)}};
}

// The whole reply cut into `parts` chunk objects, in chunk order.
inline std::vector<json> Chunks(const json& reply, int parts) {
  std::string text = reply.dump(-1, ' ', true);
  std::vector<json> out;
  size_t step = (text.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
  for (int i = 0; i < parts; ++i) {
    size_t from = std::min(text.size(), static_cast<size_t>(i) * step);
    out.push_back({{"id", reply["id"]}, {"_c", i}, {"_t", parts}, {"_d", text.substr(from, step)}});
  }
  return out;
}

class FakeScript {
 public:
  // Returns the raw messages (bytes) to send back for one request.
  using Handler = std::function<std::vector<std::string>(const json& request)>;

  FakeScript() : peer_([this](const std::string& line) { return OnLine(line); }) {
    session_ = {{"tempo", 120}, {"playing", false}, {"channel_count", 2}};
    channels_ = json::array({{{"index", 0}, {"name", "Kick"}}, {{"index", 1}, {"name", "Bass"}}});
  }

  int port() const { return peer_.port(); }
  // The VELARION_MIDI_LOOPBACK value that makes this fake the "Velarion (A)" port pair.
  std::string LoopbackSetting() const { return "Velarion (A)=127.0.0.1:" + std::to_string(port()); }
  FakeLinePeer& peer() { return peer_; }

  void On(const std::string& command, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[command] = std::move(handler);
  }
  void SetSession(json session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  void SetChannels(json channels) {
    std::lock_guard lock(mu_);
    channels_ = std::move(channels);
  }

  // Every message received, as raw bytes, and the requests that decoded.
  std::vector<std::string> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<json> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool WaitForRequests(size_t n) { return peer_.WaitForLines(n); }
  // The `nth` request of `type` from now on (0 the next) is carried out and never answered.
  void Silence(const std::string& type, size_t nth) {
    std::lock_guard lock(mu_);
    silence_type_ = type;
    silence_left_ = nth;
    silenced_ = false;
  }
  bool Silenced() const {
    std::lock_guard lock(mu_);
    return silenced_;
  }
  // The learner's hands on the step sequencer.
  void SetStep(int channel, int step, bool on) {
    std::lock_guard lock(mu_);
    auto& row = grids_[{channel, 0}];
    row.resize(16, false);
    row[static_cast<size_t>(step)] = on;
  }
  std::vector<int> LitSteps(int channel) const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    auto it = grids_.find({channel, 0});
    for (size_t i = 0; it != grids_.end() && i < it->second.size(); ++i) {
      if (it->second[i]) out.push_back(static_cast<int>(i));
    }
    return out;
  }

 private:
  FakeLinePeer::Action OnLine(const std::string& line) {
    std::string bytes = BytesOfHex(line);
    json request = json::parse(PayloadOf(bytes), nullptr, /*allow_exceptions=*/false);
    Handler handler;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(bytes);
      if (request.is_object()) requests_.push_back(request);
      if (request.is_object()) {
        auto it = handlers_.find(request.value("type", ""));
        if (it != handlers_.end()) handler = it->second;
      }
    }
    if (!request.is_object()) return {};
    std::vector<std::string> replies = handler ? handler(request) : std::vector<std::string>{Frame(Model(request))};
    {
      std::lock_guard lock(mu_);
      if (!silence_type_.empty() && request.value("type", "") == silence_type_ && silence_left_-- == 0) {
        silence_type_.clear();
        silenced_ = true;
        return {};
      }
    }
    FakeLinePeer::Action action;
    for (const auto& r : replies) action.replies.push_back(HexOf(r));
    return action;
  }

  // What a healthy script answers.
  json Model(const json& request) {
    std::lock_guard lock(mu_);
    std::string id = request.value("id", "");
    std::string type = request.value("type", "");
    json params = request.value("params", json::object());
    if (type == "get_session_info") return Ok(id, session_);
    if (type == "get_channels") return Ok(id, {{"channels", channels_}});
    if (type == "set_channel_name") {
      for (auto& ch : channels_) {
        if (ch.value("index", -1) == params.value("index", -2)) ch["name"] = params.value("name", "");
      }
      return Ok(id);
    }
    // The step sequencer: 16 steps a channel and pattern, as set.
    const auto at = std::make_pair(params.value("channel", 0), params.value("pattern", 0));
    if (type == "set_grid_bit") {
      auto& row = grids_[at];
      row.resize(16, false);
      int step = params.value("step", -1);
      const json on = params.value("value", json(false));
      if (step >= 0 && step < 16) row[static_cast<size_t>(step)] = on.is_boolean() ? on.get<bool>() : on == 1;
      return Ok(id);
    }
    if (type == "get_grid_bits") {
      auto row = grids_[at];
      row.resize(16, false);
      return Ok(id, {{"grid", row}});
    }
    if (type == "get_patterns") return Ok(id, {{"patterns", json::array()}});
    return Ok(id);
  }

  mutable std::mutex mu_;
  std::map<std::pair<int, int>, std::vector<bool>> grids_;
  std::map<std::string, Handler> handlers_;
  json session_;
  json channels_;
  std::vector<std::string> frames_;
  std::vector<json> requests_;
  std::string silence_type_;
  size_t silence_left_ = 0;
  bool silenced_ = false;
  FakeLinePeer peer_;  // last: its thread starts once the fields above exist
};

// The bridge plug-in: answers every request with status "ok" ("notes_written" for note
// writes) unless a test installs its own responder on peer().
class FakePlugin {
 public:
  explicit FakePlugin(int port = 0, const std::string& host = "127.0.0.1")
      : peer_([](const std::string& line) { return Answer(line); }, host, port) {}

  int port() const { return peer_.port(); }
  FakeLinePeer& peer() { return peer_; }
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : peer_.Lines()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  static FakeLinePeer::Action Answer(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    std::string id = request.is_object() ? request.value("id", "unknown") : "unknown";
    json result = json::object();
    if (request.is_object() &&
        (request.value("type", "") == "write_notes" || request.value("type", "") == "add_notes")) {
      result["notes_written"] = request["params"].value("notes", json::array()).size();
    }
    FakeLinePeer::Action action;
    action.replies.push_back(json{{"id", id}, {"status", "ok"}, {"result", result}}.dump());
    return action;
  }

 private:
  FakeLinePeer peer_;
};

}  // namespace velarion::adapters::flstudio::testing
