#include "lessons/lesson_chat.h"

#include <algorithm>

#include "lessons/chat_names.h"

namespace velarion::lessons {
namespace {

// The text blocks of a message, as the page joins a reply's rounds.
std::string TextOf(const providers::Message& m) {
  std::string out;
  for (const auto& block : m.content) {
    if (block->type != "text" || block->text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += block->text;
  }
  return out;
}

}  // namespace

Json LessonChat(Host& host) {
  Json message = {{"type", "lesson_chat"}, {"lesson_id", ""}, {"steps", Json::array()}};
  auto edu = host.edu();
  if (!edu) return message;
  const std::string suffix = host.DawSuffix();
  auto lesson = edu->GetActiveLesson(suffix);
  if (!lesson) return message;
  const int64_t current = edu->GetTeachingContext(suffix).current_step_number;
  const int64_t total = static_cast<int64_t>(lesson->steps.size());
  message["lesson_id"] = lesson->id;
  message["step_number"] = current;
  message["total_steps"] = total;

  std::vector<Json> said(static_cast<size_t>(std::max<int64_t>(total, 0)), Json::array());
  auto chat = host.chat();
  // The conversation speaks of this lesson only while it is bound to it: another lesson's
  // chat, or Learn's free questions, belong to no step here.
  if (chat && chat->conversations()->GetActiveLesson(chat::kLessonConversation) == lesson->id) {
    const auto transcript = chat->conversations()->GetLessonTranscript(chat::kLessonConversation);
    std::vector<chat::LessonTranscript::StepMark> marks;
    for (const auto& m : transcript.steps) {
      if (m.lesson_id == lesson->id) marks.push_back(m);
    }
    size_t next_mark = 0, next_question = 0;
    // What came before the first mark (the question that led the model to start the
    // lesson, or a revisited step's chat) belongs to the first step marked, or without any
    // mark to the current one.
    int64_t step = marks.empty() ? current : marks.front().step;
    for (size_t i = 0; i < transcript.messages.size(); ++i) {
      while (next_mark < marks.size() && marks[next_mark].at <= i) step = marks[next_mark++].step;
      const auto& m = transcript.messages[i];
      // The learner's messages are listed in the order they were added.
      while (next_question < transcript.questions.size() && transcript.questions[next_question] < i) ++next_question;
      const bool question = next_question < transcript.questions.size() && transcript.questions[next_question] == i;
      // A user message the learner did not type is the engine's prompt or a tool's result.
      if (m.role != "assistant" && !question) continue;
      std::string text = TextOf(m);
      if (text.empty() || step < 1 || step > current || step > total) continue;
      said[static_cast<size_t>(step - 1)].push_back({{"role", question ? "user" : "assistant"}, {"content", text}});
    }
  }
  // Each step's learner-facing explanation, which a card shows where the teaching is gone; its
  // instruction is written for the model and never reaches the learner.
  Json steps = Json::array();
  for (int64_t n = 1; n <= current && n <= total; ++n) {
    const auto& st = lesson->steps[static_cast<size_t>(n - 1)];
    steps.push_back({{"step_number", n},
                     {"step_name", st.name},
                     {"explanation", st.explanation},
                     {"messages", said[static_cast<size_t>(n - 1)]}});
  }
  message["steps"] = steps;
  return message;
}

}  // namespace velarion::lessons
