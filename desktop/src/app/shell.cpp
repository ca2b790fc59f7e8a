/*
 * Builds the services, fills the command table and ties the worker and the engine watch to one
 * start and one stop. Start makes the dispatcher from the table, and Shutdown, which the
 * destructor also runs, undoes it.
 */
#include "app/shell.h"

#include <iostream>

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
  // A second Start keeps the dispatcher and watch already running.
  if (dispatcher_) return;
  dispatcher_ = std::make_unique<Dispatcher>(table_);
  // An engine that exits on its own comes back through the page's own start command, on
  // the worker its child must belong to.
  watch_ = std::make_unique<EngineWatch>(
      engine_,
      [this] {
        Invocation call;
        call.name = "start_server";
        dispatcher_->Invoke(std::move(call), [](Result<Json> started) {
          if (started) {
            std::cerr << "[engine] started again: pid " << started->dump() << std::endl;
          } else {
            std::cerr << "[engine] could not start it again: " << started.error() << std::endl;
          }
        });
      },
      [](const std::string& line) { std::cerr << line << std::endl; });
}

void Shell::Shutdown() {
  // The watch stops first, or it could take the engine's stop for an exit and start it again. Both
  // pointers are null when Start never ran.
  if (watch_) watch_->Stop();
  if (dispatcher_) dispatcher_->Finish([this] { engine_.StopForExit(); });
}

}  // namespace velarion::desktop
