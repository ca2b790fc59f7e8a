#pragma once
// The assembled shell: its services, the command table and the dispatcher. The window, the
// headless channel and (later) the page channel are front ends that feed the dispatcher.

#include <memory>

#include "commands/dispatcher.h"
#include "commands/shell_commands.h"
#include "process/engine_process.h"
#include "settings/auth_store.h"
#include "settings/config.h"
#include "settings/sealer.h"
#include "system/environment.h"
#include "system/user_folder.h"

namespace velarion::desktop {

class Shell {
 public:
  explicit Shell(const Environment& env, EngineOptions engine_options = {});
  ~Shell();

  // Rows may be added until Start: modules with commands of their own append them here,
  // reaching the settings and the per-user folder through the accessors below.
  CommandTable& table() { return table_; }
  EngineProcess& engine() { return engine_; }
  const Environment& env() const { return env_; }
  const UserFolder& folder() const { return folder_; }
  ConfigStore& config() { return config_; }

  // Starts the worker that runs the bodies.
  void Start();
  Dispatcher& dispatcher() { return *dispatcher_; }

  // Ends the engine watch (no restart after a close or an update), lets queued bodies
  // finish, stops the engine child (unless its record is poisoned) on the worker that
  // forked it, and stops the worker. Blocks; idempotent.
  void Shutdown();

 private:
  const Environment& env_;
  UserFolder folder_;
  Sealer sealer_;
  ConfigStore config_;
  AuthStore auth_;
  EngineProcess engine_;
  ShellServices services_;
  CommandTable table_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<EngineWatch> watch_;
};

}  // namespace velarion::desktop
