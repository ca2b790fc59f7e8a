/*
 * Keeps conversations in maps by id, guarded by one reader-writer lock: readers share it and
 * writers hold it alone. Questions and lesson steps are recorded beside the messages as positions
 * in the list, so they are valid only while messages are appended at the end, and Clear drops both
 * together. Readers get a copy of the message list, but the content blocks in it are the stored
 * ones. Lesson bindings are kept separately from messages and marks.
 */
#include "chat/conversation_store.h"

#include <mutex>

namespace velarion::chat {

std::vector<providers::Message> ConversationStore::GetMessages(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return {};
  const auto& all = it->second;
  if (all.size() <= kHistoryWindow) return all;

  // Keep the first message, then the newest ones. When the window would open on tool
  // results, take one more so the assistant message whose tool uses they answer comes too.
  size_t tail = kHistoryWindow - 1;
  // With 50 messages, tail is 39 and the window opens at index 11, giving message 0 plus 11 to 49.
  // If 11 holds tool results, it opens at 10 and 41 messages are returned. At the shortest
  // windowed length, 41, the wider tail starts at index 1, so the first message is not repeated.
  const auto& opener = all[all.size() - tail];
  bool opens_on_results = false;
  if (opener.role == "user") {
    for (const auto& block : opener.content) {
      if (block->type == "tool_result") opens_on_results = true;
    }
  }
  if (opens_on_results) tail = kHistoryWindow;
  std::vector<providers::Message> out;
  out.reserve(tail + 1);
  out.push_back(all.front());
  out.insert(out.end(), all.end() - static_cast<std::ptrdiff_t>(tail), all.end());
  return out;
}

std::vector<providers::Message> ConversationStore::GetAllMessages(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = conversations_.find(id);
  return it == conversations_.end() ? std::vector<providers::Message>() : it->second;
}

void ConversationStore::AddMessage(const std::string& id, const std::string& role,
                                   std::vector<std::shared_ptr<providers::ContentBlock>> content) {
  std::unique_lock lock(mu_);
  conversations_[id].push_back(providers::Message{role, std::move(content)});
}

void ConversationStore::AddQuestion(const std::string& id,
                                    std::vector<std::shared_ptr<providers::ContentBlock>> content) {
  std::unique_lock lock(mu_);
  auto& conversation = conversations_[id];
  // Taken before the push, so the size is the new message's own index; both happen under one lock.
  marks_[id].questions.push_back(conversation.size());
  conversation.push_back(providers::Message{"user", std::move(content)});
}

// Repeating the latest mark does nothing, but returning to an earlier step after another adds a
// new mark.
void ConversationStore::MarkLessonStep(const std::string& id, const std::string& lesson_id, int64_t step) {
  std::unique_lock lock(mu_);
  auto& steps = marks_[id].steps;
  if (!steps.empty() && steps.back().lesson_id == lesson_id && steps.back().step == step) return;
  auto it = conversations_.find(id);
  steps.push_back({it == conversations_.end() ? 0 : it->second.size(), lesson_id, step});
}

// Messages and marks are copied under one lock, so the positions fit the list returned with them.
LessonTranscript ConversationStore::GetLessonTranscript(const std::string& id) const {
  std::shared_lock lock(mu_);
  LessonTranscript out;
  if (auto it = conversations_.find(id); it != conversations_.end()) out.messages = it->second;
  if (auto it = marks_.find(id); it != marks_.end()) {
    out.steps = it->second.steps;
    out.questions = it->second.questions;
  }
  return out;
}

// The lesson binding survives; SetLesson with an empty id removes it.
void ConversationStore::Clear(const std::string& id) {
  std::unique_lock lock(mu_);
  conversations_.erase(id);
  marks_.erase(id);
}

bool ConversationStore::ReplaceIfEmpty(const std::string& id, std::vector<providers::Message> messages) {
  std::unique_lock lock(mu_);
  // An unknown id gets an empty entry here, so it counts as holding no messages.
  auto& conversation = conversations_[id];
  if (!conversation.empty()) return false;
  conversation = std::move(messages);
  return true;
}

void ConversationStore::SetLesson(const std::string& id, const std::string& lesson_id) {
  std::unique_lock lock(mu_);
  if (lesson_id.empty()) {
    lesson_active_.erase(id);
  } else {
    lesson_active_[id] = lesson_id;
  }
}

std::string ConversationStore::GetActiveLesson(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = lesson_active_.find(id);
  return it == lesson_active_.end() ? std::string() : it->second;
}

}  // namespace velarion::chat
