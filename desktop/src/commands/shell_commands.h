#pragma once
// The shell's own commands: settings, sign-in, the engine process and connection checks.

#include "commands/dispatcher.h"
#include "health/probe.h"
#include "process/engine_process.h"
#include "settings/auth_store.h"
#include "settings/config.h"

namespace velarion::desktop {

struct ShellServices {
  ConfigStore& config;
  AuthStore& auth;
  Sealer& sealer;
  EngineProcess& engine;
  ProbePorts ports;
  // Whose home a leading "~" in a path setting means; none leaves paths as typed.
  const Environment* env = nullptr;
};

ArgKey ConfigArg(std::string name);

// "…" and the last four characters; "" for no key.
std::string MaskApiKey(const std::string& key);

// Appends the 13 rows to `table`; `services` must outlive it.
void AddShellCommands(CommandTable& table, ShellServices& services);

}  // namespace velarion::desktop
