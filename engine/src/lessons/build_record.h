#pragma once
// What a lesson's recipes have built in the DAW, kept with the learner's progress: the steps
// whose recipes ran and the values they stored, with the name each new track was given. A
// lesson picked up again (after Leave, New Chat, another lesson or an engine restart) binds
// what the DAW still holds instead of building it a second time, and rebuilds only what the
// DAW no longer holds. Only the learner's Retry builds a step again on purpose.

#include <cstdint>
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

struct BuildRecord {
  std::set<int64_t> built;  // 1-based steps whose recipes ran to the end
  RecipeVars vars;
  std::map<std::string, std::string> names;  // variable -> the name its call gave the track

  // A record written on another DAW is empty here: that DAW holds what it built, not this one.
  static BuildRecord FromJson(const Json& stored, const std::string& daw);
  Json ToJson(const std::string& daw) const;
};

// The record as stored; empty when none, unreadable, or another DAW's.
BuildRecord LoadBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id,
                            const std::string& daw);
// Adds `step` to the lesson's record with the values its recipe stored in `vars` and the
// names its calls gave the tracks they made.
void RecordStepBuilt(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     int64_t step, const Json& recipe, const RecipeVars& vars);

// What the DAW still holds of a record's named tracks.
struct Holding {
  RecipeVars vars;                        // every recorded value, rebound where a track moved
  std::set<std::string> missing;          // variables whose track the DAW no longer holds
  std::vector<std::string> missing_names;  // their tracks' names, for the learner
};

// Reads the DAW's tracks once: a recorded track is held when the track at its index still
// carries the name the recipe gave it, or, moved, when exactly one track carries that name
// (the value is rebound to it). When the tracks cannot be read nothing is taken as missing:
// building again on a guess could only double the learner's tracks.
Holding CheckHeld(session::ToolExecutor* executor, const ContextPtr& ctx, const BuildRecord& record);

// The "$name" variables `arguments` refer to.
std::set<std::string> ReferencedVars(const Json& arguments);

// The calls of a built step's recipe that make again what the DAW no longer holds: each
// call that stores a value in `redo` or uses one (what they store joins `redo`, so later
// calls on a rebuilt track run too), and the call at `also` when given. The recipe's other
// fields are kept; null when no call needs to run.
Json RebuildCalls(const Json& recipe, std::set<std::string>& redo, std::optional<size_t> also = std::nullopt);

}  // namespace velarion::lessons
