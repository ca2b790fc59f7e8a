#pragma once
// The raw-command catalogue the model can list, and which raw commands take something out
// of the project (those need the same confirmation as the dedicated tools).

#include <span>
#include <string_view>
#include <vector>

namespace velarion::tools {

// One family of the catalogue: its name, as "list_raw_commands" filters by it, and its
// commands' names (lower-case ASCII).
struct RawCommandFamily {
  std::string_view name;
  std::vector<std::string_view> commands;
};

const std::vector<RawCommandFamily>& RawCommandCatalog();

// The catalogue's commands that delete, named one by one whatever their names look like.
std::span<const std::string_view> DestructiveRawCommands();

// Whether a raw command deletes: one of DestructiveRawCommands, or any name (in any case)
// starting with "delete_", "remove_" or "clear_".
bool IsDeletingCommand(std::string_view command);

}  // namespace velarion::tools
