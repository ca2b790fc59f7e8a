// The tools that remove a clip's notes to write new ones, through the session's tool path
// against a stand-in of REAPER's extension and of Live's Remote Script that keeps each
// clip's notes and refuses or drops (closes the link without an answer) the next note
// write. The user is never left without the notes: a refused write puts them back, a
// dropped one leaves them in the snapshot that restore_clip_notes brings back, also after
// the tool is called again on the emptied clip. And a Live load that drops is not followed
// by another way of loading or by removing the track.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/ableton/adapter.h"
#include "adapters/reaper/adapter.h"
#include "session/session.h"
#include "state/store.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"

namespace velarion::session {
namespace {

using nlohmann::json;
using velarion::testing::FakeLinePeer;
using namespace std::chrono_literals;

enum class Daw { kReaper, kLive };
// kPartRefuse carries out the first half of a removal or a write, then refuses it.
enum class Fault { kNone, kRefuse, kDrop, kPartRefuse };

// A DAW peer that keeps notes per clip. REAPER answers flat {"status": "ok", ...} and takes
// the notes of a write as one JSON text; Live answers {"status": "success", "result": ...}.
class NoteKeepingPeer {
 public:
  explicit NoteKeepingPeer(Daw daw) : daw_(daw), peer_([this](const std::string& l) { return Answer(l); }) {}

  int port() const { return peer_.port(); }
  // The next `times` commands whose type is one of `types` are refused or dropped.
  void FaultNext(Fault fault, std::set<std::string> types, int times = 1) {
    std::lock_guard lock(mu_);
    fault_ = fault;
    fault_types_ = std::move(types);
    fault_times_ = times;
  }
  void SetPitches(const std::vector<int>& pitches) {
    std::lock_guard lock(mu_);
    json notes = json::array();
    for (size_t i = 0; i < pitches.size(); ++i) {
      notes.push_back({{"pitch", pitches[i]}, {"start_time", 0.5 * double(i)}, {"duration", 0.5}, {"velocity", 100}});
    }
    clip_ = notes;
  }
  std::vector<int> Pitches() const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& n : clip_) out.push_back(n["pitch"].get<int>());
    return out;
  }
  // The command types received, in order.
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    return types_;
  }
  // The answer to every other command, in the peer's own form.
  std::map<std::string, json> extra;

 private:
  std::string Ok(json body = json::object()) const {
    if (daw_ == Daw::kLive) return json{{"status", "success"}, {"result", body}}.dump();
    body["status"] = "ok";
    return body.dump();
  }

  FakeLinePeer::Action Answer(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    FakeLinePeer::Action a;
    if (!request.is_object()) return a;
    const std::string type = request.value("type", "");
    json params = request.value("params", json::object());
    std::lock_guard lock(mu_);
    if (type != "get_session_info") types_.push_back(type);
    if (fault_ != Fault::kNone && fault_types_.contains(type)) {
      const Fault fault = fault_;
      if (--fault_times_ <= 0) fault_ = Fault::kNone;
      if (fault == Fault::kDrop) {
        a.close = true;  // never carried out, never answered
        return a;
      }
      if (fault == Fault::kPartRefuse) {
        if (type.starts_with("add_notes")) {
          json notes = NotesOf(params);
          for (size_t i = 0; i < notes.size() / 2; ++i) clip_.push_back(notes[i]);
        } else {
          clip_.erase(clip_.begin(), clip_.begin() + static_cast<std::ptrdiff_t>(clip_.size() / 2));
        }
      }
      a.replies.push_back(json{{"status", "error"}, {"message", "clip is locked"}}.dump());
      return a;
    }
    if (type == "get_session_info") {
      a.replies.push_back(Ok({{"tempo", 120}, {"track_count", 2}, {"daw_version", "7.0"}}));
    } else if (type == "get_clip_notes") {
      a.replies.push_back(Ok({{"notes", clip_}}));
    } else if (type == "add_notes" || type == "add_notes_to_clip") {
      for (auto& n : NotesOf(params)) clip_.push_back(n);
      a.replies.push_back(Ok());
    } else if (type == (daw_ == Daw::kReaper ? "remove_notes" : "remove_notes_range")) {
      // The span as this DAW reads it: keys it does not know leave it empty.
      const char* from_key = daw_ == Daw::kReaper ? "start" : "from_time";
      const double from = params.value(from_key, 0.0);
      const double to = daw_ == Daw::kReaper ? params.value("end", 0.0) : from + params.value("time_span", 0.0);
      json kept = json::array();
      for (auto& n : clip_) {
        const double start = n["start_time"].get<double>();
        if (start < from || start >= to) kept.push_back(n);
      }
      clip_ = kept;
      a.replies.push_back(Ok());
    } else if (auto it = extra.find(type); it != extra.end()) {
      a.replies.push_back(Ok(it->second));
    } else {
      a.replies.push_back(daw_ == Daw::kReaper ? FakeLinePeer::AcceptEverythingReaper(line).replies[0] : Ok());
    }
    return a;
  }

  static json NotesOf(const json& params) {
    return params["notes"].is_string() ? json::parse(params["notes"].get<std::string>()) : params["notes"];
  }

  const Daw daw_;
  mutable std::mutex mu_;
  json clip_ = json::array();
  Fault fault_ = Fault::kNone;
  int fault_times_ = 0;
  std::set<std::string> fault_types_;
  std::vector<std::string> types_;
  FakeLinePeer peer_;
};

std::shared_ptr<adapters::DAWAdapter> AdapterFor(Daw daw, int port, const std::string& home) {
  if (daw == Daw::kReaper) {
    adapters::reaper::AdapterOptions opts;
    opts.drum_folder = home + "/drums";
    return std::make_shared<adapters::reaper::Adapter>("127.0.0.1", port, opts);
  }
  adapters::ableton::AdapterOptions opts;
  opts.bridge_ports = {9, 0};
  opts.probe_timeout = 50ms;
  opts.browser_data_folder = home;
  return std::make_shared<adapters::ableton::Adapter>("127.0.0.1", port, opts);
}

const char* NameOf(Daw daw) { return daw == Daw::kReaper ? "REAPER" : "Live"; }

struct Rig {
  explicit Rig(Daw daw) : peer(daw) {
    auto opened = state::Store::NewStore(home.path() + "/state.db");
    EXPECT_TRUE(opened.ok());
    store = std::move(*opened);
    session = std::make_unique<Session>(AdapterFor(daw, peer.port(), home.path()), store.get(), NameOf(daw));
  }
  json Call(const std::string& tool, const json& args) {
    auto result = session->CallTool(Context::Background(), tool, args);
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : json();
  }
  std::string Text(const json& result) const { return result.value("content", result.value("message", "")); }

  velarion::testing::TempDir home;
  NoteKeepingPeer peer;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Session> session;
};

const std::vector<int> kUserPitches = {61, 63, 66, 68};
const json kClip = {{"track_index", 0}, {"clip_index", 0}};

json With(json args, const json& more) {
  args.update(more);
  return args;
}

struct RewriteTool {
  std::string tool;
  json args;
};

const std::vector<RewriteTool> kRewrites = {
    {"humanize_notes", kClip},
    {"write_midi_grid", With(kClip, {{"grid", "C4|o-o-o-o-|"}})},
    {"harmonize_melody", With(kClip, {{"action", "quantize_to_scale"}})},
    {"restore_clip_notes", kClip},
};

// restore_clip_notes needs a snapshot: a humanize that went in takes it, and leaves the clip
// holding notes of other timings (the same pitches).
void Prepare(Rig& rig, const RewriteTool& t) {
  rig.peer.SetPitches(kUserPitches);
  if (t.tool == "restore_clip_notes") {
    ASSERT_EQ(rig.Call("humanize_notes", kClip)["status"], "ok");
  }
}

TEST(RewritesKeepNotes, ARefusedWritePutsTheRemovedNotesBack) {
  for (Daw daw : {Daw::kReaper, Daw::kLive}) {
    for (const auto& t : kRewrites) {
      SCOPED_TRACE(std::string(NameOf(daw)) + " " + t.tool);
      Rig rig(daw);
      Prepare(rig, t);
      rig.peer.FaultNext(Fault::kRefuse, {"add_notes", "add_notes_to_clip"});
      json result = rig.Call(t.tool, t.args);
      EXPECT_EQ(result["status"], "error") << result.dump();
      EXPECT_NE(rig.Text(result).find("were put back"), std::string::npos) << result.dump();
      EXPECT_EQ(rig.peer.Pitches(), kUserPitches);
    }
  }
}

// A DAW that carries out half of the removal or of the write and then refuses it: the
// clip ends with the user's notes, or the answer says restore_clip_notes brings them back,
// and it does so exactly, also after the tool is called again (a retry that goes in).
TEST(RewritesKeepNotes, APartDoneThenRefusedRemovalOrWriteLeavesTheNotesExactlyRestorable) {
  struct Step {
    const char* label;
    std::set<std::string> types;
  };
  const Step steps[] = {{"removal", {"remove_notes", "remove_notes_range"}},
                        {"write", {"add_notes", "add_notes_to_clip"}}};
  for (Daw daw : {Daw::kReaper, Daw::kLive}) {
    for (const auto& t : kRewrites) {
      for (const auto& step : steps) {
        SCOPED_TRACE(std::string(NameOf(daw)) + " " + t.tool + ", " + step.label + " done in part");
        Rig rig(daw);
        Prepare(rig, t);
        rig.peer.FaultNext(Fault::kPartRefuse, step.types);
        json result = rig.Call(t.tool, t.args);
        EXPECT_EQ(result["status"], "error") << result.dump();
        const std::string text = rig.Text(result);
        EXPECT_NE(text.find("restore_clip_notes"), std::string::npos) << text;
        if (step.types.contains("add_notes")) {
          // Put back as a restore does: cleared first, so no note doubles.
          EXPECT_EQ(rig.peer.Pitches(), kUserPitches) << text;
        }

        ASSERT_EQ(rig.Call(t.tool, t.args)["status"], "ok") << "the retry";
        json restored = rig.Call("restore_clip_notes", kClip);
        EXPECT_EQ(restored["status"], "ok") << restored.dump();
        EXPECT_EQ(rig.peer.Pitches(), kUserPitches);
      }
    }
  }
}

// Each rewrite, carried out in full, leaves exactly its new notes: its removal reaches the
// whole clip in the keys this DAW reads.
TEST(RewritesKeepNotes, ARewriteThatGoesInReplacesEveryNote) {
  for (Daw daw : {Daw::kReaper, Daw::kLive}) {
    for (const auto& t : kRewrites) {
      SCOPED_TRACE(std::string(NameOf(daw)) + " " + t.tool);
      Rig rig(daw);
      Prepare(rig, t);
      json result = rig.Call(t.tool, t.args);
      EXPECT_EQ(result["status"], "ok") << result.dump();
      EXPECT_EQ(rig.peer.Pitches().size(), t.tool == "write_midi_grid" ? 4u : kUserPitches.size());
    }
  }
}

// A dropped write leaves the clip empty. The answer says the notes are restorable; calling
// the tool again on the emptied clip keeps the snapshot holding them.
TEST(RewritesKeepNotes, ADroppedWriteLeavesTheNotesRestorableThroughARetry) {
  for (Daw daw : {Daw::kReaper, Daw::kLive}) {
    for (const auto& t : kRewrites) {
      SCOPED_TRACE(std::string(NameOf(daw)) + " " + t.tool);
      Rig rig(daw);
      Prepare(rig, t);
      rig.peer.FaultNext(Fault::kDrop, {"add_notes", "add_notes_to_clip"});
      json result = rig.Call(t.tool, t.args);
      EXPECT_EQ(result["status"], "error") << result.dump();
      const std::string text = rig.Text(result);
      EXPECT_NE(text.find("unknown"), std::string::npos) << text;
      EXPECT_NE(text.find("restore_clip_notes"), std::string::npos) << text;
      EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
      EXPECT_TRUE(rig.peer.Pitches().empty()) << "the stand-in never carried the write out";

      rig.Call(t.tool, t.args);  // the retry, with every write carried out
      json restored = rig.Call("restore_clip_notes", kClip);
      EXPECT_EQ(restored["status"], "ok") << restored.dump();
      EXPECT_EQ(rig.peer.Pitches(), kUserPitches);
    }
  }
}

// A removal that drops may have emptied the clip: nothing is written after it, and the
// snapshot stays restorable through a retry.
TEST(RewritesKeepNotes, ADroppedRemovalWritesNothingAndKeepsTheSnapshot) {
  for (Daw daw : {Daw::kReaper, Daw::kLive}) {
    SCOPED_TRACE(NameOf(daw));
    Rig rig(daw);
    rig.peer.SetPitches(kUserPitches);
    // Twice: Live's link sends a removal once more when its first reply was lost.
    rig.peer.FaultNext(Fault::kDrop, {"remove_notes", "remove_notes_range"}, 2);
    json result = rig.Call("humanize_notes", kClip);
    rig.peer.FaultNext(Fault::kNone, {});
    EXPECT_EQ(result["status"], "error") << result.dump();
    EXPECT_NE(rig.Text(result).find("restore_clip_notes"), std::string::npos) << result.dump();
    auto types = rig.peer.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), daw == Daw::kLive ? "add_notes_to_clip" : "add_notes"), 0);

    // The dropped removal was never carried out here; emptied by hand, as if it had been.
    rig.peer.SetPitches({});
    rig.Call("humanize_notes", kClip);
    json restored = rig.Call("restore_clip_notes", kClip);
    EXPECT_EQ(restored["status"], "ok") << restored.dump();
    EXPECT_EQ(rig.peer.Pitches(), kUserPitches);
  }
}

// Live: the link drops right after the kit load went out. The kit may be on the track, so
// no other way of loading is tried and the track is not removed; the answer says so.
TEST(RewritesKeepNotes, LiveDrumTrackWhoseKitLoadDropsTriesNothingElse) {
  Rig rig(Daw::kLive);
  rig.peer.extra["create_midi_track"] = {{"index", 2}};
  rig.peer.extra["search_browser"] = {
      {"results",
       {{{"name", "808 Core Kit"}, {"uri", "query:Drums#808"}, {"is_device", true}, {"is_loadable", true}}}}};
  rig.peer.FaultNext(Fault::kDrop, {"load_instrument_or_effect"});
  json result = rig.Call("create_drum_track", {{"kit_name", "808"}});
  EXPECT_EQ(result["status"], "error") << result.dump();
  const std::string text = rig.Text(result);
  EXPECT_NE(text.find("unknown"), std::string::npos) << text;
  EXPECT_NE(text.find("Nothing after it was attempted"), std::string::npos) << text;
  EXPECT_EQ(text.find("Created drum track"), std::string::npos) << text;
  auto types = rig.peer.Types();
  auto load = std::find(types.begin(), types.end(), "load_instrument_or_effect");
  ASSERT_NE(load, types.end());
  for (auto it = load + 1; it != types.end(); ++it) {
    EXPECT_TRUE(it->starts_with("get_")) << *it << " was sent after the dropped load";
  }
}

}  // namespace
}  // namespace velarion::session
