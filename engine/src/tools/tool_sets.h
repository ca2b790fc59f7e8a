#pragma once
// The tool sets that chat turns narrow the offer to, as data beside the registry: the
// tools that only read (a call to any other marks the turn as having changed the
// project), the tools a lesson always allows, and the small set a small local model gets.

#include <set>
#include <string>

namespace velarion::tools {

const std::set<std::string>& ReadOnlyTools();
const std::set<std::string>& LessonAlwaysAllowedTools();
const std::set<std::string>& SmallModelTools();

}  // namespace velarion::tools
