#include <gtest/gtest.h>

#include "chat/chat_handler.h"

namespace velarion::chat {
namespace {

// Streams `deltas` through one cleaner, as a local model's reply arrives.
std::string Stream(const std::vector<std::string>& deltas) {
  LocalTextCleaner cleaner;
  std::string out;
  for (const auto& d : deltas) out += cleaner.Feed(d);
  return out + cleaner.Finish();
}

TEST(LocalTextCleaner, DropsAsidesButNeverCode) {
  struct Case {
    std::vector<std::string> deltas;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"*(laughs)* Sure"}, " Sure"},
      {{"Sure *(tuning up)* here\n\n\n\nwe go"}, "Sure  here\n\nwe go"},
      // Plain parentheses are prose, not asides.
      {{"Four on the floor (kick on every beat) works."}, "Four on the floor (kick on every beat) works."},
      {{"Try `s(\"bd*8\")` now"}, "Try `s(\"bd*8\")` now"},
      {{"```js\ns(\"bd*8\").fast(2)\n```"}, "```js\ns(\"bd*8\").fast(2)\n```"},
      // The fence, the code and the aside come in separate deltas.
      {{"Here:\n```", "js\n", "note(\"c*(3,8)*2\")\n", "*(not an aside in code)*\n", "```", "\n*(smiles)*Done"},
       "Here:\n```js\nnote(\"c*(3,8)*2\")\n*(not an aside in code)*\n```\nDone"},
      {{"*(", "laughs", ")", "* Sure"}, " Sure"},
      {{"Use `", "s(\"hh*(3,8)*\")", "` here *(wink)*"}, "Use `s(\"hh*(3,8)*\")` here "},
      // Blank lines inside code are the code's.
      {{"```\na\n\n\n\nb\n```"}, "```\na\n\n\n\nb\n```"},
      // An aside that never closes is text after all, once the reply ends.
      {{"a *(b", " c"}, "a *(b c"},
      {{"x *(y\nz)* w"}, "x *(y\nz)* w"},
      {{"5 *", "(2+3)"}, "5 *(2+3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stream(c.deltas), c.shown) << ::testing::PrintToString(c.deltas);
    std::string joined;
    for (const auto& d : c.deltas) joined += d;
    EXPECT_EQ(ChatHandler::CleanLocalResponse(joined), c.shown) << joined;
  }
}

TEST(LocalTextCleaner, HoldsOnlyWhatTheNextDeltaCouldChange) {
  LocalTextCleaner cleaner;
  EXPECT_EQ(cleaner.Feed("Hello there"), "Hello there");
  EXPECT_EQ(cleaner.Feed(" *(sigh"), " ");
  EXPECT_EQ(cleaner.Feed(")* ok"), " ok");
  EXPECT_EQ(cleaner.Feed("``"), "");
  EXPECT_EQ(cleaner.Feed("`\n*(kept)*"), "```\n*(kept)*");
  EXPECT_EQ(cleaner.Finish(), "");
}

}  // namespace
}  // namespace velarion::chat
