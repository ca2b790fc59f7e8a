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
// Skills not completed whose prerequisites all are, by level, then by display name. With
// `taught` (the skills the lessons a DAW is offered teach), a skill outside it is never
// proposed and counts as met, where another skill needs it, once its own prerequisites are.
std::vector<Skill> GetNextSkills(const std::set<std::string>& completed, const std::set<std::string>* taught = nullptr);

// Builds the map with the given teaching points (skill id -> sentences); a skill the
// points do not name gets one placeholder sentence. Exposed for tests.
std::map<std::string, Skill> BuildSkillMap(const std::map<std::string, std::vector<std::string>>& points);

}  // namespace velarion::education
