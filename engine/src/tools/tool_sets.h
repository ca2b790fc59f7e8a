#pragma once
// The tool sets that chat turns narrow the offer to, as data beside the registry: the
// tools that only read (a call to any other marks the turn as having changed the
// project), the tools a lesson always allows, and the small set a small local model gets.

#include <set>
#include <string>

namespace velarion::tools {

const std::set<std::string>& ReadOnlyTools();
const std::set<std::string>& LessonAlwaysAllowedTools();
// The lesson set as the DAW named by `daw_name` takes it: without the tools that fail there.
std::set<std::string> LessonAlwaysAllowedTools(const std::string& daw_name);
// False for a tool the DAW's link or the tool itself refuses whatever the arguments (a link
// test holds this to what each DAW's link turns down): the Strudel tools anywhere but on
// Strudel; the bundled drum kits anywhere but on REAPER; Live's Session-view clip tools on
// the other DAWs; on Strudel devices, the browser, automation, the arrangement timeline,
// sends, clip and track copies and undo; on FL Studio creating or deleting channels and
// patterns, reading notes back and every note edit that needs it, loading plug-ins, the
// browser, switching effect slots and returns. True for any other tool.
bool ToolWorksOn(const std::string& tool, const std::string& daw_name);
const std::set<std::string>& SmallModelTools();

}  // namespace velarion::tools
