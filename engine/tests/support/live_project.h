#pragma once
// Live's Remote Script as far as the lessons see it, for the engine's end-to-end tests.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_line_peer.h"

namespace velarion::testing {

// Live's Remote Script as far as the lessons see it: new tracks are appended and named by a
// second command, the track list is read whole, everything else succeeds. The changing
// commands (all but the reads and the view) are counted.
class LiveProject {
 public:
  LiveProject()
      : peer_([this](const std::string& line) {
          nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
          const std::string type = request.is_object() ? request.value("type", "") : "";
          const nlohmann::json params =
              request.is_object() ? request.value("params", nlohmann::json::object()) : nlohmann::json::object();
          nlohmann::json result = nlohmann::json::object();
          std::lock_guard lock(mu_);
          if (type.rfind("get_", 0) != 0 && type != "set_view") changes_.push_back(request);
          if (type == "get_session_info") result = {{"tempo", 120}};
          if (type == "create_midi_track") {
            tracks_.push_back("MIDI");
            result = {{"index", tracks_.size() - 1}, {"name", "MIDI"}};
          }
          if (type == "set_track_name") {
            const auto at = params.value("track_index", size_t{0});
            if (at < tracks_.size()) tracks_[at] = params.value("name", "");
          }
          if (type == "get_all_tracks_info") {
            nlohmann::json list = nlohmann::json::array();
            for (size_t i = 0; i < tracks_.size(); ++i) list.push_back({{"index", i}, {"name", tracks_[i]}});
            result = {{"tracks", list}};
          }
          if (type == "get_track_info") {
            const auto at = params.value("track_index", size_t{0});
            if (at < tracks_.size()) result = {{"index", at}, {"name", tracks_[at]}};
          }
          FakeLinePeer::Action a;
          a.replies = {nlohmann::json{{"status", "success"}, {"result", result}}.dump()};
          return a;
        }) {}

  int port() const { return peer_.port(); }
  size_t Changes() const {
    std::lock_guard lock(mu_);
    return changes_.size();
  }
  std::vector<std::string> Tracks() const {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  std::vector<std::string> Names() const { return Tracks(); }
  std::vector<nlohmann::json> Sent() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // The learner's hands in Live.
  void Insert(size_t at, const std::string& name) {
    std::lock_guard lock(mu_);
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(at), name);
  }
  void Delete(size_t at) {
    std::lock_guard lock(mu_);
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void Move(size_t from, size_t to) {
    std::lock_guard lock(mu_);
    std::string t = tracks_[from];
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(from));
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(to), t);
  }
  void Rename(size_t at, const std::string& name) {
    std::lock_guard lock(mu_);
    tracks_[at] = name;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> tracks_{"Vocals"};
  std::vector<nlohmann::json> changes_;
  FakeLinePeer peer_;
};

}  // namespace velarion::testing
