#pragma once
// Turning engine values into Strudel code text. Everything written here ends up inside
// code that the browser evaluates, so numbers never go through a locale: a decimal comma
// would read as a stack separator in mini-notation.

#include <string>
#include <vector>

#include "adapters/daw_adapter.h"
#include "common/error.h"

namespace velarion::adapters::strudel {

// Strudel's empty pattern; a pattern whose code is exactly this plays nothing.
inline constexpr const char* kSilence = "silence";

// The value with exactly two decimals and a point: 0.8 gives "0.80", 0.125 gives "0.12"
// (ties to even, as C's "%.2f" does).
std::string FormatFixed2(double value);

// The notes as one mini-notation sequence, note("c4 e4@0.50 g4@2.00"): one token per note
// in list order, the duration as the token's relative weight when it is above 0 and not 1.
// Start time, velocity and mute have no place in a plain sequence and are dropped. An
// empty list gives "silence". A pitch outside 0..127 or a duration that is not a finite
// number is refused rather than written, since it has no note name.
Result<std::string> NotesToMiniNotation(const std::vector<Note>& notes);

}  // namespace velarion::adapters::strudel
