// A large saved session and many pages: every connection is handed the active session when
// it opens, so what one restore costs is paid by every page that comes while a crowd is set
// up, and by a stop that comes meanwhile. The built engine on a database filled beforehand
// with a 6 MB session (24 messages of 256 KiB).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLargeMessages = 24;
constexpr size_t kLargeMessageBytes = 256 * 1024;
constexpr const char* kLargeSessionId = "0b5e7c1a-1d2e-4f00-8a00-00000000c0de";
// The connection cap: 63 pages beside the one measured.
constexpr int kCrowd = 63;

// Text as a chat holds it: words, line breaks and the odd quote, for the serialiser to escape.
std::string LargeText(int n) {
  const std::string line = "Message " + std::to_string(n) + ": a \"long\" answer about drums, bass and chords.\n";
  std::string out;
  out.reserve(kLargeMessageBytes);
  while (out.size() + line.size() <= kLargeMessageBytes) out += line;
  out.append(kLargeMessageBytes - out.size(), '.');
  return out;
}

bool RunSql(sqlite3* db, const std::string& sql, const std::vector<std::string>& binds) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  for (size_t i = 0; i < binds.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), static_cast<int>(binds[i].size()),
                      SQLITE_TRANSIENT);
  }
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

// Writes the large session into a database the engine made, and makes it the active one.
bool FillLargeSession(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = RunSql(db, "BEGIN", {});
  ok = ok && RunSql(db,
                    "INSERT INTO sessions (id, name, message_count, preview, created_at, updated_at) "
                    "VALUES (?, 'Long jam', ?, 'long', '2026-01-05T10:00:00Z', '2026-01-05T10:00:00Z')",
                    {kLargeSessionId, std::to_string(kLargeMessages)});
  for (int i = 1; ok && i <= kLargeMessages; ++i) {
    ok = RunSql(db,
                "INSERT INTO session_messages (session_id, seq, role, content, timestamp) "
                "VALUES (?, ?, ?, ?, '2026-01-05T10:00:00Z')",
                {kLargeSessionId, std::to_string(i), i % 2 ? "user" : "assistant", LargeText(i)});
  }
  ok = ok && RunSql(db, "INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('active_session_id', ?, 0)",
                    {kLargeSessionId});
  ok = ok && RunSql(db, "COMMIT", {});
  sqlite3_close(db);
  return ok;
}

bool IsActiveSession(const std::string& frame) {
  // The writer sorts keys: "type" comes last, after the messages.
  return frame.find("\"type\":\"active_session\"", frame.size() > 64 ? frame.size() - 64 : 0) != std::string::npos;
}

// Reads raw frames until the active session comes; false on a close or time-out.
bool AwaitActiveSession(WsClient& c, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    auto frame = c.Read(left);
    if (!frame) return false;
    if (IsActiveSession(*frame)) return true;
  }
}

class LargeSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine makes its database first; the session is written while it is stopped.
    Start();
    engine_->Signal(SIGTERM);
    ASSERT_EQ(engine_->Wait(), 0) << engine_->Stderr();
    ASSERT_TRUE(FillLargeSession(db_));
    Start();
  }

  void Start() {
    engine_.reset();
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_), "-db", db_},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 20s)) << engine_->Stderr();
  }

  // How long a page waits for the active session, from its connect on.
  Clock::duration TimeToSession() {
    const auto start = Clock::now();
    WsClient page(port_);
    EXPECT_TRUE(AwaitActiveSession(page, 60s));
    return Clock::now() - start;
  }

  // Opens the crowd at once, each page on a thread of its own; returns once every one has
  // its connection. The pages read what they are sent once `read_` is set: until then the
  // engine's work is measured, not this program's reading of 63 copies of 6 MB.
  void OpenCrowd() {
    for (int i = 0; i < kCrowd; ++i) {
      crowd_.emplace_back([this] {
        WsClient page(port_);
        ++connected_;
        while (!done_ && !read_) std::this_thread::sleep_for(1ms);
        if (AwaitActiveSession(page, 120s)) ++answered_;
        // Open until the test is done with it, or the engine closes it.
        while (!done_ && page.Read(200ms)) {
        }
      });
    }
    while (connected_ < kCrowd) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    done_ = true;
    for (auto& t : crowd_) t.join();
  }

  TempDir home_;
  std::string db_ = home_.path() + "/state.db";
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::vector<std::thread> crowd_;
  std::atomic<int> connected_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> read_{false};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A newcomer that came right after a crowd of pages used to wait for the session to be
// written out again for every page of the crowd (17 s at 63 pages on a loaded machine,
// where a page alone waited 2 s). It now waits about what a page alone does. The crowd's
// copies, unread for a while, are one frame's bytes: no page is closed to make room.
TEST_F(LargeSessionFixture, ANewcomerBesideACrowdIsAnsweredAboutAsFastAsAPageAlone) {
  // The longest of three; the first reads the session from the database, as the first page
  // after a start does.
  Clock::duration alone{};
  for (int i = 0; i < 3; ++i) alone = std::max(alone, TimeToSession());
  OpenCrowd();
  const Clock::duration newcomer = TimeToSession();
  read_ = true;
  std::printf("active session: a page alone %.3f s, a newcomer beside %d pages %.3f s\n", Seconds(alone), kCrowd,
              Seconds(newcomer));
  EXPECT_LE(newcomer, 2 * alone) << "alone " << Seconds(alone) << " s, newcomer " << Seconds(newcomer) << " s";
  for (int i = 0; i < 600 && answered_ < kCrowd; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answered_, kCrowd);
  EXPECT_EQ(engine_->Stderr().find("Closed WebSocket connections to make room"), std::string::npos)
      << engine_->Stderr();
}

// A stop (the desktop application's SIGTERM) while the crowd is set up used to wait for the
// session to be written out for each page, every copy refused by a connection already closed.
// The engine's own stop (its log's "Shutting down" to "Velarion server stopped") takes
// 0.1-0.2 s here even on a loaded machine, and is held to 2 s. A sanitizer's exit comes on top
// of it (the leak scan of the whole heap and the slower frees: 0.7-1.4 s more with 12 busy
// loops beside it, over 2 s once in a full test run), so the process gets more room there.
// Before, the stop took over 15 s.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kStopBound = 6s;
#else
constexpr std::chrono::milliseconds kStopBound = 2s;
#endif

TEST_F(LargeSessionFixture, AStopDuringTheSetUpOfACrowdEndsTheEngineAtOnce) {
  // The crowd comes while a first page is set up: it is set up together once that is done,
  // and the stop comes then.
  std::atomic<int> first{0};  // 1 answered, -1 not
  crowd_.emplace_back([&] {
    WsClient page(port_);
    first = AwaitActiveSession(page, 120s) ? 1 : -1;
    while (!done_ && page.Read(200ms)) {
    }
  });
  OpenCrowd();
  while (first == 0) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(first, 1) << "the first page was never sent the session";
  const auto start = Clock::now();
  engine_->Signal(SIGTERM);
  auto status = engine_->Wait(kStopBound);
  std::printf("stopped %.3f s after the signal\n", Seconds(Clock::now() - start));
  const std::string log = engine_->Stderr();
  const size_t stopping = log.find("Shutting down");
  ASSERT_TRUE(status.has_value()) << "still running " << Seconds(kStopBound) << " s after SIGTERM; since the stop: "
                                  << (stopping == std::string::npos ? log : log.substr(stopping));
  EXPECT_EQ(*status, 0);
  ASSERT_NE(stopping, std::string::npos) << log;
  // The engine's own part, by its log's clock, in every build.
  const auto stamp = [&log](size_t at) {
    const size_t line = log.rfind('\n', at);
    const size_t t = log.find("T", log.find("time=", line == std::string::npos ? 0 : line));
    return std::stoi(log.substr(t + 1, 2)) * 3600000.0 + std::stoi(log.substr(t + 4, 2)) * 60000.0 +
           std::stod(log.substr(t + 7, 6)) * 1000.0;
  };
  const size_t stopped = log.find("Velarion server stopped", stopping);
  ASSERT_NE(stopped, std::string::npos) << log.substr(stopping);
  std::printf("the engine's own stop: %.3f s\n", (stamp(stopped) - stamp(stopping)) / 1000);
  EXPECT_LT(stamp(stopped) - stamp(stopping), 2000.0) << log.substr(stopping);
  EXPECT_EQ(log.find("Failed to send message", stopping), std::string::npos) << log.substr(stopping);
  EXPECT_EQ(log.find("send failed", stopping), std::string::npos) << log.substr(stopping);
}

}  // namespace
}  // namespace velarion::testing
