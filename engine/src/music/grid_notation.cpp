/*
 * Converts between text step grids and lists of notes, in both directions. Parsing trims and
 * splits the text, matches a row head before the first bar, turns the head into a pitch and then
 * walks the step symbols, where bars take no time. Rendering groups notes by pitch, fills one row
 * of cells per pitch, and adds a beat ruler and, if bars were cut off, a comment line. Both
 * directions share the label tables and the range check, so a label change affects reading,
 * drawing and drum detection alike. Two helpers derive labels from pad names and guess whether
 * notes are drums.
 */
#include "music/grid_notation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "common/json.h"
#include "music/theory.h"

namespace velarion::music {
namespace {

constexpr int64_t kLowestPitch = 0;
constexpr int64_t kHighestPitch = 127;
// Steps per beat beyond this would leave no room for one bar in a rendered row.
constexpr int64_t kMaxStepsPerBeat = kMaxRenderCells / 4;
// Octave digits and MIDI numbers stop being read here; anything this large is out of
// range anyway, and stopping keeps the arithmetic far from overflow.
constexpr int64_t kNumberCap = 1'000'000;

// Labels must be upper-case letters only: lookups upper-case the typed label, and the row matcher
// stops at anything but a letter.
struct LabelNotes {
  int64_t note;
  std::vector<std::string_view> labels;
};

// The drum labels a grid may use, by General MIDI note.
const std::vector<LabelNotes>& DrumLabelNotes() {
  static const std::vector<LabelNotes> table = {
      {36, {"KK", "KICK", "BD", "K"}},
      {38, {"SN", "SNARE", "SD", "S"}},
      {39, {"CL", "CLAP", "CP"}},
      {37, {"SS", "STICK", "RS"}},
      {42, {"HC", "HH", "CHH"}},
      {46, {"HO", "OHH", "OH"}},
      {44, {"HP", "PHH"}},
      {45, {"LT", "LTOM"}},
      {47, {"MT", "MTOM"}},
      {50, {"HT", "HTOM"}},
      {41, {"FT", "FTOM"}},
      {49, {"CR", "CRASH", "CC"}},
      {51, {"RD", "RIDE", "RC"}},
      {53, {"RB", "BELL"}},
      {56, {"CB", "COWBELL"}},
      {62, {"CG", "CONGA"}},
      {63, {"CGH", "CONGAH"}},
      {64, {"CGL", "CONGAL"}},
      {65, {"TH", "TIMB"}},
      {66, {"TL", "TIMBL"}},
      {67, {"AH", "AGOGO"}},
      {68, {"AL", "AGOGOL"}},
      {69, {"CA", "CABASA"}},
      {70, {"MA", "MARACAS"}},
      {82, {"SH", "SHAKER"}},
      {40, {"RM", "RIM"}},
  };
  return table;
}

// Built once on first use and deliberately left on the heap, so references stay valid even while
// other statics are destroyed. The transparent comparator lets a string_view be looked up without
// building a string.
const std::map<std::string, int64_t, std::less<>>& BuiltInLabels() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, int64_t, std::less<>>();
    for (const auto& row : DrumLabelNotes()) {
      // emplace keeps an existing entry, so if a label were listed twice the earlier row would
      // win.
      for (auto label : row.labels) m->emplace(std::string(label), row.note);
    }
    return m;
  }();
  return *table;
}

// Velocity of each drum step symbol; 0 is a rest, and so is every byte not listed.
const std::array<int64_t, 256>& DrumVelocities() {
  static const auto table = [] {
    // Value-initialised to zero, which makes each unlisted byte a rest.
    std::array<int64_t, 256> v{};
    // The drum renderer writes just O, o and a dot, so a rendered grid reads back with velocities
    // 127, 100 or 50.
    v['O'] = 127;
    v['X'] = 120;
    v['*'] = 110;
    v['o'] = 100;
    v['x'] = 90;
    v['+'] = 85;
    v['.'] = 50;
    return v;
  }();
  return table;
}

// Velocity a melodic note symbol opens a note with; 0 for every other byte (a rest).
int64_t MelodicVelocity(char c) {
  // A smaller set than for drums: X and + are rests in a melodic row.
  switch (c) {
    case 'O':
    case '*':
      return 110;
    case '.':
      return 60;
    case 'o':
    case 'x':
      return 90;
    default:
      return 0;
  }
}

// The label the drum renderer shows for a note when no custom name is given.
const std::map<int64_t, std::string>& DrumNoteLabels() {
  // Several notes can share a label: 35 and 36 both show KK, which reads back as 36. The keys also
  // serve as the known notes of drum detection, so adding one here changes that result too.
  static const std::map<int64_t, std::string> table = {
      {35, "KK"}, {36, "KK"}, {38, "SN"}, {40, "RM"}, {37, "SS"}, {39, "CL"}, {42, "HC"},
      {44, "HP"}, {46, "HO"}, {45, "LT"}, {47, "MT"}, {48, "MT"}, {50, "HT"}, {41, "FT"},
      {43, "FT"}, {49, "CR"}, {57, "CR"}, {51, "RD"}, {59, "RD"}, {53, "RB"}, {56, "CB"},
  };
  return table;
}

// Rank of a note in a rendered drum grid: hats and cymbals on top, kick low, toms last.
int64_t DrumRank(int64_t pitch) {
  static const std::map<int64_t, int64_t> ranks = [] {
    std::map<int64_t, int64_t> m;
    // Position is rank: HC is 0 and KK is 7.
    constexpr std::array<std::string_view, 12> order = {"HC", "HO", "RD", "CR", "SN", "CL",
                                                        "RM", "KK", "HT", "MT", "LT", "FT"};
    for (size_t i = 0; i < order.size(); ++i) {
      // The find result is used unchecked, so each name in the order list must exist among the
      // built-in labels.
      m.emplace(BuiltInLabels().find(order[i])->second, static_cast<int64_t>(i));
    }
    return m;
  }();
  auto it = ranks.find(pitch);
  // 99 puts unlisted notes below the ranked ones; the renderer then orders them by pitch.
  return it == ranks.end() ? 99 : it->second;
}

bool IsKnownDrumNote(int64_t pitch) { return DrumNoteLabels().contains(pitch); }

// Written out by hand so that the locale has no effect and bytes of multi-byte characters, which
// may be negative as char, can be tested; std::isspace is undefined for those.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// The white space a row may have between its label and its bar.
bool IsRowSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only, so the bytes of multi-byte characters pass through unaltered.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// Returns a view into the same buffer, which must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns one more line than there are newlines, so empty text gives a single empty line. A
// carriage return stays on its line until the callers trim it.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Decimal digits read with saturation at kNumberCap.
int64_t ReadNumber(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Checked after each digit: v is below the cap before it is multiplied, so it cannot pass
    // 9,999,999 however long the digit run is.
    if (v >= kNumberCap) return kNumberCap;
  }
  return v;
}

// Keeps renderer arithmetic in bounds: at least 1 so divisions by it work, and at most the value
// where one 4-beat bar still fits a row.
int64_t ClampSteps(int64_t steps_per_beat) { return std::clamp<int64_t>(steps_per_beat, 1, kMaxStepsPerBeat); }

bool InMidiRange(int64_t pitch) { return pitch >= kLowestPitch && pitch <= kHighestPitch; }

// A drum row head: letters, optional white space, a bar. Sets the label and the steps
// after the bar; `need_steps` asks for at least one character after the bar.
bool MatchDrumHead(std::string_view line, bool need_steps, std::string_view* label, std::string_view* steps) {
  // Letters only, so "C4|x" is not a drum head: the digit is neither white space nor a bar. This
  // lets the type detection tell such rows apart.
  size_t i = 0;
  while (i < line.size() && IsLetter(line[i])) ++i;
  if (i == 0) return false;
  size_t label_end = i;
  while (i < line.size() && IsRowSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '|') return false;
  // The outputs are written after the last check, so a failed match leaves them untouched.
  if (need_steps && i + 1 >= line.size()) return false;
  *label = line.substr(0, label_end);
  *steps = line.substr(i + 1);
  return true;
}

// A melodic row: note letter, optional accidental (# or b, or the signs), optional octave
// digits, optional white space, a bar, at least one step. Or a MIDI number in place of the
// note name.
struct MelodicHead {
  // Decides what digits means: the MIDI pitch itself when true, otherwise an octave, which may be
  // empty.
  bool numeric = false;
  // Like the other views here, it points into the matched line and is valid only as long as that
  // text.
  std::string_view name;
  std::string_view digits;
  std::string_view steps;
};

bool MatchBarAndSteps(std::string_view line, size_t i, std::string_view* steps) {
  while (i < line.size() && IsRowSpace(line[i])) ++i;
  // Only the first bar is consumed; later ones stay in the steps and are skipped by the parsers.
  if (i >= line.size() || line[i] != '|' || i + 1 >= line.size()) return false;
  *steps = line.substr(i + 1);
  return true;
}

std::optional<MelodicHead> MatchMelodicRow(std::string_view line) {
  if (line.empty()) return std::nullopt;
  MelodicHead head;
  // The note letter may be in either case but the flat must be a lower-case b, so "bb3" reads as B
  // flat in octave 3.
  char first = Upper(line[0]);
  if (first >= 'A' && first <= 'G') {
    size_t i = 1;
    if (i < line.size() && (line[i] == '#' || line[i] == 'b')) {
      ++i;
    } else if (line.substr(i, 3) == "\u266f" || line.substr(i, 3) == "\u266d") {
      // Each of the two signs takes three bytes in UTF-8.
      i += 3;
    }
    head.name = line.substr(0, i);
    size_t digits_start = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    head.digits = line.substr(digits_start, i - digits_start);
    if (!MatchBarAndSteps(line, i, &head.steps)) return std::nullopt;
    return head;
  }
  // A row that starts with digits has no note name; the whole run is one pitch, as in "60|o---".
  if (IsDigit(line[0])) {
    size_t i = 0;
    while (i < line.size() && IsDigit(line[i])) ++i;
    head.numeric = true;
    head.digits = line.substr(0, i);
    if (!MatchBarAndSteps(line, i, &head.steps)) return std::nullopt;
    return head;
  }
  return std::nullopt;
}

// Built-in labels with the custom ones laid over them, all upper-cased. Custom labels are
// applied in key order, so of two spellings that differ only in case the later one wins.
std::map<std::string, int64_t, std::less<>> MergedLabels(const CustomLabels& custom) {
  std::map<std::string, int64_t, std::less<>> merged = BuiltInLabels();
  // Assignment replaces a built-in meaning. The note is not range-checked here; the drum parser
  // counts rows with an impossible note as dropped.
  for (const auto& [label, note] : custom) merged[UpperAscii(label)] = note;
  return merged;
}

// Expects a trimmed line, since an indented # would not be seen. Blank lines count as comments.
bool IsComment(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

std::string ReplaceEscapedBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The length check comes first, so a lone backslash at the end of the text is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

CompiledGrid ParseDrumWith(std::string_view text, int64_t steps_per_beat,
                           const std::map<std::string, int64_t, std::less<>>& labels) {
  CompiledGrid out;
  out.drum = true;
  // Raising the divisor to at least 1 prevents a division by zero; there is no upper limit when
  // reading.
  const double s = static_cast<double>(std::max<int64_t>(steps_per_beat, 1));
  const auto& velocities = DrumVelocities();
  for (std::string_view raw : SplitLines(Trim(text))) {
    std::string_view line = Trim(raw);
    if (IsComment(line)) continue;
    std::string_view label, steps;
    // Rows without a head, including the ruler, and rows with an unknown label are skipped without
    // being counted.
    if (!MatchDrumHead(line, true, &label, &steps)) continue;
    auto it = labels.find(UpperAscii(label));
    if (it == labels.end()) continue;
    int64_t note = it->second;
    // A known label with a note outside 0-127 can only come from the custom labels, as the
    // built-in notes are all in range.
    if (!InMidiRange(note)) {
      ++out.dropped_rows;
      continue;
    }
    int64_t step = 0;
    for (char c : steps) {
      // Bars are for the eye and take no step: at 4 steps per beat, the second x of "x---|x---" is
      // step 4, which is beat 1. Any other byte, a space included, moves one step on.
      if (c == '|') continue;
      // Without the cast a negative char would index outside the table.
      int64_t velocity = velocities[static_cast<unsigned char>(c)];
      if (velocity > 0) {
        // Tested before adding, so the list stops at the limit and the flag means that at least
        // one more hit was found. The notes read so far are still returned.
        if (out.notes.size() >= kMaxGridNotes) {
          out.too_many_notes = true;
          return out;
        }
        // Each hit lasts exactly one step, since drum symbols carry no length.
        out.notes.push_back(Note{note, static_cast<double>(step) / s, 1.0 / s, velocity, false, std::nullopt});
      }
      ++step;
    }
    // The longest row sets the length, so trailing rests count towards it.
    out.step_count = std::max(out.step_count, step);
  }
  return out;
}

double NoteEnd(const Note& n) { return n.start_time + n.duration; }

// The largest note end, 0 at least; ends that are not numbers are ignored.
double LatestEnd(const std::vector<Note>& notes) {
  double end = 0;
  for (const auto& n : notes) {
    double e = NoteEnd(n);
    // A comparison with NaN is false, which is what leaves such ends out.
    if (e > end) end = e;
  }
  return end;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // Addition can overflow only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Bars to draw, and whether the cap on cells per row cut any off.
std::pair<int64_t, bool> DrawnBars(const std::vector<Note>& notes, int64_t s, std::optional<int64_t> bars) {
  int64_t wanted = bars ? std::max<int64_t>(*bars, 1) : BarsForEnd(LatestEnd(notes));
  // Needs s already clamped; with s at its maximum the cap is still one bar.
  int64_t cap = std::max<int64_t>(kMaxRenderCells / (4 * s), 1);
  if (wanted > cap) return {cap, true};
  return {wanted, false};
}

// Expects a whole number of bars in cells, so that the row ends with a closing bar.
std::string RowText(const std::string& label, const std::string& cells, int64_t s) {
  std::string row = label + "|";
  const size_t bar = static_cast<size_t>(4 * s);
  for (size_t i = 0; i < cells.size(); ++i) {
    row += cells[i];
    if ((i + 1) % bar == 0) row += '|';
  }
  return row;
}

// Each beat is its digit and s - 1 spaces, so s must be at least 1. With s = 2 one bar reads "|1 2
// 3 4 |". The indent has to match the label width for the digits to stand over their cells.
std::string Ruler(std::string_view indent, int64_t bars, int64_t s) {
  std::string ruler(indent);
  ruler += '|';
  for (int64_t b = 0; b < bars; ++b) {
    for (char digit : {'1', '2', '3', '4'}) {
      ruler += digit;
      ruler.append(static_cast<size_t>(s - 1), ' ');
    }
    ruler += '|';
  }
  return ruler;
}

// Called only after a cut, when a requested count is known to exceed the cap. The leading # makes
// the line a comment if the grid is parsed again.
void AppendTruncation(std::string& text, int64_t shown, const std::vector<Note>& notes, std::optional<int64_t> bars) {
  int64_t total = bars ? *bars : BarsForEnd(LatestEnd(notes));
  text += "\n# truncated: showing " + std::to_string(shown) + " of " + std::to_string(total) + " bars";
}

// Notes grouped by pitch, only MIDI pitches, keeping their order within a pitch.
std::map<int64_t, std::vector<const Note*>> ByPitch(const std::vector<Note>& notes) {
  // Holds pointers into the caller's vector, which must not change while the groups are in use.
  // The map keeps pitches ascending, and the melodic renderer walks it backwards.
  std::map<int64_t, std::vector<const Note*>> groups;
  for (const auto& n : notes) {
    if (InMidiRange(n.pitch)) groups[n.pitch].push_back(&n);
  }
  return groups;
}

// A note between two steps goes to the earlier cell: 1.3 beats at 4 steps is 5.2, so cell 5.
int64_t CellOf(double beats, int64_t s) { return TruncToInt64(beats * static_cast<double>(s)); }

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. An empty
  // search string would loop without end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Pads to at least two characters, the usual label width: 7 gives "07", while 100 keeps three.
std::string TwoDigits(int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

CompiledGrid CompileGrid(std::string_view text, std::optional<bool> drum, int64_t steps_per_beat,
                         const CustomLabels& custom_labels) {
  // Must come before any splitting, which knows only real newlines. Only this entry point converts
  // the escaped form; the two parsers take their text as given.
  std::string unescaped = ReplaceEscapedBreaks(text);
  auto labels = MergedLabels(custom_labels);
  bool is_drum = false;
  // An explicit choice skips detection altogether.
  if (drum) {
    is_drum = *drum;
  } else {
    for (std::string_view raw : SplitLines(Trim(unescaped))) {
      std::string_view label, steps;
      // One row with a known label makes the whole text a drum grid, even if nothing follows its
      // bar. Comment lines need no filter, because a head must begin with a letter.
      if (MatchDrumHead(Trim(raw), false, &label, &steps) && labels.contains(UpperAscii(label))) {
        is_drum = true;
        break;
      }
    }
  }
  if (is_drum) return ParseDrumWith(unescaped, steps_per_beat, labels);
  // Names without octave digits land in octave 4, so a plain C is 60.
  return ParseMelodicGrid(unescaped, 4, steps_per_beat);
}

CompiledGrid ParseDrumGrid(std::string_view text, int64_t steps_per_beat, const CustomLabels& custom_labels) {
  return ParseDrumWith(text, steps_per_beat, MergedLabels(custom_labels));
}

CompiledGrid ParseMelodicGrid(std::string_view text, int64_t default_octave, int64_t steps_per_beat) {
  CompiledGrid out;
  const double s = static_cast<double>(std::max<int64_t>(steps_per_beat, 1));
  for (std::string_view raw : SplitLines(Trim(text))) {
    std::string_view line = Trim(raw);
    if (IsComment(line)) continue;
    auto head = MatchMelodicRow(line);
    if (!head) continue;
    int64_t pitch;
    if (head->numeric) {
      // A number too long to be a pitch saturates, then fails the range check below and is counted
      // as dropped.
      pitch = ReadNumber(head->digits);
    } else {
      int64_t octave =
          head->digits.empty() ? std::clamp(default_octave, -kNumberCap, kNumberCap) : ReadNumber(head->digits);
      // The note reader every tool uses: the letter fixes the octave, so Cb4 is 59, B#4 72.
      auto name = ParseNoteName(head->name);
      // F#3 gives 6 + 36 + 12 = 54. The octave is capped, so the product stays far below overflow.
      pitch = (name ? name->from_c : 0) + 12 * octave + 12;
    }
    if (!InMidiRange(pitch)) {
      ++out.dropped_rows;
      continue;
    }
    int64_t step = 0;
    // At most one note is open per row, so each row is a single voice.
    std::optional<std::pair<int64_t, int64_t>> open;  // opening step, velocity
    // Ends the open note at the current step, exclusive, so it must run before the step advances.
    // At 4 steps per beat, "oo-" closes at step 2 and gives a note of 0.5 beat. Returns false,
    // adding nothing, once the limit is reached.
    auto close = [&]() {
      if (out.notes.size() >= kMaxGridNotes) {
        out.too_many_notes = true;
        return false;
      }
      out.notes.push_back(Note{pitch, static_cast<double>(open->first) / s, static_cast<double>(step - open->first) / s,
                               open->second, false, std::nullopt});
      open.reset();
      return true;
    };
    for (char c : head->steps) {
      // A bar neither advances nor closes, so a note can be held across it.
      if (c == '|') continue;
      int64_t velocity = MelodicVelocity(c);
      if (velocity > 0) {
        // Further symbols only lengthen the open note, and the first one fixes its velocity. Two
        // notes of the same pitch need a rest between them to stay separate.
        if (!open) open.emplace(step, velocity);
      } else if (open && !close()) {
        return out;
      }
      ++step;
    }
    // Set before the last close, so the row's length counts even if that close hits the limit. A
    // note still open here runs to the end of the row.
    out.step_count = std::max(out.step_count, step);
    if (open && !close()) return out;
  }
  return out;
}

int64_t BarsForEnd(double end) {
  // The negated test also turns NaN into 0.
  if (!(end > 0)) end = 0;
  // Rounds up but tolerates an overrun of just under 0.1 beat: an end of 4.05 gives 7.95 / 4 and
  // stays one bar, while 4.2 gives 8.1 / 4 and needs two.
  return std::max<int64_t>(TruncToInt64((end + 3.9) / 4), 1);
}

RenderedGrid RenderGrid(const std::vector<Note>& notes, std::optional<bool> drum, int64_t steps_per_beat,
                        const CustomNames& custom_names) {
  bool is_drum = drum ? *drum : IsDrumTrack(notes);
  // No bar count is passed, so it is worked out from the latest note end.
  if (is_drum) return RenderDrumGrid(notes, steps_per_beat, std::nullopt, custom_names);
  return RenderMelodicGrid(notes, steps_per_beat, std::nullopt);
}

RenderedGrid RenderDrumGrid(const std::vector<Note>& notes, int64_t steps_per_beat, std::optional<int64_t> bars,
                            const CustomNames& custom_names) {
  if (notes.empty()) return {"(empty)", false};
  const int64_t s = ClampSteps(steps_per_beat);
  auto [drawn, truncated] = DrawnBars(notes, s, bars);
  // Cannot exceed the cell cap, because both factors were limited above.
  const int64_t cells_per_row = 4 * s * drawn;

  // Copied because custom names are laid over it and the shared table must stay as it is.
  std::map<int64_t, std::string> names = DrumNoteLabels();
  for (const auto& [note, name] : custom_names) {
    // A name that could split its row or the grid would corrupt what the model reads back.
    if (!name.empty() && name.find_first_of("|\n\r") == std::string::npos) names[note] = name;
  }

  auto groups = ByPitch(notes);
  std::vector<int64_t> pitches;
  for (const auto& [pitch, group] : groups) pitches.push_back(pitch);
  // Rank first, then pitch: 36, 42 and 62 come out as 42, 36, 62, because 62 has no rank.
  std::stable_sort(pitches.begin(), pitches.end(),
                   [](int64_t a, int64_t b) { return std::pair(DrumRank(a), a) < std::pair(DrumRank(b), b); });

  std::string text;
  for (int64_t pitch : pitches) {
    auto named = names.find(pitch);
    std::string label = named != names.end() ? named->second : TwoDigits(pitch);
    label = ReplaceAll(std::move(label), "\u266f", "#");
    std::string cells(static_cast<size_t>(cells_per_row), '-');
    for (const Note* n : groups[pitch]) {
      if (!std::isfinite(n->start_time)) continue;
      int64_t cell = CellOf(n->start_time, s);
      // Skips notes before beat 0 and those in bars that were cut off.
      if (cell < 0 || cell >= cells_per_row) continue;
      // If several notes share a cell, the last one in the list decides the symbol. The limits are
      // exclusive here: 110 still gives o, and 70 gives a dot.
      cells[static_cast<size_t>(cell)] = n->velocity > 110 ? 'O' : n->velocity > 70 ? 'o' : '.';
    }
    text += RowText(label, cells, s) + "\n";
  }
  // The indent of two fits two-letter labels; longer custom names shift their own row against the
  // ruler.
  text += Ruler("  ", drawn, s);
  if (truncated) AppendTruncation(text, drawn, notes, bars);
  return {std::move(text), truncated};
}

RenderedGrid RenderMelodicGrid(const std::vector<Note>& notes, int64_t steps_per_beat, std::optional<int64_t> bars) {
  static constexpr std::array<std::string_view, 12> kPitchNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                   "F#", "G",  "G#", "A",  "A#", "B"};
  if (notes.empty()) return {"(empty)", false};
  const int64_t s = ClampSteps(steps_per_beat);
  auto [drawn, truncated] = DrawnBars(notes, s, bars);
  const int64_t cells_per_row = 4 * s * drawn;

  auto groups = ByPitch(notes);
  std::string text;
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    int64_t pitch = it->first;
    // Pitch 60 gives C and 60 / 12 - 1 = 4. Only pitches in 0-127 were grouped, so the index
    // cannot be negative.
    std::string label = std::string(kPitchNames[static_cast<size_t>(pitch % 12)]) + std::to_string(pitch / 12 - 1);
    // Brings "C4" to the width of "C#4" and of the ruler's indent.
    if (label.size() < 3) label.append(3 - label.size(), ' ');
    std::string cells(static_cast<size_t>(cells_per_row), '-');
    for (const Note* n : it->second) {
      if (!std::isfinite(n->start_time) || !std::isfinite(n->duration)) continue;
      int64_t first = CellOf(n->start_time, s);
      // At least one cell, so a note shorter than a step still shows.
      int64_t length = std::max<int64_t>(CellOf(n->duration, s), 1);
      int64_t lo = std::max<int64_t>(first, 0);
      // Start 1 and duration 0.5 at 4 steps fill cells 4 and 5. The saturating sum keeps huge
      // values from wrapping around. A note wholly outside the drawn bars leaves lo above hi, and
      // nothing is drawn.
      int64_t hi = std::min<int64_t>(SaturatingAdd(first, length - 1), cells_per_row - 1);
      // Unlike in the drum grid, a velocity of exactly 70 counts as o.
      char symbol = n->velocity > 110 ? 'O' : n->velocity >= 70 ? 'o' : '.';
      for (int64_t c = lo; c <= hi; ++c) cells[static_cast<size_t>(c)] = symbol;
    }
    text += RowText(label, cells, s) + "\n";
  }
  text += Ruler("   ", drawn, s);
  if (truncated) AppendTruncation(text, drawn, notes, bars);
  return {std::move(text), truncated};
}

// Splits rows without judging them: labels are not looked up and steps are not parsed. The pattern
// keeps its leading bar, and ruler lines drop out because nothing stands before theirs.
std::vector<GridRow> GridToRows(std::string_view text) {
  std::vector<GridRow> rows;
  for (std::string_view raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    if (IsComment(line)) continue;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    std::string_view label = Trim(line.substr(0, bar));
    if (label.empty()) continue;
    rows.push_back(GridRow{std::string(label), std::string(line.substr(bar))});
  }
  return rows;
}

CustomLabels BuildLabelMapFromPads(const std::vector<DrumPad>& pads) {
  struct Group {
    std::vector<std::string_view> keywords;
    std::string_view label;
  };
  // Order matters: specific names (closed hat, ride bell, mid tom) before generic ones.
  static const std::vector<Group> groups = {
      {{"kick", "bd", "bass drum"}, "KK"},
      {{"snare", "sd", "snr"}, "SN"},
      {{"clap", "cp"}, "CL"},
      {{"closed hat", "closed hi", "chh", "cl hat", "cl hi"}, "HC"},
      {{"open hat", "open hi", "ohh", "op hat", "op hi"}, "HO"},
      {{"pedal hat", "pedal hi", "phh"}, "HP"},
      {{"hihat", "hi-hat", "hi hat", "hh"}, "HC"},
      {{"ride bell", "bell"}, "RB"},
      {{"ride", "rd"}, "RD"},
      {{"crash", "cr"}, "CR"},
      {{"rimshot", "rim shot", "rim"}, "RM"},
      {{"sidestick", "side stick", "stick"}, "SS"},
      {{"high tom", "hi tom", "htom"}, "HT"},
      {{"mid tom", "mtom"}, "MT"},
      {{"low tom", "ltom"}, "LT"},
      {{"floor tom", "ftom"}, "FT"},
      {{"tom"}, "MT"},
      {{"cowbell", "cow bell"}, "CB"},
      {{"conga"}, "CG"},
      {{"shaker"}, "SH"},
      {{"tambourine", "tamb"}, "SH"},
      {{"maracas"}, "MA"},
  };
  CustomLabels result;
  // Labels already given to a pad; the first pad in the list keeps each one. A later pad goes on
  // to the following groups, so a second "Ride Bell" can still take RD.
  std::set<std::string_view> claimed;
  for (const auto& pad : pads) {
    if (pad.name.empty()) continue;
    std::string lower = pad.name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& group : groups) {
      if (claimed.contains(group.label)) continue;
      // Keywords match anywhere in the lower-cased name, so a short one also hits inside a longer
      // word. This is why the order of the groups decides the outcome.
      bool hit = std::any_of(group.keywords.begin(), group.keywords.end(),
                             [&](std::string_view k) { return lower.find(k) != std::string::npos; });
      if (!hit) continue;
      result[std::string(group.label)] = pad.note;
      claimed.insert(group.label);
      break;
    }
  }
  return result;
}

bool IsDrumTrack(const std::vector<Note>& notes) {
  if (notes.size() < 2) return false;
  std::set<int64_t> pitches;
  std::vector<double> durations;
  for (const auto& n : notes) {
    // A set, so the shares below weigh distinct pitches and not how often each is played. With at
    // least two notes it is never empty, which makes dividing by its size valid.
    pitches.insert(n.pitch);
    if (n.duration > 0) durations.push_back(n.duration);
  }
  const double d = static_cast<double>(pitches.size());
  double known = 0, general = 0;
  int64_t highest = 0, lowest = 127;
  for (int64_t p : pitches) {
    if (IsKnownDrumNote(p)) ++known;
    if (p >= 35 && p <= 81) ++general;
    highest = std::max(highest, p);
    lowest = std::min(lowest, p);
  }
  // Less than an octave from lowest to highest; a span of exactly 12 is not narrow.
  const bool narrow = highest - lowest < 12;
  // Must precede the looser tests: 60, 62, 64 spans 4 with no known drum note and is rejected here
  // as a melody.
  if (narrow && known / d < 0.5) return false;
  // 36, 38, 42 are all known notes, so this accepts them although their span is narrow.
  if (known / d >= 0.8 && pitches.size() >= 2) return true;
  if (general / d >= 0.8 && pitches.size() >= 3 && !narrow) return true;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    const double n = static_cast<double>(durations.size());
    // With an even count this takes the upper of the two middle values.
    double median = durations[durations.size() / 2];
    double mean = 0;
    for (double x : durations) mean += x;
    mean /= n;
    double variance = 0;
    for (double x : durations) variance += (x - mean) * (x - mean);
    variance /= n;
    // The weakest pitch evidence, a share of 0.6, is accepted only together with short and similar
    // lengths.
    if (general / d >= 0.6 && median < 0.5 && variance < 0.25 && !narrow) return true;
  }
  return false;
}

}  // namespace velarion::music
