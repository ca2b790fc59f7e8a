#include "education/daw_terms.h"

#include <array>

#include "common/text.h"

namespace velarion::education {
namespace {

bool IsReaper(std::string_view daw_name) { return AsciiLower(std::string(daw_name)) == "reaper"; }

// Live's built-in instruments that lessons name; REAPER ships none of them.
constexpr std::array<std::string_view, 10> kLiveInstruments = {
    "drift", "analog", "operator", "wavetable", "meld", "simpler", "sampler", "electric", "tension", "collision"};

}  // namespace

std::string ViewHintForDAW(std::string_view hint, std::string_view daw_name) {
  if (!IsReaper(daw_name)) return std::string(hint);
  const size_t colon = hint.find(':');
  const std::string_view view = hint.substr(0, colon);
  if (view != "session" && view != "note_editor") return std::string(hint);
  // The arrange view has no clip to narrow to; the track is as far as it goes.
  return colon == std::string_view::npos ? "timeline" : "timeline:active_track";
}

Json RecipeArgumentsForDAW(std::string_view tool, const Json& arguments, std::string_view daw_name) {
  if (!IsReaper(daw_name) || tool != "create_instrument_track" || !arguments.is_object()) return arguments;
  const Json* instrument = Find(arguments, "instrument_name");
  if (!instrument || !instrument->is_string()) return arguments;
  const std::string name = AsciiLower(instrument->get<std::string>());
  for (std::string_view live : kLiveInstruments) {
    if (name == live) {
      Json out = arguments;
      out["instrument_name"] = "ReaSynth";
      return out;
    }
  }
  return arguments;
}

namespace {

struct ListingText {
  std::string_view daw_name;
  std::string_view lesson_id;
  std::string_view description;
};

constexpr std::array<ListingText, 1> kListingTexts = {{
    {"Strudel", "first_mix",
     "Balance drums, bass and melody with gain and pan so every part is heard and the mix stays clear of clipping."},
}};

}  // namespace

std::string ListingDescriptionForDAW(std::string_view lesson_id, std::string_view description,
                                     std::string_view daw_name) {
  for (const auto& t : kListingTexts) {
    if (t.daw_name == daw_name && t.lesson_id == lesson_id) return std::string(t.description);
  }
  return std::string(description);
}

}  // namespace velarion::education
