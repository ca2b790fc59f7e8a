#pragma once
// The one list of tools that the model, direct tool calls, lesson recipes and MCP hosts
// can call. Families register at start-up; afterwards the list does not change.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace velarion::tools {

class Registry {
 public:
  // The process registry, filled with every built-in tool family on first use.
  static Registry& Global();

  void Register(ToolDef def);
  std::shared_ptr<const ToolDef> Get(const std::string& name) const;
  // Sorted by name; `category` empty means every category; without a checker no tool is
  // dropped for its capability.
  std::vector<std::shared_ptr<const ToolDef>> ListFiltered(const std::string& category,
                                                           const CapabilityChecker* checker) const;
  size_t Count() const;
  // Checks the name, the capability and the required arguments, then runs the handler.
  Result<ToolResult> Execute(const ContextPtr& ctx, Session& session, const std::string& name, const Json& args) const;
  // Up to five registered names like `name`, in byte order.
  std::vector<std::string> SimilarNames(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ToolDef>> tools_;
};

// Tool families. Each registers its tools; Global() calls them in this order, and a later
// registration of a name replaces the earlier one.
void RegisterAdvancedTools(Registry& r);
void RegisterArrangementTools(Registry& r);
void RegisterBrowserTools(Registry& r);
void RegisterCompositionTools(Registry& r);
void RegisterCreativeTools(Registry& r);
void RegisterEducationTools(Registry& r);
void RegisterInstrumentTools(Registry& r);
void RegisterMixingTools(Registry& r);
void RegisterNoteProtectionTools(Registry& r);
void RegisterStepSequencerTools(Registry& r);
void RegisterStrudelTools(Registry& r);
void RegisterTransportTools(Registry& r);
void RegisterViewTools(Registry& r);
void RegisterVstTools(Registry& r);
void RegisterAllFamilies(Registry& r);

}  // namespace velarion::tools
