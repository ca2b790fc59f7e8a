#pragma once
// What a lesson's recipes have built in the DAW, kept with the learner's progress, call by
// call and for each DAW apart: the steps whose recipes ran to their end, what each call of a
// step still under way came to (sent, done, refused), the values the calls stored with the
// name each new track was given, and the DAW's track list as it stood when a step began and
// ended. A lesson picked up again (after Leave, New Chat, another lesson, Stop, a closed
// window, a crash or an engine restart) binds what the DAW still holds instead of building it
// a second time, sends no call that landed, checks a call whose answer never came against the
// DAW, and asks the learner where it cannot tell. Only the learner's Retry builds again on
// purpose.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "education/progress.h"
#include "lessons/recipe_batch.h"
#include "session/session.h"

namespace velarion::lessons {

// What one recipe call of a step still under way came to.
enum class CallState {
  kSent,    // sent, and its answer never read (cut short, or the DAW's answer did not come)
  kDone,    // the DAW carried it out
  kFailed,  // the DAW refused it
};

// One track of the DAW's list as the record saw it: its name, and the lesson's variable when
// the track is one this lesson made.
struct SeenTrack {
  std::string name;
  std::string var;
};

struct BuildRecord {
  std::set<int64_t> built;  // 1-based steps whose recipes ran to the end
  RecipeVars vars;
  std::map<std::string, std::string> names;  // variable -> the name its call gave the track
  // Steps begun and not built: the recipe call's index -> what it came to. A call absent was
  // never sent.
  std::map<int64_t, std::map<size_t, CallState>> calls;
  // The DAW's track list in order when a step of this lesson last began or ended here; empty
  // when never read (a record from before it was kept, or a DAW without tracks).
  std::vector<SeenTrack> tracks;

  bool empty() const { return built.empty() && calls.empty() && vars.empty(); }

  // This DAW's part of a stored record. A record kept for one DAW only (as written before
  // each DAW had its own) is that DAW's.
  static BuildRecord FromJson(const Json& stored, const std::string& daw);
  Json ToJson() const;
};

// The record as stored for `daw`; empty when none or unreadable.
BuildRecord LoadBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw);
// Replaces `daw`'s part of the lesson's record, leaving the other DAWs' as they are.
void SaveBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     const BuildRecord& record);
// Adds `step` to the lesson's record with the values its recipe stored in `vars` and the
// names its calls gave the tracks they made; the step's call states go. `tracks`, when read,
// is the DAW's list as the step left it.
void RecordStepBuilt(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     int64_t step, const Json& recipe, const RecipeVars& vars,
                     const std::optional<std::vector<std::string>>& tracks = std::nullopt);

// Records one step's calls as they go: each is written down before it is sent and again when
// its answer is read, so a run cut short at any point leaves a record of what was sent.
class CallLog {
 public:
  CallLog(education::ProgressTracker& progress, std::string lesson_id, std::string daw, int64_t step, Json recipe);

  // Forgets what the calls at `at` came to: they are about to be made again on purpose.
  void Reset(const std::set<size_t>& at);
  void Sent(size_t at);
  // `cut_short`: the run was stopped while the call was out, so its answer says nothing of
  // what the DAW did. `stored` holds the value the call stored, if any.
  void Answered(size_t at, const Json& result, bool cut_short, const std::optional<Json>& stored);
  // The DAW's track list before the step's first call, when none is recorded yet.
  void SeeTracks(const std::vector<std::string>& tracks);

 private:
  void Write(const std::function<void(BuildRecord&)>& change);

  education::ProgressTracker& progress_;
  std::string lesson_id_, daw_;
  int64_t step_;
  Json recipe_;
};

// A call's place in its step's recipe: every call of a recipe carries it from the moment the
// recipe is read, so a subset (a retry, a rebuild) still names the calls of the whole.
constexpr const char* kCallAt = "at";
// The recipe with each call numbered, keeping numbers already there.
Json NumberCalls(const Json& recipe);
size_t CallIndex(const Json& call, size_t fallback);

// Whether a recipe call makes a track the record follows by name; its variable.
std::string TrackVarOf(const Json& call);
std::string GivenName(const Json& call);

// What the DAW still holds of a record's named tracks.
struct Holding {
  RecipeVars vars;                         // every recorded value, rebound where a track moved
  std::set<std::string> missing;           // variables whose track the DAW no longer holds
  std::vector<std::string> missing_names;  // their tracks' names, for the learner
  std::map<std::string, std::string> ask;  // variable -> why the learner must say which track
  std::vector<std::string> current;        // the DAW's track list as read; empty when unread
  std::set<size_t> accounted;              // tracks of the list known to be someone's
  bool read = false;
};

// Other lessons' records on this DAW: their tracks are theirs.
using OtherTracks = std::vector<BuildRecord>;
OtherTracks OtherLessonsTracks(education::ProgressTracker& progress, const std::vector<std::string>& lesson_ids,
                               const std::string& except, const std::string& daw);

// Holds the record's named tracks against the DAW's list `current`:
// - the recorded list and the current one are aligned in order by name, so tracks added,
//   deleted or moved elsewhere leave the rest matched; a lesson track with an aligned place is
//   held there;
// - otherwise it binds to the one track of its name that nothing accounts for: not aligned to
//   a recorded track of the learner's or another lesson's, nor left over for another lesson's
//   record (`others`);
// - two such tracks, or a differently named track at its aligned place (a rename), and the
//   learner is asked; no track that can be the lesson's, and it is made again.
// Without a recorded list (an older record), a track is held at its index when the name is
// still there, or where exactly one unaccounted track carries its name.
Holding HoldTracks(const BuildRecord& record, const std::vector<std::string>& current, const OtherTracks& others);

// Reads the DAW's tracks once and holds the record against them (HoldTracks). When the
// tracks cannot be read nothing is taken as missing: building again on a guess could only
// double the learner's tracks.
Holding CheckHeld(session::ToolExecutor* executor, const ContextPtr& ctx, const BuildRecord& record,
                  const OtherTracks& others);
// The DAW's track names in order; nullopt when they cannot be read.
std::optional<std::vector<std::string>> ReadTrackNames(session::ToolExecutor* executor, const ContextPtr& ctx);

// The "$name" variables `arguments` refer to.
std::set<std::string> ReferencedVars(const Json& arguments);

// The calls of a step's recipe that still have to be sent at a pick-up:
// - every call whose state is not done: one never sent or refused is sent; one sent whose
//   answer never came is checked against the DAW first (`probe`): a track of its name that
//   only it can have made is bound; a step-sequencer write is resumed without clearing, so it
//   switches on only its own steps; a call that sets a value again (tempo, scale, transport, a
//   pattern) is sent again; anything else asks the learner;
// - every call that stores a value in `redo` or uses one (what they store joins `redo`, so
//   later calls on a rebuilt track run too), and the call at `also` when given.
// `states` null means the step was built: only the second rule applies.
struct RestPlan {
  // A call whose answer never came, found done in the DAW: its place, and the value it would
  // have stored (a track found with its name), if any.
  struct Found {
    size_t at = 0;
    std::string var;
    Json value;
  };
  Json recipe;  // the recipe with only the calls to send; null when none
  std::vector<Found> found;
  std::vector<std::string> ask;          // why the learner must be asked; nothing is sent then
  std::vector<std::string> unsure_vars;  // variables of the calls that made the learner be asked
};
using Probe = std::function<std::optional<bool>(const Json& call, const RecipeVars& vars)>;
RestPlan PlanRest(const Json& recipe, const std::map<size_t, CallState>* states, std::set<std::string>& redo,
                  const Holding& held, const Probe& probe, std::optional<size_t> also = std::nullopt);

// The calls of a built step's recipe that make again what the DAW no longer holds (PlanRest's
// second rule); null when no call needs to run.
Json RebuildCalls(const Json& recipe, std::set<std::string>& redo, std::optional<size_t> also = std::nullopt);

}  // namespace velarion::lessons
