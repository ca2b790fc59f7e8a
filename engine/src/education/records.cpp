/*
 * Turns YAML text for lessons, the knowledge index and teaching points into records, and writes
 * records as JSON. Each parser first calls LoadDocument, which streams the text through Guard and
 * builds nodes only if nothing was refused. The decoders then walk the nodes with small readers,
 * which take an absent value as empty, zero or false and throw DecodeError on a wrong shape. The
 * public parsers catch that and yaml-cpp's own exceptions and return them as errors, so a document
 * decodes whole or not at all. The ToJson methods work on the records alone.
 */
#include "education/records.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/text.h"

namespace velarion::education {
namespace {

// Starts from an array, not a default Json, so an empty list is written as [] and not null.
Json StringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// A list that is null when empty, as an absent list is written.
Json NullableList(const std::vector<std::string>& items) { return items.empty() ? Json() : StringList(items); }

// A shape mismatch inside a document; caught at the top of each decoder.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Where(const YAML::Node& n) { return fmt::format("line {}", n.Mark().line + 1); }

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a scalar";
    // Null nodes land here.
    default:
      return "nothing";
  }
}

// Never returns, so the readers below can carry on after a shape check without an else branch.
[[noreturn]] void Mismatch(const YAML::Node& n, const char* want) {
  throw DecodeError(fmt::format("{}: cannot decode {} into {}", Where(n), KindName(n), want));
}

// A plain (unquoted, untagged) scalar takes part in type resolution; quoted text is text.
bool Plain(const YAML::Node& n) { return n.Tag() == "?"; }

// Callers ask this of plain text only, so a quoted "null" stays a word.
bool IsNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Words such as yes, no, on and off give nullopt: Boolean then refuses them and AnyValue keeps
// them as text.
std::optional<bool> BoolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The whole text must match, so "12 bars" is no integer. Decimals may have a sign and leading
// zeros (010 is ten); hexadecimal and octal take no sign.
std::optional<int64_t> IntText(const std::string& s) {
  static const std::regex kDec("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kOct("0o[0-7]+");
  try {
    if (std::regex_match(s, kDec)) return std::stoll(s, nullptr, 10);
    if (std::regex_match(s, kHex)) return std::stoll(s.substr(2), nullptr, 16);
    // stoll does not know the 0o prefix, so it is cut off: "0o17" becomes "17" in base 8, which is
    // 15.
    if (std::regex_match(s, kOct)) return std::stoll(s.substr(2), nullptr, 8);
  } catch (const std::out_of_range&) {
    // The number does not fit. In AnyValue a decimal such as 9223372036854775808 then falls
    // through to FloatText and becomes a double, while Integer reports an error.
    return std::nullopt;
  }
  return std::nullopt;
}

// The pattern also matches whole numbers such as "12", so AnyValue must try IntText first or
// decimal integers would turn into doubles.
std::optional<double> FloatText(const std::string& s) {
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return std::nullopt;
}

// True for a missing key, a null and plain null text. A quoted "" fails the Plain test and so
// counts as present.
bool IsAbsent(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  return n.IsScalar() && Plain(n) && IsNullText(n.Scalar());
}

// Scalars come back as written, without type resolution, so an unquoted 1.10 stays "1.10".
std::string Text(const YAML::Node& n) {
  if (IsAbsent(n)) return "";
  if (!n.IsScalar()) Mismatch(n, "text");
  return n.Scalar();
}

// Only absence gives 0: a quoted "5" and a plain 5.0 are both errors.
int64_t Integer(const YAML::Node& n) {
  if (IsAbsent(n)) return 0;
  if (!n.IsScalar()) Mismatch(n, "an integer");
  auto v = Plain(n) ? IntText(n.Scalar()) : std::nullopt;
  if (!v) throw DecodeError(fmt::format("{}: cannot decode {} into an integer", Where(n), Quote(n.Scalar())));
  return *v;
}

// Works like Integer: absence is false, and a quoted "true" is an error.
bool Boolean(const YAML::Node& n) {
  if (IsAbsent(n)) return false;
  if (!n.IsScalar()) Mismatch(n, "a boolean");
  auto v = Plain(n) ? BoolText(n.Scalar()) : std::nullopt;
  if (!v) throw DecodeError(fmt::format("{}: cannot decode {} into a boolean", Where(n), Quote(n.Scalar())));
  return *v;
}

// A null item becomes an empty string and keeps its place; a lone scalar instead of a list is an
// error.
std::vector<std::string> TextList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (IsAbsent(n)) return out;
  if (!n.IsSequence()) Mismatch(n, "a list");
  for (const auto& item : n) out.push_back(Text(item));
  return out;
}

// Runs `decode` on the items in file order, and the first that throws ends the whole list. A null
// item reaches it too, and the decoders used here refuse it through RequireMap.
template <typename T, typename F>
std::vector<T> RecordList(const YAML::Node& n, F decode) {
  std::vector<T> out;
  if (IsAbsent(n)) return out;
  if (!n.IsSequence()) Mismatch(n, "a list");
  for (const auto& item : n) out.push_back(decode(item));
  return out;
}

void RequireMap(const YAML::Node& n, const char* what) {
  if (!n.IsMap()) Mismatch(n, what);
}

// Any YAML value as JSON, scalars resolved the way the core schema does.
Json AnyValue(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    // Quoted or explicitly tagged scalars skip resolution: "12" in quotes stays a string where a
    // bare 12 becomes a number.
    if (!Plain(n)) return s;
    if (IsNullText(s)) return nullptr;
    if (auto b = BoolText(s)) return *b;
    if (auto i = IntText(s)) return *i;
    if (auto d = FloatText(s)) return *d;
    return s;
  }
  if (n.IsSequence()) {
    Json out = Json::array();
    for (const auto& item : n) out.push_back(AnyValue(item));
    return out;
  }
  Json out = Json::object();
  // Keys are read as text even when they look like numbers, since JSON object keys are strings.
  // Guard has already limited the nesting, which bounds this recursion.
  for (const auto& kv : n) out[Text(kv.first)] = AnyValue(kv.second);
  return out;
}

// Absence stays null and does not become {}, so a call without arguments differs from one with an
// empty mapping.
Json Mapping(const YAML::Node& n) {
  if (IsAbsent(n)) return nullptr;
  if (!n.IsMap()) Mismatch(n, "a mapping");
  return AnyValue(n);
}

// Only `arguments` may hold free-form values. A missing key on a const node gives an undefined
// node, which the readers take as absent.
ToolCall DecodeToolCall(const YAML::Node& n) {
  RequireMap(n, "a recipe call");
  ToolCall c;
  c.tool = Text(n["tool"]);
  c.arguments = Mapping(n["arguments"]);
  c.store_result = Text(n["store_result"]);
  c.extract_field = Text(n["extract_field"]);
  c.expects_name = TextList(n["expects_name"]);
  return c;
}

StepRecipe DecodeRecipe(const YAML::Node& n) {
  RequireMap(n, "a recipe");
  StepRecipe r;
  r.calls = RecordList<ToolCall>(n["calls"], DecodeToolCall);
  r.explanation_text = Text(n["explanation_text"]);
  return r;
}

// Each field may be missing, so `explore: {}` gives a configuration that is present but empty,
// unlike a step with no `explore`.
ExploreConfig DecodeExplore(const YAML::Node& n) {
  RequireMap(n, "an explore configuration");
  ExploreConfig e;
  e.creative_prompt = Text(n["creative_prompt"]);
  e.evaluation_criteria = TextList(n["evaluation_criteria"]);
  e.hints = TextList(n["hints"]);
  e.feedback_tools = TextList(n["feedback_tools"]);
  return e;
}

Step DecodeStep(const YAML::Node& n) {
  RequireMap(n, "a step");
  Step s;
  s.instruction = Text(n["instruction"]);
  s.name = Text(n["name"]);
  s.explanation = Text(n["explanation"]);
  s.tool_suggestions = TextList(n["tool_suggestions"]);
  s.listen_prompt = Text(n["listen_prompt"]);
  s.view_hint = Text(n["view_hint"]);
  // Leaves `recipe` unset when the key is missing or null; DecodeRecipe would throw on such a
  // node.
  if (!IsAbsent(n["recipe"])) s.recipe = DecodeRecipe(n["recipe"]);
  if (!IsAbsent(n["explore"])) s.explore = DecodeExplore(n["explore"]);
  s.checkpoint = Boolean(n["checkpoint"]);
  s.execution_mode = Text(n["execution_mode"]);
  s.common_questions = RecordList<QuestionAnswer>(n["common_questions"], [](const YAML::Node& q) {
    RequireMap(q, "a question");
    return QuestionAnswer{Text(q["q"]), Text(q["a"])};
  });
  s.troubleshooting = RecordList<TroubleshootingHint>(n["troubleshooting"], [](const YAML::Node& t) {
    RequireMap(t, "a troubleshooting hint");
    return TroubleshootingHint{Text(t["symptom"]), Text(t["guidance"])};
  });
  s.connects_to = RecordList<SkillBridge>(n["connects_to"], [](const YAML::Node& b) {
    RequireMap(b, "a skill bridge");
    return SkillBridge{Text(b["skill"]), Text(b["bridge"])};
  });
  return s;
}

// A file refused before it is built into nodes.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the event stream once before any node is built and refuses what would be read
// wrongly or at unbounded cost: a second document (it would be dropped unread), a key given
// twice (the first would win unseen), a merge key (not supported: it would merge nothing),
// nesting deeper than kMaxYAMLDepth, and more than kMaxYAMLNodes nodes counting every alias
// as the whole node it repeats (a few hundred bytes of nested aliases expand to billions).
class Guard : public YAML::EventHandler {
 public:
  // One Guard sees the whole file, so the count reaches two when another document starts.
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) {
      throw Refusal(fmt::format("line {}: a second YAML document starts here; a file holds one", mark.line + 1));
    }
  }
  void OnDocumentEnd() override {}
  // A null key is compared as "~", so two null keys in one mapping count as a repeat.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Leaf(mark, anchor, "~", 1); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Sizes are stored when a container closes, so an alias inside the container it names, as in
    // &a [*a], finds no entry.
    auto it = sizes_.find(anchor);
    if (it == sizes_.end())
      throw Refusal(fmt::format("line {}: an alias refers to a node that holds it", mark.line + 1));
    if (AtKey()) throw Refusal(fmt::format("line {}: an alias as a mapping key is not supported", mark.line + 1));
    // Charges the full size of the repeated node. The empty text is never used as a key, because
    // key positions were refused just above.
    Leaf(mark, YAML::NullAnchor, "", it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp tags quoted scalars "!", so a quoted "<<" passes as an ordinary key.
    if (AtKey() && value == "<<" && tag != "!") {
      throw Refusal(fmt::format("line {}: merge keys (<<) are not supported", mark.line + 1));
    }
    Leaf(mark, anchor, value, 1);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One container still open. `at_key` and `keys` matter only when `map` is true.
  struct Frame {
    bool map = false;
    bool at_key = true;  // in a mapping: the next node is a key
    YAML::anchor_t anchor = YAML::NullAnchor;
    uint64_t size = 1;  // nodes under this one, aliases expanded, itself included
    std::set<std::string> keys;
  };

  // False at the top level and inside lists, where no node is a key.
  bool AtKey() const { return !stack_.empty() && stack_.back().map && stack_.back().at_key; }

  // An anchored list of ten scalars has size 11, a list of ten aliases to it 111, and the next two
  // levels 1111 and 11111; a fifth such list passes 100000 at its eighth alias. No stored size
  // exceeds the total so far, so the addition cannot wrap.
  void Count(const YAML::Mark& mark, uint64_t nodes) {
    total_ += nodes;
    if (total_ > kMaxYAMLNodes) {
      throw Refusal(fmt::format("line {}: more than {} nodes (aliases counted as the nodes they repeat)", mark.line + 1,
                                kMaxYAMLNodes));
    }
  }

  // Takes the place of one node in the enclosing container: a key is checked for repeats.
  void Place(const YAML::Mark& mark, const std::string* key_text) {
    if (stack_.empty()) return;
    Frame& parent = stack_.back();
    if (!parent.map) return;
    if (parent.at_key) {
      if (!key_text) throw Refusal(fmt::format("line {}: a mapping key must be text", mark.line + 1));
      if (!parent.keys.insert(*key_text).second) {
        throw Refusal(fmt::format("line {}: key {} is given twice in one mapping", mark.line + 1, Quote(*key_text)));
      }
    }
    // Keys and values alternate, so each node flips the flag: in {a: 1, a: 2} the third node is a
    // key again and its insert fails.
    parent.at_key = !parent.at_key;
  }

  // Handles scalars, nulls and aliases, which open no frame. `nodes` is above 1 only for an alias
  // of a container, and it is added to the parent so that an anchor there includes it.
  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor, const std::string& value, uint64_t nodes) {
    Count(mark, nodes);
    Place(mark, &value);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = nodes;
    if (!stack_.empty()) stack_.back().size += nodes;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    Count(mark, 1);
    // Must come before the push, while the enclosing container is still on top. The null text
    // makes a list or mapping used as a key fail.
    Place(mark, nullptr);
    // The new container is not on the stack yet, so 64 may be open at once and the 65th is
    // refused.
    if (stack_.size() >= kMaxYAMLDepth) {
      throw Refusal(fmt::format("line {}: nesting deeper than {} levels", mark.line + 1, kMaxYAMLDepth));
    }
    Frame f;
    f.map = map;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  // Adds to the parent's size but not to `total_`, since Open and Leaf have already counted these
  // nodes. Storing the size only now is what lets OnAlias detect a container that repeats itself.
  void Close() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.anchor != YAML::NullAnchor) sizes_[done.anchor] = done.size;
    if (!stack_.empty()) stack_.back().size += done.size;
  }

  int documents_ = 0;
  uint64_t total_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, uint64_t> sizes_;
};

// Parses one document; an empty text is an empty document (a null node).
Result<YAML::Node> LoadDocument(std::string_view text) {
  try {
    {
      // The text is parsed twice. This pass only feeds events to Guard, and it reads to the end
      // because YAML::Load below takes just the first document.
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      Guard guard;
      while (parser.HandleNextDocument(guard)) {
      }
    }
    return YAML::Load(std::string(text));
  } catch (const Refusal& e) {
    return Error(e.what());
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Json InstrumentRole::ToJson() const {
  return {{"role", role}, {"description", description}, {"gm_compatible", gm_compatible}};
}

// Arguments that are not an object are written as null, so the key holds either an object or null.
Json ToolCall::ToJson() const {
  Json out = {{"tool", tool}, {"arguments", arguments.is_object() ? arguments : Json()}};
  if (!store_result.empty()) out["store_result"] = store_result;
  if (!extract_field.empty()) out["extract_field"] = extract_field;
  if (!expects_name.empty()) out["expects_name"] = expects_name;
  return out;
}

// A recipe with no calls writes [], unlike the lists of ExploreConfig, which become null.
Json StepRecipe::ToJson() const {
  Json list = Json::array();
  for (const auto& c : calls) list.push_back(c.ToJson());
  return {{"calls", list}, {"explanation_text", explanation_text}};
}

Json ExploreConfig::ToJson() const {
  return {{"creative_prompt", creative_prompt},
          {"evaluation_criteria", NullableList(evaluation_criteria)},
          {"hints", NullableList(hints)},
          {"feedback_tools", NullableList(feedback_tools)}};
}

// `recipe` and `explore` stay in the output as null when unset, while the optional texts, the
// checkpoint flag and the record lists drop out.
Json Step::ToJson() const {
  Json out = {{"instruction", instruction},
              {"name", name},
              {"explanation", explanation},
              {"tool_suggestions", NullableList(tool_suggestions)}};
  if (!listen_prompt.empty()) out["listen_prompt"] = listen_prompt;
  if (!view_hint.empty()) out["view_hint"] = view_hint;
  out["recipe"] = recipe ? recipe->ToJson() : Json();
  out["explore"] = explore ? explore->ToJson() : Json();
  if (checkpoint) out["checkpoint"] = true;
  // Tests the stored field and not GetExecutionMode, so the default "ai" is not written out.
  if (!execution_mode.empty()) out["execution_mode"] = execution_mode;
  if (!common_questions.empty()) {
    Json list = Json::array();
    for (const auto& q : common_questions) list.push_back({{"q", q.question}, {"a", q.answer}});
    out["common_questions"] = list;
  }
  if (!troubleshooting.empty()) {
    Json list = Json::array();
    for (const auto& t : troubleshooting) list.push_back({{"symptom", t.symptom}, {"guidance", t.guidance}});
    out["troubleshooting"] = list;
  }
  if (!connects_to.empty()) {
    Json list = Json::array();
    for (const auto& b : connects_to) list.push_back({{"skill", b.skill}, {"bridge", b.bridge}});
    out["connects_to"] = list;
  }
  return out;
}

// Empty roles and steps become null, matching what NullableList does for the text lists.
Json Lesson::ToJson() const {
  Json roles = Json::array();
  for (const auto& r : instrument_roles) roles.push_back(r.ToJson());
  Json step_list = Json::array();
  for (const auto& s : steps) step_list.push_back(s.ToJson());
  Json out = {{"id", id},
              {"title", title},
              {"description", description},
              {"skills_taught", NullableList(skills_taught)},
              {"estimated_minutes", estimated_minutes},
              {"prerequisites", NullableList(prerequisites)},
              {"instrument_roles", instrument_roles.empty() ? Json() : roles},
              {"steps", steps.empty() ? Json() : step_list}};
  if (!daw_specific.empty()) out["daw_specific"] = daw_specific;
  if (!plugin_context.empty()) out["plugin_context"] = plugin_context;
  return out;
}

// `lesson_ids` goes through StringList, so a course without lessons has [] and not null.
Json Course::ToJson() const {
  return {{"id", id},
          {"title", title},
          {"description", description},
          {"lesson_ids", StringList(lesson_ids)},
          {"difficulty", difficulty},
          {"tag", tag},
          {"order", order}};
}

Json ToJson(const std::vector<SkillSummary>& skills) {
  Json out = Json::array();
  for (const auto& s : skills) out.push_back(s.ToJson());
  return out;
}

// The length test must come first, or the subtraction would wrap around for an id shorter than the
// suffix. Case counts: "drums_fl" gives "_fl", "drums_FL" gives empty.
std::string LessonSuffix(std::string_view id) {
  for (auto suffix : kDawSuffixes) {
    if (id.size() >= suffix.size() && id.substr(id.size() - suffix.size()) == suffix) return std::string(suffix);
  }
  return "";
}

// Cuts one suffix at most: "beat_reaper" loses 7 characters and becomes "beat", while
// "x_fl_reaper" becomes "x_fl".
std::string BaseLessonID(std::string_view id) {
  std::string suffix = LessonSuffix(id);
  return std::string(id.substr(0, id.size() - suffix.size()));
}

// Success does not mean that the lesson has an id: empty text yields a default Lesson, and missing
// keys leave their fields empty.
Result<Lesson> ParseLessonYAML(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  const YAML::Node& n = *doc;
  Lesson l;
  if (IsAbsent(n)) return l;
  try {
    RequireMap(n, "a lesson");
    l.id = Text(n["id"]);
    l.title = Text(n["title"]);
    l.description = Text(n["description"]);
    l.skills_taught = TextList(n["skills_taught"]);
    l.estimated_minutes = Integer(n["estimated_minutes"]);
    l.prerequisites = TextList(n["prerequisites"]);
    l.instrument_roles = RecordList<InstrumentRole>(n["instrument_roles"], [](const YAML::Node& r) {
      RequireMap(r, "an instrument role");
      return InstrumentRole{Text(r["role"]), Text(r["description"]), Boolean(r["gm_compatible"])};
    });
    l.steps = RecordList<Step>(n["steps"], DecodeStep);
    l.daw_specific = Text(n["daw_specific"]);
    l.plugin_context = Text(n["plugin_context"]);
  } catch (const DecodeError& e) {
    return Error(e.what());
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  return l;
}

// An entry must be a mapping, so a null entry fails the whole index, but `skills` or `file` may be
// missing and are then left empty.
Result<std::map<std::string, KnowledgeModuleEntry>> ParseKnowledgeIndexYAML(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  std::map<std::string, KnowledgeModuleEntry> out;
  const YAML::Node& n = *doc;
  if (IsAbsent(n)) return out;
  try {
    RequireMap(n, "the knowledge index");
    for (const auto& kv : n) {
      RequireMap(kv.second, "a knowledge module entry");
      out[Text(kv.first)] = KnowledgeModuleEntry{TextList(kv.second["skills"]), Text(kv.second["file"])};
    }
  } catch (const DecodeError& e) {
    return Error(e.what());
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  return out;
}

// A skill with a null value gets an empty list, which BuildSkillMap treats like a skill with no
// points.
Result<std::map<std::string, std::vector<std::string>>> ParseTeachingPointsYAML(std::string_view text) {
  auto doc = LoadDocument(text);
  if (!doc.ok()) return doc.error();
  std::map<std::string, std::vector<std::string>> out;
  const YAML::Node& n = *doc;
  if (IsAbsent(n)) return out;
  try {
    RequireMap(n, "the teaching points");
    for (const auto& kv : n) out[Text(kv.first)] = TextList(kv.second);
  } catch (const DecodeError& e) {
    return Error(e.what());
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  return out;
}

}  // namespace velarion::education
