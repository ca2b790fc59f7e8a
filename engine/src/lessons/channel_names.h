#pragma once
// Whether a channel or track is named for a role ("kick", "hat"): a recipe writes into a
// channel it did not make only when the name says it holds that sound, so a "Phat Bass" is
// never cleared as a hat nor a "Snow Pad" rewritten as a snare, and an "Open Hat" or a
// "Kick Bass", whose names also say another sound, are left for the learner to point out.

#include <string>
#include <string_view>
#include <vector>

namespace velarion::lessons {

// The words of a name, lower case: runs of letters, split at spaces, digits and
// punctuation ("HH 2" is "hh", "Hi-Hat" is "hi" "hat"). Bytes of UTF-8 characters count as
// letters, so a name in another script is kept whole.
std::vector<std::string> NameWords(std::string_view name);

// How a name reads against a role's entries: `matched` when an entry matches whole words of
// it, an entry of several words ("bass drum") only those words in a row, compared without
// case; `other` is then a word of another sound ("open", "perc", "bass", "sub", "snare", ...)
// that stands outside every entry matched, empty when there is none.
struct RoleMatch {
  bool matched = false;
  std::string other;
};
RoleMatch MatchRole(std::string_view name, const std::vector<std::string>& entries);

// True when the name is the role's and nothing else's: an entry matches (MatchRole) and no
// word of another sound stands beside it, so "Bass Drum" and "Kick 1" are the kick and
// "Kick Bass" is not.
bool NameMatchesAny(std::string_view name, const std::vector<std::string>& entries);

}  // namespace velarion::lessons
