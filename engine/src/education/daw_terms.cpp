/*
 * Adapts lessons written in Ableton Live's terms to the DAW that shows them, and decides which
 * lessons that DAW is offered at all. Two paths run through it. The first rewrites a single
 * lesson: tool suggestions are filtered, whole step texts are swapped from a table, then the
 * remaining texts, view hints and recipe arguments go through ordered word replacement. The second
 * filters the lesson map by DAW suffix and rewires prerequisites around lessons left out. The
 * first path takes the DAW's display name and the second its suffix, such as "FL Studio" and
 * "_fl". The tables are constant, so calls share no mutable state here.
 */
#include "education/daw_terms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/tool_sets.h"

namespace velarion::education {
namespace {

// Tells apart only the DAWs whose wording is translated. Ableton Live, Strudel and unknown names
// all fall under kOther, which the translating functions treat as "leave as written".
enum class Daw { kOther, kReaper, kFLStudio };

// The whole name must match once lowercased: "FL Studio" and "fl studio" give kFLStudio, while "FL
// Studio 21" gives kOther.
Daw DawOf(std::string_view daw_name) {
  const std::string name = AsciiLower(std::string(daw_name));
  if (name == "reaper") return Daw::kReaper;
  if (name == "fl studio") return Daw::kFLStudio;
  return Daw::kOther;
}

// Live's built-in instruments that lessons name; neither REAPER nor FL Studio ships them.
constexpr std::array<std::string_view, 10> kLiveInstruments = {
    "drift", "analog", "operator", "wavetable", "meld", "simpler", "sampler", "electric", "tension", "collision"};

using Term = std::pair<std::string_view, std::string_view>;

// Longer phrases come before the names they contain. "Analog" on its own stays: the base
// lessons use it for analog gear ("Analog tape") and name the synth only beside Drift.
constexpr std::array<Term, 18> kReaperTerms = {{
    {"Ableton Live", "REAPER"},
    {"Live's Session View", "REAPER's arrange view"},
    {"Session View", "arrange view"},
    {"Arrangement View", "arrange view"},
    {"Live's", "REAPER's"},
    {"In Live", "In REAPER"},
    {"in Live", "in REAPER"},
    {"Drift or Analog", "ReaSynth"},
    {"Drift", "ReaSynth"},
    {"Drum Rack Workflow", "Drum Kit Workflow"},
    {"Drum Rack kit", "drum kit"},
    {"Drum Rack", "drum kit"},
    {"EQ Eight", "ReaEQ"},
    {"Saturators", "saturation plug-ins"},
    {"Saturator", "saturation plug-in"},
    {"Utility device", "stereo width plug-in"},
    {"Utility", "stereo width plug-in"},
    {"Glue Compressor", "ReaComp"},
}};

// Entries are applied top to bottom, each over the result of the ones before. "Drift or Analog"
// becomes "3x Osc"; with "Drift" first it would end as "3x Osc or Analog". The array size must
// equal the number of entries: a spare slot would be an empty pair, and ReplaceWord needs a
// non-empty `from` to move forward.
constexpr std::array<Term, 18> kFLStudioTerms = {{
    {"Ableton Live", "FL Studio"},
    {"Live's Session View", "FL Studio's Channel Rack"},
    {"Session View", "Channel Rack"},
    {"Arrangement View", "Playlist"},
    {"Live's", "FL Studio's"},
    {"In Live", "In FL Studio"},
    {"in Live", "in FL Studio"},
    {"Drift or Analog", "3x Osc"},
    {"Drift", "3x Osc"},
    {"Drum Rack Workflow", "Channel Rack Workflow"},
    {"Drum Rack kit", "drum kit in the Channel Rack"},
    {"Drum Rack", "Channel Rack"},
    {"EQ Eight", "Fruity Parametric EQ 2"},
    {"Saturators", "saturation plug-ins"},
    {"Saturator", "saturation plug-in"},
    {"Utility device", "stereo width plug-in"},
    {"Utility", "stereo width plug-in"},
    {"Glue Compressor", "Fruity Limiter"},
}};

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for the bytes of non-ASCII text.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces whole-word occurrences of `from` (case as written).
void ReplaceWord(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    const size_t end = at + from.size();
    // Both ends of the text count as word boundaries, and so does punctuation. "Drift" is replaced
    // in "Drift's" but not in "Drifting", where the next character is a letter.
    const bool starts = at == 0 || !WordChar(text[at - 1]);
    const bool ends = end >= text.size() || !WordChar(text[end]);
    if (starts && ends) {
      text.replace(at, from.size(), to);
      // Searching resumes after the inserted text, so a replacement that contained `from` would
      // not be replaced again without end.
      at += to.size();
    } else {
      // A match inside a longer word is stepped over whole, which keeps the loop advancing.
      at = end;
    }
  }
}

// Callers must rule out kOther first, since every value but kReaper yields FL Studio's synth.
std::string Synth(Daw daw) { return daw == Daw::kReaper ? "ReaSynth" : "3x Osc"; }

void Translate(std::string& text, std::string_view daw_name) { text = TextForDAW(text, daw_name); }

void Translate(std::vector<std::string>& texts, std::string_view daw_name) {
  for (auto& t : texts) Translate(t, daw_name);
}

// Looks only at the calls in step recipes; a tool that a step merely suggests does not count.
// Steps without a recipe are passed over, so a lesson with no recipes gives false.
bool CallsAny(const Lesson& lesson, std::initializer_list<std::string_view> tools) {
  for (const auto& step : lesson.steps) {
    if (!step.recipe) continue;
    for (const auto& call : step.recipe->calls) {
      for (std::string_view t : tools) {
        if (call.tool == t) return true;
      }
    }
  }
  return false;
}

// The steps whose base text rests on what a DAW cannot do, written in that DAW's own way:
// copying Live's Session clips into the arrangement where there is no such copy, automation
// lanes on Strudel (a pattern of values there), and on FL Studio note edits, effect
// switching, returns and sends its link lacks, and parts no lesson offered there makes.
struct StepText {
  std::string_view daw_name;  // lower case
  // The base lesson's id, without a DAW suffix, so a variant with its own suffixed id does not
  // pick up these texts.
  std::string_view lesson_id;
  // Must equal the step's name in the base lesson exactly, before any translation. If a step is
  // renamed in the lesson data, its entry here stops applying without any error.
  std::string_view step_name;
  // Replaces the base instruction completely. On REAPER and FL Studio it still goes through the
  // term replacement afterwards, so it must not contain a Live term that is meant to stay.
  std::string_view instruction;
  std::string_view explanation = {};  // empty: the base lesson's stays
};

constexpr std::array<StepText, 17> kStepTexts = {{
    {"reaper", "arrangement_101", "Lay out the sections",
     "Help the learner copy the loop's items along REAPER's arrange view (select them, copy, paste at each "
     "section's first bar) to form an 8-bar intro, 16-bar verse, 16-bar chorus and 8-bar outro.\n"},
    {"fl studio", "arrangement_101", "Lay out the sections",
     "Help the learner paint the loop's pattern into FL Studio's Playlist to form an 8-bar intro, 16-bar verse, "
     "16-bar chorus and 8-bar outro.\n"},
    {"strudel", "arrangement_101", "Lay out the sections",
     "Lay the sections out in code: name the loop and play it with arrange() as an 8-bar intro, 16-bar verse, "
     "16-bar chorus and 8-bar outro, each still the whole loop for now.\n"},
    {"reaper", "first_arrangement", "Verse and chorus pairs",
     "Arrange two verse-chorus pairs in REAPER's arrange view, copying the verse items and the fuller chorus "
     "items along the timeline.\n"},
    {"fl studio", "first_arrangement", "Verse and chorus pairs",
     "Arrange two verse-chorus pairs in FL Studio's Playlist, using the verse pattern and the fuller chorus "
     "pattern.\n"},
    {"strudel", "first_arrangement", "Verse and chorus pairs",
     "Arrange two verse-chorus pairs in code with arrange(), using the verse pattern and the fuller chorus "
     "pattern.\n"},
    {"strudel", "build_ups", "Filter sweep",
     "Sweep a filter on the synth pattern across the build with a pattern of values, such as "
     ".lpf(saw.range(300, 4000).slow(4)) for a low-pass that brightens over four bars, or a rising .hpf(...) "
     "that thins the sound out towards the drop.\n"},
    {"strudel", "intro_writing", "Filter opening",
     "Open a low-pass filter on the intro's main pattern gradually with a pattern of values, such as "
     ".lpf(saw.range(200, 3000).slow(8)) over eight bars.\n"},
    {"strudel", "transitions_and_fills", "Risers",
     "Describe a riser (a sound that rises in pitch or brightness) and write one leading into the chorus: a "
     "noise or synth pattern whose filter or gain rises with a pattern of values, such as "
     ".lpf(saw.range(500, 8000).slow(4)).\n"},
    {"fl studio", "expressive_performance", "How much is enough",
     "Compare a tight version quantized to the grid in FL Studio's Piano roll with a loosened one whose notes "
     "the learner nudges slightly off the grid, and discuss how the genre decides the amount.\n"},
    {"fl studio", "first_chords", "Root, third, fifth",
     "Explain a triad as root, third and fifth, and write a C major chord into the Piano roll of the learner's "
     "keys channel (ask which channel in FL Studio's Channel Rack holds a piano, electric piano or pad).\n"},
    {"fl studio", "first_chords", "Four chords that loop",
     "Write a loop of Am, F, Am and G, one chord per half bar over two bars, into that keys channel's Piano roll, "
     "each chord with its root (A, F, A, G) as its lowest note, and play it.\n",
     "In A minor these are i, VI, i and VII, chords from the same family as C, G, Am and F that carry countless "
     "songs. Each one shares notes with its neighbour, so the loop flows naturally, and each stands on its own "
     "root, so the loop sounds complete on its own.\n"},
    {"fl studio", "compression_101", "Makeup gain and a fair test",
     "Add makeup gain with the compressor's gain setting until it matches the level with the compressor off, then "
     "have the learner switch the compressor's slot off and on in FL Studio's Mixer so they compare at equal "
     "loudness.\n"},
    {"fl studio", "mastering_basics", "Compare and decide",
     "Guide the learner through a level-matched comparison of the mastered and unmastered mix, switching the "
     "master insert's effect slots off and on in FL Studio's Mixer, and help them decide on final settings.\n"},
    {"fl studio", "sends_and_reverb", "Create a reverb return",
     "Guide the learner to make a reverb return in FL Studio's Mixer: a free insert holding a reverb (such as "
     "Fruity Reeverb 2) set fully wet, and explain why a return reverb stays at 100 percent wet.\n"},
    {"fl studio", "sends_and_reverb", "Send the melody",
     "Have the learner route the melody's Mixer insert to the reverb insert and turn that send up until a gentle "
     "space appears around the melody.\n"},
    {"fl studio", "first_chords", "Chords under the melody",
     "Play the chord loop together with any melody or bass part the learner already has in the project (on "
     "its own if there is none yet), and point out where melody notes would belong to the chord "
     "underneath.\n"},
}};

}  // namespace

// Only the part before the first colon decides. On REAPER "session" gives "timeline" and
// "note_editor:clip" gives "timeline:active_track", while "device_chain:eq" comes back as written.
std::string ViewHintForDAW(std::string_view hint, std::string_view daw_name) {
  if (DawOf(daw_name) != Daw::kReaper) return std::string(hint);
  const size_t colon = hint.find(':');
  // Without a colon, `colon` is npos and substr takes the whole hint.
  const std::string_view view = hint.substr(0, colon);
  if (view != "session" && view != "note_editor") return std::string(hint);
  // The arrange view has no clip to narrow to; the track is as far as it goes.
  return colon == std::string_view::npos ? "timeline" : "timeline:active_track";
}

// The instrument's whole name is compared, ignoring case: "Wavetable" is replaced, but "Wavetable
// Bass" is not. Missing or non-string names and arguments that are not an object are returned
// untouched, so malformed recipes pass through instead of throwing here.
Json RecipeArgumentsForDAW(std::string_view tool, const Json& arguments, std::string_view daw_name) {
  const Daw daw = DawOf(daw_name);
  if (daw == Daw::kOther || tool != "create_instrument_track" || !arguments.is_object()) return arguments;
  const Json* instrument = Find(arguments, "instrument_name");
  if (!instrument || !instrument->is_string()) return arguments;
  const std::string name = AsciiLower(instrument->get<std::string>());
  for (std::string_view live : kLiveInstruments) {
    if (name == live) {
      Json out = arguments;
      out["instrument_name"] = Synth(daw);
      return out;
    }
  }
  return arguments;
}

// Runs each term of the DAW's table over the full text in table order. On REAPER "Load Drift in
// Live" first becomes "Load Drift in REAPER", then "Load ReaSynth in REAPER".
std::string TextForDAW(std::string_view text, std::string_view daw_name) {
  const Daw daw = DawOf(daw_name);
  std::string out(text);
  if (daw == Daw::kOther) return out;
  for (const auto& [from, to] : daw == Daw::kReaper ? kReaperTerms : kFLStudioTerms) ReplaceWord(out, from, to);
  return out;
}

// Two checks in turn: the fixed rule by DAW name, then what the connected link reports. The link
// can only narrow the answer, never bring back a tool that the first check refused.
bool ToolSuggestedOn(std::string_view tool, std::string_view daw_name, const tools::CapabilityChecker* caps) {
  const std::string name(tool);
  if (!tools::ToolWorksOn(name, std::string(daw_name))) return false;
  if (!caps) return true;
  auto def = tools::Registry::Global().Get(name);
  // A tool the registry does not know, or one that requires no capability, stays suggested.
  return !def || def->required_capability.empty() || caps->HasCapability(def->required_capability);
}

// Works on its own copy of the lesson, in two stages. Tool filtering and step texts apply to every
// DAW and to variants; translation then applies only to base lessons on REAPER and FL Studio.
Lesson LessonForDAW(Lesson lesson, std::string_view daw_name, const tools::CapabilityChecker* caps) {
  const std::string daw = AsciiLower(std::string(daw_name));
  for (auto& step : lesson.steps) {
    std::erase_if(step.tool_suggestions, [&](const std::string& t) { return !ToolSuggestedOn(t, daw_name, caps); });
    // This has to run before the translation below, which changes the step names the table is
    // matched on. It also has to come before the early return, because Strudel counts as kOther
    // and would otherwise never get its entries.
    for (const auto& t : kStepTexts) {
      if (t.daw_name == daw && t.lesson_id == lesson.id && t.step_name == step.name) {
        step.instruction = std::string(t.instruction);
        if (!t.explanation.empty()) step.explanation = std::string(t.explanation);
      }
    }
  }
  // A non-empty suffix marks a variant, whose texts already use its DAW's terms.
  if (DawOf(daw_name) == Daw::kOther || !LessonSuffix(lesson.id).empty()) return lesson;
  Translate(lesson.title, daw_name);
  Translate(lesson.description, daw_name);
  for (auto& role : lesson.instrument_roles) Translate(role.description, daw_name);
  for (auto& step : lesson.steps) {
    Translate(step.name, daw_name);
    Translate(step.instruction, daw_name);
    Translate(step.explanation, daw_name);
    Translate(step.listen_prompt, daw_name);
    step.view_hint = ViewHintForDAW(step.view_hint, daw_name);
    if (step.recipe) {
      Translate(step.recipe->explanation_text, daw_name);
      for (auto& call : step.recipe->calls) call.arguments = RecipeArgumentsForDAW(call.tool, call.arguments, daw_name);
    }
    if (step.explore) {
      Translate(step.explore->creative_prompt, daw_name);
      Translate(step.explore->evaluation_criteria, daw_name);
      Translate(step.explore->hints, daw_name);
    }
    for (auto& qa : step.common_questions) {
      Translate(qa.question, daw_name);
      Translate(qa.answer, daw_name);
    }
    for (auto& t : step.troubleshooting) {
      Translate(t.symptom, daw_name);
      Translate(t.guidance, daw_name);
    }
    for (auto& b : step.connects_to) Translate(b.bridge, daw_name);
  }
  return lesson;
}

// A rule exists only for "_fl" and "_strudel"; the other suffixes accept every lesson here.
// Whether a lesson was written for another DAW is not judged here but in NotOfferedText.
bool LessonRunsOn(const Lesson& lesson, std::string_view daw_suffix) {
  // Comes before the tool checks, so an "_fl" variant is accepted whatever its recipes call.
  if (!daw_suffix.empty() && LessonSuffix(lesson.id) == daw_suffix) return true;
  if (daw_suffix == "_fl") {
    // The FL Studio link adds no channels, patterns or plug-ins of its own.
    return !CallsAny(lesson, {"create_instrument_track", "create_midi_track", "create_audio_track", "create_drum_track",
                              "create_clip", "load_device", "load_drum_kit"});
  }
  if (daw_suffix == "_strudel") {
    for (const auto& step : lesson.steps) {
      // One step that shows a device chain rules the lesson out, even if no recipe touches a
      // device.
      if (step.view_hint.starts_with("device_chain")) return false;
    }
    return !CallsAny(
        lesson, {"create_instrument_track", "create_drum_track", "load_device", "load_drum_kit", "set_device_parameter",
                 "set_device_parameters_batch", "set_device_enabled", "load_device_preset"});
  }
  return true;
}

// The checks run from the lesson's own suffix, through its daw_specific field, to what the DAW can
// teach, and the first reason found is the one reported.
std::string NotOfferedText(const Lesson& lesson, std::string_view daw_suffix) {
  // The values are spelled in lowercase letters and digits only, to match the reduced form built
  // below. The std::less<> comparator lets find take a string_view directly.
  static const std::map<std::string, std::string, std::less<>> kDawOfSuffix = {
      {"", "ableton"}, {"_fl", "flstudio"}, {"_reaper", "reaper"}, {"_strudel", "strudel"}};
  const std::string own = LessonSuffix(lesson.id);
  std::string why;
  if (!own.empty() && own != daw_suffix) why = "it is written for another DAW";
  // Read only for lessons without a suffix; for a variant the suffix alone decides.
  if (why.empty() && own.empty() && !lesson.daw_specific.empty()) {
    std::string daw;
    // Drops spaces and punctuation, so "FL Studio" becomes "flstudio" and equals the entry for
    // "_fl".
    for (char ch : AsciiLower(lesson.daw_specific)) {
      if (std::isalnum(static_cast<unsigned char>(ch))) daw += ch;
    }
    auto it = kDawOfSuffix.find(daw_suffix);
    // A suffix missing from the map skips this test instead of refusing the lesson.
    if (it != kDawOfSuffix.end() && it->second != daw) why = "it is written for another DAW";
  }
  if (why.empty() && !LessonRunsOn(lesson, daw_suffix)) {
    // LessonRunsOn returns false only for "_strudel" and "_fl", so two wordings cover every case.
    why = daw_suffix == "_strudel" ? "its steps work with devices, and Strudel has no devices"
                                   : "its steps create tracks, clips or devices, which the FL Studio link cannot do";
  }
  return why.empty() ? std::string() : "lesson " + lesson.id + " is not offered on this DAW: " + why;
}

// Selects the lessons first and rewrites prerequisites second, because whether a prerequisite
// stays depends on the complete offered set.
std::map<std::string, Lesson> OfferedLessons(const std::map<std::string, Lesson>& all, std::string_view daw_suffix) {
  const std::string suffix(daw_suffix);
  std::map<std::string, Lesson> offered;
  for (const auto& [id, lesson] : all) {
    // A base lesson gives way as soon as its variant exists in `all`: with "_fl", "x" is left out
    // when "x_fl" is present.
    const bool replaced = LessonSuffix(id).empty() && !suffix.empty() && all.count(id + suffix);
    if (!replaced && NotOfferedText(lesson, suffix).empty()) offered.emplace(id, lesson);
  }
  // The DAW's own lesson for a listed prerequisite: its variant, else the base lesson.
  auto own = [&](const std::string& base) -> const Lesson* {
    // Searches `all`, not `offered`, since the prerequisites of a lesson that is not offered are
    // needed as well.
    auto it = suffix.empty() ? all.end() : all.find(base + suffix);
    if (it == all.end()) it = all.find(base);
    return it == all.end() ? nullptr : &it->second;
  };
  for (auto& [id, lesson] : offered) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    // Used as a stack and filled in reverse, so prerequisites are popped in the order they were
    // listed.
    std::vector<std::string> pending(lesson.prerequisites.rbegin(), lesson.prerequisites.rend());
    while (!pending.empty()) {
      std::string p = BaseLessonID(pending.back());
      pending.pop_back();
      // Drops duplicates and also ends the walk when lessons that are not offered name each other
      // as prerequisites.
      if (!seen.insert(p).second) continue;
      const Lesson* l = own(p);
      // A prerequisite no lesson answers stays as written, as it always did.
      if (!l || offered.count(l->id)) {
        kept.push_back(p);
        continue;
      }
      // Puts the skipped lesson's prerequisites in its place. If a lesson lists B and C, and B is
      // not offered but lists D and E, the result is D, E, C. They are read from `all`, so lists
      // already rewritten in `offered` have no influence.
      pending.insert(pending.end(), l->prerequisites.rbegin(), l->prerequisites.rend());
    }
    lesson.prerequisites = std::move(kept);
  }
  return offered;
}

std::set<std::string> SkillsTaught(const std::map<std::string, Lesson>& lessons) {
  std::set<std::string> out;
  for (const auto& [id, lesson] : lessons) out.insert(lesson.skills_taught.begin(), lesson.skills_taught.end());
  return out;
}

// Strudel names are looked up by skill id, not by the displayed name, and an id without an entry
// keeps the name it came with.
std::string SkillNameForDAW(std::string_view skill_id, std::string_view name, std::string_view daw_name) {
  // Strudel has no tracks, transport bar or automation lanes: the skills that name them are
  // learnt there in code.
  static const std::map<std::string, std::string, std::less<>> kStrudelNames = {
      {"daw_orientation", "Strudel Orientation"}, {"transport_basics", "Playback & Tempo"},
      {"track_types", "Patterns & Sounds"},       {"automation_basics", "Patterned Changes"},
      {"volume_balance", "Gain Balancing"},       {"drum_racks", "Drum Sounds"},
      {"sends_returns", "Shared Effects"},
  };
  if (AsciiLower(std::string(daw_name)) == "strudel") {
    auto it = kStrudelNames.find(skill_id);
    return it == kStrudelNames.end() ? std::string(name) : it->second;
  }
  return TextForDAW(name, daw_name);
}

namespace {

struct ListingText {
  // Compared exactly as written, case included, unlike the lowercase names in StepText.
  std::string_view daw_name;
  std::string_view lesson_id;
  std::string_view description;
};

constexpr std::array<ListingText, 1> kListingTexts = {{
    {"Strudel", "first_mix",
     "Balance drums, bass and melody with gain and pan so every part is heard and the mix stays clear of clipping."},
}};

}  // namespace

// Without a matching entry the description is returned word for word; the term tables are not
// applied here.
std::string ListingDescriptionForDAW(std::string_view lesson_id, std::string_view description,
                                     std::string_view daw_name) {
  for (const auto& t : kListingTexts) {
    if (t.daw_name == daw_name && t.lesson_id == lesson_id) return std::string(t.description);
  }
  return std::string(description);
}

}  // namespace velarion::education
