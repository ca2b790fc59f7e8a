/*
 * Checks the assembled prompt as plain strings: which blocks are present, how often and in what
 * order, and how lesson fields turn into Markdown. Most tests walk a table of cases, starting from
 * one of two sample lessons, Teaching() and Explore(), and look for marker texts in what the
 * builders return. Where the joins matter, a result is instead compared with a string put together
 * from the other builders, so the prompt, the overlay and the knowledge blocks are checked against
 * each other. The expected strings include their line feeds, so a change in spacing between blocks
 * fails here as much as a change in wording.
 */
#include "chat/system_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chat/chat_handler.h"

namespace velarion::chat {
namespace {

// Counts matches that don't overlap, because each search resumes after the previous match: "aa" is
// found once in "aaa". The needle must not be empty, since the search would then resume at the
// same position and never end.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Searching backwards from position 0 lets rfind try that one position, so a long prompt is not
// scanned. An empty prefix matches everything, which the overlay table uses for cases that don't
// check the start.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The size check has to come first: with a suffix longer than the text, the unsigned subtraction
// would wrap round to a huge position and compare would throw.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sample teaching step. The title and the 2 of 5 are repeated literally in Markers() and in the
// overlay table, so change them together. Fields not set here keep the defaults of LessonContext.
// It returns a fresh copy, so a case can edit its lesson without touching another case.
LessonContext Teaching() {
  LessonContext l;
  l.lesson_id = "groove-basics";
  l.lesson_title = "Groove Basics";
  l.step_number = 2;
  l.total_steps = 5;
  l.instruction = "Make a beat";
  l.explanation = "Why beats matter";
  l.tool_suggestions = {"create_midi_track", "add_notes"};
  l.listen_prompts = {"the kick", "the hats"};
  l.step_recaps = {"made a track", "set the tempo"};
  return l;
}

// Sample explore step, titled differently from the teaching one so that a marker tells which
// lesson was rendered. The blank lines inside the criteria and hints are deliberate input: a blank
// criterion just disappears, while a blank hint still uses up a number, so the second visible hint
// is expected as "3.".
LessonContext Explore() {
  LessonContext l;
  l.lesson_title = "Tone";
  l.step_number = 3;
  l.total_steps = 4;
  l.is_explore = true;
  l.instruction = "Load a synth";
  l.explore_creative_prompt = "Make it warm";
  l.explore_criteria = "cutoff below 2 kHz\n\nsome resonance";
  l.explore_hints = "try the filter\n\nlisten to the attack";
  l.explore_tools = "get_tracks\nget_devices";
  return l;
}

// The blocks that can follow the base text, each found by a text only it holds.
const std::map<std::string, std::string>& Markers() {
  // Built on the first call and kept for the rest of the run, so returned references stay valid.
  // Headings shared by two variants need the words after them to tell them apart, as with the two
  // Pacing entries. The teaching markers begin with two line feeds and the explore markers with
  // one, because the teaching overlay brings a line feed of its own in addition to the joining
  // one.
  static const std::map<std::string, std::string> kMarkers = {
      {"strudel", "\n### Strudel Reference\n"},
      {"vst", "\n### Velarion VST Bridge\n"},
      {"fl", "\n### FL Studio Capabilities\n"},
      {"create", "\n### Mode: Create\n"},
      {"learn", "\n### Mode: Learn\n"},
      {"pacing_full", "\n### Pacing\nWhen the user asks you to build, create or learn something:\n"},
      {"pacing_compact", "\n### Pacing\nOne thing per message"},
      {"teach_full", "\n\n## ACTIVE LESSON: Groove Basics\nYou are currently teaching step 2 of 5"},
      {"teach_compact", "\n\n## ACTIVE LESSON: Groove Basics\nTeaching step 2 of 5."},
      {"explore_full", "\n## ACTIVE LESSON: Tone\nYou are on step 3 of 4"},
      {"explore_compact", "\n## ACTIVE LESSON: Tone\nStep 3 of 4. EXPLORE step"},
  };
  return kMarkers;
}

// Picks the sample lesson a case installs; kNone becomes a null pointer.
enum class Lesson { kNone, kTeaching, kExplore };

// A case lists just the blocks it expects, and the loop derives the absent ones from Markers(). A
// new kind of block therefore needs one marker there to be checked as absent in the existing cases
// as well.
TEST(SystemPrompt, AssemblesBlocksByDawModeLessonAndLocality) {
  const struct {
    std::string name, daw, mode;
    bool local;
    Lesson lesson;
    std::vector<std::string> blocks;  // in order; every other block absent
  } cases[] = {
      {"strudel learn", "Strudel", "learn", false, Lesson::kNone, {"strudel", "learn", "pacing_full"}},
      {"strudel learn local", "Strudel", "learn", true, Lesson::kNone, {"strudel", "learn", "pacing_compact"}},
      {"strudel any case", "sTRUDEL", "learn", false, Lesson::kNone, {"strudel", "learn", "pacing_full"}},
      {"ableton learn", "Ableton Live", "learn", false, Lesson::kNone, {"vst", "learn", "pacing_full"}},
      {"ableton any case create", "ABLETON LIVE", "create", false, Lesson::kNone, {"vst", "create"}},
      {"reaper learn", "REAPER", "learn", false, Lesson::kNone, {"learn", "pacing_full"}},
      {"reaper create", "REAPER", "create", false, Lesson::kNone, {"create"}},
      {"fl learn", "FL Studio", "learn", false, Lesson::kNone, {"fl", "learn", "pacing_full"}},
      {"fl any case create", "fl studio", "create", false, Lesson::kNone, {"fl", "create"}},
      {"create ignores teaching lesson", "Ableton Live", "create", false, Lesson::kTeaching, {"vst", "create"}},
      {"create ignores explore lesson local", "Strudel", "create", true, Lesson::kExplore, {"strudel", "create"}},
      {"teaching full", "Ableton Live", "learn", false, Lesson::kTeaching, {"vst", "teach_full"}},
      {"teaching local is compact, no pacing", "REAPER", "learn", true, Lesson::kTeaching, {"teach_compact"}},
      {"explore full", "Strudel", "learn", false, Lesson::kExplore, {"strudel", "explore_full"}},
      {"explore local", "FL Studio", "learn", true, Lesson::kExplore, {"fl", "explore_compact"}},
      {"mode must be exactly create", "REAPER", "Create", false, Lesson::kNone, {"learn", "pacing_full"}},
      {"unknown mode is learn", "REAPER", "", true, Lesson::kNone, {"learn", "pacing_compact"}},
      {"other DAW name gets no DAW block", "Ableton", "learn", false, Lesson::kNone, {"learn", "pacing_full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lessons live in the loop body, so the pointer chosen below stays valid until the end of
    // the case.
    LessonContext teaching = Teaching(), explore = Explore();
    const LessonContext* lesson = c.lesson == Lesson::kTeaching  ? &teaching
                                  : c.lesson == Lesson::kExplore ? &explore
                                                                 : nullptr;
    const std::string prompt = BuildSystemPrompt(c.daw, "", c.mode, c.local, lesson);

    EXPECT_TRUE(StartsWith(prompt, "## Confidentiality\n"));
    // This phrase stands for the end of the base text, and blocks must start after it. If it is
    // reworded, find returns npos and the ASSERT stops the whole test, not just this case, since
    // no position can be greater than npos.
    const size_t base_end = prompt.find("in the error message for the similar tool names");
    ASSERT_NE(base_end, std::string::npos);
    size_t last = base_end;
    for (const auto& block : c.blocks) {
      // Using at() makes a misspelled block name in the table throw rather than compare against an
      // empty marker.
      const std::string& marker = Markers().at(block);
      // The count is what catches a missing block: find would return npos for it, which is larger
      // than any real position and would pass the order check below.
      EXPECT_EQ(Count(prompt, marker), 1u) << block;
      const size_t pos = prompt.find(marker);
      EXPECT_GT(pos, last) << block << " out of order";
      last = pos;
    }
    // The reverse check: markers the case doesn't list must not occur. For "reaper create" that
    // means the three DAW blocks, Learn, both Pacing forms and the four lesson forms.
    for (const auto& [block, marker] : Markers()) {
      if (std::find(c.blocks.begin(), c.blocks.end(), block) == c.blocks.end()) {
        EXPECT_EQ(prompt.find(marker), std::string::npos) << block << " should be absent";
      }
    }
    // Broader than the markers above, which contain the sample titles and step wording: in create
    // mode no lesson heading may appear in whatever form.
    if (c.mode == "create") {
      EXPECT_EQ(prompt.find("## ACTIVE LESSON"), std::string::npos);
    }
    // With a lesson installed, the prompt must equal the lesson-free prompt up to its Learn block,
    // followed by the overlay. This rules out stray text between the blocks or after the overlay,
    // which searching for markers can't show.
    if (c.mode != "create" && lesson != nullptr) {
      // Exactly the base and DAW blocks, one line feed, then the overlay.
      const std::string plain = BuildSystemPrompt(c.daw, "", c.mode, c.local, nullptr);
      // The Learn marker begins with its own line feed, so the cut falls before it and the
      // expected string below has to add the joining line feed again.
      const std::string head = plain.substr(0, plain.find(Markers().at("learn")));
      EXPECT_EQ(prompt, head + "\n" + BuildLessonOverlay(*lesson, c.daw, c.local));
    }
  }
}

// The space between name and version is written even when the version is empty, hence the expected
// "Strudel ." with a space before the full stop. The critical paragraph uses the name alone, so
// "REAPER." has none.
TEST(SystemPrompt, BaseTextFillsDawNameAndVersion) {
  const struct {
    std::string daw, version, want;
  } cases[] = {
      {"Strudel", "", "You have direct access to tools that control Strudel ."},
      {"Ableton Live", "12", "You have direct access to tools that control Ableton Live 12."},
      {"REAPER", "", "CRITICAL: The user is working in REAPER."},
  };
  // The mode and locality are fixed here because the sentences looked for belong to the base text.
  for (const auto& c : cases) {
    EXPECT_NE(BuildSystemPrompt(c.daw, c.version, "learn", false, nullptr).find(c.want), std::string::npos) << c.want;
  }
  // The tools sentence once, the critical paragraph three times; REAPER has no block.
  EXPECT_EQ(Count(BuildSystemPrompt("REAPER", "", "create", false, nullptr), "REAPER"), 4u);
}

// Each case starts from Teaching() and edits it. An empty starts_with skips the check of the
// opening, and contains and absent are searched in the whole overlay. The full expected openings
// run across several sections, so they also fix the order of the sections and the blank lines
// between them.
TEST(SystemPrompt, LessonOverlayFormats) {
  const struct {
    std::string name;
    std::function<void(LessonContext&)> edit;
    bool local;
    std::string starts_with;
    std::vector<std::string> contains, absent;
  } cases[] = {
      {"teaching full",
       [](LessonContext&) {},
       false,
       "\n## ACTIVE LESSON: Groove Basics\nYou are currently teaching step 2 of 5 in \"Groove Basics\".\n"
       "Connected to REAPER.\n\n### Current Step Instruction\nMake a beat\n\n### Explanation to Weave In\n"
       "Why beats matter\n\n### Suggested Tools\nCall these tools to demonstrate this step: create_midi_track, "
       "add_notes\n\n### Listen For\nthe kick\nthe hats\n\n### What Happened So Far\n- made a track\n"
       "- set the tempo\n\n### Rules While Teaching\n1. ",
       {},
       {}},
      {"teaching full without listen prompts or recaps",
       [](LessonContext& l) {
         // Empty lists must drop their headings altogether. The expected text shows the tools line
         // followed directly by the rules heading, with one blank line between them.
         l.listen_prompts.clear();
         l.step_recaps.clear();
       },
       false,
       "",
       {"Call these tools to demonstrate this step: create_midi_track, add_notes\n\n### Rules While Teaching\n"},
       {"### Listen For", "### What Happened So Far"}},
      {"teaching compact",
       [](LessonContext&) {},
       true,
       "\n## ACTIVE LESSON: Groove Basics\nTeaching step 2 of 5.\nConnected to REAPER.\n\n"
       "Step instruction: Make a beat\nExplain: Why beats matter\nCall these tools: create_midi_track, add_notes\n\n"
       "### Listen For\nthe kick\nthe hats\n\n### What Happened So Far\n- made a track\n- set the tempo\n\nRules:\n- ",
       {},
       {"### Rules While Teaching"}},
      {"teaching batch summary tail",
       [](LessonContext& l) { l.batch_summary = "create_midi_track: ok"; },
       false,
       "",
       {"\n### Already Executed (DO NOT RE-RUN)\n", "\n\ncreate_midi_track: ok\n"},
       {}},
      {"explore full",
       [](LessonContext& l) { l = Explore(); },
       false,
       "## ACTIVE LESSON: Tone\nYou are on step 3 of 4 in \"Tone\".\n"
       "This is an **EXPLORE** step -- the student drives the action.\n",
       {"### Setup Instruction (for you)\nLoad a synth\n",
        "### Creative Prompt (present to the student)\nMake it warm\n", "get_tracks, get_devices\n",
        "- cutoff below 2 kHz\n- some resonance\n",
        "### Hints (give ONE at a time, only when asked)\n1. try the filter\n3. listen to the attack\n\n"
        "### Rules for Explore Steps\n1. "},
       {"2. listen"}},
      {"explore compact",
       [](LessonContext& l) { l = Explore(); },
       true,
       "## ACTIVE LESSON: Tone\nStep 3 of 4. EXPLORE step -- student creates, you observe.\nSetup: Load a synth\n"
       "Tell the student: Make it warm\n",
       {": get_tracks, get_devices\n", "Evaluate: - cutoff below 2 kHz\n- some resonance\n",
        "Hints (one at a time, only if asked): 1. try the filter\n3. listen to the attack\n\nRules:\n- "},
       {"### Rules for Explore Steps"}},
      {"explore without hints or tools",
       [](LessonContext& l) {
         // Assigning a whole Explore() replaces the teaching sample, so no teaching field carries
         // over into an explore case.
         l = Explore();
         // Unlike listen prompts and recaps, empty hints and tools keep their place in the prompt
         // and are written as "(none)" and "none".
         l.explore_hints = "";
         l.explore_tools = "";
       },
       false,
       "",
       {"### Hints (give ONE at a time, only when asked)\n(none)\n", " none\n"},
       {}},
      {"explore compact without hints or tools",
       [](LessonContext& l) {
         l = Explore();
         // Hints made up of nothing but a line feed hold no visible line and must count as none,
         // just like an empty string.
         l.explore_hints = "\n";
         l.explore_tools = "";
       },
       true,
       "",
       {"Hints (one at a time, only if asked): (none)\n", ": none\n"},
       {}},
      {"explore hints count dropped leading line",
       [](LessonContext& l) {
         l = Explore();
         // Numbers come from the line's position before blank lines are dropped. Here the lines
         // are "", "only" and "", so the one that is left is the second and is printed as "2.
         // only".
         l.explore_hints = "\nonly\n";
       },
       false,
       "",
       {"when asked)\n2. only\n\n"},
       {"1. only"}},
      {"explore recap and no batch summary",
       [](LessonContext& l) {
         l = Explore();
         // Recaps appear in explore steps too, but a batch summary must not: neither its heading
         // nor its text may show up even though the field is set below.
         l.step_recaps = {"set up a synth"};
         l.batch_summary = "ran things";
       },
       false,
       "",
       {"\n\n### What Happened So Far\n- set up a synth\n\n### Rules for Explore Steps\n"},
       {"Already Executed", "ran things"}},
      {"plug-in reference in a fenced block",
       [](LessonContext& l) { l.plugin_context = "{\"cutoff\":0.5}"; },
       false,
       "",
       {"\n### Plugin Parameter Reference\n", "set_vst_param", "get_vst_params",
        "\n\n```json\n{\"cutoff\":0.5}\n```\n"},
       {}},
      {"plug-in reference on explore steps too",
       [](LessonContext& l) {
         l = Explore();
         l.plugin_context = "{}";
       },
       true,
       "",
       {"\n### Plugin Parameter Reference\n", "```json\n{}\n```\n"},
       {}},
  };
  // SCOPED_TRACE adds the case name to failure messages, which is needed because the cases share
  // the same few EXPECT lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LessonContext lesson = Teaching();
    c.edit(lesson);
    const std::string overlay = BuildLessonOverlay(lesson, "REAPER", c.local);
    EXPECT_TRUE(StartsWith(overlay, c.starts_with)) << overlay;
    for (const auto& want : c.contains) EXPECT_NE(overlay.find(want), std::string::npos) << want << "\n" << overlay;
    for (const auto& not_want : c.absent) EXPECT_EQ(overlay.find(not_want), std::string::npos) << not_want;
  }
}

// Fills the optional parts that follow the rules, to check their order in both the full and the
// compact form: rules, batch summary, plug-in reference, knowledge blocks.
TEST(SystemPrompt, OverlayTailOrder) {
  LessonContext lesson = Teaching();
  lesson.batch_summary = "SUMMARY";
  lesson.plugin_context = "PLUGIN";
  // Tier 0 is what makes the knowledge module part of the knowledge blocks. Together with the
  // skill bridge it ensures that the tail compared below is not empty.
  lesson.model_tier = 0;
  lesson.knowledge_module = "MODULE";
  lesson.skill_bridges = {{"EQ", "like tone"}};
  for (bool local : {false, true}) {
    const std::string overlay = BuildLessonOverlay(lesson, "Strudel", local);
    // The full and compact forms head their rules differently, so the text to look for depends on
    // the form being built.
    const size_t rules = overlay.find(local ? "\nRules:\n" : "### Rules While Teaching");
    const size_t batch = overlay.find("### Already Executed (DO NOT RE-RUN)");
    const size_t plugin = overlay.find("### Plugin Parameter Reference");
    ASSERT_NE(rules, std::string::npos);
    EXPECT_LT(rules, batch);
    // A missing batch heading fails here rather than in the line above, because npos is less than
    // no other position.
    EXPECT_LT(batch, plugin);
    // The closing fence of the plug-in reference must be followed directly by exactly what
    // BuildKnowledgeBlocks returns, with nothing in between and nothing after it.
    EXPECT_TRUE(EndsWith(overlay, "\n```\n" + BuildKnowledgeBlocks(lesson)));
  }
}

// Counts the lines under a heading, so each rule has to stay on a single line. An empty bullet
// means a numbered list, apart from the compact Pacing lines, which are just counted. Adding or
// removing a rule in the fixed texts means changing the number here.
TEST(SystemPrompt, RuleCounts) {
  LessonContext teaching = Teaching(), explore = Explore();
  const struct {
    std::string name, text, heading, bullet;
    size_t want;
  } cases[] = {
      {"teaching full", BuildLessonOverlay(teaching, "REAPER", false), "### Rules While Teaching\n", "", 7},
      {"teaching compact", BuildLessonOverlay(teaching, "REAPER", true), "\nRules:\n", "- ", 6},
      {"explore full", BuildLessonOverlay(explore, "REAPER", false), "### Rules for Explore Steps\n", "", 8},
      {"explore compact", BuildLessonOverlay(explore, "REAPER", true), "\nRules:\n", "- ", 6},
      {"compact pacing lines", BuildSystemPrompt("REAPER", "", "learn", true, nullptr), "\n### Pacing\n", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = c.text.find(c.heading);
    ASSERT_NE(at, std::string::npos);
    // Text after the heading is cut at the first blank line, keeping the line feed that ends the
    // last rule. From "1. a\n2. b\n\nX" the blank line is found at 9 and the first 10 characters
    // are kept, so the loop below counts two lines.
    std::string rest = c.text.substr(at + c.heading.size());
    // Rules run to the first blank line or the end.
    rest = rest.substr(0, rest.find("\n\n") == std::string::npos ? rest.size() : rest.find("\n\n") + 1);
    size_t lines = 0;
    size_t pos = 0;
    while (pos < rest.size()) {
      const size_t end = rest.find('\n', pos);
      // On a last line without a line feed, end is npos and the length becomes huge; substr then
      // stops at the end of the string, so the line is still read whole.
      const std::string line = rest.substr(pos, end - pos);
      if (!c.bullet.empty()) {
        EXPECT_TRUE(StartsWith(line, c.bullet)) << line;
      }
      // The number must match the running count, so a skipped, repeated or misplaced rule number
      // fails even when the total is right.
      if (c.bullet.empty() && c.name != "compact pacing lines") {
        EXPECT_TRUE(StartsWith(line, std::to_string(lines + 1) + ". ")) << line;
      }
      ++lines;
      // The npos case needs its own branch: npos + 1 wraps to 0, which would start the loop again
      // from the first line and never finish.
      pos = end == std::string::npos ? rest.size() : end + 1;
    }
    EXPECT_EQ(lines, c.want);
  }
}

// Compares whole strings, so an unexpected heading or line feed fails as well. The lists appear at
// the three tiers tried, while the tier alone decides between the module and the points.
TEST(SystemPrompt, KnowledgeBlocksByTier) {
  const std::vector<SkillBridge> bridges = {{"EQ", "like tone"}};
  const std::vector<QuestionAnswer> questions = {{"Why?", "Because."}, {"How?", "Like this."}};
  const std::vector<TroubleshootingHint> trouble = {{"No sound", "Check the volume"}};
  const std::vector<std::string> points = {"p1", "p2"};
  // Expected text of the three lists in their fixed order. Each block opens with a line feed and
  // ends with one, so joining them without a separator leaves one blank line between blocks.
  const std::string all_lists =
      "\n### Connections to Previous Skills\n- **EQ**: like tone\n"
      "\n### Anticipated Student Questions\nIf the student asks any of these, use the provided answer as your basis:\n"
      "\n**Q: Why?**\nBecause.\n\n**Q: How?**\nLike this.\n"
      "\n### Troubleshooting\nIf the student encounters these issues:\n- **No sound** \xE2\x80\x94 Check the volume\n";
  const std::string reference =
      "\n### Reference Material\nUse this reference when answering student questions about the concepts in this "
      "step:\n\nMODULE\n";
  const std::string key_points = "\n### Key Teaching Points\n- p1\n- p2\n";
  // The tiers don't stand in for each other: tier 0 with an empty module gives nothing even though
  // points are set, and tier 1 without points ignores the module. Tier 2 gets neither, just the
  // lists.
  const struct {
    std::string name;
    bool lists;
    int tier;
    std::string module;
    std::vector<std::string> points;
    std::string want;
  } cases[] = {
      {"nothing", false, 0, "", {}, ""},
      {"tier 0 module", false, 0, "MODULE", points, reference},
      {"tier 0 without module ignores points", false, 0, "", points, ""},
      {"tier 1 points", false, 1, "MODULE", points, key_points},
      {"tier 1 without points ignores module", false, 1, "MODULE", {}, ""},
      {"tier 2 nothing by tier", false, 2, "MODULE", points, ""},
      {"lists then tier 0", true, 0, "MODULE", {}, all_lists + reference},
      {"lists then tier 1", true, 1, "", points, all_lists + key_points},
      {"lists only at tier 2", true, 2, "MODULE", points, all_lists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default lesson has none of the reference texts, so a case gets only what is assigned
    // below.
    LessonContext l;
    if (c.lists) {
      l.skill_bridges = bridges;
      l.common_questions = questions;
      l.troubleshooting = trouble;
    }
    l.model_tier = c.tier;
    l.knowledge_module = c.module;
    l.teaching_points = c.points;
    EXPECT_EQ(BuildKnowledgeBlocks(l), c.want);
  }
}

TEST(SystemPrompt, RoundReferenceBlock) {
  // The knowledge text goes in unchanged, including its own "## EQ" heading, and gets one closing
  // line feed.
  EXPECT_EQ(RoundReferenceBlock("## EQ\nCut before boost."),
            "\n### Reference (from your recent lesson)\n## EQ\nCut before boost.\n");
}

// Every quoted sentence, heading, tool name and number of the fixed texts, by the prompt
// that must carry it.
TEST(SystemPrompt, CarriesQuotedTexts) {
  LessonContext teaching = Teaching(), explore = Explore();
  // Without a batch summary and a plug-in context the teaching prompts would leave out those two
  // sections, and the cases that quote their headings and tool names would fail. Both must be set
  // before the map below builds its strings.
  teaching.batch_summary = "S";
  teaching.plugin_context = "{}";
  // Each prompt is built once and looked up by name. "base" and "create" hold the same text, since
  // the base text is followed by a mode or lesson block in a full prompt; REAPER is used because
  // it adds no DAW block.
  const std::map<std::string, std::string> prompts = {
      {"base", BuildSystemPrompt("REAPER", "", "create", false, nullptr)},
      {"strudel", BuildSystemPrompt("Strudel", "", "learn", false, nullptr)},
      {"ableton", BuildSystemPrompt("Ableton Live", "12", "learn", false, nullptr)},
      {"fl", BuildSystemPrompt("FL Studio", "", "learn", false, nullptr)},
      {"create", BuildSystemPrompt("REAPER", "", "create", false, nullptr)},
      {"learn", BuildSystemPrompt("REAPER", "", "learn", false, nullptr)},
      {"learn local", BuildSystemPrompt("REAPER", "", "learn", true, nullptr)},
      {"teaching", BuildLessonOverlay(teaching, "REAPER", false)},
      {"teaching local", BuildLessonOverlay(teaching, "REAPER", true)},
      {"explore", BuildLessonOverlay(explore, "REAPER", false)},
      {"explore local", BuildLessonOverlay(explore, "REAPER", true)},
  };
  // Plus-minus signs are written as UTF-8 bytes, and the literal is split after them because a hex
  // escape takes in every hex digit that follows: without the split, the 0 of "0.25" would become
  // part of the escape.
  const struct {
    std::string prompt, text;
  } cases[] = {
      {"base", "\"I'm Velarion, a music production mentor. How can I help you with your music?\""},
      {"base", "You are Velarion, an expert music production mentor."},
      {"base", "Show, don't tell."},
      {"base", "\"Done!\""},
      {"base", "\"Perfect!\""},
      {"base", "\"Alright!\""},
      {"base", "\"Got it!\""},
      {"base", "\"Excellent!\""},
      {"base", "\"Great!\""},
      {"base", "127"},
      {"base", "em dashes"},
      {"base", "`get_drum_pads`"},
      {"base", "General MIDI"},
      {"base", "`get_clip_notes`"},
      {"base", "`clip_count`"},
      {"base", "`get_tracks`"},
      {"base", "### Mixing Reference (all values are LINEAR 0.0-1.0, not dB)"},
      {"base", "| 0.0 | silence |"},
      {"base", "| 0.25 | about -12 dB |"},
      {"base", "| 0.35 | about -9 dB |"},
      {"base", "| 0.50 | about -6 dB |"},
      {"base", "| 0.72 | about -3 dB |"},
      {"base", "| 0.85 | 0 dB (unity, the default) |"},
      {"base", "| 1.0 | +6 dB |"},
      {"base", "kick and snare 0.80-0.85"},
      {"base", "bass 0.75-0.80"},
      {"base", "vocals 0.80-0.85"},
      {"base", "pads and keys 0.60-0.70"},
      {"base", "hi-hats and percussion 0.55-0.65"},
      {"base", "effects and risers 0.45-0.55"},
      {"base", "-1.0 is hard left, 0.0 is centre, 1.0 is hard right"},
      {"base",
       "kick, bass, snare and lead vocal within \xC2\xB1"
       "0.1 of centre"},
      {"base",
       "hi-hats \xC2\xB1"
       "0.25-0.35"},
      {"base",
       "guitars and keys \xC2\xB1"
       "0.30-0.50"},
      {"base",
       "pads \xC2\xB1"
       "0.15-0.25"},
      {"base",
       "backing vocals \xC2\xB1"
       "0.40-0.60"},
      {"base",
       "percussion \xC2\xB1"
       "0.30-0.50"},
      {"base",
       "(\xC2\xB1"
       "0.8 to \xC2\xB1"
       "1.0)"},
      {"base", "`get_mixer_state` before changing volume or pan"},
      {"base",
       "\xC2\xB1"
       "0.10 volume and \xC2\xB1"
       "0.20 pan"},
      {"base", "0.15 volume or 0.30 pan"},
      {"base", "\"louder\" means add 0.05-0.10"},
      {"base", "\"quieter\" means subtract 0.05-0.10"},
      {"base", "above 0.90"},
      {"base", "IMPORTANT:"},
      {"base", "DESTRUCTIVE TOOL SAFETY:"},
      {"base", "\"needs_confirmation\""},
      {"base", "confirm=true"},
      {"base", "tracks, clips, notes, devices or automation"},
      {"base", "\"unknown tool\""},
      {"strudel", "### Strudel Reference"},
      {"strudel", "\"check the docs\""},
      {"strudel", "#### Synthesizers (use with .s())"},
      {"strudel", "#### Audio Samples (use with .s())"},
      {"strudel", "#### Effects (chain with dot notation)"},
      {"strudel", "#### Mini-Notation Basics"},
      {"strudel", "#### Key Functions"},
      {"ableton", "### Velarion VST Bridge"},
      {"ableton", "`Velarion_VST`"},
      {"ableton", "VST, VST3 or AU"},
      {"ableton", "128-parameter"},
      {"ableton", "1. Call `search_browser`"},
      {"ableton", "`audio_effects`"},
      {"ableton", "2. Call `load_device`"},
      {"ableton", "3. Call `load_vst`"},
      {"ableton", "4. Call `get_vst_params`"},
      {"ableton", "UDP ports 9883 and 9884"},
      {"ableton", "`Velarion_VST.amxd`"},
      {"fl", "### FL Studio Capabilities"},
      {"fl", "`add_notes`"},
      {"fl", "`set_steps_batch`, `get_step_grid` and `set_step_params`"},
      {"fl",
       "`create_clip`, `create_midi_track`, `create_audio_track`, `create_drum_track` and "
       "`create_instrument_track`"},
      {"fl", "Channel Rack"},
      {"fl", "`get_clip_notes` and `read_midi_grid`"},
      {"fl", "`search_browser` and `load_device`"},
      {"fl", "3x Osc"},
      {"fl", "Sytrus or FLEX"},
      {"create", "### Mode: Create"},
      {"create", "`quantize_notes`, `transpose_notes` or `humanize_notes`"},
      {"create", "\nProject survey (cold start): "},
      {"create", "2-3 key tracks"},
      {"create", "`get_devices`"},
      {"create", "2-3 sentences"},
      {"create", "\nMixing discipline: Call `get_mixer_state` first."},
      {"create", "1-2 sentences"},
      {"create", "\nArrangement workflow: Call `get_clips`"},
      {"create", "`duplicate_to_arrangement`"},
      {"create", "`create_arrangement_clip` and then `add_notes`"},
      {"create", "\nNote protection (CRITICAL): "},
      {"create", "`clear_clip_notes` with confirm=true"},
      {"create", "\"needs_confirmation\""},
      {"create", "`restore_clip_notes`"},
      {"create", "`write_midi_grid` with clear_existing=false"},
      {"create", "\nDisambiguation: When the user says \"add [instrument]\""},
      {"create", "\nTrack targeting (CRITICAL): "},
      {"create", "track_name"},
      {"learn", "### Mode: Learn"},
      {"learn", "### Pacing"},
      {"learn", "stack()"},
      {"learn", "2-3 sentences"},
      {"learn", "(\"set tempo to 90\")"},
      {"learn local", "### Pacing"},
      {"learn local", "2-3 sentences"},
      {"learn local", "\"set tempo to 90\""},
      {"teaching", "### Current Step Instruction"},
      {"teaching", "### Explanation to Weave In"},
      {"teaching", "### Suggested Tools"},
      {"teaching", "### Rules While Teaching"},
      {"teaching", "`start_lesson` or `next_step`"},
      {"teaching", "Continue button"},
      {"teaching", "\n### Already Executed (DO NOT RE-RUN)\n"},
      {"teaching", "\n### Plugin Parameter Reference\n"},
      {"teaching", "`set_vst_param`"},
      {"teaching", "`get_vst_params`"},
      {"teaching local", "`start_lesson` or `next_step`"},
      {"teaching local", "parentheses"},
      {"explore", "### Setup Instruction (for you)"},
      {"explore", "### Creative Prompt (present to the student)"},
      {"explore", "### Evaluation Criteria"},
      {"explore", "### Hints (give ONE at a time, only when asked)"},
      {"explore", "### Rules for Explore Steps"},
      {"explore", "\"what should I set it to?\""},
      {"explore", "A/B"},
      {"explore", "`start_lesson` or `next_step`"},
      {"explore", "\"I'm Done\""},
      {"explore local", "\"what should I set it to?\""},
      {"explore local", "`next_step`"},
      {"explore local", "\"I'm Done\""},
  };
  // These are plain searches that ignore order and repetition; those are covered by the tests
  // above. A prompt name missing from the map makes at() throw.
  for (const auto& c : cases) {
    EXPECT_NE(prompts.at(c.prompt).find(c.text), std::string::npos) << c.prompt << ": " << c.text;
  }
  // The only em dash is the troubleshooting separator, and no prompt above has one.
  for (const auto& [name, text] : prompts) EXPECT_EQ(text.find("\xE2\x80\x94"), std::string::npos) << name;
}

}  // namespace
}  // namespace velarion::chat
