#include <string>
#include <vector>

#include "cmd/velarion/app.h"
#include "common/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the mask and signals reach the
  // engine's own wait.
  velarion::platform::BlockTerminationSignals();
  velarion::platform::ReturnLargeBlocksToSystem();
  std::vector<std::string> args(argv + 1, argv + argc);
  return velarion::app::Run(args);
}
