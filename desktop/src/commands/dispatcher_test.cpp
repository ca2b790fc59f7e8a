/*
 * Runs the dispatcher with real threads and checks order, isolation and the exact texts of its
 * answers. A test fills a table, starts a dispatcher on it, invokes commands with numbered
 * responders and waits until the expected number of answers has been collected. The collector is
 * shared between the test and the answering threads, so it has its own mutex. Argument checking is
 * tested separately by direct calls, without a dispatcher.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "process/guarded.h"

namespace velarion::desktop {
namespace {

using namespace std::chrono_literals;

// Collects answers in the order they arrive.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> got;

  // The responder keeps a pointer to this object, which must therefore outlive every call it was
  // given to. Values are stored as JSON text, so the string 0 is recorded with its quotes, and
  // errors get the prefix "err:".
  Responder For(int id) {
    return [this, id](Result<Json> r) {
      std::lock_guard lock(mu);
      got.emplace_back(id, r ? r->dump() : "err:" + r.error());
      cv.notify_all();
    };
  }
  // Returns false after five seconds, so a lost answer fails the test instead of hanging it. It
  // waits for at least `n` answers; more may still be on their way.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
};

TEST(Dispatcher, QueuedBodiesRunOneAtATimeInArrivalOrderOffTheCallersThread) {
  CommandTable table;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  table.Add({"slow", {StringArg("tag")}, [&](const Json& args) -> Result<Json> {
               // The counter is raised on entry and lowered on exit, so a value above 1 means two
               // bodies were inside together. The sleep widens the window in which an overlap
               // would show.
               if (++running > 1) overlapped = true;
               if (std::this_thread::get_id() == caller) on_caller = true;
               std::this_thread::sleep_for(20ms);
               --running;
               return args["tag"];
             }});
  Dispatcher dispatcher(table);
  Answers answers;
  for (int i = 0; i < 5; ++i) dispatcher.Invoke({"slow", {{"tag", std::to_string(i)}}}, answers.For(i));
  // A rejected call keeps its place in the order.
  dispatcher.Invoke({"slow", Json::object()}, answers.For(5));
  // `answers` is declared after the dispatcher and so destroyed before it. Waiting for all six
  // answers ensures that no responder runs on a dead object, and that `got` can be read below
  // without the lock.
  ASSERT_TRUE(answers.WaitFor(6));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answers.got[i], std::make_pair(i, "\"" + std::to_string(i) + "\""));
  EXPECT_EQ(answers.got[5].second, "err:invalid args `tag` for command `slow`: command slow missing required key tag");
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

TEST(Dispatcher, TaskRowsAnswerWhileTheWorkerIsBusy) {
  CommandTable table;
  std::promise<void> release;
  // A shared future can be copied, which the lambda needs in order to be stored in a
  // std::function.
  auto released = release.get_future().share();
  table.Add({"block", {}, [released](const Json&) -> Result<Json> {
               released.wait();
               return Json("done");
             }});
  table.Add({"probe", {}, [](const Json&) -> Result<Json> { return Json(true); }, RunMode::kTask});
  Dispatcher dispatcher(table);
  Answers answers;
  dispatcher.Invoke({"block"}, answers.For(1));
  dispatcher.Invoke({"probe"}, answers.For(2));
  dispatcher.Invoke({"probe"}, answers.For(3));
  // Two answers can arrive only from the probes, since "block" holds the worker until `release` is
  // set. Queued on the worker, the probes would wait behind it and this would time out.
  ASSERT_TRUE(answers.WaitFor(2));
  {
    // One more answer may still be arriving, so `got` is read under its lock here.
    std::lock_guard lock(answers.mu);
    EXPECT_NE(answers.got[0].first, 1);
  }
  release.set_value();
  ASSERT_TRUE(answers.WaitFor(3));
}

// The reads around each failure show what it did to the record. After "fail_outside" the record
// still reads 0, because no guard was held; after "fail_inside" the exception has unwound through
// a held guard, and the next read gets the poisoned-lock error.
TEST(Dispatcher, ABodyThatThrowsHoldingTheRecordPoisonsIt) {
  CommandTable table;
  Guarded<int> record(0);
  table.Add({"fail_inside", {}, [&](const Json&) -> Result<Json> {
               auto lock = record.Acquire();
               **lock = 1;
               throw std::runtime_error("half done");
             }});
  table.Add({"read", {}, [&](const Json&) -> Result<Json> {
               auto lock = record.Acquire();
               // Acquiring a poisoned record gives an error and no value, so this must be checked
               // before the record is dereferenced.
               if (!lock) return Fail(lock.error());
               return Json(**lock);
             }});
  table.Add({"fail_outside", {}, [](const Json&) -> Result<Json> { throw std::runtime_error("no lock held"); }});
  Dispatcher dispatcher(table);
  Answers answers;
  dispatcher.Invoke({"read"}, answers.For(1));
  dispatcher.Invoke({"fail_outside"}, answers.For(2));
  dispatcher.Invoke({"read"}, answers.For(3));
  dispatcher.Invoke({"fail_inside"}, answers.For(4));
  dispatcher.Invoke({"read"}, answers.For(5));
  ASSERT_TRUE(answers.WaitFor(5));
  EXPECT_EQ(answers.got[0].second, "0");
  EXPECT_EQ(answers.got[1].second, "err:command fail_outside failed: no lock held");
  EXPECT_EQ(answers.got[2].second, "0");
  EXPECT_EQ(answers.got[3].second, "err:command fail_inside failed: half done");
  EXPECT_EQ(answers.got[4].second, "err:poisoned lock: another task failed inside");
}

TEST(Dispatcher, RowsFromAnotherModuleJoinTheTable) {
  CommandTable table;
  table.Add({"focus_daw_window", {StringArg("daw")}, [](const Json& a) -> Result<Json> { return a["daw"]; }});
  // A later row of the same name replaces the earlier one.
  table.Add({"focus_daw_window", {StringArg("daw")}, [](const Json&) -> Result<Json> { return Json("second"); }});
  // One name, not two: the second row took the place of the first.
  EXPECT_EQ(table.Names(), std::vector<std::string>{"focus_daw_window"});
  struct Case {
    Invocation call;
    std::optional<std::string> rejected;
  };
  // An extra key is accepted, while command and key names must match in case. The wrong-type cases
  // show the reader's own description embedded in the message, and the last case sends raw bytes
  // in place of an object.
  std::vector<Case> cases = {
      {{"focus_daw_window", {{"daw", "reaper"}, {"extra", 1}}}, std::nullopt},
      {{"Focus_Daw_Window", {{"daw", "reaper"}}}, "Command Focus_Daw_Window not found"},
      {{"focus_daw_window", {{"Daw", "reaper"}}},
       "invalid args `daw` for command `focus_daw_window`: command focus_daw_window missing required key daw"},
      {{"focus_daw_window", {{"daw", true}}},
       "invalid args `daw` for command `focus_daw_window`: invalid type: boolean `true`, expected a string"},
      {{"focus_daw_window", {{"daw", 1.5}}},
       "invalid args `daw` for command `focus_daw_window`: invalid type: floating point `1.5`, expected a string"},
      {{"focus_daw_window", Json("raw"), true},
       "invalid args `daw` for command `focus_daw_window`: command focus_daw_window expected a value for key daw but "
       "the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckInvocation(table, c.call), c.rejected) << c.call.name;
}

TEST(Dispatcher, FinishRunsTheLastStepAfterQueuedBodies) {
  CommandTable table;
  std::vector<std::string> order;
  std::mutex mu;
  table.Add({"step", {}, [&](const Json&) -> Result<Json> {
               // Slows the bodies so that Finish is normally called while they are still pending,
               // which is the case under test.
               std::this_thread::sleep_for(10ms);
               std::lock_guard lock(mu);
               order.push_back("body");
               return Json(nullptr);
             }});
  Dispatcher dispatcher(table);
  Answers answers;
  dispatcher.Invoke({"step"}, answers.For(1));
  dispatcher.Invoke({"step"}, answers.For(2));
  // Finish joins the worker before it returns, so `last` has already run and `order` can be read
  // without its mutex.
  dispatcher.Finish([&] {
    std::lock_guard lock(mu);
    order.push_back("last");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"body", "body", "last"}));
  // Refused on the calling thread, since the worker has ended by now. The step body does not run
  // again.
  dispatcher.Invoke({"step"}, answers.For(3));
  ASSERT_TRUE(answers.WaitFor(3));
  EXPECT_EQ(answers.got[2].second, "err:the application is shutting down");
}

}  // namespace
}  // namespace velarion::desktop
