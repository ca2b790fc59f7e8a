#include "app/external_builtins.h"

namespace velarion::desktop {

std::vector<std::pair<std::string, BlockingBuiltin>> ExternalBuiltins(Shell&, EmitEvent) {
  // The updater's "plugin:updater|check" and "plugin:updater|download_and_install" go
  // here; until then they answer as unsupported on this platform.
  return {};
}

}  // namespace velarion::desktop
