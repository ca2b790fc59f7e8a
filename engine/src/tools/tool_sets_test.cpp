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
  for (const auto& s : sets) {
    EXPECT_FALSE(s.names.empty()) << s.set;
    for (const auto& name : s.names) EXPECT_NE(registry.Get(name), nullptr) << s.set << ": " << name;
  }
}

}  // namespace
}  // namespace velarion::tools
