#pragma once
// The system prompt that every model round sends, assembled afresh from fixed texts and
// the chat handler's state: the DAW, the app mode, whether the model runs locally and
// the lesson step being taught. All texts are Markdown; blocks are joined with nothing
// but the line feeds each block begins or ends with.

#include <string>

namespace velarion::chat {

struct LessonContext;

// The whole prompt: the base text with the DAW name and version, the DAW's own block
// (Strudel, Ableton Live, FL Studio; names compared ignoring case), then exactly one of
// the Create block (mode "create", even while a lesson is installed), the lesson overlay
// (a lesson is installed) or the Learn and Pacing blocks (compact Pacing for a local
// model). `lesson` may be null.
std::string BuildSystemPrompt(const std::string& daw_name, const std::string& daw_version, const std::string& app_mode,
                              bool is_local, const LessonContext* lesson);

// The lesson step part: a teaching or explore step, full or compact (local model), then
// the already-executed recipe summary (teaching steps), the plug-in parameter reference
// and the knowledge blocks.
std::string BuildLessonOverlay(const LessonContext& lesson, const std::string& daw_name, bool is_local);

// The step's reference texts: skill bridges, anticipated questions, troubleshooting and,
// by model tier, the knowledge module (tier 0) or the teaching points (tier 1). Empty
// when the step has none of them.
std::string BuildKnowledgeBlocks(const LessonContext& lesson);

// The block a round adds after a lesson has ended, carrying the lesson's knowledge text.
std::string RoundReferenceBlock(const std::string& knowledge_module);

}  // namespace velarion::chat
