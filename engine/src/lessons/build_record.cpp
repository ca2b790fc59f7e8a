/*
 * Remembers, for each lesson and DAW, which steps were built, how far each call of an unfinished
 * step got, and which tracks the lesson made, and uses that to work out what still has to be sent.
 * CallLog writes call states while a step runs, and RecordStepBuilt replaces them with a single
 * built mark at the end. Later CheckHeld reads the DAW's track list, HoldTracks places the
 * recorded tracks in it, and PlanRest takes the result to choose the calls to send. Calls are
 * keyed by the number NumberCalls gives them, so a shortened recipe still reports under the
 * original places.
 */
#include "lessons/build_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"

namespace velarion::lessons {
namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Names count as the same when they differ only in ASCII case or in outer spaces and tabs, so
// "Bass " matches "bass".
bool SameName(const std::string& a, const std::string& b) { return AsciiLower(Trimmed(a)) == AsciiLower(Trimmed(b)); }

void CollectVars(const Json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() > 1 && text[0] == '$') {
      const auto dot = text.find('.');
      // Only the variable's own name is kept: "$bass.index" has its dot at 5, so four characters
      // are taken from position 1, giving "bass". Without a dot the rest of the string is the
      // name.
      out.insert(text.substr(1, dot == std::string::npos ? std::string::npos : dot - 1));
    }
  } else if (v.is_array() || v.is_object()) {
    // Iterating an object visits its values, so a key that begins with a dollar sign is not
    // collected.
    for (const auto& e : v) CollectVars(e, out);
  }
}

const char* StateName(CallState s) {
  switch (s) {
    case CallState::kSent:
      return "sent";
    case CallState::kDone:
      return "done";
    case CallState::kFailed:
      return "failed";
  }
  return "sent";
}

std::optional<CallState> StateFrom(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "sent") return CallState::kSent;
  if (s == "done") return CallState::kDone;
  if (s == "failed") return CallState::kFailed;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const std::string& text) {
  // Only digits pass, so a sign is refused and the result is never negative. Nine digits at most
  // keep stoll from overflowing and throwing.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(text);
}

std::optional<int64_t> IndexOf(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  // JSON numbers may arrive as doubles, so 3.0 becomes 3. Any fraction is cut off.
  return static_cast<int64_t>(v.get<double>());
}

// The record's track marks for the list `names`: the lesson's variables whose value points
// at a track of the name the variable's call gave it.
std::vector<SeenTrack> Marked(const std::vector<std::string>& names, const RecipeVars& vars,
                              const std::map<std::string, std::string>& given) {
  std::vector<SeenTrack> out;
  for (const auto& n : names) out.push_back({n, ""});
  for (const auto& [var, name] : given) {
    auto value = vars.find(var);
    if (value == vars.end()) continue;
    auto at = IndexOf(value->second);
    if (!at || *at < 0 || *at >= static_cast<int64_t>(out.size())) continue;
    auto& seen = out[static_cast<size_t>(*at)];
    // The name must still fit as well as the index, or a stale index would mark somebody else's
    // track. If two variables point at one track, the first in map order keeps it.
    if (seen.var.empty() && SameName(seen.name, name)) seen.var = var;
  }
  return out;
}

// The stored record with every DAW's part under "daws".
Json AllDaws(const Json& stored) {
  Json out = {{"daws", Json::object()}};
  if (!stored.is_object()) return out;
  if (const Json* daws = Find(stored, "daws"); daws && daws->is_object()) {
    // A record that already has a "daws" object is taken as it is. A flat one that names its DAW
    // at the top level becomes that DAW's only part, and anything else yields an empty object, so
    // callers can index "daws" without checking.
    out["daws"] = *daws;
  } else if (std::string daw = GetString(stored, "daw"); !daw.empty()) {
    Json part = stored;
    part.erase("daw");
    out["daws"][daw] = part;
  }
  return out;
}

// Longest common subsequence of the two lists by name: for each entry of `a`, the index of
// the entry of `b` it is matched with, or -1.
std::vector<int64_t> Align(const std::vector<SeenTrack>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> len(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      // len[i][j] is the longest match between the tails starting at i and j, which is why both
      // loops run backwards: each cell needs its right and lower neighbours.
      len[i][j] = SameName(a[i].name, b[j]) ? len[i + 1][j + 1] + 1 : std::max(len[i + 1][j], len[i][j + 1]);
    }
  }
  std::vector<int64_t> match(n, -1);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (SameName(a[i].name, b[j]) && len[i][j] == len[i + 1][j + 1] + 1) {
      match[i++] = static_cast<int64_t>(j++);
    } else if (len[i + 1][j] >= len[i][j + 1]) {
      // On a tie the entry of `a` is given up. For Kick, Bass, Lead against Bass, Kick, Lead both
      // choices leave a match of 2, so Kick gets -1 while Bass gets 0 and Lead gets 2.
      ++i;
    } else {
      ++j;
    }
  }
  return match;
}

}  // namespace

BuildRecord BuildRecord::FromJson(const Json& stored, const std::string& daw) {
  // Entries of the wrong type are skipped one by one instead of failing the whole record, and a
  // DAW without a part gives an empty record.
  BuildRecord r;
  Json all = AllDaws(stored);
  const Json* part = Find(all["daws"], daw);
  if (!part || !part->is_object()) return r;
  if (const Json* steps = Find(*part, "built"); steps && steps->is_array()) {
    for (const auto& s : *steps) {
      if (s.is_number_integer()) r.built.insert(s.get<int64_t>());
    }
  }
  if (const Json* vars = Find(*part, "vars"); vars && vars->is_object()) {
    for (auto it = vars->begin(); it != vars->end(); ++it) r.vars[it.key()] = it.value();
  }
  if (const Json* names = Find(*part, "names"); names && names->is_object()) {
    for (auto it = names->begin(); it != names->end(); ++it) {
      if (it.value().is_string()) r.names[it.key()] = it.value().get<std::string>();
    }
  }
  if (const Json* calls = Find(*part, "calls"); calls && calls->is_object()) {
    for (auto step = calls->begin(); step != calls->end(); ++step) {
      auto n = ParseInt(step.key());
      // A step is either built or has call states, not both, so states of a built step are
      // dropped. This relies on "built" having been read above.
      if (!n || !step.value().is_object() || r.built.count(*n)) continue;
      auto& states = r.calls[*n];
      for (auto c = step.value().begin(); c != step.value().end(); ++c) {
        auto at = ParseInt(c.key());
        if (auto s = StateFrom(c.value()); at && *at >= 0 && s) states[static_cast<size_t>(*at)] = *s;
      }
    }
  }
  if (const Json* tracks = Find(*part, "tracks"); tracks && tracks->is_array()) {
    for (const auto& t : *tracks) {
      if (t.is_object()) r.tracks.push_back({GetString(t, "name"), GetString(t, "var")});
    }
  }
  return r;
}

Json BuildRecord::ToJson() const {
  Json vars_out = Json::object();
  for (const auto& [k, v] : vars) vars_out[k] = v;
  Json names_out = Json::object();
  for (const auto& [k, v] : names) names_out[k] = v;
  Json calls_out = Json::object();
  for (const auto& [step, states] : calls) {
    Json s = Json::object();
    // JSON object keys are strings, so steps and call numbers are written as decimal text, which
    // ParseInt turns back on reading.
    for (const auto& [at, state] : states) s[std::to_string(at)] = StateName(state);
    calls_out[std::to_string(step)] = s;
  }
  Json tracks_out = Json::array();
  for (const auto& t : tracks) {
    Json e = {{"name", t.name}};
    if (!t.var.empty()) e["var"] = t.var;
    tracks_out.push_back(e);
  }
  return {{"built", built}, {"vars", vars_out}, {"names", names_out}, {"calls", calls_out}, {"tracks", tracks_out}};
}

BuildRecord LoadBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id,
                            const std::string& daw) {
  auto stored = progress.ReadLessonBuild(lesson_id);
  if (!stored.ok()) {
    log::Warn("Lesson build record unreadable", {{"lesson", lesson_id}, {"error", stored.error()}});
    // The caller gets the same empty record as for a lesson never built. SaveBuildRecord reads the
    // store again itself, so this empty record does not replace one that stays unreadable.
    return {};
  }
  return BuildRecord::FromJson(*stored, daw);
}

void SaveBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     const BuildRecord& record) {
  auto stored = progress.ReadLessonBuild(lesson_id);
  // An unreadable record is not overwritten with this DAW's part alone: the others would go.
  if (!stored.ok()) {
    log::Warn("Lesson build record not saved: unreadable", {{"lesson", lesson_id}, {"error", stored.error()}});
    return;
  }
  Json all = AllDaws(*stored);
  // Only this DAW's part is replaced, and it is replaced whole: what the given record lacks is
  // gone from the store afterwards.
  all["daws"][daw] = record.ToJson();
  if (auto st = progress.SaveLessonBuild(lesson_id, all); !st.ok()) {
    log::Warn("Lesson build record not saved", {{"lesson", lesson_id}, {"error", st.error()}});
  }
}

void RecordStepBuilt(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     int64_t step, const Json& recipe, const RecipeVars& vars,
                     const std::optional<std::vector<std::string>>& tracks) {
  BuildRecord r = LoadBuildRecord(progress, lesson_id, daw);
  r.built.insert(step);
  // The built mark now speaks for all the step's calls, so their single states are no longer
  // needed.
  r.calls.erase(step);
  for (const auto& [k, v] : vars) r.vars[k] = v;
  if (const Json* calls = Find(recipe, "calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const std::string store = GetString(call, "store_result");
      if (store.empty()) continue;
      if (std::string name = GivenName(call); !name.empty()) {
        r.names[store] = name;
      } else {
        // The variable now holds the result of a call that gave no literal name. Keeping an older
        // name would make HoldTracks look for a track this value no longer stands for.
        r.names.erase(store);
      }
    }
  }
  // Must follow the updates above, since the marks come from the variables and names just merged.
  // Without a track list the earlier marks stay.
  if (tracks) r.tracks = Marked(*tracks, r.vars, r.names);
  SaveBuildRecord(progress, lesson_id, daw, r);
}

CallLog::CallLog(education::ProgressTracker& progress, std::string lesson_id, std::string daw, int64_t step,
                 Json recipe)
    : progress_(progress),
      lesson_id_(std::move(lesson_id)),
      daw_(std::move(daw)),
      step_(step),
      recipe_(std::move(recipe)) {}

// Loads the record, applies one change and saves it at once, so progress survives a run that stops
// between two calls. Nothing is cached in the log, so each change builds on what the store holds.
void CallLog::Write(const std::function<void(BuildRecord&)>& change) {
  BuildRecord r = LoadBuildRecord(progress_, lesson_id_, daw_);
  if (r.built.count(step_)) {
    // A built step made again in part: every call not made again stands as done.
    r.built.erase(step_);
    // Example: a built step of three calls gets Sent(1). The step leaves `built`, calls 0 to 2 are
    // set to done, and the change then turns call 1 to sent, so only that one is open. Without the
    // erase, FromJson would drop the states on the next load.
    auto& states = r.calls[step_];
    if (const Json* calls = Find(recipe_, "calls"); calls && calls->is_array()) {
      for (size_t i = 0; i < calls->size(); ++i) states[CallIndex((*calls)[i], i)] = CallState::kDone;
    }
  }
  change(r);
  SaveBuildRecord(progress_, lesson_id_, daw_, r);
}

void CallLog::Reset(const std::set<size_t>& at) {
  Write([&](BuildRecord& r) {
    auto& states = r.calls[step_];
    // A call without a state counts as never sent, so PlanRest will send it again.
    for (size_t i : at) states.erase(i);
  });
}

void CallLog::Sent(size_t at) {
  // Sent means the outcome is not known yet. If the run ends before Answered, PlanRest finds this
  // state and checks what the DAW holds before it sends the call again.
  Write([&](BuildRecord& r) { r.calls[step_][at] = CallState::kSent; });
}

void CallLog::Answered(size_t at, const Json& result, bool cut_short, const std::optional<Json>& stored) {
  const std::string status = GetString(result, "status");
  // Any status other than "error" and "partial", a missing one included, counts as done.
  CallState state = CallState::kDone;
  if (status == "error") {
    // An answer read after the run was stopped, or one saying the DAW's reply never came,
    // tells nothing of what the DAW did: the call stays sent.
    state = cut_short || OutcomeUnknown(FailureReason(result)) ? CallState::kSent : CallState::kFailed;
  } else if (status == "partial") {
    // Part of the work may have landed, so the call is left to be checked like one whose answer
    // never came.
    state = CallState::kSent;
  }
  Write([&](BuildRecord& r) {
    r.calls[step_][at] = state;
    const Json* calls = Find(recipe_, "calls");
    if (!calls || !calls->is_array()) return;
    for (size_t i = 0; i < calls->size(); ++i) {
      const Json& call = (*calls)[i];
      // The calls are searched by number, not by position, because a shortened recipe holds them
      // at other positions.
      if (CallIndex(call, i) != at) continue;
      const std::string store = GetString(call, "store_result");
      if (store.empty()) break;
      // The value and the name are kept whatever state was set above. A name without a value does
      // no harm later, since HoldTracks passes it over.
      if (stored) r.vars[store] = *stored;
      if (std::string name = GivenName(call); !name.empty()) r.names[store] = name;
      break;
    }
  });
}

void CallLog::SeeTracks(const std::vector<std::string>& tracks) {
  Write([&](BuildRecord& r) { r.tracks = Marked(tracks, r.vars, r.names); });
}

Json NumberCalls(const Json& recipe) {
  Json out = recipe;
  Json* calls = out.is_object() ? &out["calls"] : nullptr;
  // Indexing "calls" adds a null entry when the key is absent, so the untouched recipe is returned
  // here and not the copy.
  if (!calls || !calls->is_array()) return recipe;
  for (size_t i = 0; i < calls->size(); ++i) {
    Json& call = (*calls)[i];
    // An existing number is kept, so numbering a shortened recipe does not shift its calls. The
    // index is unsigned, the only number type CallIndex accepts.
    if (call.is_object() && !call.contains(kCallAt)) call[kCallAt] = i;
  }
  return out;
}

size_t CallIndex(const Json& call, size_t fallback) {
  const Json* at = Find(call, kCallAt);
  // A shortened recipe whose first call carries number 2 yields 2 here, not its position 0. The
  // fallback serves calls that were never numbered.
  return at && at->is_number_unsigned() ? at->get<size_t>() : fallback;
}

std::string GivenName(const Json& call) {
  const Json* args = Find(call, "arguments");
  if (!args || !args->is_object()) return "";
  for (const char* key : {"track_name", "name"}) {
    if (const Json* n = Find(*args, key); n && n->is_string()) {
      const std::string& text = n->get_ref<const std::string&>();
      // A text starting with a dollar sign is a variable reference, not a name a track could be
      // found by, so the next key is tried.
      if (!text.empty() && text[0] != '$') return text;
    }
  }
  return "";
}

std::string TrackVarOf(const Json& call) {
  const std::string tool = GetString(call, "tool");
  // Accepts names such as create_instrument_track. The call must also give a literal name and
  // store its result, otherwise there would be nothing to search for or no variable to set.
  if (tool.rfind("create_", 0) != 0 || tool.size() < 6 || tool.compare(tool.size() - 6, 6, "_track") != 0) return "";
  if (GivenName(call).empty()) return "";
  return GetString(call, "store_result");
}

OtherTracks OtherLessonsTracks(education::ProgressTracker& progress, const std::vector<std::string>& lesson_ids,
                               const std::string& except, const std::string& daw) {
  OtherTracks out;
  for (const auto& id : lesson_ids) {
    if (id == except) continue;
    BuildRecord r = LoadBuildRecord(progress, id, daw);
    // A record without names claims no track, so HoldTracks has no use for it.
    if (!r.names.empty()) out.push_back(std::move(r));
  }
  return out;
}

// Places each named track of the record in the current list, the surest evidence first: other
// lessons' claims, then the alignment with the recorded list, then the recorded index, and last a
// search by name. Each variable ends with an index in `vars`, a question in `ask`, or an entry in
// `missing`. Variables whose value is not a number are left as they are.
Holding HoldTracks(const BuildRecord& record, const std::vector<std::string>& current, const OtherTracks& others) {
  Holding h;
  h.vars = record.vars;
  h.current = current;
  // Tells PlanRest that an empty `current` means a project without tracks, not a list that could
  // not be read.
  h.read = true;
  // Another lesson's tracks, found as this lesson's are, are that lesson's; those not found
  // may be any track of their name.
  std::map<std::string, int> others_left;  // by name
  for (const auto& o : others) {
    std::vector<int64_t> theirs = o.tracks.empty() ? std::vector<int64_t>() : Align(o.tracks, current);
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < o.tracks.size(); ++i) {
      if (!o.tracks[i].var.empty()) seen[o.tracks[i].var] = i;
    }
    for (const auto& [var, name] : o.names) {
      auto value = o.vars.find(var);
      if (value == o.vars.end() || !IndexOf(value->second)) continue;
      int64_t at = -1;
      if (auto it = seen.find(var); it != seen.end()) {
        at = theirs[it->second];
      } else if (o.tracks.empty()) {
        // Without a recorded list the stored index is the only clue, and it is believed only while
        // the track there still bears the name.
        const int64_t was = *IndexOf(value->second);
        if (was >= 0 && was < static_cast<int64_t>(current.size()) &&
            SameName(current[static_cast<size_t>(was)], name)) {
          at = was;
        }
      }
      if (at >= 0) {
        h.accounted.insert(static_cast<size_t>(at));
      } else {
        // Counts other lessons' tracks that could not be placed. One such track makes a name match
        // below doubtful, since it could be theirs.
        ++others_left[AsciiLower(Trimmed(name))];
      }
    }
  }
  std::vector<int64_t> match;
  if (!record.tracks.empty()) {
    match = Align(record.tracks, current);
    for (size_t i = 0; i < match.size(); ++i) {
      // A track another lesson holds is not this lesson's, wherever it stands.
      if (match[i] >= 0 && !record.tracks[i].var.empty() && h.accounted.count(static_cast<size_t>(match[i]))) {
        match[i] = -1;
      }
    }
    for (int64_t j : match) {
      // Matched tracks without a variable are accounted for too: they were in the recorded list as
      // not being this lesson's, so the search by name must not pick them.
      if (j >= 0) h.accounted.insert(static_cast<size_t>(j));
    }
  }
  std::map<std::string, size_t> seen_at;  // the lesson's variables with an entry in the recorded list
  for (size_t i = 0; i < record.tracks.size(); ++i) {
    if (!record.tracks[i].var.empty()) seen_at[record.tracks[i].var] = i;
  }
  std::vector<std::pair<std::string, std::string>> unplaced;  // variable, name
  for (const auto& [var, name] : record.names) {
    auto value = record.vars.find(var);
    if (value == record.vars.end() || !IndexOf(value->second)) continue;
    if (auto it = seen_at.find(var); it != seen_at.end()) {
      if (int64_t j = match[it->second]; j >= 0) {
        // Example: the list was Drums, Bass and is now Intro, Drums, Bass. The match is 1, 2, so
        // the variable for Bass moves from 1 to 2.
        h.vars[var] = j;
        continue;
      }
    } else if (record.tracks.empty()) {
      const int64_t at = *IndexOf(value->second);
      if (at >= 0 && at < static_cast<int64_t>(current.size()) && !h.accounted.count(static_cast<size_t>(at)) &&
          SameName(current[static_cast<size_t>(at)], name)) {
        h.accounted.insert(static_cast<size_t>(at));
        continue;
      }
    }
    // The search by name waits until all variables with a sure place have claimed it. Done in this
    // loop, it could take a track that a later variable holds.
    unplaced.emplace_back(var, name);
  }
  for (const auto& [var, name] : unplaced) {
    std::vector<size_t> free;
    for (size_t j = 0; j < current.size(); ++j) {
      if (!h.accounted.count(j) && SameName(current[j], name)) free.push_back(j);
    }
    const int left = others_left[AsciiLower(Trimmed(name))];
    // Taken without asking only if a single free track has the name and no other lesson is missing
    // one of that name.
    if (free.size() == 1 && left == 0) {
      h.vars[var] = static_cast<int64_t>(free.front());
      h.accounted.insert(free.front());
      log::Info("Lesson track found at a new place", {{"var", var}, {"name", name}, {"index", free.front()}});
      continue;
    }
    // The old index may now point at a different track, so it is dropped before the question or
    // the missing entry is recorded.
    h.vars.erase(var);
    if (!free.empty()) {
      h.ask[var] = fmt::format("{} tracks named {} could be the one this lesson made", free.size(), Quote(name));
      continue;
    }
    // A rename: between the same matched neighbours, the recorded list and the current one
    // hold as many tracks, and a track of another name stands where the lesson's was.
    if (auto it = seen_at.find(var); it != seen_at.end()) {
      const auto i = static_cast<int64_t>(it->second);
      // a and c are the nearest matched neighbours in the recorded list, b and d their places in
      // the current one. Where a side has none, the list's edge stands in: -1 before the start,
      // the size after the end.
      int64_t a = i - 1, b = -1;
      while (a >= 0 && match[static_cast<size_t>(a)] < 0) --a;
      if (a >= 0) b = match[static_cast<size_t>(a)];
      int64_t c = i + 1, d = static_cast<int64_t>(current.size());
      while (c < static_cast<int64_t>(match.size()) && match[static_cast<size_t>(c)] < 0) ++c;
      if (c < static_cast<int64_t>(match.size())) d = match[static_cast<size_t>(c)];
      // Example: Drums, Bass, Lead became Drums, Sub, Lead. For Bass i is 1, a and b are 0, c and
      // d are 2, so both gaps are 2 and `at` is 1. The question then names track 2, counted from
      // one. With unequal gaps a track was added or removed, and the position proves nothing.
      if (c - a == d - b) {
        const auto at = static_cast<size_t>(b + (i - a));
        if (at < current.size() && !h.accounted.count(at)) {
          h.ask[var] = fmt::format("track {}, where this lesson's {} was, is now named {}", at + 1, Quote(name),
                                   Quote(current[at]));
          continue;
        }
      }
    }
    h.missing.insert(var);
    h.missing_names.push_back(name);
  }
  return h;
}

std::optional<std::vector<std::string>> ReadTrackNames(session::ToolExecutor* executor, const ContextPtr& ctx) {
  if (!executor) return std::nullopt;
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto read = executor->CallTool(call_ctx, "get_tracks", Json::object());
  cancel();
  const Json* items = read.ok() ? TrackList(*read) : nullptr;
  if (!items) return std::nullopt;
  // index -> name of every track the DAW lists; the DAW's records carry numbers as doubles.
  std::map<int64_t, std::string> by_index;
  for (const auto& item : *items) {
    const Json* i = Find(item, "index");
    const Json* n = Find(item, "name");
    if (i && i->is_number() && n && n->is_string())
      by_index[static_cast<int64_t>(i->get<double>())] = n->get<std::string>();
  }
  std::vector<std::string> out;
  for (const auto& [index, name] : by_index) {
    // A list with gaps cannot be held against indices.
    if (index != static_cast<int64_t>(out.size())) return std::nullopt;
    out.push_back(name);
  }
  return out;
}

Holding CheckHeld(session::ToolExecutor* executor, const ContextPtr& ctx, const BuildRecord& record,
                  const OtherTracks& others) {
  Holding h;
  h.vars = record.vars;
  bool any_named = false;
  for (const auto& [var, name] : record.names) any_named = any_named || record.vars.count(var);
  bool any_sent = false;
  for (const auto& [step, states] : record.calls) {
    for (const auto& [at, state] : states) any_sent = any_sent || state == CallState::kSent;
  }
  // The track list is fetched only if a recorded name has a value to check or a call's outcome is
  // open. Otherwise the variables go back unchanged and `read` stays false.
  if ((!any_named && !any_sent) || !executor) return h;
  auto names = ReadTrackNames(executor, ctx);
  if (!names) {
    log::Warn("Lesson tracks not checked: the track list could not be read", {});
    // With `read` still false, PlanRest asks about a track that may have been made and does not
    // guess.
    return h;
  }
  return HoldTracks(record, *names, others);
}

std::set<std::string> ReferencedVars(const Json& arguments) {
  std::set<std::string> out;
  CollectVars(arguments, out);
  return out;
}

namespace {

// The place of the instrument load a bare track found after an unknown outcome gets.
constexpr size_t kLoadAfter = 1000;

// Calls that set a value or a state, so sending one again after an unknown outcome lands on
// the same result; and the reads, which change nothing.
bool SetsAgainAlike(const std::string& tool) {
  static const std::set<std::string> kAlike = {"set_tempo", "set_song_scale", "play",           "stop",
                                               "hush",      "eval_pattern",   "set_step_params"};
  return kAlike.count(tool) || tool.rfind("get_", 0) == 0 || tool.rfind("read_", 0) == 0;
}

}  // namespace

// Walks the calls in order and keeps those that must be sent: never sent or refused, named by
// `also`, or touching a variable in `redo`. A call left as sent is first checked against the track
// list or the probe. The walk stops at the first call it cannot decide, as later ones may depend
// on it.
RestPlan PlanRest(const Json& recipe, const std::map<size_t, CallState>* states, std::set<std::string>& redo,
                  const Holding& held, const Probe& probe, std::optional<size_t> also) {
  RestPlan plan;
  const Json* calls = Find(recipe, "calls");
  if (!calls || !calls->is_array()) return plan;
  // Working copies that grow with the walk: a track found for one call is not offered to the next
  // call of the same name, and later probes see the index just found.
  std::set<size_t> taken = held.accounted;
  RecipeVars vars = held.vars;
  Json kept = Json::array();
  for (size_t i = 0; i < calls->size(); ++i) {
    const Json& call = (*calls)[i];
    const size_t at = CallIndex(call, i);
    const std::string tool = GetString(call, "tool");
    const std::string store = GetString(call, "store_result");
    std::optional<CallState> state;
    if (states) {
      auto it = states->find(at);
      if (it != states->end()) state = it->second;
    } else {
      // Without states all calls count as done, so only `redo` and `also` can bring one back.
      state = CallState::kDone;
    }
    bool run = (also && *also == at) || (!store.empty() && redo.count(store));
    if (!run) {
      const Json* args = Find(call, "arguments");
      for (const auto& var : ReferencedVars(args ? *args : Json())) run = run || redo.count(var);
    }
    // A copy, because clear_first may be changed below and the caller's recipe has to stay as it
    // was.
    Json to_send = call;
    if (!run && state != CallState::kDone) {
      if (state != CallState::kSent) {
        run = true;  // never sent, or refused
      } else if (std::string var = TrackVarOf(call); !var.empty()) {
        // The track may have been made: one of its name that nothing else accounts for is it.
        const std::string name = GivenName(call);
        std::vector<size_t> free;
        for (size_t j = 0; j < held.current.size(); ++j) {
          if (!taken.count(j) && SameName(held.current[j], name)) free.push_back(j);
        }
        if (!held.read) {
          plan.ask.push_back(fmt::format("the track list could not be read to tell whether {} was made", Quote(name)));
          plan.unsure_vars.push_back(var);
          break;
        }
        if (free.size() == 1) {
          const auto index = static_cast<int64_t>(free.front());
          plan.found.push_back({at, var, index});
          // The variable is not put in `redo`, as nothing is made anew. Later calls that use it
          // are judged by their own states.
          vars[var] = index;
          taken.insert(free.front());
          // The track may have been made and its instrument not loaded: one found bare gets
          // it, under a place of its own so that a refusal never sends the track's call again.
          const Json* args = Find(call, "arguments");
          const std::string instrument = args ? GetString(*args, "instrument_name") : "";
          if (tool == "create_instrument_track" && !instrument.empty() && probe) {
            Json check = {{"tool", "get_track_devices"}, {"arguments", {{"track_index", index}}}};
            // The load is added only on a clear no from the probe. With no answer, a second load
            // could change a track that already has its instrument.
            if (auto loaded = probe(check, vars); loaded && !*loaded) {
              kept.push_back({{"tool", "load_device"},
                              {"arguments", {{"track_index", "$" + var}, {"uri", instrument}}},
                              {kCallAt, kLoadAfter + at}});
            }
          }
          continue;
        }
        if (free.size() > 1) {
          plan.ask.push_back(
              fmt::format("{} tracks named {} could be the one this step was making", free.size(), Quote(name)));
          plan.unsure_vars.push_back(var);
          break;
        }
        // No free track has the name, so the earlier call made none and it can be sent again.
        run = true;
      } else if (tool == "set_steps_batch") {
        // Resumed without clearing: it switches on only its own steps, and the learner's stay.
        if (Json* args = to_send.contains("arguments") ? &to_send["arguments"] : nullptr; args && args->is_object()) {
          (*args)["clear_first"] = false;
        }
        run = true;
      } else if (SetsAgainAlike(tool)) {
        run = true;
      } else {
        std::optional<bool> landed = probe ? probe(call, vars) : std::nullopt;
        if (!landed) {
          plan.ask.push_back(fmt::format("the DAW did not say whether {} was done, and it cannot be read back", tool));
          if (!store.empty()) plan.unsure_vars.push_back(store);
          break;
        }
        if (*landed) {
          // The call did land, so it is reported without a variable or value and is not sent.
          plan.found.push_back({at, "", nullptr});
          continue;
        }
        run = true;
      }
    }
    if (!run) continue;
    // Sending the call replaces its result, so calls further down that use it must run too: if
    // call 0 stores bass, a later call with "$bass.index" follows. The set belongs to the caller,
    // who sees what was added.
    if (!store.empty()) redo.insert(store);
    kept.push_back(std::move(to_send));
  }
  // An open question withholds the whole recipe, even if some calls were already chosen, so
  // nothing is sent before it is answered. `found` is still filled with what was settled up to
  // there.
  if (!plan.ask.empty() || kept.empty()) return plan;
  plan.recipe = recipe;
  plan.recipe["calls"] = std::move(kept);
  return plan;
}

Json RebuildCalls(const Json& recipe, std::set<std::string>& redo, std::optional<size_t> also) {
  // An empty Holding and no probe are enough: with all calls taken as done, the branches that
  // consult them are not reached and no question can arise.
  Holding none;
  return PlanRest(recipe, nullptr, redo, none, nullptr, also).recipe;
}

}  // namespace velarion::lessons
