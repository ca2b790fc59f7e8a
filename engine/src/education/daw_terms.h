#pragma once
// The base lessons are written in Ableton Live's terms: its views, its instruments and its
// devices. A DAW that has no variant of a lesson runs the base lesson, so everything a base
// lesson shows (its texts, view hints and recipe arguments) is put into that DAW's own terms
// before anyone sees it. Variants are already written in their DAW's terms and pass
// through unchanged.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "education/records.h"
#include "tools/tool.h"

namespace velarion::education {

// The view hint as the DAW named by `daw_name` ("REAPER", "Ableton Live", ...) shows it. On
// REAPER, which has no Session view and whose MIDI editor opens from the arrange view, the
// Session and note-editor hints become "timeline" (narrowed to the active track when the
// hint was). Every other hint and DAW keeps the hint as written.
std::string ViewHintForDAW(std::string_view hint, std::string_view daw_name);

// A recipe call's arguments as the DAW takes them: a Live instrument named by
// `create_instrument_track` becomes the DAW's own synthesizer (ReaSynth on REAPER, 3x Osc
// on FL Studio). Anything else is returned unchanged.
Json RecipeArgumentsForDAW(std::string_view tool, const Json& arguments, std::string_view daw_name);

// A lesson text with Live's product, view, instrument and device names replaced by the
// DAW's own (REAPER and FL Studio); unchanged on every other DAW.
std::string TextForDAW(std::string_view text, std::string_view daw_name);

// Whether a lesson step may suggest `tool` on the DAW named by `daw_name`: false for a tool
// the DAW's link lacks or always refuses (Live's Session-view clip tools elsewhere; devices,
// instruments and the browser on Strudel; creating channels and patterns, reading notes
// back, note edits and devices on FL Studio).
// With `caps` (the connected link), also false for a tool whose capability it lacks.
bool ToolSuggestedOn(std::string_view tool, std::string_view daw_name, const tools::CapabilityChecker* caps = nullptr);

// The lesson as `daw_name` shows it: a base lesson's texts, view hints and recipe arguments
// in that DAW's terms, and every step (variants' too) suggesting only tools the DAW has. A
// step that copies Live's clips into the arrangement is written for REAPER, FL Studio and
// Strudel in their own ways of laying sections out. A DAW variant's texts are returned as
// they are.
Lesson LessonForDAW(Lesson lesson, std::string_view daw_name, const tools::CapabilityChecker* caps = nullptr);

// Whether a base lesson can be taught on the DAW of `daw_suffix` ("", "_fl", "_reaper",
// "_strudel"): FL Studio cannot create tracks, clips or devices, so a lesson whose recipes
// do is not for it; Strudel has no devices, so a lesson that works in a device chain or
// loads devices is not for it. A lesson with the DAW's own suffix always is.
bool LessonRunsOn(const Lesson& lesson, std::string_view daw_suffix);

// Empty when the DAW of `daw_suffix` is offered `lesson`; else the reason it is not, as
// every path that starts lessons refuses it ("lesson bass_melody is not offered on this
// DAW: ..."). A lesson written for another DAW, or one the DAW cannot teach
// (LessonRunsOn), is not offered.
std::string NotOfferedText(const Lesson& lesson, std::string_view daw_suffix);

// The lessons of `all` the DAW of `daw_suffix` is offered: its own variants, and the base
// lessons it has no variant of that are written for no other DAW and that it can teach.
// Each keeps its prerequisites as the DAW reads them: a prerequisite the DAW is offered
// (itself or as the DAW's variant, completing either counts) stays; one it is not offered
// gives way to that lesson's own prerequisites, so nothing listed waits on a lesson the
// DAW never shows.
std::map<std::string, Lesson> OfferedLessons(const std::map<std::string, Lesson>& all, std::string_view daw_suffix);

// The skills the given lessons teach.
std::set<std::string> SkillsTaught(const std::map<std::string, Lesson>& lessons);

// A skill's name as the DAW named by `daw_name` shows it: Strudel names the skills of a
// DAW's screens after what it does instead; REAPER and FL Studio as TextForDAW.
std::string SkillNameForDAW(std::string_view skill_id, std::string_view name, std::string_view daw_name);

// A lesson's description as a course listing shows it on the DAW named by `daw_name`. A base
// lesson listed for a DAW without its own variant keeps its words unless they name controls
// that DAW lacks (Strudel has no faders); those few are worded for it here.
std::string ListingDescriptionForDAW(std::string_view lesson_id, std::string_view description,
                                     std::string_view daw_name);

}  // namespace velarion::education
