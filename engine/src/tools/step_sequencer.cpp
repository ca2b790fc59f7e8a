// step sequencer tools.
#include "tools/registry.h"

namespace velarion::tools {

void RegisterStepSequencerTools(Registry& r) { (void)r; }

}  // namespace velarion::tools
