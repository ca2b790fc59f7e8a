/*
 * Runs HangWatch through a table of timelines: each case feeds its events, second by second, to a
 * fresh watch and compares both the action returned and the time the offer is then due. The clock
 * moves only when a step sets it, so the times are exact and nothing waits. The loop keeps the id
 * of the latest probe and of the one before it, so a case can give back either. Steps of a case
 * build on one another, so one wrong state can fail the steps after it too.
 */
#include "app/hang_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velarion::desktop {
namespace {

using namespace std::chrono_literals;

// Whole seconds keep the table's sums plain: a probe sent at 0 and never answered makes the page
// silent at 3, and the offer is due at 3 + 7 = 10.
constexpr auto kPatience = 7s;
constexpr auto kProbeLimit = 3s;

// Time that moves only when the test moves it.
class TestClock final : public Clock {
 public:
  TimePoint Now() const override { return now; }
  // A deadline already past leaves the time as it is, so a sleep never turns the clock back.
  void SleepUntil(TimePoint deadline) override { now = std::max(now, deadline); }
  TimePoint now{};
};

enum class Event {
  // WebKit's flag.
  kSilent,
  kAnswers,
  // The window's tick.
  kTick,
  // The probe: sent, answered by the page, failed without it, or the answer of one sent to
  // a process that has ended since.
  kProbe,
  kProbeAnswered,
  kProbeFailed,
  // Gives back the id sent before the latest one, so a case needs two sent probes before it can
  // use this.
  kStaleProbeAnswered,
  // The user's choice, and the web process's end.
  kWait,
  kReload,
  kEnded,
};

// One event at `at` seconds after the start; what the watch answers ("nothing", "offer",
// "withdraw", "reload"; for a probe "sent" or "not sent"); and when the offer is then due,
// in seconds after the start (-1: none is).
struct Step {
  int at;
  Event event;
  std::string expected;
  // Checked after the event has taken effect: the step that makes the offer expects -1, because a
  // due time exists only while the watch is silent and has not offered yet.
  int due;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Two sums show what the due times count from. A probe goes at 0 and the first tick past its limit
// comes at 4: the limit ran out at 3, so the offer is due at 3 + 7 = 10, not 4 + 7 = 11. Wait
// chosen at 10 gives 10 + 7 = 17, counted from the choice and not from the first silence. A tick
// in the very second the offer is due already makes it.
const std::vector<Case> kCases = {
    // WebKit's witness.
    {"WebKit says silent for the patience: the offer",
     {{0, Event::kSilent, "nothing", 7}, {7, Event::kTick, "offer", -1}}},
    {"a tick before the patience runs out offers nothing yet",
     {{0, Event::kSilent, "nothing", 7}, {6, Event::kTick, "nothing", 7}, {8, Event::kTick, "offer", -1}}},
    {"the silence counts from the first word, not its repeats",
     {{0, Event::kSilent, "nothing", 7}, {5, Event::kSilent, "nothing", 7}, {7, Event::kTick, "offer", -1}}},
    {"answering again before the patience runs out: no offer",
     {{0, Event::kSilent, "nothing", 7},
      {3, Event::kAnswers, "nothing", -1},
      {7, Event::kTick, "nothing", -1},
      {20, Event::kTick, "nothing", -1}}},
    {"a new silence after an answer counts afresh",
     {{0, Event::kSilent, "nothing", 7},
      {3, Event::kAnswers, "nothing", -1},
      {5, Event::kSilent, "nothing", 12},
      {7, Event::kTick, "nothing", 12},
      {12, Event::kTick, "offer", -1}}},
    {"answering while the offer shows closes it",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {9, Event::kAnswers, "withdraw", -1},
      {30, Event::kTick, "nothing", -1}}},
    // The probe's witness.
    {"a probe answered in time: never silent",
     {{0, Event::kProbe, "sent", -1},
      {1, Event::kProbe, "not sent", -1},
      {2, Event::kProbeAnswered, "nothing", -1},
      {2, Event::kProbe, "sent", -1},
      {4, Event::kTick, "nothing", -1},
      {4, Event::kProbeAnswered, "nothing", -1},
      {30, Event::kTick, "nothing", -1}}},
    {"a probe unanswered for its limit: silent from then, the offer a patience later",
     {{0, Event::kProbe, "sent", -1},
      {2, Event::kTick, "nothing", -1},
      {3, Event::kTick, "nothing", 10},
      {4, Event::kProbe, "not sent", 10},
      {9, Event::kTick, "nothing", 10},
      {10, Event::kTick, "offer", -1}}},
    {"a tick that comes late counts the silence from when the probe's limit ran out",
     {{0, Event::kProbe, "sent", -1},
      {2, Event::kTick, "nothing", -1},
      {4, Event::kTick, "nothing", 10},
      {10, Event::kTick, "offer", -1}}},
    {"a late answer to the probe closes the offer",
     {{0, Event::kProbe, "sent", -1},
      {3, Event::kTick, "nothing", 10},
      {10, Event::kTick, "offer", -1},
      {12, Event::kProbeAnswered, "withdraw", -1},
      {13, Event::kProbe, "sent", -1},
      {14, Event::kProbeAnswered, "nothing", -1},
      {30, Event::kTick, "nothing", -1}}},
    {"a probe that failed without the page says nothing, and the next one is sent",
     {{0, Event::kProbe, "sent", -1},
      {3, Event::kTick, "nothing", 10},
      {4, Event::kProbeFailed, "nothing", 10},
      {4, Event::kProbe, "sent", 10},
      {10, Event::kTick, "offer", -1}}},
    {"the answer of a probe sent to an ended process is no word on the next",
     {{0, Event::kProbe, "sent", -1},
      {1, Event::kEnded, "nothing", -1},
      {1, Event::kProbe, "sent", -1},
      {2, Event::kStaleProbeAnswered, "nothing", -1},
      {4, Event::kTick, "nothing", 11},
      {11, Event::kTick, "offer", -1}}},
    {"the two witnesses: the first word starts the silence",
     {{0, Event::kProbe, "sent", -1},
      {1, Event::kSilent, "nothing", 8},
      {4, Event::kTick, "nothing", 8},
      {8, Event::kTick, "offer", -1}}},
    // The user's choice.
    {"Wait gives the page the patience again, then asks again",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {10, Event::kWait, "nothing", 17},
      {16, Event::kTick, "nothing", 17},
      {17, Event::kTick, "offer", -1}}},
    {"a page that answers after Wait is not asked again",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {10, Event::kWait, "nothing", 17},
      {12, Event::kAnswers, "nothing", -1},
      {17, Event::kTick, "nothing", -1}}},
    {"Reload reloads once, and the next process starts afresh",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {8, Event::kReload, "reload", -1},
      {8, Event::kReload, "nothing", -1},
      {9, Event::kEnded, "nothing", -1},
      {20, Event::kTick, "nothing", -1},
      {21, Event::kSilent, "nothing", 28},
      {28, Event::kTick, "offer", -1}}},
    {"an answer to an offer already withdrawn does nothing",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {8, Event::kAnswers, "withdraw", -1},
      {9, Event::kReload, "nothing", -1},
      {9, Event::kWait, "nothing", -1}}},
    // The process's end.
    {"a process that ends while the offer shows takes the offer with it",
     {{0, Event::kSilent, "nothing", 7},
      {7, Event::kTick, "offer", -1},
      {8, Event::kEnded, "withdraw", -1},
      {20, Event::kTick, "nothing", -1}}},
    {"a process that ends while silent: its silence and its probe are forgotten",
     {{0, Event::kProbe, "sent", -1},
      {3, Event::kTick, "nothing", 10},
      {4, Event::kEnded, "nothing", -1},
      {10, Event::kTick, "nothing", -1},
      {11, Event::kProbe, "sent", -1}}},
};

// Actions become words so that they share one expected field with a probe's "sent" and "not sent",
// and a failure prints something readable.
const char* Name(HangWatch::Action a) {
  switch (a) {
    case HangWatch::Action::kNothing:
      return "nothing";
    case HangWatch::Action::kOffer:
      return "offer";
    case HangWatch::Action::kWithdraw:
      return "withdraw";
    case HangWatch::Action::kReload:
      return "reload";
  }
  // Reached only by a value outside the four actions; no case expects this text, so such a value
  // fails its step.
  return "?";
}

TEST(HangWatch, DecidesWhenToOfferAndWithdraw) {
  for (const Case& c : kCases) {
    // Made anew for each case, so no silence or probe carries over. The watch keeps a reference to
    // the clock, so the clock is declared first and outlives it.
    TestClock clock;
    const auto start = clock.Now();
    HangWatch watch(clock, kPatience, kProbeLimit);
    // The latest id stays here after its answer and after the process's end; the watch alone
    // decides whether that id still counts.
    std::optional<uint64_t> probe;
    std::optional<uint64_t> stale;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Set before the event, because the watch reads the clock while it handles the call.
      clock.now = start + std::chrono::seconds(s.at);
      std::string got;
      auto answer = [&](std::optional<uint64_t> id, bool reached) {
        // No case expects this text, so a table row that answers a probe before one was sent fails
        // at that step instead of reading an empty id.
        if (!id) return std::string("no probe out");
        return std::string(Name(watch.ProbeAnswered(*id, reached)));
      };
      switch (s.event) {
        case Event::kSilent:
          got = Name(watch.Answering(false));
          break;
        case Event::kAnswers:
          got = Name(watch.Answering(true));
          break;
        case Event::kTick:
          got = Name(watch.Tick());
          break;
        case Event::kProbe:
          if (auto id = watch.StartProbe()) {
            // In the ended-process case the first probe is 1; the end makes the watch forget it,
            // the next send is 2, and 1 moves here. Answering 1 then changes nothing, as the watch
            // waits for 2, whose limit still runs out at 1 + 3 = 4.
            if (probe) stale = probe;
            probe = id;
            got = "sent";
          } else {
            got = "not sent";
          }
          break;
        case Event::kProbeAnswered:
          got = answer(probe, true);
          break;
        case Event::kProbeFailed:
          got = answer(probe, false);
          break;
        case Event::kStaleProbeAnswered:
          got = answer(stale, true);
          break;
        case Event::kWait:
          got = Name(watch.Chosen(HangWatch::Choice::kWait));
          break;
        case Event::kReload:
          got = Name(watch.Chosen(HangWatch::Choice::kReload));
          break;
        case Event::kEnded:
          got = Name(watch.Ended());
          break;
      }
      // Steps are counted from 1 in the message, as a reader counts the rows of the case.
      std::string where = c.name + ", step " + std::to_string(i + 1);
      // A mismatch is recorded and the case goes on, so one run shows every step that differs.
      EXPECT_EQ(got, s.expected) << where;
      auto due = watch.OfferDue();
      // No due time becomes -1, which no real one can equal: the steps start at 0 and a due time
      // lies after the start.
      EXPECT_EQ(due ? std::chrono::duration_cast<std::chrono::seconds>(*due - start).count() : -1, s.due) << where;
    }
  }
}

}  // namespace
}  // namespace velarion::desktop
