#include "lessons/build_record.h"

#include <chrono>

#include "common/log.h"
#include "common/text.h"

namespace velarion::lessons {
namespace {

// The name a call gives the track it makes, when the recipe writes one out.
std::string GivenName(const Json& call) {
  const Json* args = Find(call, "arguments");
  if (!args || !args->is_object()) return "";
  for (const char* key : {"track_name", "name"}) {
    if (const Json* n = Find(*args, key); n && n->is_string()) {
      const std::string& text = n->get_ref<const std::string&>();
      if (!text.empty() && text[0] != '$') return text;
    }
  }
  return "";
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool SameName(const std::string& a, const std::string& b) { return AsciiLower(Trimmed(a)) == AsciiLower(Trimmed(b)); }

void CollectVars(const Json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() > 1 && text[0] == '$') {
      const auto dot = text.find('.');
      out.insert(text.substr(1, dot == std::string::npos ? std::string::npos : dot - 1));
    }
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) CollectVars(e, out);
  }
}

}  // namespace

BuildRecord BuildRecord::FromJson(const Json& stored, const std::string& daw) {
  BuildRecord r;
  if (!stored.is_object() || GetString(stored, "daw") != daw) return r;
  if (const Json* steps = Find(stored, "built"); steps && steps->is_array()) {
    for (const auto& s : *steps) {
      if (s.is_number_integer()) r.built.insert(s.get<int64_t>());
    }
  }
  if (const Json* vars = Find(stored, "vars"); vars && vars->is_object()) {
    for (auto it = vars->begin(); it != vars->end(); ++it) r.vars[it.key()] = it.value();
  }
  if (const Json* names = Find(stored, "names"); names && names->is_object()) {
    for (auto it = names->begin(); it != names->end(); ++it) {
      if (it.value().is_string()) r.names[it.key()] = it.value().get<std::string>();
    }
  }
  return r;
}

Json BuildRecord::ToJson(const std::string& daw) const {
  Json vars_out = Json::object();
  for (const auto& [k, v] : vars) vars_out[k] = v;
  Json names_out = Json::object();
  for (const auto& [k, v] : names) names_out[k] = v;
  return {{"daw", daw}, {"built", built}, {"vars", vars_out}, {"names", names_out}};
}

BuildRecord LoadBuildRecord(education::ProgressTracker& progress, const std::string& lesson_id,
                            const std::string& daw) {
  auto stored = progress.ReadLessonBuild(lesson_id);
  if (!stored.ok()) {
    log::Warn("Lesson build record unreadable", {{"lesson", lesson_id}, {"error", stored.error()}});
    return {};
  }
  return BuildRecord::FromJson(*stored, daw);
}

void RecordStepBuilt(education::ProgressTracker& progress, const std::string& lesson_id, const std::string& daw,
                     int64_t step, const Json& recipe, const RecipeVars& vars) {
  BuildRecord r = LoadBuildRecord(progress, lesson_id, daw);
  r.built.insert(step);
  for (const auto& [k, v] : vars) r.vars[k] = v;
  if (const Json* calls = Find(recipe, "calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const std::string store = GetString(call, "store_result");
      if (store.empty()) continue;
      if (std::string name = GivenName(call); !name.empty()) {
        r.names[store] = name;
      } else {
        r.names.erase(store);
      }
    }
  }
  if (auto st = progress.SaveLessonBuild(lesson_id, r.ToJson(daw)); !st.ok()) {
    log::Warn("Lesson build record not saved", {{"lesson", lesson_id}, {"step", step}, {"error", st.error()}});
  }
}

Holding CheckHeld(session::ToolExecutor* executor, const ContextPtr& ctx, const BuildRecord& record) {
  Holding h;
  h.vars = record.vars;
  bool any_named = false;
  for (const auto& [var, name] : record.names) any_named = any_named || record.vars.count(var);
  if (!any_named || !executor) return h;
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto read = executor->CallTool(call_ctx, "get_tracks", Json::object());
  cancel();
  const Json* items = read.ok() ? TrackList(*read) : nullptr;
  if (!items) {
    log::Warn("Lesson tracks not checked: the track list could not be read", {});
    return h;
  }
  // index -> name of every track the DAW lists; the DAW's records carry numbers as doubles.
  std::map<int64_t, std::string> tracks;
  for (const auto& item : *items) {
    const Json* i = Find(item, "index");
    const Json* n = Find(item, "name");
    if (i && i->is_number() && n && n->is_string()) tracks[static_cast<int64_t>(i->get<double>())] = n->get<std::string>();
  }
  for (const auto& [var, name] : record.names) {
    auto value = record.vars.find(var);
    if (value == record.vars.end() || !value->second.is_number()) continue;
    const auto at = static_cast<int64_t>(value->second.get<double>());
    if (auto it = tracks.find(at); it != tracks.end() && SameName(it->second, name)) continue;
    std::vector<int64_t> same;
    for (const auto& [index, track] : tracks) {
      if (SameName(track, name)) same.push_back(index);
    }
    if (same.size() == 1) {
      h.vars[var] = same.front();
      log::Info("Lesson track found at a new place", {{"var", var}, {"name", name}, {"index", same.front()}});
      continue;
    }
    h.vars.erase(var);
    h.missing.insert(var);
    h.missing_names.push_back(name);
  }
  return h;
}

std::set<std::string> ReferencedVars(const Json& arguments) {
  std::set<std::string> out;
  CollectVars(arguments, out);
  return out;
}

Json RebuildCalls(const Json& recipe, std::set<std::string>& redo, std::optional<size_t> also) {
  const Json* calls = Find(recipe, "calls");
  if (!calls || !calls->is_array()) return nullptr;
  Json kept = Json::array();
  for (size_t i = 0; i < calls->size(); ++i) {
    const Json& call = (*calls)[i];
    const std::string store = GetString(call, "store_result");
    bool run = (also && *also == i) || (!store.empty() && redo.count(store));
    if (!run) {
      const Json* args = Find(call, "arguments");
      for (const auto& var : ReferencedVars(args ? *args : Json())) run = run || redo.count(var);
    }
    if (!run) continue;
    if (!store.empty()) redo.insert(store);
    kept.push_back(call);
  }
  if (kept.empty()) return nullptr;
  Json out = recipe;
  out["calls"] = std::move(kept);
  return out;
}

}  // namespace velarion::lessons
