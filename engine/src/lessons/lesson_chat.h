#pragma once
// What a lesson's chat has said so far, step by step, for a page that lost it (a reload, or
// a lesson started again from the list, which clears the page's lesson chat).

#include "common/json.h"
#include "lessons/host.h"

namespace velarion::lessons {

// One "lesson_chat" message for the active lesson of the current DAW: for each step up to
// the current one, its name, its instruction from the lesson data, and what the lesson's
// conversation holds of it in order: the teaching texts ("assistant") and the learner's own
// questions ("user"). A step the conversation holds nothing of (the engine started again,
// or the lesson was left since) has no messages; the page shows its instruction instead.
// Without an active lesson: an empty "lesson_id" and no steps.
Json LessonChat(Host& host);

}  // namespace velarion::lessons
