#include "app/shell.h"

namespace velarion::desktop {

Shell::Shell(const Environment& env, EngineOptions engine_options)
    : env_(env),
      folder_(env),
      sealer_(DefaultKeySources(env.Get("DBUS_SESSION_BUS_ADDRESS"), [this] { return folder_.Path(".seal-key"); })),
      config_(folder_, sealer_),
      auth_(folder_, sealer_),
      engine_(env, folder_, config_, std::move(engine_options)),
      services_{config_, auth_, sealer_, engine_, ProbePorts{}, &env_} {
  AddShellCommands(table_, services_);
}

Shell::~Shell() { Shutdown(); }

void Shell::Start() {
  if (!dispatcher_) dispatcher_ = std::make_unique<Dispatcher>(table_);
}

void Shell::Shutdown() {
  if (dispatcher_) dispatcher_->Finish([this] { engine_.StopForExit(); });
}

}  // namespace velarion::desktop
