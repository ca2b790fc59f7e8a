#pragma once
// Live's peers speak JSON whose numbers the engine holds as 64-bit floats, so a value
// reads the same whether the peer wrote 4 or 4.0.

#include "common/json.h"

namespace velarion::adapters::ableton {

// Turns every integer inside `value`, at any depth, into a double.
void NumbersToDouble(Json& value);

}  // namespace velarion::adapters::ableton
