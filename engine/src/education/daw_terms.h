#pragma once
// The base lessons are written in Ableton Live's terms: its views, its instruments and its
// devices. A DAW that has no variant of a lesson runs the base lesson, so everything a base
// lesson shows (its texts, view hints and recipe arguments) is put into that DAW's own terms
// before anyone sees it. Variants are already written in their DAW's terms and pass
// through unchanged.

#include <string>
#include <string_view>

#include "common/json.h"
#include "education/records.h"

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

// The lesson as `daw_name` shows it: a base lesson's texts, view hints and recipe arguments
// in that DAW's terms. A DAW variant (an id with a DAW suffix) is returned as it is.
Lesson LessonForDAW(Lesson lesson, std::string_view daw_name);

// Whether a base lesson can be taught on the DAW of `daw_suffix` ("", "_fl", "_reaper",
// "_strudel"): FL Studio cannot create tracks, clips or devices, so a lesson whose recipes
// do is not for it; Strudel has no devices, so a lesson that works in a device chain or
// loads devices is not for it. A lesson with the DAW's own suffix always is.
bool LessonRunsOn(const Lesson& lesson, std::string_view daw_suffix);

// A lesson's description as a course listing shows it on the DAW named by `daw_name`. A base
// lesson listed for a DAW without its own variant keeps its words unless they name controls
// that DAW lacks (Strudel has no faders); those few are worded for it here.
std::string ListingDescriptionForDAW(std::string_view lesson_id, std::string_view description,
                                     std::string_view daw_name);

}  // namespace velarion::education
