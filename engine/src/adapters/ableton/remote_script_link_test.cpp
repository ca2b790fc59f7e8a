/*
 * Drives a RemoteScriptLink over real loopback streams against a scripted peer, and checks the
 * command tables that fix its waits and its resends. Most tests build a Rig: its responder gets a
 * request line and returns the Action the peer carries out, while the test thread sits in
 * SendCommand. The verdict then comes from three records: the result or error text, the lines and
 * connections the peer counted, and the captured log, which holds causes that the returned error
 * can leave out. The links run with prove_step off and the default quiet wait, so a fresh
 * connection costs at least 100 ms before its first request; bounds on elapsed time are therefore
 * mostly lower ones.
 */
#include "adapters/ableton/remote_script_link.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "adapters/ableton/commands.h"
#include "adapters/ableton/log_capture.h"
#include "common/base64.h"
#include "support/fake_line_peer.h"

namespace velarion::adapters::ableton {
namespace remote_script_link_test {
namespace {

using namespace std::chrono_literals;
using velarion::testing::FakeLinePeer;
using Action = FakeLinePeer::Action;
using testing::LogCapture;

// Encodes chunk data with the URL-safe encoder; the "padded chunk" case uses Base64Encode instead,
// so the assembler is tried with the output of both.
std::string B64(const std::string& s) { return UrlSafeBase64Encode(s); }

Json Parse(const std::string& line) { return Json::parse(line); }

// A Remote Script stand-in on an ephemeral port and a link to it.
struct Rig {
  // The link starts unconnected, so a test's first SendCommand opens the stream. The same host
  // goes to the peer and to the link, which lets one argument move the whole rig to IPv6.
  explicit Rig(FakeLinePeer::Responder responder, const std::string& host = "127.0.0.1")
      : peer(std::move(responder), host), link(host, peer.port(), log.logger()) {}
  // Member order matters: the link's initializer needs the peer's port and the log's logger, so
  // both must exist first. Destruction runs the other way, so the link closes its stream while the
  // peer and the log it writes to are still alive.
  LogCapture log;
  FakeLinePeer peer;
  RemoteScriptLink link;
};

// The line is given without its newline, unlike Action::raw, which has to carry its own. The
// stream stays open afterwards.
Action Reply(std::string line) {
  Action act;
  act.replies = {std::move(line)};
  return act;
}

// ---- command tables ------------------------------------------------------------------

TEST(CommandTables, SetsKeepTheirSizes) {
  TableSizes sizes = CommandTableSizes();
  EXPECT_EQ(sizes.setters, 55u);
  EXPECT_EQ(sizes.note_edits, 30u);
  EXPECT_EQ(sizes.structural, 31u);
  // 55 + 30 + 31 = 116, so a command added to one set moves two numbers here: that set's size and
  // this sum.
  EXPECT_EQ(sizes.timed, 116u) << "the three sets are disjoint";
}

// SendOnce waits pre_read between writing the request and reading, and settle once an unchunked
// reply has been read without error. The read deadline is computed after the pre_read pause, so
// that pause does not eat into read_timeout, though both count against the context. The row
// "something_new" stands for a name the tables do not list: no pauses and 10 s.
TEST(CommandTables, TimingAndDefaultReadTimeouts) {
  const struct {
    const char* command;
    Clock::duration pre_read, settle, read_timeout;
  } cases[] = {
      {"get_session_info", 0ms, 0ms, 10s},
      {"set_tempo", 0ms, 0ms, 15s},
      {"create_clip", 100ms, 100ms, 15s},
      {"freeze_track", 100ms, 100ms, 60s},
      {"load_instrument_or_effect", 100ms, 100ms, 30s},
      {"load_browser_item_at_path", 100ms, 100ms, 15s},
      {"add_notes_to_clip", 0ms, 50ms, 15s},
      {"get_browser_items_at_path", 0ms, 0ms, 20s},
      {"delete_return_track", 0ms, 0ms, 10s},
      {"something_new", 0ms, 0ms, 10s},
  };
  for (const auto& c : cases) {
    CommandTiming t = TimingFor(c.command);
    EXPECT_EQ(t.pre_read, c.pre_read) << c.command;
    EXPECT_EQ(t.settle, c.settle) << c.command;
    EXPECT_EQ(DefaultReadTimeout(c.command), c.read_timeout) << c.command;
  }
}

TEST(CommandTables, ReadTimeoutIsCutByTheContextDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  // The table defaults of these four are 10, 15, 60 and 20 s, all above the 3 s left on the
  // context, so the context has to win in each case. The lower bound of 2 s shows that the
  // remaining time is used, with a second of slack for a slow machine.
  for (const char* cmd : {"get_session_info", "set_tempo", "freeze_track", "get_browser_items_at_path"}) {
    Clock::duration t = ChooseReadTimeout(cmd, Clock::duration::zero(), ctx);
    EXPECT_LE(t, 3s) << cmd;
    EXPECT_GT(t, 2s) << cmd;
  }
  // A background context has no deadline to cut anything, so the two calls differ just in their
  // argument: a non-zero value replaces the table's 60 s, and zero selects it.
  EXPECT_EQ(ChooseReadTimeout("freeze_track", 2500ms, Context::Background()), 2500ms) << "caller's value unchanged";
  EXPECT_EQ(ChooseReadTimeout("freeze_track", Clock::duration::zero(), Context::Background()), 60s);
  cancel();
}

// The dividing line is whether a second execution changes the outcome: setting the tempo to 120
// twice leaves 120, while transposing twice moves the notes twice. An unlisted name such as
// "my_own_command" counts as not resendable. SendCommand needs this answer when part of the
// request may have left or the reply was out of step; a request of which nothing was written may
// be retried whatever the table says.
TEST(CommandTables, OnlyReadsAndAbsoluteSettersAreResent) {
  const struct {
    const char* command;
    bool resend;
  } cases[] = {
      {"get_session_info", true},
      {"get_browser_items_at_path", true},
      {"search_browser", true},
      {"set_tempo", true},
      {"set_track_volume", true},
      {"set_device_parameter", true},
      {"set_loop_start", true},
      {"set_view", true},
      {"undo", false},
      {"redo", false},
      {"tap_tempo", false},
      {"transpose_clip_notes", false},
      {"insert_silence", false},
      {"delete_time", false},
      {"duplicate_time", false},
      {"duplicate_clip", false},
      {"group_tracks", false},
      {"create_clip", false},
      {"fire_clip", false},
      {"start_playback", false},
      {"set_or_delete_cue", false},
      {"navigate_playback", false},
      {"delete_return_track", false},
      {"my_own_command", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeToResend(c.command), c.resend) << c.command;
}

// ---- request and reply lines ------------------------------------------------------

TEST(RemoteScriptLink, RequestLinesAreSortedCompactJson) {
  // A status without a result is a full success: the reply object is not empty, so even a change
  // like set_tempo is not taken as unanswered.
  Rig rig([](const std::string&) { return Reply(R"({"status":"success"})"); });
  const struct {
    const char* command;
    Json params;
    const char* line;
  } cases[] = {
      {"get_session_info", Json(), R"({"type":"get_session_info"})"},
      {"get_x", Json::object(), R"({"params":{},"type":"get_x"})"},
      {"set_tempo", Json{{"tempo", 120.0}}, R"({"params":{"tempo":120},"type":"set_tempo"})"},
      {"set_tempo", Json{{"tempo", 98.5}}, R"({"params":{"tempo":98.5},"type":"set_tempo"})"},
      {"set_track_name", Json{{"track_index", 2}, {"name", "<a&b>"}},
       R"({"params":{"name":"\u003ca\u0026b\u003e","track_index":2},"type":"set_track_name"})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.link.SendCommand(Context::Background(), c.command, c.params).ok()) << c.line;
    // Waiting for the running count, rather than for one line, makes sure that the last recorded
    // line belongs to this case and not to the one before.
    ASSERT_TRUE(rig.peer.WaitForLines(++n));
    EXPECT_EQ(rig.peer.Lines().back(), c.line);
  }
  EXPECT_EQ(rig.peer.connections(), 1) << "one stream for every command";
}

TEST(RemoteScriptLink, RepliesBecomeResultMaps) {
  const std::string chunk_text = R"({"tempo":128,"nested":{"n":[1,2]}})";
  // The cuts after 7 and 18 characters fall inside keys: {"tempo then ":128,"nest then the rest.
  // No piece parses by itself, so the case passes only if the slices are joined in slot order
  // before parsing.
  const std::string a = B64(chunk_text.substr(0, 7)), b = B64(chunk_text.substr(7, 11)), c = B64(chunk_text.substr(18));
  // In the shuffled case slot 2 arrives first and so carries the total; the assembler goes by
  // "_c", not by arrival. A chunked reply is returned as the whole joined object: SendOnce looks
  // for an error status on the first line alone, so a status inside the joined text is plain data.
  const struct {
    const char* name;
    std::string raw;  // written back as is
    const char* result;
  } cases[] = {
      {"object result", "{\"status\":\"success\",\"result\":{\"a\":1}}\n", R"({"a":1.0})"},
      {"no status", "{\"result\":{\"a\":\"x\"}}\n", R"({"a":"x"})"},
      {"list result", "{\"result\":[1,\"b\"]}\n", R"({"result":[1.0,"b"]})"},
      {"no result", "{\"status\":\"ok\"}\n", "{}"},
      {"bare number", "42\n", R"({"result":42.0})"},
      {"null result", "{\"result\":null}\n", R"({"result":null})"},
      {"carriage return", "{\"result\":{\"a\":true}}\r\n", R"({"a":true})"},
      {"chunks out of order",
       "{\"_c\":2,\"_t\":3,\"_d\":\"" + c + "\"}\n{\"_c\":0,\"_d\":\"" + a + "\"}\n{\"_c\":1,\"_d\":\"" + b + "\"}\n",
       R"({"nested":{"n":[1.0,2.0]},"tempo":128.0})"},
      {"padded chunk", "{\"_c\":0,\"_t\":1,\"_d\":\"" + Base64Encode("{\"k\":1}") + "\"}\n", R"({"k":1.0})"},
      {"chunked status is not read", "{\"_c\":0,\"_t\":1,\"_d\":\"" + B64("{\"status\":\"error\"}") + "\"}\n",
       R"({"status":"error"})"},
  };
  for (const auto& tc : cases) {
    std::string raw = tc.raw;
    Rig rig([&](const std::string&) {
      Action act;
      act.raw = raw;
      return act;
    });
    auto r = rig.link.SendCommand(Context::Background(), "get_x", Json());
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().text();
    EXPECT_EQ(WriteJson(*r), WriteJson(Parse(tc.result))) << tc.name;
    // WriteJson prints 1 and 1.0 alike, so the comparison above cannot tell an integer from a
    // double; the type has to be checked on the values themselves.
    for (const auto& [key, value] : r->items()) {
      if (value.is_number()) {
        EXPECT_TRUE(value.is_number_float()) << tc.name << ": numbers are held as doubles";
      }
    }
  }
}

TEST(RemoteScriptLink, BadRepliesFailTheAttemptWithTheirCause) {
  const std::string big_total = "{\"_c\":0,\"_t\":1e12,\"_d\":\"\"}\n";
  // Some rows need tracing. In "slot left empty" slot 0 comes twice and slot 1 not at all:
  // reassembly counts lines, stops after three, and joins {"a" with 1} into text that is no JSON.
  // "abcde" has five characters, and the fifth alone carries 6 bits, less than a byte, so slot 1
  // cannot be decoded. In "closed mid chunks" two of three lines were read before the end, hence
  // 2/3. A message that is no string, such as 7, is reported as empty text.
  const struct {
    const char* name;
    std::string raw;
    const char* cause;
  } cases[] = {
      {"peer error", "{\"status\":\"error\",\"message\":\"no such track\"}\n", "ableton error: no such track"},
      {"peer error without text", "{\"status\":\"error\",\"message\":7}\n", "err=\"ableton error: \""},
      {"garbage", "hello there\n", "invalid JSON response: "},
      {"zero total", "{\"_c\":0,\"_t\":0,\"_d\":\"\"}\n", "invalid chunk total: 0"},
      {"missing total", "{\"_c\":0,\"_d\":\"\"}\n", "invalid chunk total: <nil>"},
      {"text total", "{\"_c\":0,\"_t\":\"3\",\"_d\":\"\"}\n", "invalid chunk total: 3"},
      {"absurd total", big_total, "chunk total 1000000000000 exceeds the limit of 4096 chunks"},
      {"slot left empty",
       "{\"_c\":0,\"_t\":3,\"_d\":\"" + B64("{\"a\"") + "\"}\n{\"_c\":0,\"_d\":\"" + B64("{\"a\"") +
           "\"}\n{\"_c\":2,\"_d\":\"" + B64("1}") + "\"}\n",
       "parse reassembled response: "},
      {"slice of length 1 mod 4", "{\"_c\":0,\"_t\":2,\"_d\":\"" + B64("{}") + "\"}\n{\"_c\":1,\"_d\":\"abcde\"}\n",
       "decode chunk 1: "},
      {"chunk not JSON", "{\"_c\":0,\"_t\":2,\"_d\":\"\"}\nnope\n", "invalid chunk JSON: "},
      {"closed mid chunks", "{\"_c\":0,\"_t\":3,\"_d\":\"\"}\n{\"_c\":1,\"_d\":\"\"}\n",
       "connection closed during chunk reassembly (2/3)"},
      {"closed before reply", "", "err=\"connection closed\""},
  };
  for (const auto& tc : cases) {
    std::string raw = tc.raw;
    Rig rig([&](const std::string&) {
      Action act;
      act.raw = raw;
      // The close follows the raw bytes, so a row that announces more chunks than it sends, or
      // sends nothing, ends in a closed stream at once instead of running into the read time-out.
      act.close = true;
      return act;
    });
    // An unknown command is never resent, so exactly one attempt shows its cause. Only a
    // refusal says what became of it.
    auto r = rig.link.SendCommand(Context::Background(), "do_thing", Json());
    ASSERT_FALSE(r.ok()) << tc.name;
    if (std::string_view(tc.name).starts_with("peer error")) {
      EXPECT_EQ(r.error().text(), R"(command "do_thing" failed after 1 attempts)") << tc.name;
    } else {
      EXPECT_TRUE(r.error().text().starts_with(R"(outcome of "do_thing" unknown: )")) << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with("; check the DAW before repeating it")) << r.error().text();
    }
    // The cause is looked up in the log because a refusal's returned error names just the command
    // and the number of attempts, not what the Remote Script said.
    EXPECT_EQ(rig.log.Count({"level=ERROR", "msg=\"command failed\"", "cmd=do_thing", "attempt=1", tc.cause}), 1u)
        << tc.name << "\n"
        << (rig.log.Lines().empty() ? "" : rig.log.Lines().back());
    EXPECT_EQ(rig.peer.Lines().size(), 1u) << tc.name;
  }
}

TEST(RemoteScriptLink, ReassembledSizeIsCapped) {
  LinkOptions options;
  // Three slices make 900 bytes and a fourth 1200, so 40 slices go far past this cap while staying
  // well below the limit of 4096 chunks; the size check alone can fail here.
  options.max_reply_bytes = 1000;
  const std::string slice(400, 'A');  // decodes to 300 bytes
  // Built by hand because Rig takes no options, but in the same order, so the link is destroyed
  // before the peer and the log.
  LogCapture log;
  FakeLinePeer peer([&](const std::string&) {
    Action act;
    act.replies.push_back("{\"_c\":0,\"_t\":40,\"_d\":\"" + slice + "\"}");
    for (int i = 1; i < 40; ++i) act.replies.push_back("{\"_c\":" + std::to_string(i) + ",\"_d\":\"" + slice + "\"}");
    return act;
  });
  RemoteScriptLink link("127.0.0.1", peer.port(), log.logger(), options);
  auto r = link.SendCommand(Context::Background(), "do_thing", Json());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(log.Count({"command failed", "reassembled response exceeds 1000 bytes"}), 1u);
  EXPECT_FALSE(link.IsConnected()) << "a stream left mid-reply is closed";
}

TEST(RemoteScriptLink, LineLimitIsOneMebibyteIncludingTheNewline) {
  const size_t limit = size_t{1} << 20;
  // Head and tail take 11 + 2 = 13 bytes and the filler takes the rest. A length under 13 would
  // wrap around, since the subtraction is unsigned.
  auto line_of = [](size_t length) {
    std::string head = "{\"result\":\"", tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  // The link hands LineLink max_line - 1 as its limit, which leaves one byte for the newline:
  // 1048575 bytes of text fit, 1048576 do not.
  const struct {
    size_t length;  // bytes before the newline
    bool ok;
  } cases[] = {{limit - 1, true}, {limit, false}, {limit + 70'000, false}};
  for (const auto& c : cases) {
    std::string line = line_of(c.length);
    Rig rig([&](const std::string&) { return Reply(line); });
    auto r = rig.link.SendCommand(Context::Background(), "do_thing", Json());
    EXPECT_EQ(r.ok(), c.ok) << c.length;
    if (!c.ok) {
      EXPECT_EQ(rig.log.Count({"command failed", "read: line too long"}), 1u) << c.length;
    }
  }
}

// ---- retries -------------------------------------------------------------------------

TEST(RemoteScriptLink, RetriesNeverApplyACommandTwice) {
  // The names ending in First or starting with a Then-pair describe a peer that misbehaves on the
  // first copy of the command and answers normally or refuses on the second.
  enum Peer { kCloseFirst, kCloseAlways, kErrorReply, kGarbageFirst, kCloseThenRefuse, kStrayThenRefuse };
  // Lines and connections agree in each row, because a failure that permits a second sending also
  // drops the stream, while a refusal keeps the stream and ends the call. Reads that fail for good
  // report their attempts; changes that went out report an unknown outcome.
  const struct {
    const char* command;
    Peer peer;
    size_t lines;  // copies of the command the peer received
    int connections;
    const char* error;  // empty: success
  } cases[] = {
      {"get_session_info", kCloseFirst, 2, 2, ""},
      {"set_tempo", kCloseFirst, 2, 2, ""},
      {"search_browser", kGarbageFirst, 2, 2, ""},
      {"get_session_info", kCloseAlways, 2, 2, R"(command "get_session_info" failed after 2 attempts)"},
      {"get_session_info", kErrorReply, 1, 1, R"(command "get_session_info" failed after 1 attempts)"},
      {"set_tempo", kErrorReply, 1, 1, R"(command "set_tempo" failed after 1 attempts)"},
      // A repeat refused says nothing of the first sending, which Live may have carried out.
      {"set_tempo", kCloseThenRefuse, 2, 2,
       R"(outcome of "set_tempo" unknown: connection closed; check the DAW before repeating it (sent again, it was )"
       R"(refused))"},
      {"set_tempo", kStrayThenRefuse, 2, 2,
       R"(outcome of "set_tempo" unknown: a further line came with its reply, so the reply may be another )"
       R"(request's; the Ableton link was reset (sent again, it was refused))"},
      // Sent once, with no telling reply: Live may have done it.
      {"undo", kCloseFirst, 1, 1, R"(outcome of "undo" unknown: connection closed; check the DAW before repeating it)"},
      {"fire_clip", kCloseFirst, 1, 1,
       R"(outcome of "fire_clip" unknown: connection closed; check the DAW before repeating it)"},
      {"transpose_clip_notes", kGarbageFirst, 1, 1, R"(outcome of "transpose_clip_notes" unknown: invalid JSON)"},
      {"create_clip", kCloseFirst, 1, 1,
       R"(outcome of "create_clip" unknown: connection closed; check the DAW before repeating it)"},
      {"my_raw_command", kCloseFirst, 1, 1,
       R"(outcome of "my_raw_command" unknown: connection closed; check the DAW before repeating it)"},
  };
  for (const auto& c : cases) {
    // Declared before the rig so that it outlives the peer, whose responder counts in it by
    // reference.
    int seen = 0;
    Peer peer = c.peer;
    Rig rig([&](const std::string&) {
      ++seen;
      switch (peer) {
        case kCloseFirst:
          // No reply and then a close: the request was delivered whole, so the link cannot tell
          // whether it was carried out. That makes the resend table decide about a second copy.
          return seen == 1 ? Action{{}, "", 0ms, true} : Reply(R"({"result":{"ok":true}})");
        case kCloseAlways:
          return Action{{}, "", 0ms, true};
        case kErrorReply:
          return Reply(R"({"status":"error","message":"nope"})");
        case kGarbageFirst:
          return seen == 1 ? Reply("]]") : Reply(R"({"result":{"ok":true}})");
        case kCloseThenRefuse:
          // The first sending leaves its unknown outcome in SendCommand's `earlier`. The refusal
          // of the second copy is then appended to that text instead of replacing it, since it
          // says nothing about the first.
          return seen == 1 ? Action{{}, "", 0ms, true} : Reply(R"({"status":"error","message":"nope"})");
        case kStrayThenRefuse:
          if (seen == 1) {
            // Two identical lines still count as out of step: what gives them away is that a
            // second one is waiting, not what it contains.
            Action twice;
            twice.replies = {R"({"result":{}})", R"({"result":{}})"};
            return twice;
          }
          return Reply(R"({"status":"error","message":"nope"})");
      }
      return Action{};
    });
    auto start = Clock::now();
    auto r = rig.link.SendCommand(Context::Background(), c.command, Json::object());
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().text();
      EXPECT_EQ(rig.log.Count({"msg=\"reconnected, retrying command\"", std::string("cmd=") + c.command}), 1u);
      // 300 ms is the default retry_backoff. Connecting and the quiet wait on both streams come on
      // top, so no upper bound is checked.
      EXPECT_GE(Clock::now() - start, 300ms) << "the back-off comes before the second copy";
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      // A prefix is compared because the parser's own wording follows "invalid JSON" in the
      // garbage case.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
    EXPECT_EQ(rig.peer.Lines().size(), c.lines) << c.command << " peer=" << c.peer;
    EXPECT_EQ(rig.peer.connections(), c.connections) << c.command << " peer=" << c.peer;
  }
}

TEST(RemoteScriptLink, ErrorReplyKeepsTheStream) {
  Rig rig([](const std::string& line) {
    return line.find("bad") != std::string::npos ? Reply(R"({"status":"error","message":"nope"})")
                                                 : Reply(R"({"result":{}})");
  });
  // A refusal is a final answer, so it is not retried even for a read; a retry would go unnoticed
  // in the connection count below, as the stream stays open.
  ASSERT_FALSE(rig.link.SendCommand(Context::Background(), "get_bad", Json()).ok());
  EXPECT_TRUE(rig.link.IsConnected()) << "the reply was read whole, so the stream is still in step";
  ASSERT_TRUE(rig.link.SendCommand(Context::Background(), "get_good", Json()).ok());
  EXPECT_EQ(rig.peer.connections(), 1);
}

TEST(RemoteScriptLink, StreamClosedByPeerIsReplacedBeforeSending) {
  Rig rig([](const std::string&) { return Reply(R"({"result":{}})"); });
  ASSERT_TRUE(rig.link.SendCommand(Context::Background(), "get_a", Json()).ok());
  rig.peer.Drop();
  std::this_thread::sleep_for(50ms);  // let the peer's close reach the engine's side
  // "undo" is never resent, so it only succeeds when it goes out on a live stream.
  auto r = rig.link.SendCommand(Context::Background(), "undo", Json());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(rig.peer.connections(), 2);
  EXPECT_EQ(rig.peer.Lines().size(), 2u);
  // The closed stream is noticed and replaced before SendOnce runs, so no attempt has failed, and
  // the two lines the peer holds are get_a and a single undo.
  EXPECT_EQ(rig.log.Count({"command failed"}), 0u);
}

TEST(RemoteScriptLink, UnsolicitedBytesAreNotTakenForTheNextReply) {
  // The first reply carries a second line: the late answer of nothing the engine asked.
  // Either of the two may be the stray, so neither is taken: the read is sent once more on
  // a fresh connection, and the stray never reaches the next request.
  std::atomic<bool> strayed{false};
  Rig rig([&strayed](const std::string& line) {
    if (line.find("get_a") != std::string::npos) {
      Action act;
      act.replies = {R"({"result":{"v":1}})"};
      // exchange returns the old value, so the stray goes out with the first get_a alone and the
      // repeat gets a clean single reply.
      if (!strayed.exchange(true)) act.replies.push_back(R"({"result":{"v":666}})");
      return act;
    }
    return Reply(R"({"result":{"v":2}})");
  });
  auto a = rig.link.SendCommand(Context::Background(), "get_a", Json());
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(GetNumber(*a, "v"), 1);
  auto r = rig.link.SendCommand(Context::Background(), "get_b", Json());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(GetNumber(*r, "v"), 2);
  // The count also holds if the stray arrives after SendOnce has looked for further lines: the
  // stale check before get_b then finds it and replaces the stream, with the same two values
  // returned.
  EXPECT_EQ(rig.peer.connections(), 2);
}

// A command that is never sent twice and whose reply came with a further line fails with
// an error that says its outcome is unknown, not as done and not as refused; the next
// command goes out on a fresh connection and gets its own reply.
TEST(RemoteScriptLink, AReplyOutOfStepLeavesTheOutcomeUnknown) {
  const struct {
    const char* label;
    std::vector<std::string> replies;  // to the one "delete_track"
  } cases[] = {
      {"a stray success before the refusal",
       {R"({"status":"success","result":{}})", R"({"status":"error","message":"no"})"}},
      {"a stray line after the success", {R"({"status":"success","result":{}})", R"({"result":{"v":666}})"}},
      {"half a line after the reply", {R"({"status":"success","result":{}})", R"({"resu)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig([&c](const std::string& line) {
      Action act;
      if (line.find("delete_track") != std::string::npos) {
        for (const auto& r : c.replies) act.raw += r + "\n";
        if (act.raw.find("resu)") != std::string::npos) act.raw.pop_back();
        return act;
      }
      return Reply(R"({"result":{"v":2}})");
    });
    auto r = rig.link.SendCommand(Context::Background(), "delete_track", Json{{"track_index", 1}});
    ASSERT_FALSE(r.ok());
    // SendOnce looks for a further line before it reads the status, and judges it by its presence,
    // not its content. So a refusal and a success behind the reply give the same text, which
    // SendCommand returns unwrapped.
    EXPECT_EQ(r.error().text(),
              "outcome of \"delete_track\" unknown: a further line came with its reply, so the reply may be another "
              "request's; the Ableton link was reset");
    auto next = rig.link.SendCommand(Context::Background(), "get_b", Json());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(GetNumber(*next, "v"), 2);
    EXPECT_EQ(rig.peer.connections(), 2);
    size_t deletes = 0;
    for (const auto& l : rig.peer.Lines()) deletes += l.find("delete_track") != std::string::npos;
    EXPECT_EQ(deletes, 1u);
  }
}

// ---- time-outs, cancellation, connecting -------------------------------------------

TEST(RemoteScriptLink, ReadTimeoutFailsTheAttempt) {
  Rig rig([](const std::string&) { return Action{}; });  // never answers
  auto start = Clock::now();
  auto r = rig.link.SendCommand(Context::Background(), "undo", Json(), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(r.error().text(), R"(outcome of "undo" unknown: read: i/o timeout; check the DAW before repeating it)");
  EXPECT_EQ(rig.log.Count({"command failed", "err=\"read: i/o timeout\""}), 1u);
  // Replies carry no ids, so an answer arriving after the time-out would be read as the next
  // command's; closing the stream rules that out.
  EXPECT_FALSE(rig.link.IsConnected());
}

TEST(RemoteScriptLink, ContextBoundsEveryWait) {
  Rig rig([](const std::string&) { return Action{}; });
  {
    // The context covers the whole call: the quiet wait of the fresh connection takes 100 ms of
    // these 300 before the request is written.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto r = rig.link.SendCommand(ctx, "get_session_info", Json());  // 10 s by the tables
    ASSERT_FALSE(r.ok());
    // A read changes nothing, so the caller gets the context's own error, without a "read:" prefix
    // or an unknown outcome.
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The peer still holds the line of the block above, so the canceller has to wait for one more
    // than this count.
    const size_t before = rig.peer.Lines().size();
    // Cancelling only after the request has reached the peer is what makes the outcome unknown; a
    // cancel before the write would end in a plain "context canceled".
    std::thread canceller([c = cancel, &rig, before] {
      rig.peer.WaitForLines(before + 1);
      c();
    });
    // The cancel may land in the 100 ms pause before the read or in the read itself. SendOnce
    // wraps both with "read", so the text does not depend on the timing.
    auto r = rig.link.SendCommand(ctx, "freeze_track", Json());  // 60 s by the tables
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    // The freeze went out: it may be carried out however the wait ended.
    EXPECT_EQ(r.error().text(),
              R"(outcome of "freeze_track" unknown: read: context canceled; check the DAW before repeating it)");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    size_t before = rig.peer.Lines().size();
    // The context is checked at the top of the attempt loop, ahead of connecting, so the link
    // opened for nobody stays closed too.
    auto r = rig.link.SendCommand(ctx, "get_x", Json());
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_EQ(rig.peer.Lines().size(), before) << "nothing is sent on a finished context";
  }
}

// Live's slow loads outlast a call's deadline: a peer that stays connected and says
// nothing leaves a change's outcome unknown whatever ended the wait, and sends it once.
TEST(RemoteScriptLink, SilentPeerPastTheCallsDeadlineLeavesAChangeUnknown) {
  const struct {
    const char* command;
    const char* cause;
  } cases[] = {
      {"load_instrument_or_effect", "read: context deadline exceeded"},
      {"load_sample", "read: context deadline exceeded"},
      {"audio_to_midi", "read: context deadline exceeded"},
      {"freeze_track", "read: context deadline exceeded"},
      {"duplicate_to_arrangement", "read: context deadline exceeded"},
      {"set_tempo", "read: context deadline exceeded"},
      {"get_track_info", nullptr},  // a read fails plainly
  };
  for (const auto& c : cases) {
    Rig rig([](const std::string&) { return Action{}; });
    // 300 ms has to cover the 100 ms quiet wait and, for commands with one, the pre-read pause,
    // and still leave time for the request to go out; a deadline that ran out earlier would give a
    // plain context error.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto r = rig.link.SendCommand(ctx, c.command, Json::object());
    cancel();
    ASSERT_FALSE(r.ok()) << c.command;
    if (c.cause) {
      EXPECT_EQ(r.error().text(),
                fmt::format("outcome of \"{}\" unknown: {}; check the DAW before repeating it", c.command, c.cause));
    } else {
      EXPECT_EQ(r.error().text(), "context deadline exceeded");
    }
    // The tables let set_tempo be resent, yet it goes out once: SendCommand checks for an ended
    // context before it decides on a retry.
    EXPECT_EQ(rig.peer.Lines().size(), 1u) << c.command << ": sent once";
  }
}

TEST(RemoteScriptLink, StructuralCommandHoldsTheLinkForItsWaits) {
  Rig rig([](const std::string&) { return Reply(R"({"result":{"index":3}})"); });
  auto start = Clock::now();
  auto r = rig.link.SendCommand(Context::Background(), "create_midi_track", Json{{"index", -1}});
  ASSERT_TRUE(r.ok());
  // The 200 ms are the pause before the read and the settle after the reply, 100 ms each. Both
  // pass inside SendCommand under the link's lock, so another command cannot slip in between.
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(RemoteScriptLink, ConnectFailuresNameTheAddress) {
  int port;
  {
    // The peer lives just long enough to be given a port; once it is gone nothing listens there,
    // and a connect is refused at once.
    FakeLinePeer closed([](const std::string&) { return Action{}; });
    port = closed.port();
  }
  LogCapture log;
  RemoteScriptLink link("127.0.0.1", port, log.logger());
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Status st = link.Connect();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(st.text().rfind("connect to Ableton at " + addr + ": ", 0), 0u) << st.text();
  EXPECT_NE(st.text().find("connection refused"), std::string::npos) << st.text();
  // SendCommand connects on demand and returns on the first failed connect without the back-off,
  // adding its own prefix to the text Connect gives.
  auto r = link.SendCommand(Context::Background(), "get_session_info", Json());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("not connected to Ableton: connect to Ableton at " + addr + ": ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(link.IsConnected());
}

TEST(RemoteScriptLink, ReconnectFailureBetweenAttempts) {
  LogCapture log;
  // Held by pointer so that the other thread can destroy it in the middle of the call.
  auto peer = std::make_unique<FakeLinePeer>([](const std::string&) { return Action{{}, "", 0ms, true}; });
  RemoteScriptLink link("127.0.0.1", peer->port(), log.logger());
  ASSERT_TRUE(link.Connect().ok());
  // Once the request has arrived the peer goes away, and the 300 ms back-off gives that time to
  // finish before the link dials again.
  std::thread stopper([&] {
    peer->WaitForLines(1);
    peer.reset();  // gone before the retry
  });
  auto r = link.SendCommand(Context::Background(), "get_session_info", Json());
  stopper.join();
  ASSERT_FALSE(r.ok());
  // This prefix belongs to the reconnect after the back-off; a failed first connect says "not
  // connected to Ableton". A change that had gone out would end in its unknown outcome here
  // instead.
  EXPECT_EQ(r.error().text().rfind("reconnect failed: connect to Ableton at ", 0), 0u) << r.error().text();
}

TEST(RemoteScriptLink, IPv6LiteralIsBracketed) {
  // Needs an IPv6 loopback on the machine that runs the test.
  Rig rig([](const std::string&) { return Reply(R"({"result":{"tempo":99}})"); }, "::1");
  EXPECT_EQ(rig.link.address(), "[::1]:" + std::to_string(rig.peer.port()));
  auto r = rig.link.SendCommand(Context::Background(), "get_session_info", Json());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(rig.log.Count({"msg=\"connected to Ableton\"", "addr=[::1]:" + std::to_string(rig.peer.port()),
                           "component=ableton.tcp"}),
            1u);
}

}  // namespace
}  // namespace remote_script_link_test
}  // namespace velarion::adapters::ableton
