#include "adapters/strudel/notation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <utility>

#include "common/text.h"

namespace velarion::adapters::strudel {
namespace {

constexpr std::array<const char*, 12> kNoteNames = {"c", "cs", "d", "ds", "e", "f", "fs", "g", "gs", "a", "as", "b"};

constexpr int64_t kTicksPerBar = kTicksPerBeat * kBeatsPerCycle;
// The plain sequence form writes weights in beats with two decimals, which is exact only
// for multiples of a quarter beat; other lengths would drift across the bar.
constexpr int64_t kPlainStepTicks = kTicksPerBeat / 4;

struct DrumRange {
  int64_t first;
  int64_t last;
  std::string_view sound;
};

// General MIDI drum pitches to the local map's names. Toms go to the kick (low ones) or
// the snare (the others), rides and splashes to the crash, shakers and guiros to the
// hi-hat, the remaining hand percussion to the cowbell; side stick plays the clap, whose
// folder also holds the rim shot.
constexpr DrumRange kDrumSounds[] = {
    {35, 36, "bd"}, {37, 37, "cp"}, {38, 38, "sn"}, {39, 39, "cp"}, {40, 40, "sn"}, {41, 41, "bd"}, {42, 42, "hh"},
    {43, 43, "bd"}, {44, 44, "hh"}, {45, 45, "bd"}, {46, 46, "ho"}, {47, 48, "sn"}, {49, 49, "cr"}, {50, 50, "sn"},
    {51, 53, "cr"}, {54, 54, "hh"}, {55, 55, "cr"}, {56, 56, "cb"}, {57, 57, "cr"}, {58, 58, "cb"}, {59, 59, "cr"},
    {60, 68, "cb"}, {69, 70, "hh"}, {71, 72, "cb"}, {73, 74, "hh"}, {75, 81, "cb"}, {82, 82, "hh"},
};

// The order drum voices are written in: the kit from the bottom up.
constexpr std::array<std::string_view, 7> kDrumOrder = {"bd", "sn", "cp", "hh", "ho", "cr", "cb"};

size_t DrumRank(std::string_view sound) {
  return static_cast<size_t>(std::find(kDrumOrder.begin(), kDrumOrder.end(), sound) - kDrumOrder.begin());
}

std::string PitchName(int64_t pitch) {
  return kNoteNames[static_cast<size_t>(pitch % 12)] + std::to_string(pitch / 12 - 1);
}

std::string FormatVelocity(int64_t velocity) { return FormatFixed2(static_cast<double>(velocity) / 127.0); }

// One note on the grid, checked.
struct Event {
  size_t group = 0;  // voices never mix groups: one group per drum sound, one for pitches
  int64_t on = 0;
  int64_t off = 0;
  int64_t velocity = 0;
  int64_t pitch = 0;
};

// What one voice plays at once: a note, or a chord of notes sharing onset, end and velocity.
struct Token {
  size_t group = 0;
  int64_t on = 0;
  int64_t off = 0;
  int64_t velocity = 0;
  std::vector<std::string> names;
};

Result<std::vector<Event>> CheckedEvents(const std::vector<Note>& notes, NoteSound sound) {
  std::vector<Event> events;
  events.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    if (n.pitch < 0 || n.pitch > 127) {
      return Errorf("note {}: pitch {} is outside the MIDI range 0..127", i, n.pitch);
    }
    if (!std::isfinite(n.start_time)) return Errorf("note {}: start time is not a finite number", i);
    if (n.start_time < 0) return Errorf("note {}: start time {} is negative", i, FormatDouble(n.start_time));
    if (!std::isfinite(n.duration)) return Errorf("note {}: duration is not a finite number", i);
    if (n.duration < 0) return Errorf("note {}: duration {} is negative", i, FormatDouble(n.duration));
    const double end = n.start_time + n.duration;
    if (end > kMaxNoteEndBeats) {
      return Errorf("note {}: ends at beat {}, after the last beat a pattern may reach ({})", i, FormatDouble(end),
                    FormatDouble(kMaxNoteEndBeats));
    }
    if (n.mute) continue;
    Event e;
    e.on = static_cast<int64_t>(std::llround(n.start_time * kTicksPerBeat));
    // Rounding the end, not the length, keeps back-to-back notes back to back.
    e.off = std::max<int64_t>(std::llround(end * kTicksPerBeat), e.on + 1);
    e.velocity = std::clamp<int64_t>(n.velocity, 0, 127);
    e.pitch = n.pitch;
    e.group = sound == NoteSound::kDrums ? DrumRank(DrumSoundFor(n.pitch)) : 0;
    events.push_back(e);
  }
  return events;
}

// The old one-bar sequence, when it is exact: a pitched run in list order from beat 0,
// each note where the last one ends, filling the bar in quarter-beat steps, one velocity.
std::optional<std::string> PlainSequence(const std::vector<Event>& events) {
  int64_t at = 0;
  for (const Event& e : events) {
    if (e.on != at || (e.off - e.on) % kPlainStepTicks != 0 || e.velocity != events.front().velocity) {
      return std::nullopt;
    }
    at = e.off;
  }
  if (at != kTicksPerBar) return std::nullopt;
  std::string tokens;
  for (const Event& e : events) {
    if (!tokens.empty()) tokens += ' ';
    tokens += PitchName(e.pitch);
    if (e.off - e.on != kTicksPerBeat) {
      tokens += '@';
      tokens += FormatFixed2(static_cast<double>(e.off - e.on) / kTicksPerBeat);
    }
  }
  return "note(\"" + tokens + "\")";
}

std::vector<Token> Tokens(std::vector<Event> events, NoteSound sound) {
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.group, a.on, a.off, a.velocity, a.pitch) < std::tie(b.group, b.on, b.off, b.velocity, b.pitch);
  });
  std::vector<Token> tokens;
  for (const Event& e : events) {
    std::string name = sound == NoteSound::kDrums ? std::string(DrumSoundFor(e.pitch)) : PitchName(e.pitch);
    if (!tokens.empty()) {
      Token& last = tokens.back();
      if (last.group == e.group && last.on == e.on && last.off == e.off && last.velocity == e.velocity) {
        last.names.push_back(std::move(name));
        continue;
      }
    }
    tokens.push_back(Token{e.group, e.on, e.off, e.velocity, {std::move(name)}});
  }
  return tokens;
}

// Deals the tokens (sorted by group, then onset) out to voices in which nothing overlaps:
// each token goes to the lowest-numbered voice of its group that is free at its onset.
std::vector<std::vector<const Token*>> Voices(const std::vector<Token>& tokens) {
  std::vector<std::vector<const Token*>> voices;
  using Busy = std::pair<int64_t, size_t>;  // end, voice
  std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;
  std::set<size_t> free;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (i == 0 || t.group != tokens[i - 1].group) {
      busy = {};
      free.clear();
    }
    while (!busy.empty() && busy.top().first <= t.on) {
      free.insert(busy.top().second);
      busy.pop();
    }
    size_t voice;
    if (!free.empty()) {
      voice = *free.begin();
      free.erase(free.begin());
    } else {
      voice = voices.size();
      voices.emplace_back();
    }
    voices[voice].push_back(&t);
    busy.emplace(t.off, voice);
  }
  return voices;
}

// One voice as two mini-notation sequences of the same shape: what plays, and the
// velocity of each note ("~" in rests).
struct VoiceText {
  std::string notes;
  std::string velocities;
  bool one_velocity = true;
};

VoiceText WriteVoice(const std::vector<const Token*>& voice, int64_t span) {
  // Lengths of notes and rests in order; a rest is a null token.
  std::vector<std::pair<int64_t, const Token*>> parts;
  int64_t at = 0;
  for (const Token* t : voice) {
    if (t->on > at) parts.emplace_back(t->on - at, nullptr);
    parts.emplace_back(t->off - t->on, t);
    at = t->off;
  }
  if (span > at) parts.emplace_back(span - at, nullptr);
  int64_t step = 0;
  for (const auto& [length, token] : parts) step = std::gcd(step, length);

  VoiceText out;
  for (const auto& [length, token] : parts) {
    if (!out.notes.empty()) {
      out.notes += ' ';
      out.velocities += ' ';
    }
    if (!token) {
      out.notes += '~';
      out.velocities += '~';
    } else {
      if (token->velocity != voice.front()->velocity) out.one_velocity = false;
      if (token->names.size() == 1) {
        out.notes += token->names.front();
      } else {
        out.notes += '[';
        for (size_t i = 0; i < token->names.size(); ++i) {
          if (i > 0) out.notes += ',';
          out.notes += token->names[i];
        }
        out.notes += ']';
      }
      out.velocities += FormatVelocity(token->velocity);
    }
    if (length != step) {
      std::string weight(1, '@');
      weight += std::to_string(length / step);
      out.notes += weight;
      out.velocities += weight;
    }
  }
  if (out.one_velocity) out.velocities = FormatVelocity(voice.front()->velocity);
  return out;
}

Error TooLong() {
  return Errorf("the notes would make Strudel code longer than {} bytes; write fewer notes or fewer bars at once",
                kMaxCodeBytes);
}

}  // namespace

std::string FormatFixed2(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits; this leaves room for sign and fraction.
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
  return std::string(buf.data(), r.ptr);
}

std::string_view DrumSoundFor(int64_t pitch) {
  for (const DrumRange& r : kDrumSounds) {
    if (pitch >= r.first && pitch <= r.last) return r.sound;
  }
  return pitch < kDrumSounds[0].first ? "bd" : "hh";
}

Result<std::string> NotesToMiniNotation(const std::vector<Note>& notes, NoteSound sound, int64_t min_bars) {
  auto checked = CheckedEvents(notes, sound);
  if (!checked.ok()) return checked.error();
  std::vector<Event>& events = *checked;
  if (events.empty()) return std::string(kSilence);
  // One velocity shared by every note still has to be written unless it is the tools'
  // default: Strudel would otherwise play the notes at full velocity.
  const std::string shared_velocity = events.front().velocity == kDefaultVelocity
                                          ? std::string()
                                          : ".velocity(" + FormatVelocity(events.front().velocity) + ")";
  if (sound == NoteSound::kPitched && min_bars <= 1) {
    if (auto plain = PlainSequence(events)) return *plain + shared_velocity;
  }

  bool one_velocity = true;
  int64_t last_off = 0;
  for (const Event& e : events) {
    one_velocity = one_velocity && e.velocity == events.front().velocity;
    last_off = std::max(last_off, e.off);
  }
  const int64_t bars = std::max((last_off + kTicksPerBar - 1) / kTicksPerBar, min_bars);
  const std::vector<Token> tokens = Tokens(std::move(events), sound);
  const auto voices = Voices(tokens);

  const std::string call = sound == NoteSound::kDrums ? "s(\"" : "note(\"";
  std::string code;
  if (one_velocity) {
    code = call;
    for (size_t v = 0; v < voices.size(); ++v) {
      if (v > 0) code += ", ";
      code += WriteVoice(voices[v], bars * kTicksPerBar).notes;
      if (code.size() > kMaxCodeBytes) return TooLong();
    }
    code += "\")" + shared_velocity;
  } else {
    if (voices.size() > 1) code = "stack(";
    for (size_t v = 0; v < voices.size(); ++v) {
      if (v > 0) code += ", ";
      VoiceText text = WriteVoice(voices[v], bars * kTicksPerBar);
      code += call + text.notes + "\").velocity(";
      code += text.one_velocity ? text.velocities : "\"" + text.velocities + "\"";
      code += ')';
      if (code.size() > kMaxCodeBytes) return TooLong();
    }
    if (voices.size() > 1) code += ')';
  }
  // The sequence spans every bar; slowing it by their number gives one cycle per bar.
  if (bars > 1) code += ".slow(" + std::to_string(bars) + ")";
  if (code.size() > kMaxCodeBytes) return TooLong();
  return code;
}

}  // namespace velarion::adapters::strudel
