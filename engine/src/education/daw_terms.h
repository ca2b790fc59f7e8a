#pragma once
// The base lessons are written in Ableton Live's terms: its views and its instruments.
// A DAW that has no variant of a lesson runs the base lesson, so the hints and recipe
// arguments that only Live understands are put into that DAW's own terms when a step
// runs. Variants are already written in their DAW's terms and pass through unchanged.

#include <string>
#include <string_view>

#include "common/json.h"

namespace velarion::education {

// The view hint as the DAW named by `daw_name` ("REAPER", "Ableton Live", ...) shows it. On
// REAPER, which has no Session view and whose MIDI editor opens from the arrange view, the
// Session and note-editor hints become "timeline" (narrowed to the active track when the
// hint was). Every other hint and DAW keeps the hint as written.
std::string ViewHintForDAW(std::string_view hint, std::string_view daw_name);

// A recipe call's arguments as the DAW takes them: on REAPER a Live instrument named by
// `create_instrument_track` becomes REAPER's own synthesizer, ReaSynth. Anything else is
// returned unchanged.
Json RecipeArgumentsForDAW(std::string_view tool, const Json& arguments, std::string_view daw_name);

// A lesson's description as a course listing shows it on the DAW named by `daw_name`. A base
// lesson listed for a DAW without its own variant keeps its words unless they name controls
// that DAW lacks (Strudel has no faders); those few are worded for it here.
std::string ListingDescriptionForDAW(std::string_view lesson_id, std::string_view description,
                                     std::string_view daw_name);

}  // namespace velarion::education
