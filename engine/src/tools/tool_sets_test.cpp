#include "tools/tool_sets.h"

#include <gtest/gtest.h>

#include "tools/registry.h"

namespace velarion::tools {
namespace {

// A name in a set that no tool has would silently narrow nothing, or hide a renamed tool.
TEST(ToolSets, EveryNamedToolExists) {
  Registry registry;
  RegisterAllFamilies(registry);
  const struct {
    const char* set;
    const std::set<std::string>& names;
  } sets[] = {
      {"read-only", ReadOnlyTools()},
      {"lesson", LessonAlwaysAllowedTools()},
      {"small model", SmallModelTools()},
  };
  // The lesson tools come with the education family; until it registers them they are the
  // only names allowed to be missing.
  const std::set<std::string> lesson_tools = {"get_progress", "get_teaching_context", "list_lessons", "next_step",
                                              "start_lesson"};
  for (const auto& s : sets) {
    EXPECT_FALSE(s.names.empty()) << s.set;
    for (const auto& name : s.names) {
      if (registry.Get(name) == nullptr) {
        EXPECT_TRUE(lesson_tools.count(name)) << s.set << ": " << name;
      }
    }
  }
}

}  // namespace
}  // namespace velarion::tools
