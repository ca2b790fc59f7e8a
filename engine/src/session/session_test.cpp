/*
 * Drives a Session over a fake adapter, a registry filled by the tests and a store in a temporary
 * folder. Most tests send a call through CallTool, compare the written result map and then read
 * the log rows back, so the answer and its record are checked together. The fake link decides
 * whether a call reconnects and how that ends. The last tests swap adapters while calls run, to
 * show that a call keeps the command surface it took and that adapter and name change together.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <future>
#include <thread>

#include "adapters/unavailable_adapter.h"
#include "common/log.h"
#include "support/child_process.h"

namespace velarion::session {
namespace {

using adapters::DAWCapabilities;

// An adapter whose link state the test controls and whose reconnects it counts.
class LinkAdapter : public adapters::UnavailableAdapter {
 public:
  // With the default capabilities the adapter reports neither scenes nor a VST bridge; tests pass
  // their own set to tell two adapters apart.
  explicit LinkAdapter(DAWCapabilities caps = {}) : UnavailableAdapter("Fake", "127.0.0.1", 0, caps) {}

  // Atomic, like the counters, because the concurrent test reaches adapters from several threads.
  // The plain fields are set only while no call runs.
  std::atomic<bool> up{true};
  Status connect_result = Status::Ok();
  std::atomic<int> checks{0};
  std::atomic<int> connects{0};
  // The deadline the latest Connect ran under, empty when its context had none.
  std::optional<Clock::time_point> connect_deadline;

  // While set, the check fails with this error whatever `up` says.
  std::optional<Error> check_error;

  Result<bool> IsConnected(const ContextPtr&) override {
    ++checks;
    if (check_error) return *check_error;
    return up.load();
  }
  Status Connect(const ContextPtr& ctx) override {
    ++connects;
    connect_deadline = ctx->Deadline();
    // A successful connect leaves the link up for later calls, so a test that wants it down again
    // must reset `up`.
    if (connect_result.ok()) up = true;
    return connect_result;
  }
};

// Tools of a registry of the test's own. "shape" answers with what its arguments describe:
// {"content", "data", "is_error", "fail"}; its schema is left open so that it takes them all.
void RegisterTestTools(tools::Registry& r) {
  // The "view" category makes CallTool check the link first; only "education" skips that.
  r.Register(tools::ToolDef{"shape", "", Json::object(), "view", "",
                            [](const ContextPtr&, tools::Session&, const Json& a) -> Result<tools::ToolResult> {
                              // Looked at first, so "fail" returns an error and the other
                              // arguments are ignored.
                              if (auto* fail = Find(a, "fail")) return Error(fail->get<std::string>());
                              tools::ToolResult out{GetString(a, "content"), nullptr, GetBool(a, "is_error")};
                              // Without a "data" argument the field stays null and the result map
                              // has no "data" key; an empty object {} does appear there.
                              if (auto* data = Find(a, "data")) out.data = *data;
                              return out;
                            }});
  // The category, not the name or the handler, is what lets this tool run with the DAW down.
  r.Register(tools::ToolDef{"lesson_tool", "", tools::Schema({}), "education", "",
                            [](const ContextPtr&, tools::Session&, const Json&) -> Result<tools::ToolResult> {
                              return tools::ToolResult::Text("offline");
                            }});
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestTools(registry_);
    auto opened = state::Store::NewStore(dir_.path() + "/state.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = std::move(*opened);
    // The session keeps plain pointers to the store and the registry, so both must exist before it
    // and outlive it.
    session_ = std::make_unique<Session>(adapter_, store_.get(), "Fake DAW", &registry_);
  }

  Json Call(const std::string& tool, const Json& args, ContextPtr ctx = Context::Background()) {
    auto r = session_->CallTool(ctx, tool, args);
    // A failure of the tool or the link is still an ok Result here; the error sits in the map's
    // "status".
    EXPECT_TRUE(r.ok()) << "CallTool reports failures inside its map";
    return r.ok() ? *r : Json();
  }

  // The log, oldest first.
  std::vector<state::ToolCall> Rows() {
    std::vector<state::ToolCall> rows;
    // The limit of 1000 is above the 400 rows the largest test writes, so no row is cut off.
    EXPECT_TRUE(store_->GetToolCalls(1000, std::nullopt, rows).ok());
    // Sorting by id makes row i match the i-th call in tests that call one after another.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
  }

  // Members are destroyed in reverse order: the session goes first, then the store, and the folder
  // holding the database last.
  testing::TempDir dir_;
  tools::Registry registry_;
  std::shared_ptr<LinkAdapter> adapter_ = std::make_shared<LinkAdapter>();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, ResultShapingAndTheLoggedStatus) {
  struct Case {
    std::string args;
    std::string want;
  };
  // The comparison is of written text, so the wanted strings list their keys in the order
  // WriteJson gives them, here alphabetical. The cases with "data" fix which status wins: is_error
  // with data status "ok" stays "error", is_error with "needs_confirmation" becomes
  // "needs_confirmation", an empty string is taken over as it is, and the number 5 is passed by.
  const std::vector<Case> cases = {
      {R"({"content":"hi"})", R"({"content":"hi","status":"ok"})"},
      {R"({"content":""})", R"({"content":"","status":"ok"})"},
      {R"({"content":"bad","is_error":true})", R"({"content":"bad","status":"error"})"},
      {R"({"content":"x","is_error":true,"data":{"status":"ok"}})",
       R"({"content":"x","data":{"status":"ok"},"status":"error"})"},
      {R"({"content":"x","data":{"status":"needs_confirmation","action":"clear"}})",
       R"({"content":"x","data":{"action":"clear","status":"needs_confirmation"},"status":"needs_confirmation"})"},
      {R"({"content":"x","is_error":true,"data":{"status":"needs_confirmation"}})",
       R"({"content":"x","data":{"status":"needs_confirmation"},"status":"needs_confirmation"})"},
      {R"({"content":"x","data":{"status":""}})", R"({"content":"x","data":{"status":""},"status":""})"},
      {R"({"content":"x","data":{"status":5}})", R"({"content":"x","data":{"status":5},"status":"ok"})"},
      {R"({"content":"x","is_error":true,"data":{"n":1}})", R"({"content":"x","data":{"n":1},"status":"error"})"},
      {R"({"content":"x","data":{}})", R"({"content":"x","data":{},"status":"ok"})"},
      {R"({"fail":"handler broke"})", R"({"message":"handler broke","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(Call("shape", Json::parse(c.args))), c.want) << c.args;

  auto rows = Rows();
  // One row per call, including the one whose handler failed.
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].tool_name, "shape");
    // The row holds the final status of the map, so "needs_confirmation" and the empty string are
    // logged too, not just ok and error.
    EXPECT_EQ(rows[i].result, Json::parse(cases[i].want)["status"]) << cases[i].args;
    EXPECT_EQ(Json::parse(rows[i].args_json), Json::parse(cases[i].args));
    EXPECT_EQ(rows[i].execution_mode, "ai");
    EXPECT_FALSE(rows[i].lesson_id);
    EXPECT_GE(rows[i].duration_ms, 0);
  }
}

TEST_F(SessionTest, UnknownToolReconnectsFirst) {
  struct Case {
    bool up;
    Status connect;
    std::string want;
    int connects;
    // Counts the rows of the whole test so far, since the cases share one store: 0 after the
    // refused reconnect, then 1, then 2.
    size_t rows_after;
    // Empty for the case that writes no row; the check below then skips reading the last row of an
    // empty log.
    std::string logged_status;
  };
  const std::vector<Case> cases = {
      {false, Error("dial tcp 127.0.0.1:9: connection refused"),
       R"({"message":"auto-reconnect failed: dial tcp 127.0.0.1:9: connection refused","status":"error"})", 1, 0, ""},
      {true, Status::Ok(), R"({"message":"unknown tool: zzz","status":"error"})", 0, 1, "error"},
      {false, Status::Ok(), R"({"message":"unknown tool: zzz","status":"error"})", 1, 2, "error"},
  };
  for (const auto& c : cases) {
    adapter_->up = c.up;
    adapter_->connect_result = c.connect;
    // Reset for each case, so `connects` counts only the attempt of this call.
    adapter_->connects = 0;
    EXPECT_EQ(WriteJson(Call("zzz", Json::object())), c.want);
    EXPECT_EQ(adapter_->connects, c.connects) << c.want;
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.rows_after) << c.want;
    if (!c.logged_status.empty()) {
      EXPECT_EQ(rows.back().tool_name, "zzz");
      EXPECT_EQ(rows.back().result, c.logged_status);
    }
  }
  // A failed link check counts as down: the reconnect decides.
  adapter_->check_error = Error("check broke");
  // The last case left the link up, so the one connect expected below can only come from the
  // failing check.
  adapter_->connects = 0;
  EXPECT_EQ(WriteJson(Call("zzz", Json::object())), R"({"message":"unknown tool: zzz","status":"error"})");
  EXPECT_EQ(adapter_->connects, 1);
  adapter_->check_error.reset();
  // A known tool is refused the same way while the DAW stays unreachable.
  adapter_->up = false;
  adapter_->connect_result = Error("refused");
  EXPECT_EQ(WriteJson(Call("shape", {{"content", "x"}})),
            R"({"message":"auto-reconnect failed: refused","status":"error"})");
  // Two rows from the table and one from the failed check; the refused "shape" call added none.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(SessionTest, EducationToolsRunWithoutTheDaw) {
  adapter_->up = false;
  adapter_->connect_result = Error("refused");
  EXPECT_EQ(WriteJson(Call("lesson_tool", Json::object())), R"({"content":"offline","status":"ok"})");
  // Not even the link check runs, so a slow DAW cannot hold up a lesson tool.
  EXPECT_EQ(adapter_->checks, 0);
  EXPECT_EQ(adapter_->connects, 0);
  auto rows = Rows();
  // Offline calls are logged like the others.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "ok");
}

TEST_F(SessionTest, ExecutionModeFromTheContext) {
  struct Case {
    // Held as std::any so that the cases can store values of different types under the same key;
    // nullopt leaves the key out of the context.
    std::optional<std::any> value;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ai"},
      {std::any(std::string("batch")), "batch"},
      {std::any(std::string("")), "ai"},
      {std::any(5), "ai"},
      {std::any(true), "ai"},
      {std::any(static_cast<const char*>("batch")), "batch"},
      {std::any(static_cast<const char*>("")), "ai"},
  };
  for (const auto& c : cases) {
    auto ctx = Context::Background();
    if (c.value) ctx = Context::WithValue(ctx, kExecutionModeKey, *c.value);
    Call("shape", {{"content", "x"}}, ctx);
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), cases.size());
  // The integer, the boolean, both empty texts and the missing key all end as "ai"; "batch"
  // survives as a string and as a character pointer.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i].execution_mode, cases[i].mode) << i;
}

TEST_F(SessionTest, LessonTagIsLogged) {
  session_->SetActiveLesson("intro-1", 3);
  Call("shape", {{"content", "x"}});
  // The empty id must win over the step 9, so the second row carries neither a lesson nor a step.
  session_->SetActiveLesson("", 9);
  Call("shape", {{"content", "y"}});
  EXPECT_EQ(session_->GetActiveLesson(), (std::pair<std::string, int64_t>{"", 0}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].lesson_id, "intro-1");
  EXPECT_EQ(rows[0].step_number, 3);
  EXPECT_FALSE(rows[1].lesson_id);
  EXPECT_FALSE(rows[1].step_number);
}

TEST_F(SessionTest, DeadlineIsAddedOnlyWhenMissing) {
  std::optional<Clock::time_point> seen;
  ContextPtr seen_ctx;
  // Registered after the session was built: the session points at this registry, so it finds tools
  // added later.
  registry_.Register(
      tools::ToolDef{"probe", "", tools::Schema({}), "view", "",
                     [&](const ContextPtr& ctx, tools::Session&, const Json&) -> Result<tools::ToolResult> {
                       seen = ctx->Deadline();
                       // Keeps the context alive past the call, so the test can see that it was
                       // released.
                       seen_ctx = ctx;
                       return tools::ToolResult::Text("");
                     }});
  auto before = Clock::now();
  Call("probe", Json::object());
  ASSERT_TRUE(seen);
  // The deadline should lie 30 seconds after the call began. The lower bound of 25 leaves room for
  // clock and scheduling differences, and the upper one holds because the deadline was set before
  // this line reads the clock.
  EXPECT_GT(*seen, before + std::chrono::seconds(25));
  EXPECT_LE(*seen, Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(seen_ctx->Done()) << "the derived deadline is released when the call returns";

  // Shorter than the default 30 seconds, so a replaced or extended deadline would show in the
  // comparison below.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
  Call("probe", Json::object(), ctx);
  EXPECT_EQ(seen, deadline);
  // CallTool may release only a context it derived itself; the caller's must still be usable for
  // the next call.
  EXPECT_FALSE(ctx->Done());

  // The reconnect runs under the caller's deadline too; expiring there writes no row.
  size_t rows = Rows().size();
  adapter_->up = false;
  adapter_->connect_result = Error("context deadline exceeded", Error::Kind::kDeadline);
  EXPECT_EQ(WriteJson(Call("probe", Json::object(), ctx)),
            R"({"message":"auto-reconnect failed: context deadline exceeded","status":"error"})");
  // Exactly the caller's deadline: the reconnect gets no time of its own.
  EXPECT_EQ(adapter_->connect_deadline, deadline);
  EXPECT_EQ(Rows().size(), rows);
  cancel();
}

TEST_F(SessionTest, FailedLogWriteIsWarnedAndTheResultStands) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(log::Level::kDebug, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  // A closed store makes the log write fail while the session's pointer to it stays set, so the
  // logging branch is still entered.
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_EQ(WriteJson(Call("shape", {{"content", "kept"}})), R"({"content":"kept","status":"ok"})");
  // Put back before `lines` and `mu` go out of scope, because the replacement logger writes to
  // them by reference.
  log::SetDefault(previous);
  // The three parts must stand in the same line, so an unrelated warning does not pass.
  bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("level=WARN") != std::string::npos && l.find("Failed to log tool call") != std::string::npos &&
           l.find("tool=shape") != std::string::npos;
  });
  EXPECT_TRUE(warned);
}

TEST_F(SessionTest, BetaLessonsForceTheVstBridgeUntilASwap) {
  EXPECT_FALSE(session_->Commands()->HasCapability("has_vst_bridge"));
  session_->SetBetaLessons(true);
  EXPECT_TRUE(session_->BetaLessons());
  EXPECT_TRUE(session_->Commands()->HasCapability("has_vst_bridge"));
  // Forcing adds only the VST bridge; the other capabilities still come from the adapter.
  EXPECT_FALSE(session_->Commands()->HasCapability("supports_osc"));

  DAWCapabilities vst;
  vst.has_vst_bridge = true;
  auto with_bridge = std::make_shared<LinkAdapter>(vst);
  auto without = std::make_shared<LinkAdapter>();
  session_->SwapAdapter(without, "Other");
  // The switch still reads on, yet the new surface reports the adapter's own lack of a bridge.
  EXPECT_TRUE(session_->BetaLessons());
  EXPECT_FALSE(session_->Commands()->HasCapability("has_vst_bridge"));
  session_->SwapAdapter(with_bridge, "Bridge");
  // True here because this adapter has a bridge itself, not through the forcing.
  EXPECT_TRUE(session_->Commands()->HasCapability("has_vst_bridge"));
  EXPECT_EQ(session_->ActiveDAW(), "Bridge");
  EXPECT_EQ(session_->RawAdapter(), with_bridge);
  EXPECT_EQ(session_->CurrentCommander()->adapter(), with_bridge);
}

// A call in flight keeps the surface it started with alive after a switch.
TEST_F(SessionTest, CallInFlightKeepsTheOldAdapterAlive) {
  DAWCapabilities scenes;
  scenes.has_scenes = true;
  auto old_adapter = std::make_shared<LinkAdapter>(scenes);
  std::weak_ptr<LinkAdapter> old_weak = old_adapter;
  // Moved in, so the test keeps only the weak pointer and the session's record alone owns the
  // adapter.
  session_->SwapAdapter(std::move(old_adapter), "Old");
  adapter_.reset();

  std::promise<void> started, go;
  // A shared future can be copied into the handler's lambda, which a plain future cannot.
  auto go_future = go.get_future().share();
  registry_.Register(
      tools::ToolDef{"hold", "", tools::Schema({}), "view", "",
                     [&, go_future](const ContextPtr&, tools::Session& s, const Json&) -> Result<tools::ToolResult> {
                       // Taken before `started` is signalled, so the swap below is certain to come
                       // after the handler has the old surface.
                       auto surface = s.Commands();
                       started.set_value();
                       go_future.wait();
                       return tools::ToolResult::Text(surface->HasCapability("has_scenes") ? "old" : "new");
                     }});
  auto call = std::async(std::launch::async, [&] { return Call("hold", Json::object()); });
  started.get_future().wait();
  session_->SwapAdapter(std::make_shared<LinkAdapter>(), "New");
  // The session has let go of the old record; the commander held by the waiting handler keeps the
  // adapter alive.
  EXPECT_FALSE(old_weak.expired());
  go.set_value();
  // The result must be collected before the next check: only when the handler has returned is its
  // hold on the old surface gone.
  EXPECT_EQ(WriteJson(call.get()), R"({"content":"old","status":"ok"})");
  EXPECT_TRUE(old_weak.expired());
  EXPECT_EQ(session_->ActiveDAW(), "New");
}

// Swaps race with running calls; each reader sees one whole record.
TEST_F(SessionTest, ConcurrentSwapsAndCalls) {
  DAWCapabilities scenes;
  scenes.has_scenes = true;
  std::vector<std::shared_ptr<LinkAdapter>> adapters = {std::make_shared<LinkAdapter>(scenes),
                                                        std::make_shared<LinkAdapter>()};
  const std::vector<std::string> names = {"Scenes", "Plain"};
  registry_.Register(tools::ToolDef{"which", "", tools::Schema({}), "view", "",
                                    [](const ContextPtr&, tools::Session& s, const Json&) -> Result<tools::ToolResult> {
                                      // Surface and name are two separate reads, and a swap may
                                      // fall between them. The text can therefore pair one
                                      // adapter's name with the other's scenes, which is why the
                                      // callers check only the status.
                                      auto surface = s.Commands();
                                      std::string name = s.ActiveDAW();
                                      return tools::ToolResult::Text(
                                          name + (surface->HasCapability("has_scenes") ? " scenes" : " plain"));
                                    }});
  std::atomic<bool> stop{false};
  // Failures are counted from several threads and checked once after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto r = session_->CallTool(Context::Background(), "which", Json::object());
        if (!r.ok() || (*r)["status"] != "ok") ++bad;
      }
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      // Even rounds install the adapter with scenes and odd rounds the plain one, each with the
      // name at the same index; the beta switch is on in rounds 0, 3, 6 and so on.
      session_->SwapAdapter(adapters[i % 2], names[i % 2]);
      session_->SetBetaLessons(i % 3 == 0);
      auto commander = session_->CurrentCommander();
      (void)session_->ActiveDAW();
      if (commander->adapter() != adapters[0] && commander->adapter() != adapters[1] &&
          commander->adapter() != adapter_)
        ++bad;
    }
  });
  // The callers are joined before `stop` is set, so the swapper is not told to end while calls
  // still run.
  for (auto& t : callers) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(session_->CurrentCommander()->adapter(), session_->RawAdapter());
  // With the swapper joined the record no longer changes, so adapter and name can be read
  // separately and must belong to the same index.
  bool matches = (session_->RawAdapter() == adapters[0] && session_->ActiveDAW() == names[0]) ||
                 (session_->RawAdapter() == adapters[1] && session_->ActiveDAW() == names[1]);
  EXPECT_TRUE(matches);
  // Four callers with 100 calls each: no row is lost while adapters change.
  EXPECT_EQ(Rows().size(), 400u);
}

}  // namespace
}  // namespace velarion::session
