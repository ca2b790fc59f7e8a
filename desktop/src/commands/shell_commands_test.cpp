/*
 * Checks how an API key is masked for display, and how the engine process picks its binary and
 * reports a start that fails. The start tests build one set of services over an environment they
 * fill in themselves, then compare returned errors and collected diagnostic lines word for word,
 * so the message texts are part of what is tested. A changed setting reaches the engine through
 * the config store, which is why it is saved before the start that should see it.
 */
#include "commands/shell_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::desktop {
namespace {

namespace fs = std::filesystem;

// Four counts characters, not bytes: the last key has five characters in seven bytes, and the four
// that are shown take six bytes. A key shorter than four, such as "abc", appears whole after the
// ellipsis.
TEST(ShellCommands, ApiKeyMaskShowsOnlyTheLastFourCharacters) {
  struct Case {
    std::string key, shown;
  };
  std::vector<Case> cases = {{"", ""},
                             {"sk-test-1234", "\u20261234"},
                             {"abc", "\u2026abc"},
                             {"k\xC3\xA9y-\xC3\xA9", "\u2026\xC3\xA9y-\xC3\xA9"}};
  for (const auto& c : cases) EXPECT_EQ(MaskApiKey(c.key), c.shown);
}

// The same services as the shell, over a fixed environment.
struct Fixture {
  // Members are built in declaration order, and later ones are made from earlier ones, so `env`
  // comes first. `diagnostics` stands before `engine` and therefore outlives it, which keeps the
  // callback's target alive while the engine is destroyed.
  FixedEnvironment env;
  UserFolder folder{env};
  // The path is worked out when the lambda is called, not here, so a home folder set after
  // construction still counts. Because `this` is captured, a Fixture must stay where it was built.
  Sealer sealer{DefaultKeySources(std::nullopt, [this] { return folder.Path(".seal-key"); })};
  ConfigStore config{folder, sealer};
  AuthStore auth{folder, sealer};
  std::vector<std::string> diagnostics;
  EngineProcess engine{env, folder, config,
                       EngineOptions{.port = velarion::testing::FreePort(),
                                     .diagnostic = [this](const std::string& l) { diagnostics.push_back(l); }}};
};

TEST(ShellCommands, NoHomeFolderIsReportedNotGuessed) {
  Fixture f;
  // Names a program that exists, so that the failure of Start below comes from the missing home
  // folder and not from a missing binary.
  f.env.vars["VELARION_GO_BINARY"] = "/bin/true";
  EXPECT_EQ(f.auth.Save("t", "{}").error(), "Could not find home directory");
  EXPECT_EQ(f.auth.Load().error(), "Could not find home directory");
  EXPECT_EQ(f.auth.Clear().error(), "Could not find home directory");
  EXPECT_EQ(f.config.Load().error(), "Could not find home directory");
  EXPECT_EQ(f.engine.ReadLog().error(), "Could not find home directory");
  EXPECT_EQ(f.engine.Start().error(), "Could not find home directory");
}

TEST(ShellCommands, EngineCandidatesInOrderWithOwnershipRulesForSettings) {
  velarion::testing::TempDir dir;
  Fixture f;
  f.env.home = dir.path();
  std::string beside = dir.path() + "/bin";
  fs::create_directories(beside);
  // chmod is not subject to the umask. A umask of 022 would otherwise strip the group write bit
  // that the 0775 file needs.
  auto exec_file = [](const std::string& path, unsigned mode) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    chmod(path.c_str(), mode);
  };
  exec_file(beside + "/velarion-go", 0755);
  exec_file(dir.path() + "/group-writable", 0775);
  exec_file(dir.path() + "/not-executable", 0644);
  f.env.exe_dir = beside;
  f.env.vars["VELARION_GO_BINARY"] = dir.path() + "/missing";
  VelarionConfig config;
  config.first_run_complete = true;
  config.go_binary_path = dir.path() + "/group-writable";
  ASSERT_TRUE(f.config.Save(config));
  // With `true` a group-writable file is refused; with `false` it passes. The executable bit, and
  // being a file rather than a folder, are demanded even with `false`.
  EXPECT_TRUE(IsUsableExecutable(beside + "/velarion-go", true));
  EXPECT_FALSE(IsUsableExecutable(dir.path() + "/group-writable", true));
  EXPECT_TRUE(IsUsableExecutable(dir.path() + "/group-writable", false));
  EXPECT_FALSE(IsUsableExecutable(dir.path() + "/not-executable", false));
  EXPECT_FALSE(IsUsableExecutable(dir.path(), false));

  // The path the settings name is refused, not replaced by the engine beside the program;
  // a relative one is refused with its reason.
  for (const std::string& chosen : {dir.path() + "/group-writable", std::string("bin/velarion-go")}) {
    config.go_binary_path = chosen;
    ASSERT_TRUE(f.config.Save(config));
    // The whole list is compared below, so lines from an earlier start have to go first.
    f.diagnostics.clear();
    std::string refusal = chosen[0] == '/' ? "Go binary not found at " + chosen
                                           : "Go binary path must be absolute (it would depend on the folder the "
                                             "app was started from): " +
                                                 chosen;
    EXPECT_EQ(f.engine.Start().error(), refusal);
    EXPECT_EQ(f.diagnostics, (std::vector<std::string>{
                                 "[resolver] VELARION_GO_BINARY set but file not found: " + dir.path() + "/missing",
                                 "[resolver] config go_binary_path refused: " + refusal}));
  }

  // Without a settings path: the script exits at once, so the start fails after resolving.
  config.go_binary_path.reset();
  ASSERT_TRUE(f.config.Save(config));
  f.diagnostics.clear();
  auto started = f.engine.Start();
  ASSERT_FALSE(started);
  // Even exit code 0 counts as a failed start.
  EXPECT_EQ(started.error(), beside + "/velarion-go: exited with exit code: 0");
  EXPECT_EQ(f.diagnostics, (std::vector<std::string>{
                               "[resolver] VELARION_GO_BINARY set but file not found: " + dir.path() + "/missing",
                               "[resolver] Using binary next to exe: " + beside + "/velarion-go"}));
  f.diagnostics.clear();
  // Now no candidate is left: the environment names a missing file, the settings name none, and
  // the folder beside the program is empty.
  fs::remove(beside + "/velarion-go");
  EXPECT_EQ(f.engine.Start().error(),
            "Go server binary not found. Set VELARION_GO_BINARY env var, or set go_binary_path in "
            "~/.velarion/config.json.");
  EXPECT_EQ(f.diagnostics.back(),
            "[resolver] Go binary not found. Set VELARION_GO_BINARY env var or go_binary_path in "
            "~/.velarion/config.json");
}

}  // namespace
}  // namespace velarion::desktop
