#pragma once
// How a change made of several steps reads when it stopped part-way. The DAW's state after
// a refused or unanswered step is the sum of what went in before it: the answer names those
// steps and the ones never sent, so that a caller repeats only what is missing.

#include <string>
#include <vector>

namespace velarion {

// "a, b, c".
std::string JoinSteps(const std::vector<std::string>& steps);

// "went in before it: <done, ...>; not attempted: <rest, ...>". "nothing went in before it"
// when `done` is empty; the second clause is left out when `not_attempted` is.
std::string StepsAccount(const std::vector<std::string>& done, const std::vector<std::string>& not_attempted);

}  // namespace velarion
