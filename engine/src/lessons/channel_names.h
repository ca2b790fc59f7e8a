#pragma once
// Whether a channel or track is named for a role ("kick", "hat"): a recipe writes into a
// channel it did not make only when the name says it holds that sound, so a "Phat Bass" is
// never cleared as a hat nor a "Snow Pad" rewritten as a snare.

#include <string>
#include <string_view>
#include <vector>

namespace velarion::lessons {

// The words of a name, lower case: runs of letters, split at spaces, digits and
// punctuation ("HH 2" is "hh", "Hi-Hat" is "hi" "hat"). Bytes of UTF-8 characters count as
// letters, so a name in another script is kept whole.
std::vector<std::string> NameWords(std::string_view name);

// True when one of `entries` matches whole words of `name`: an entry of several words
// ("bass drum") matches only those words in a row, compared without case.
bool NameMatchesAny(std::string_view name, const std::vector<std::string>& entries);

}  // namespace velarion::lessons
