#include "adapters/flstudio/script_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "adapters/flstudio/testing/fakes.h"

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::milliseconds;
using testing::Chunks;
using testing::Frame;
using testing::Ok;
using testing::PayloadOf;

// The ports, in process: records what is sent and hands the script's answers to the
// callback on an input thread of its own, as a MIDI driver does.
class FakeConnection final : public Connection {
 public:
  // Returns the raw messages to deliver for one sent message.
  using Script = std::function<std::vector<std::string>(const Json& request)>;

  FakeConnection() : input_([this] { Pump(); }) {}
  // The flag is set under the mutex so that Pump cannot miss the wakeup between testing its
  // condition and going to sleep. Joining here ends the thread before the fields it uses are
  // destroyed.
  ~FakeConnection() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    input_.join();
  }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // An empty text clears the failure again. Both error texts are read without the mutex, so set
  // them while no call is running.
  void FailOpen(std::string why) { open_error_ = std::move(why); }
  void FailSend(std::string why) { send_error_ = std::move(why); }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Delivers raw messages as if they had just arrived.
  void Inject(std::vector<std::string> messages) {
    std::lock_guard lock(mu_);
    for (auto& m : messages) inbox_.push_back(std::move(m));
    cv_.notify_all();
  }

  Status Close() override {
    open_ = false;
    return Status::Ok();
  }
  bool IsOpen() override { return open_; }
  Status Open(const ContextPtr&) override {
    if (!open_error_.empty()) return Error(open_error_);
    open_ = true;
    return Status::Ok();
  }
  Status SendSysEx(const ContextPtr&, std::span<const uint8_t> message) override {
    if (!send_error_.empty()) return Error(send_error_);
    std::string bytes(message.begin(), message.end());
    Script script;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(bytes);
      // The script is copied here and run after the lock is released, because Inject takes the
      // same non-recursive mutex and would deadlock. The script may therefore run on several
      // sending threads at once and must guard its own state.
      script = script_;
    }
    // The input thread can deliver the answer before SendSysEx has returned, so a sender has to be
    // ready for its reply before it sends.
    if (script) Inject(script(Json::parse(PayloadOf(bytes))));
    return Status::Ok();
  }
  void SetCallback(SysExHandler callback) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }

 private:
  void Pump() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
      // Stopping wins over queued messages: whatever is still in the inbox is dropped.
      if (stop_) return;
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      // The callback is copied and called without the lock, so it can use the connection itself,
      // and senders are not held up while it runs. Messages still arrive one at a time, since this
      // is the only thread that delivers.
      auto cb = callback_;
      lock.unlock();
      if (cb) cb(Bytes(m.begin(), m.end()));
      lock.lock();
    }
  }

  // Atomic because Open, Close and IsOpen touch it without taking the mutex.
  std::atomic<bool> open_{false};
  std::string open_error_, send_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Script script_;
  SysExHandler callback_;
  std::vector<std::string> sent_;
  std::deque<std::string> inbox_;
  std::thread input_;  // last: starts after the fields it uses
};

class ScriptConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link.Connect(Context::Background()).ok()); }

  // The two-second default keeps a test from hanging when the expected reply never comes.
  Result<Json> Send(const std::string& command, const Json& params = nullptr,
                    Clock::duration timeout = milliseconds(2000)) {
    return link.SendCommand(Context::Background(), command, params, timeout);
  }

  // Declared before the link, which is built from it.
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  ScriptConnection link{conn};
};

TEST_F(ScriptConnectionTest, RequestFramesCountIdsAndDefaultParams) {
  conn->SetScript([](const Json& r) { return std::vector<std::string>{Frame(Ok(r["id"]))}; });
  ASSERT_TRUE(Send("get_session_info").ok());
  ASSERT_TRUE(Send("set_tempo", {{"bpm", 128}}).ok());
  ASSERT_TRUE(Send("set_channel_name", {{"index", 0}, {"name", "Café"}}).ok());
  EXPECT_EQ(conn->Sent(), (std::vector<std::string>{
                              "\xF0\x7D"
                              R"({"id":"00000001","params":{},"type":"get_session_info"})"
                              "\xF7",
                              "\xF0\x7D"
                              R"({"id":"00000002","params":{"bpm":128},"type":"set_tempo"})"
                              "\xF7",
                              "\xF0\x7D"
                              R"({"id":"00000003","params":{"index":0,"name":"Caf\u00e9"},"type":"set_channel_name"})"
                              "\xF7",
                          }));
}

// One row per way the script can answer: the messages it sends back and what the caller
// gets.
TEST_F(ScriptConnectionTest, RepliesAndChunks) {
  using Answer = std::function<std::vector<std::string>(const std::string& id)>;
  // One whole reply; `reply` gets the request's id.
  auto one = [](Json reply) -> Answer {
    // The lambda is mutable because it writes the request's id into its own captured copy of the
    // reply.
    return [reply](const std::string& id) mutable {
      reply["id"] = id;
      return std::vector<std::string>{Frame(reply)};
    };
  };
  // The chunks of a large reply, sent in `order` after `edit` had its way with them.
  auto chunked = [](std::vector<int> order, std::function<void(std::vector<Json>&)> edit = nullptr) -> Answer {
    return [order, edit](const std::string& id) {
      // With an eight-character id the reply is 364 bytes, so the step is (364 + 2) / 3 = 122 and
      // the pieces hold 122, 122 and 120 bytes. Both cuts fall inside the run of x's, so no piece
      // is valid JSON by itself.
      auto c = Chunks(Ok(id, {{"tempo", 140}, {"name", std::string(300, 'x')}}), 3);
      // The edit sees the chunks in chunk order; `order` is applied only afterwards, so {2, 0, 1}
      // sends the last piece first.
      if (edit) edit(c);
      std::vector<std::string> out;
      for (int i : order) out.push_back(Frame(c[static_cast<size_t>(i)]));
      return out;
    };
  };
  // For chunk sets that Chunks would not produce: the fields are written by hand and only the id
  // is filled in.
  auto raw_chunks = [](std::vector<Json> chunks) -> Answer {
    return [chunks](const std::string& id) mutable {
      std::vector<std::string> out;
      for (auto& c : chunks) {
        c["id"] = id;
        out.push_back(Frame(c));
      }
      return out;
    };
  };
  // Keys stand in sorted order because the result is compared as WriteJson text.
  const std::string big = WriteJson(Json{{"name", std::string(300, 'x')}, {"tempo", 140}});
  const std::string failed = "chunked response reassembly failed";
  struct Row {
    const char* name;
    Answer answer;
    std::string want;  // the result as JSON text, or the error text
    bool ok;
  };
  // The rows fix the order in which an error text is looked for: the reply's own "error", even
  // when empty, then "error" inside the result, then "unknown error". A result that is not an
  // object is wrapped as {"result":3}, and a reply without a text status fails even if it carries
  // a result.
  const std::vector<Row> rows = {
      {"result object", one({{"status", "ok"}, {"result", {{"a", 1}}}}), R"({"a":1})", true},
      {"result not an object", one({{"status", "ok"}, {"result", 3}}), R"({"result":3})", true},
      {"no result", one({{"status", "ok"}}), "{}", true},
      {"no status", one({{"result", {{"a", 1}}}}), "FL Studio script answered \"get_channels\" without a status",
       false},
      {"status not a text", one({{"status", true}, {"result", {{"a", 1}}}}),
       "FL Studio script answered \"get_channels\" without a status", false},
      {"error text", one({{"status", "error"}, {"error", "no such channel"}}),
       "FL Studio script error: no such channel", false},
      {"empty error text wins", one({{"status", "error"}, {"error", ""}, {"result", {{"error", "x"}}}}),
       "FL Studio script error: ", false},
      {"error inside result", one({{"status", "error"}, {"result", {{"error", "busy"}}}}),
       "FL Studio script error: busy", false},
      {"no message", one({{"status", "error"}}), "FL Studio script error: unknown error", false},
      {"chunks out of order", chunked({2, 0, 1}), big, true},
      {"repeated chunk overwrites",
       [&](const std::string& id) {
         auto c = Chunks(Ok(id, {{"tempo", 140}, {"name", std::string(300, 'x')}}), 3);
         // The damaged copy of chunk 0 goes first and the good one follows while chunks 1 and 2
         // are still missing, so the set is joined only after the replacement.
         Json wrong = c[0];
         wrong["_d"] = "garbage";
         return std::vector<std::string>{Frame(wrong), Frame(c[0]), Frame(c[2]), Frame(c[1])};
       },
       big, true},
      {"chunk index not a number", chunked({0, 1, 2}, [](auto& c) { c[1]["_c"] = "1"; }), failed, false},
      {"chunk count not a number", chunked({0, 1, 2}, [](auto& c) { c[0]["_t"] = nullptr; }), failed, false},
      {"absurd chunk count", raw_chunks({{{"_c", 0}, {"_t", 1e12}, {"_d", "{"}}}), failed, false},
      {"zero chunk count", raw_chunks({{{"_c", 0}, {"_t", 0}, {"_d", "{}"}}}), failed, false},
      {"chunk index past the count", raw_chunks({{{"_c", 5}, {"_t", 2}, {"_d", "{}"}}}), failed, false},
      {"joined text not JSON",
       raw_chunks({{{"_c", 0}, {"_t", 2}, {"_d", "{\"a\""}}, {{"_c", 1}, {"_t", 2}, {"_d", ":"}}}), failed, false},
      {"garbage and strangers first",
       [](const std::string& id) {
         // In order: an empty payload, a frame that is too short, a payload that is not JSON, a
         // reply without an id and a reply with an id nobody waits for. None of them may end the
         // request; only the last message does.
         return std::vector<std::string>{"\xF0\x7D\xF7",        "\xF0\x7D",
                                         "\xF0\x7Dnope\xF7",    Frame({{"status", "ok"}}),
                                         Frame(Ok("ffffffff")), Frame(Ok(id, {{"b", 2}}))};
       },
       R"({"b":2})", true},
  };
  // All rows share one link. A row that fails on an early chunk can leave its later chunks queued,
  // and these must not disturb the request of the next row.
  for (const auto& row : rows) {
    std::string id;
    conn->SetScript([&](const Json& r) {
      id = r["id"].get<std::string>();
      return row.answer(id);
    });
    auto got = Send("get_channels");
    // Has to stop the test on a mismatch, because the lines below read either the value or the
    // error according to this outcome.
    ASSERT_EQ(got.ok(), row.ok) << row.name << ": " << (got.ok() ? got->dump() : got.error().text());
    std::string want = row.want;
    if (auto at = want.find("\"ID\""); at != std::string::npos) want.replace(at, 4, "\"" + id + "\"");
    EXPECT_EQ(got.ok() ? WriteJson(*got) : got.error().text(), want) << row.name;
  }
}

TEST_F(ScriptConnectionTest, ConcurrentRequestsMatchedById) {
  // The script holds each reply until a later request arrives, then answers in reverse.
  std::mutex mu;
  std::vector<Json> held;
  conn->SetScript([&](const Json& r) {
    // FakeConnection calls the script without holding its lock, so the four calls may enter here
    // together.
    std::lock_guard lock(mu);
    held.push_back(Ok(r["id"], {{"for", r["type"]}}));
    std::vector<std::string> out;
    // Nothing is answered until the fourth request arrives. A link that allowed one request at a
    // time would never get there, and its first call would time out.
    if (held.size() == 4) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) out.push_back(Frame(*it));
    }
    return out;
  });
  std::vector<std::future<Result<Json>>> calls;
  for (const char* cmd : {"a", "b", "c", "d"}) {
    // The async policy is required: deferred calls would run one after another inside get(), and
    // the first would wait for requests not yet sent.
    calls.push_back(std::async(std::launch::async, [this, cmd] { return Send(cmd); }));
  }
  std::set<std::string> answered;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    answered.insert((*r)["for"].get<std::string>());
  }
  // Four calls yielding four different names means that no reply was handed to two callers.
  EXPECT_EQ(answered, (std::set<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ScriptConnectionTest, TimeOutLeavesNothingPendingAndLateReplyIsDropped) {
  auto start = Clock::now();
  // No script is set yet, so the request is recorded and never answered.
  auto got = Send("ping", nullptr, milliseconds(100));
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "timed out waiting for response to ping (id=00000001, timeout=100ms)");
  // The late reply finds no one waiting; the next request still gets its own reply.
  conn->Inject({Frame(Ok("00000001", {{"late", true}}))});
  // The late reply is already queued and Pump keeps the order, so the link meets it before the
  // fresh one.
  conn->SetScript([](const Json& r) { return std::vector<std::string>{Frame(Ok(r["id"], {{"fresh", true}}))}; });
  auto next = Send("ping");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, (Json{{"fresh", true}}));
}

// The context ends after 100 ms and the call's own timeout after 30 s. The error must carry the
// deadline kind and the context's text, not the "timed out" text of the test above.
TEST_F(ScriptConnectionTest, CallerDeadlineEndsTheWaitFirst) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(100));
  auto got = link.SendCommand(ctx, "get_session_info", nullptr, std::chrono::seconds(30));
  cancel();
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::kDeadline);
  EXPECT_EQ(got.error().text(), "waiting for response to get_session_info (id=00000001): context deadline exceeded");
}

// A call whose time ran out on an earlier read sends nothing further: a change sent then
// would be carried out after the call had answered.
TEST_F(ScriptConnectionTest, FinishedContextSendsNothing) {
  for (const char* command : {"arm_track", "get_channels"}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the call, so the error is the bare context text, with no mention of waiting
    // for a response.
    cancel();
    auto got = link.SendCommand(ctx, command, nullptr, std::chrono::seconds(30));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "context canceled") << command;
    EXPECT_TRUE(conn->Sent().empty()) << command;
  }
}

TEST_F(ScriptConnectionTest, DisconnectFailsWaitingRequests) {
  auto call =
      std::async(std::launch::async, [this] { return Send("get_channels", nullptr, std::chrono::seconds(30)); });
  while (conn->Sent().empty()) std::this_thread::sleep_for(milliseconds(1));
  // The loop above waits until the request has gone out; disconnecting sooner could make the call
  // fail with "not open" instead of being woken from its wait.
  link.Disconnect();
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "MIDI connection closed");
  EXPECT_FALSE(link.IsConnected());
  // A request caught waiting reports "closed", while one started after the disconnect reports "not
  // open".
  EXPECT_EQ(Send("ping").error().text(), "MIDI connection not open");
}

// Two links count ids from the same start; a reply on one must never settle a request of
// the other.
TEST(ScriptConnection, EachLinkHasItsOwnPendingRequests) {
  auto conn_a = std::make_shared<FakeConnection>();
  auto conn_b = std::make_shared<FakeConnection>();
  ScriptConnection a(conn_a), b(conn_b);
  ASSERT_TRUE(a.Connect(Context::Background()).ok());
  ASSERT_TRUE(b.Connect(Context::Background()).ok());
  // Only b gets a script, so the request on a stays pending until its reply is injected by hand.
  conn_b->SetScript([](const Json& r) { return std::vector<std::string>{Frame(Ok(r["id"], {{"from", "b"}}))}; });
  auto from_a = std::async(std::launch::async, [&] {
    return a.SendCommand(Context::Background(), "ping", nullptr, std::chrono::seconds(5));
  });
  while (conn_a->Sent().empty()) std::this_thread::sleep_for(milliseconds(1));
  // Both requests now carry id 00000001, and a is already waiting when the reply for b arrives.
  // Pending requests shared between links would let that reply settle the wrong call.
  auto from_b = b.SendCommand(Context::Background(), "ping", nullptr);
  ASSERT_TRUE(from_b.ok()) << from_b.error().text();
  EXPECT_EQ((*from_b)["from"], "b");
  conn_a->Inject({Frame(Ok("00000001", {{"from", "a"}}))});
  auto got_a = from_a.get();
  ASSERT_TRUE(got_a.ok()) << got_a.error().text();
  EXPECT_EQ((*got_a)["from"], "a");
}

// A port's error passes through Connect unchanged, while a send error gains the prefix "send
// SysEx: ".
TEST(ScriptConnection, PortAndSendErrors) {
  auto conn = std::make_shared<FakeConnection>();
  ScriptConnection link(conn);
  EXPECT_EQ(link.SendCommand(Context::Background(), "ping", nullptr).error().text(), "MIDI connection not open");
  conn->FailOpen("MIDI output port \"Velarion (A)\" not found");
  EXPECT_EQ(link.Connect(Context::Background()).text(), "MIDI output port \"Velarion (A)\" not found");
  // Clearing the failure shows that a link whose first Connect failed can be connected again.
  conn->FailOpen("");
  ASSERT_TRUE(link.Connect(Context::Background()).ok());
  conn->FailSend("device gone");
  EXPECT_EQ(link.SendCommand(Context::Background(), "ping", nullptr).error().text(), "send SysEx: device gone");
}

}  // namespace
}  // namespace velarion::adapters::flstudio
