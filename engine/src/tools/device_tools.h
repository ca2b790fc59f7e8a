#pragma once
// Device tools of the creative family: list a track's devices, read and set their
// parameters, enable or bypass them, set send levels, keep named parameter snapshots in
// the state store (save, recall, list, delete, compare), blend two snapshots and
// randomise a device into a new preset.

#include "music/generators.h"
#include "tools/registry.h"

namespace velarion::tools {

// Registers the eight device tools (category "creative", no capability). `random` feeds
// generate_preset; tests hand in a fixed sequence.
void RegisterDeviceTools(Registry& r, music::RandomSource& random = music::ProcessRandom());

}  // namespace velarion::tools
