/*
 * Builds the three kinds of content block and writes blocks, messages and tool schemas as JSON.
 * Each factory sets only its own kind's fields and leaves the rest at their defaults.
 * ContentBlock::ToJson relies on this, as it writes fields other than type only when they are set,
 * and Message::ToJson calls it for each block in order.
 */
#include "providers/provider.h"

namespace velarion::providers {

ContentBlock ContentBlock::Text(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

ContentBlock ContentBlock::ToolUse(std::string id, std::string name, Json input) {
  ContentBlock b;
  b.type = "tool_use";
  b.tool_id = std::move(id);
  b.tool_name = std::move(name);
  b.tool_input = std::move(input);
  return b;
}

ContentBlock ContentBlock::ToolResult(std::string tool_use_id, std::string content, bool is_error) {
  ContentBlock b;
  b.type = "tool_result";
  b.tool_use_id = std::move(tool_use_id);
  b.content = std::move(content);
  b.is_error = is_error;
  return b;
}

Json ContentBlock::ToJson() const {
  Json j = {{"type", type}};
  if (!text.empty()) j["text"] = text;
  if (!tool_name.empty()) j["name"] = tool_name;
  if (!tool_id.empty()) j["id"] = tool_id;
  // Null and {} are both left out, so such a call has no "input" key.
  if (tool_input.is_object() && !tool_input.empty()) j["input"] = tool_input;
  if (!content.empty()) j["content"] = content;
  if (is_error) j["is_error"] = true;
  if (!tool_use_id.empty()) j["tool_use_id"] = tool_use_id;
  return j;
}

Json Message::ToJson() const {
  Json blocks = Json::array();
  // Each pointer is dereferenced unchecked, so none may be null.
  for (const auto& b : content) blocks.push_back(b->ToJson());
  return {{"role", role}, {"content", blocks}};
}

Json ToolSchema::ToJson() const {
  return {{"name", name}, {"description", description}, {"input_schema", input_schema}};
}

}  // namespace velarion::providers
