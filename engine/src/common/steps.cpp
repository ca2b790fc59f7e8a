/*
 * Turns lists of step names into the text that tells how far a change got.
 */
#include "common/steps.h"

namespace velarion {

std::string JoinSteps(const std::vector<std::string>& steps) {
  std::string out;
  // The separator depends on the text so far, so a leading empty step leaves no comma.
  for (const auto& step : steps) out += (out.empty() ? "" : ", ") + step;
  return out;
}

std::string StepsAccount(const std::vector<std::string>& done, const std::vector<std::string>& not_attempted) {
  std::string out = done.empty() ? "nothing went in before it" : "went in before it: " + JoinSteps(done);
  if (!not_attempted.empty()) out += "; not attempted: " + JoinSteps(not_attempted);
  return out;
}

}  // namespace velarion
