// The argument readers that differ from common's: defaults only for an absent key, texts
// that must not be empty, strict flags, and the two meanings of "given".
#include "tools/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velarion::tools {
namespace {

TEST(ArgReaders, DefaultsApplyOnlyWhereEachReaderSays) {
  struct Case {
    std::string value;    // the JSON of "v"; empty: the key is absent
    int64_t int_or;       // ArgIntOr(args, "v", 9)
    double float_or;      // ArgFloatOr(args, "v", 1.5)
    std::string text_or;  // ArgTextOr(args, "v", "dflt")
    bool is_true;
    std::optional<bool> flag;  // ArgFlag(args, "v", true)
    bool given;
    bool set;
  };
  const std::vector<Case> cases = {
      {"", 9, 1.5, "dflt", false, true, false, false},
      {"null", 0, 0, "dflt", false, true, true, false},
      {"3.7", 3, 3.7, "dflt", false, std::nullopt, true, true},
      {"\"\"", 0, 0, "dflt", false, std::nullopt, true, true},
      {"\"x\"", 0, 0, "x", false, std::nullopt, true, true},
      {"\"false\"", 0, 0, "false", false, std::nullopt, true, true},
      {"false", 0, 0, "dflt", false, false, true, true},
      {"true", 0, 0, "dflt", true, true, true, true},
  };
  for (const auto& c : cases) {
    Json args = c.value.empty() ? Json::object() : Json::parse("{\"v\":" + c.value + "}");
    EXPECT_EQ(ArgIntOr(args, "v", 9), c.int_or) << c.value;
    EXPECT_EQ(ArgFloatOr(args, "v", 1.5), c.float_or) << c.value;
    EXPECT_EQ(ArgTextOr(args, "v", "dflt"), c.text_or) << c.value;
    EXPECT_EQ(ArgTrue(args, "v"), c.is_true) << c.value;
    EXPECT_EQ(ArgFlag(args, "v", true), c.flag) << c.value;
    EXPECT_EQ(ArgGiven(args, "v"), c.given) << c.value;
    EXPECT_EQ(ArgSet(args, "v"), c.set) << c.value;
  }
}

}  // namespace
}  // namespace velarion::tools
