/*
 * Prepares a conversation for a provider in two independent passes. The truncation pass rewrites
 * oversized tool results in place, as a compact search listing where one can be made and as a
 * short marker otherwise; the blocks are shared pointers, so whoever else holds them sees the new
 * text. The repair pass builds a new list in which the non-empty tool use ids of an assistant
 * message all have a result in the message after it, and its input stays as it was.
 */
#include "chat/history.h"

#include <mutex>
#include <set>

#include "common/json.h"
#include "common/log.h"

namespace velarion::chat {
namespace {

std::shared_ptr<providers::ContentBlock> Interrupted(const std::string& id) {
  return std::make_shared<providers::ContentBlock>(providers::ContentBlock::ToolResult(id, kInterruptedResult, false));
}

// Item lists sit at the top of a search result, or under "data" in a tool result map.
const Json* ItemsOf(const Json& doc, const Json** owner) {
  // An empty list here does not end the search: {"items":[],"data":{"items":[1]}} still yields the
  // inner list. The owner is set only together with a non-null return.
  if (const Json* items = Find(doc, "items"); items && items->is_array() && !items->empty()) {
    *owner = &doc;
    return items;
  }
  if (const Json* data = Find(doc, "data")) {
    if (const Json* items = Find(*data, "items"); items && items->is_array() && !items->empty()) {
      *owner = data;
      return items;
    }
  }
  return nullptr;
}

}  // namespace

std::string CompactSearchResult(const std::string& content) {
  auto parsed = ParseJson(content);
  if (!parsed.ok() || !parsed->is_object()) return {};
  const Json* owner = nullptr;
  const Json* items = ItemsOf(*parsed, &owner);
  if (!items) return {};
  Json kept = Json::array();
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    Json m = Json::object();
    if (const Json* n = Find(item, "name"); n && n->is_string()) m["name"] = *n;
    if (const Json* u = Find(item, "uri"); u && u->is_string()) m["uri"] = *u;
    if (!m.empty()) kept.push_back(std::move(m));
  }
  // A list such as [1,2] leaves nothing to keep, so it counts as no search result and truncation
  // falls back to its marker.
  if (kept.empty()) return {};
  // Read beside the list that was found, so a wrapped result reports data.count; without one it
  // becomes null.
  const Json* count = Find(*owner, "count");
  Json out = {{"count", count ? *count : Json(nullptr)}, {"items", kept}, {"truncated", true}};
  return WriteJson(out);
}

std::vector<providers::Message>& TruncateHistoricalToolResults(std::vector<providers::Message>& messages,
                                                               ConversationStore* store) {
  if (messages.size() < 2) return messages;
  // Owns nothing when there is no store; declared out here so that a taken lock lasts through the
  // whole loop.
  std::unique_lock<std::shared_mutex> lock;
  if (store) lock = std::unique_lock(store->mu_);
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    for (auto& block : messages[i].content) {
      if (block->type != "tool_result" || block->content.size() <= kToolResultLimit) continue;
      std::string compact = CompactSearchResult(block->content);
      // A long listing can itself exceed the limit, and then the marker replaces it.
      if (!compact.empty() && compact.size() <= kToolResultLimit) {
        block->content = compact;
      } else {
        // The size is read before the assignment replaces the text, so the marker gives the
        // original length.
        block->content =
            R"({"status":"ok","message":"[truncated, was )" + std::to_string(block->content.size()) + R"( bytes]"})";
      }
    }
  }
  return messages;
}

std::vector<providers::Message> RepairOrphanedToolUse(const std::vector<providers::Message>& messages) {
  if (messages.empty()) return messages;
  std::vector<providers::Message> out;
  out.reserve(messages.size() + 1);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& msg = messages[i];
    out.push_back(msg);
    if (msg.role != "assistant") continue;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& b : msg.content) {
      if (b->type == "tool_use" && !b->tool_id.empty() && seen.insert(b->tool_id).second) ids.push_back(b->tool_id);
    }
    if (ids.empty()) continue;
    bool next_is_user = i + 1 < messages.size() && messages[i + 1].role == "user";
    if (!next_is_user) {
      providers::Message answer{"user", {}};
      for (const auto& id : ids) answer.content.push_back(Interrupted(id));
      out.push_back(std::move(answer));
      log::Warn("Repaired fully orphaned tool_use blocks",
                {{"assistant_index", static_cast<long long>(i)}, {"orphaned_tools", ids.size()}});
      continue;
    }
    std::set<std::string> answered;
    for (const auto& b : messages[i + 1].content) {
      if (b->type == "tool_result") answered.insert(b->tool_use_id);
    }
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!answered.count(id)) missing.push_back(id);
    }
    if (missing.empty()) continue;
    // Copying the message copies its vector of pointers: added blocks stay out of the caller's
    // list, while the existing ones remain shared.
    providers::Message copy = messages[i + 1];
    for (const auto& id : missing) copy.content.push_back(Interrupted(id));
    out.push_back(std::move(copy));
    log::Warn("Repaired partially orphaned tool_use blocks",
              {{"assistant_index", static_cast<long long>(i)}, {"missing_results", missing.size()}});
    ++i;  // the next message has been copied
  }
  return out;
}

}  // namespace velarion::chat
