#pragma once
// The built-in skill map: 37 music-production skills linked by prerequisites into a
// learning path, and the rule that picks what to learn next.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "education/records.h"

namespace velarion::education {

struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::string category;  // fundamentals, composition, mixing, sound_design, arrangement
  std::vector<std::string> prerequisites;
  int64_t level = 1;  // 1 first steps, 2 building on them
  std::vector<std::string> related_tools;
  std::vector<std::string> teaching_points;

  SkillSummary Summary() const { return {id, name}; }
};

// The map, built once from the table and the compiled-in teaching points.
const std::map<std::string, Skill>& SkillMap();
size_t SkillCount();
std::optional<Skill> GetSkill(const std::string& id);
// False for a skill the DAW with this lesson-variant suffix ("", "_fl", "_reaper",
// "_strudel") has no use for.
bool SkillUsefulOn(const std::string& skill_id, const std::string& daw_suffix);
// Skills not completed whose prerequisites all are, by level, then by display name. With a
// DAW suffix, skills that DAW has no use for are never proposed and count as met where
// another skill needs them.
std::vector<Skill> GetNextSkills(const std::set<std::string>& completed, const std::string& daw_suffix = "");

// Builds the map with the given teaching points (skill id -> sentences); a skill the
// points do not name gets one placeholder sentence. Exposed for tests.
std::map<std::string, Skill> BuildSkillMap(const std::map<std::string, std::vector<std::string>>& points);

}  // namespace velarion::education
