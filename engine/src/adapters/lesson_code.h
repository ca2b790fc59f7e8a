#pragma once
// The mark a lesson's recipe calls carry, for the adapters that keep the learner's own work
// apart from what a lesson writes.

namespace velarion::adapters {

// Set (true) on the context of a lesson recipe's calls: the code they evaluate is the
// lesson's, and code of the learner's own that it would replace is kept first.
inline constexpr const char* kLessonCodeKey = "velarion.lesson_code";

}  // namespace velarion::adapters
