/*
 * Runs SoftwareGlOnly over a table of folder contents and variable values. Each case gets its own
 * temporary folder and a FixedEnvironment, so the machine's real devices and variables play no
 * part. The entries are empty ordinary files, which is enough because only their names are looked
 * at.
 */
#include "system/gpu.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "system/testing/temp_dir.h"

namespace velarion::desktop::system {
namespace {

using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

TEST(SoftwareGlOnly, ReadsTheRenderNodesAndTheForcedSoftwareVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> dri_entries;
    bool dri_exists;
    // nullopt leaves the variable unset, which is a different case from setting it to "".
    std::optional<std::string> forced;
    bool software;
  };
  const std::vector<Case> cases = {
      {"a GPU's card and render node", {"card0", "renderD128"}, true, std::nullopt, false},
      {"a second GPU's render node only", {"card1", "renderD129", "by-path"}, true, std::nullopt, false},
      {"a display card without a render node", {"card0"}, true, std::nullopt, true},
      {"an empty dri folder", {}, true, std::nullopt, true},
      {"no dri folder (a container, a VM without GPU)", {}, false, std::nullopt, true},
      {"a render node but software forced", {"renderD128"}, true, "1", true},
      {"a render node and the variable set to 0", {"renderD128"}, true, "0", false},
      {"a render node and the variable empty", {"renderD128"}, true, "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string dri = dir / "dri";
    // Left uncreated for the missing-folder case, which is why the tested path is a subfolder of
    // the temporary one.
    if (c.dri_exists) MakeDirs(dri);
    for (const std::string& entry : c.dri_entries) WriteFile(dri + "/" + entry, "");
    FixedEnvironment env;
    if (c.forced) env.vars["LIBGL_ALWAYS_SOFTWARE"] = *c.forced;
    EXPECT_EQ(SoftwareGlOnly(env, dri), c.software) << c.name;
  }
}

}  // namespace
}  // namespace velarion::desktop::system
