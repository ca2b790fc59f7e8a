#include "adapters/ableton/vst_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "adapters/ableton/log_capture.h"
#include "adapters/ableton/osc.h"
#include "common/base64.h"
#include "support/child_process.h"

namespace velarion::adapters::ableton {
namespace vst_bridge_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeVstDevice;
using testing::LogCapture;

std::string R(const std::string& json_text) { return UrlSafeBase64Encode(json_text); }

// A bridge on a free port talking to a fake device.
struct Rig {
  explicit Rig(FakeVstDevice::Responder responder)
      : device(std::move(responder)), bridge(log.logger(), BridgePorts{device.port(), 0}) {
    EXPECT_TRUE(bridge.Connect().ok());
  }
  LogCapture log;
  FakeVstDevice device;
  VSTBridge bridge;
};

TEST(VSTBridge, BindingAndItsErrors) {
  LogCapture log;
  VSTBridge first(log.logger(), BridgePorts{9, 0});
  EXPECT_EQ(first.SendCommand(Context::Background(), "/vst/ping", Json()).error().text(), "VST bridge not connected");
  ASSERT_TRUE(first.Connect().ok());
  ASSERT_TRUE(first.Connect().ok()) << "binding again keeps the socket";
  int port = first.LocalPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(log.Count({"msg=\"VST bridge UDP listener ready\"", "component=ableton.vst_bridge",
                       "recv_port=" + std::to_string(port), "send_port=9"}),
            1u);

  VSTBridge second(log.logger(), BridgePorts{9, port});
  Status st = second.Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text().rfind("bind VST bridge recv port " + std::to_string(port) + ": ", 0), 0u) << st.text();
  EXPECT_NE(st.text().find("address already in use"), std::string::npos) << st.text();

  first.Disconnect();
  EXPECT_FALSE(first.IsBound());
  EXPECT_TRUE(second.Connect().ok()) << "the port is free again";
}

TEST(VSTBridge, RequestLeavesFromTheReplyPort) {
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{R(R"({"ok":true})")}; });
  auto r = rig.bridge.SendCommand(Context::Background(), "/vst/preset", {{"index", 5}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto got = rig.device.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from_port, rig.bridge.LocalPort());
  EXPECT_EQ(got[0].bytes, "/vst/preset\0,i\0\0\0\0\0\x05"s);
  EXPECT_EQ(rig.log.Count({"level=DEBUG", "msg=\"VST bridge command sent\"", "cmd=/vst/preset", "size=20"}), 1u);
}

TEST(VSTBridge, RepliesAndTheirErrors) {
  const std::string body = R"({"params":[1,2,3],"name":"Serum"})";
  const std::string s0 = R(body.substr(0, 10)), s1 = R(body.substr(10, 10)), s2 = R(body.substr(20));
  auto chunk = [](const std::string& json) { return R(json); };
  const struct {
    const char* name;
    std::vector<std::string> datagrams;
    const char* result;  // nullptr: an error starting with `error`
    const char* error;
  } cases[] = {
      {"plain", {R(R"({"ok":true,"n":3})")}, R"({"n":3,"ok":true})", nullptr},
      {"trailing zeros as an OSC address", {R(R"({"n":1})") + "\0\0\0,\0\0\0"s}, R"({"n":1})", nullptr},
      {"padded", {Base64Encode(R"({"a":"b"})")}, R"({"a":"b"})", nullptr},
      {"empty error text", {R(R"({"error":"","v":1})")}, R"({"error":"","v":1})", nullptr},
      {"null", {R("null")}, nullptr, R"(the bridge device's reply to "/vst/info" was empty)"},
      {"empty object", {R("{}")}, nullptr, R"(the bridge device's reply to "/vst/info" was empty)"},
      {"a status and nothing else",
       {R(R"({"status":"ok"})")},
       nullptr,
       R"(the bridge device's reply to "/vst/info" carried no data, only {"status":"ok"})"},
      {"chunks out of order with empty datagrams between",
       {chunk(R"({"_c":2,"_t":3,"_d":")" + s2 + "\"}"), ""s, "\0\0\0\0"s, chunk(R"({"_c":0,"_d":")" + s0 + "\"}"),
        chunk(R"({"_c":1,"_d":")" + s1 + "\"}")},
       R"({"name":"Serum","params":[1,2,3]})",
       nullptr},
      {"empty", {""s}, nullptr, "empty OSC response"},
      {"zero first", {"\0abc"s}, nullptr, "empty OSC response"},
      {"not base64", {"!!!!"}, nullptr, "decode VST response base64: "},
      {"array", {R("[1,2]")}, nullptr, "parse VST response JSON: "},
      {"number", {R("7")}, nullptr, "parse VST response JSON: "},
      {"garbage JSON", {R("{oops")}, nullptr, "parse VST response JSON: "},
      {"device error", {R(R"({"error":"no plugin loaded"})")}, nullptr, "VST bridge error: no plugin loaded"},
      {"device error beats chunks", {R(R"({"error":"boom","_c":0,"_t":2})")}, nullptr, "VST bridge error: boom"},
      {"zero total", {R(R"({"_c":0,"_t":0})")}, nullptr, "invalid chunk total: 0"},
      {"absurd total",
       {R(R"({"_c":0,"_t":1e15})")},
       nullptr,
       "chunk total 1000000000000000 exceeds the limit of 4096 chunks"},
      {"chunk not base64", {R(R"({"_c":0,"_t":2,"_d":""})"), "%%%"}, nullptr, "decode chunk 1 base64: "},
      {"chunk not an object", {R(R"({"_c":0,"_t":2,"_d":""})"), R("[]")}, nullptr, "parse chunk 1 JSON: "},
      {"slice not base64",
       {R(R"({"_c":0,"_t":2,"_d":""})"), R(R"({"_c":1,"_d":"a"})")},
       nullptr,
       "decode chunk 1 data: "},
      {"joined not JSON",
       {R(R"({"_c":0,"_t":2,"_d":")" + R("{\"a\"") + "\"}"), R(R"({"_c":1,"_d":")" + R("1}") + "\"}")},
       nullptr,
       "parse reassembled VST response: "},
      {"missing chunk",
       {R(R"({"_c":0,"_t":3,"_d":""})"), R(R"({"_c":1,"_d":""})")},
       nullptr,
       "read chunk 2/3: i/o timeout"},
      {"no reply", {}, nullptr, "read VST response: i/o timeout"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> datagrams = c.datagrams;
    Rig rig([&](const FakeVstDevice::Datagram&) { return datagrams; });
    auto r = rig.bridge.SendCommand(Context::Background(), "/vst/info", Json(), 500ms);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(WriteJson(*r), c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
    }
    EXPECT_TRUE(rig.bridge.IsBound()) << "a failure leaves the socket bound";
    EXPECT_EQ(rig.device.Received().size(), 1u) << "nothing is repeated";
  }
}

TEST(VSTBridge, LateReplyIsDrainedBeforeTheNextRequest) {
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  ASSERT_FALSE(rig.bridge.SendCommand(Context::Background(), "/vst/info", Json(), 100ms).ok());
  rig.device.SendTo(rig.bridge.LocalPort(), R(R"({"stale":true})"));
  std::this_thread::sleep_for(20ms);
  rig.device.SetResponder(
      [](const FakeVstDevice::Datagram&) { return std::vector<std::string>{R(R"({"fresh":true})")}; });
  auto r = rig.bridge.SendCommand(Context::Background(), "/vst/info", Json(), 2s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(WriteJson(*r), R"({"fresh":true})");
}

// The device carries no request id: a reply to a request that timed out must never be
// read as a later request's. Here the load's late reply comes while the next request waits
// for it; without that wait it would come after the set went out, ahead of the set's reply.
TEST(VSTBridge, LateReplyIsWaitedOutBeforeTheNextRequest) {
  std::atomic<bool> late_sent{false};
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  auto late = [&] {
    return late_sent.exchange(true) ? std::vector<std::string>{} : std::vector<std::string>{R(R"({"loaded":true})")};
  };
  rig.device.SetResponder([&](const FakeVstDevice::Datagram& d) {
    if (d.bytes.starts_with("/vst/load")) return std::vector<std::string>{};
    auto out = late();  // a late reply not yet sent goes first
    out.push_back(R(R"({"error":"no parameter named Cutoff"})"));
    return out;
  });
  auto load = rig.bridge.SendCommand(Context::Background(), "/vst/load", {{"name", "Serum"}}, 1s);
  ASSERT_FALSE(load.ok());
  EXPECT_TRUE(load.error().text().starts_with("outcome of \"/vst/load\" unknown")) << load.error().text();
  std::thread device_late([&] {
    std::this_thread::sleep_for(50ms);
    for (const auto& datagram : late()) rig.device.SendTo(rig.bridge.LocalPort(), datagram);
  });
  auto set = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"name", "Cutoff"}, {"value", 0.5}}, 2s);
  device_late.join();
  ASSERT_FALSE(set.ok()) << "the load's late reply was read as the set's";
  EXPECT_EQ(set.error().text(), "VST bridge error: no parameter named Cutoff");
}

// A late reply that has not come when the next request's wait for it runs out cannot be
// told from that request's reply: a change's outcome is unknown and a read fails. Once a
// surplus reply has shown up and been discarded, replies are trusted again.
TEST(VSTBridge, ReplyThatMayBeTheLateOneIsNotTrusted) {
  for (const char* next : {"/vst/set", "/vst/preset", "/vst/params"}) {
    std::atomic<bool> late_sent{false};
    Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
    rig.device.SetResponder([&](const FakeVstDevice::Datagram& d) {
      if (d.bytes.starts_with("/vst/load")) return std::vector<std::string>{};
      std::vector<std::string> out;
      if (!late_sent.exchange(true)) out.push_back(R(R"({"status":"ok","loaded":true})"));
      out.push_back(R(R"({"error":"refused"})"));
      return out;
    });
    ASSERT_FALSE(rig.bridge.SendCommand(Context::Background(), "/vst/load", Json::object(), 100ms).ok());
    auto r = rig.bridge.SendCommand(Context::Background(), next, Json::object(), 2s);
    ASSERT_FALSE(r.ok()) << next << ": the load's late reply was read as this request's";
    const std::string cause = "the reply that came cannot be told from the late reply to \"/vst/load\"";
    if (std::string(next) == "/vst/params") {
      EXPECT_EQ(r.error().text(), "the bridge device's reply to \"/vst/params\" is not trusted: " + cause);
    } else {
      EXPECT_EQ(r.error().text(),
                "outcome of \"" + std::string(next) + "\" unknown: " + cause + "; check the DAW before repeating it");
    }
    EXPECT_EQ(rig.log.Count({"msg=\"VST bridge reply may be a late one\"", "late=/vst/load"}), 1u);
    // The request's own reply came after: the one after it is trusted.
    ASSERT_TRUE(rig.device.WaitFor(2));
    std::this_thread::sleep_for(20ms);
    rig.device.SetResponder(
        [](const FakeVstDevice::Datagram&) { return std::vector<std::string>{R(R"({"fresh":true})")}; });
    auto after = rig.bridge.SendCommand(Context::Background(), "/vst/info", Json(), 2s);
    ASSERT_TRUE(after.ok()) << next << ": " << after.error().text();
    EXPECT_EQ(WriteJson(*after), R"({"fresh":true})");
    EXPECT_EQ(rig.device.Received().size(), 3u) << "nothing is repeated";
  }
}

// A load answered long after its time-out (past the next request's wait for it): the next
// request's outcome is unknown, and the one after it reads its own reply, not the one the
// unknown request was owed.
TEST(VSTBridge, ReplyOwedAfterAnUnknownOneIsNotReadAsTheNextRequests) {
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  std::atomic<int> sets{0};
  rig.device.SetResponder([&](const FakeVstDevice::Datagram& d) {
    if (d.bytes.starts_with("/vst/load")) return std::vector<std::string>{};
    if (sets++ == 0) {
      // The load's reply comes now, the set's own a moment after it.
      rig.device.SendTo(rig.bridge.LocalPort(), R(R"({"plugin":"Serum","param_count":2048})"));
      std::this_thread::sleep_for(100ms);
      return std::vector<std::string>{R(R"({"index":3,"name":"Cutoff","value":0.7})")};
    }
    return std::vector<std::string>{R(R"({"error":"parameter 5 is locked"})")};
  });
  auto load = rig.bridge.SendCommand(Context::Background(), "/vst/load", {{"name", "Serum"}}, 200ms);
  ASSERT_FALSE(load.ok());
  auto first = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"index", 3}, {"value", 0.7}}, 2s);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(),
            "outcome of \"/vst/set\" unknown: the reply that came cannot be told from the late reply to "
            "\"/vst/load\"; check the DAW before repeating it");
  auto second = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"index", 5}, {"value", 0.2}}, 2s);
  ASSERT_FALSE(second.ok()) << "the first set's reply was read as the second's: " << WriteJson(*second);
  EXPECT_EQ(second.error().text(), "VST bridge error: parameter 5 is locked");
  EXPECT_EQ(rig.device.Received().size(), 3u) << "nothing is repeated";
}

// A parameter read answered just past its time-out, in chunks some way apart: the next
// requests wait for the whole of it, and each reads its own refusal.
TEST(VSTBridge, LateChunkedReplyIsReadWholeBeforeTheNextRequest) {
  const std::string body = R"({"params":[{"index":1,"name":"Cutoff","value":0.5}],"total":1})";
  std::vector<std::string> chunks;
  for (int i = 0; i < 4; ++i) {
    Json c = {{"_c", i}, {"_d", R(body.substr(static_cast<size_t>(i) * 16, 16))}};
    if (i == 0) c["_t"] = 4;
    chunks.push_back(R(WriteJson(c)));
  }
  Rig rig([](const FakeVstDevice::Datagram& d) {
    if (d.bytes.starts_with("/vst/params")) return std::vector<std::string>{};
    // The device takes a moment over each change before it refuses it.
    std::this_thread::sleep_for(50ms);
    return std::vector<std::string>{R(R"({"error":"refused"})")};
  });
  auto params = rig.bridge.SendCommand(Context::Background(), "/vst/params", Json::object(), 1s);
  ASSERT_FALSE(params.ok());
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    for (const auto& c : chunks) {
      rig.device.SendTo(rig.bridge.LocalPort(), c);
      std::this_thread::sleep_for(30ms);
    }
  });
  auto set = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"index", 1}, {"value", 0.9}}, 1s);
  auto preset = rig.bridge.SendCommand(Context::Background(), "/vst/preset", {{"index", 1}}, 1s);
  late.join();
  for (const auto* r : {&set, &preset}) {
    ASSERT_FALSE(r->ok()) << "read as done: " << WriteJson(**r);
    EXPECT_EQ(r->error().text(), "VST bridge error: refused");
  }
  EXPECT_EQ(rig.device.Received().size(), 3u) << "nothing is repeated";
}

// A reply that does not decode may not be the request's: the reply is still owed, and the
// next request waits for it rather than read it as its own.
TEST(VSTBridge, ReplyOwedAfterOneThatDidNotDecode) {
  std::atomic<int> sets{0};
  Rig rig([&](const FakeVstDevice::Datagram&) {
    if (sets++ == 0) return std::vector<std::string>{"%%%"};
    // The device takes a moment over the second before it refuses it.
    std::this_thread::sleep_for(200ms);
    return std::vector<std::string>{R(R"({"error":"refused"})")};
  });
  auto first = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"index", 3}, {"value", 0.7}}, 1s);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().text().starts_with("outcome of \"/vst/set\" unknown: decode VST response base64"))
      << first.error().text();
  // The first set's own reply comes after the garbage, once the next request is on its way.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    rig.device.SendTo(rig.bridge.LocalPort(), R(R"({"index":3,"value":0.7})"));
  });
  auto second = rig.bridge.SendCommand(Context::Background(), "/vst/set", {{"index", 5}, {"value", 0.2}}, 1s);
  late.join();
  ASSERT_FALSE(second.ok()) << "the first set's reply was read as the second's: " << WriteJson(*second);
  EXPECT_EQ(second.error().text(), "VST bridge error: refused");
}

// A call that ends while waiting for an earlier late reply sends nothing.
TEST(VSTBridge, CallEndingWhileALateReplyIsAwaitedSendsNothing) {
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  ASSERT_FALSE(rig.bridge.SendCommand(Context::Background(), "/vst/load", Json::object(), 2s).ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto r = rig.bridge.SendCommand(ctx, "/vst/set", Json::object(), 2s);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            R"("/vst/set" was not sent: the reply to "/vst/load" had not come when the call ended: context deadline )"
            R"(exceeded)");
  EXPECT_EQ(rig.device.Received().size(), 1u);
}

TEST(VSTBridge, ContextEndsTheWait) {
  Rig rig([](const FakeVstDevice::Datagram&) { return std::vector<std::string>{}; });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  auto r = rig.bridge.SendCommand(ctx, "/vst/info", Json());  // 10 s by default
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read VST response: context deadline exceeded");
  cancel();
}

// A change the device may have carried out is never reported as failed, nor as done,
// unless the device said so: whatever ended the wait, its outcome is unknown.
TEST(VSTBridge, ChangesWithoutATellingReplyHaveAnUnknownOutcome) {
  const struct {
    const char* name;
    std::vector<std::string> datagrams;
    bool call_deadline;  // the call's own deadline ends the wait, before the bridge's
    const char* cause;   // nullptr: the device's refusal stands
  } cases[] = {
      {"no reply", {}, false, "read VST response: i/o timeout"},
      {"no reply before the call's deadline", {}, true, "read VST response: context deadline exceeded"},
      {"null", {R("null")}, false, "the bridge device's reply was empty"},
      {"empty object", {R("{}")}, false, "the bridge device's reply was empty"},
      {"garbled", {R("{oops")}, false, "parse VST response JSON: "},
      {"refused", {R(R"({"error":"no plugin loaded"})")}, false, nullptr},
  };
  for (const char* address : {"/vst/load", "/vst/set", "/vst/set_batch", "/vst/preset"}) {
    for (const auto& c : cases) {
      std::vector<std::string> datagrams = c.datagrams;
      Rig rig([&](const FakeVstDevice::Datagram&) { return datagrams; });
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.call_deadline ? 150ms : 10s);
      auto r = rig.bridge.SendCommand(ctx, address, Json::object(), c.call_deadline ? 10s : 200ms);
      cancel();
      ASSERT_FALSE(r.ok()) << address << ", " << c.name;
      if (!c.cause) {
        EXPECT_EQ(r.error().text(), "VST bridge error: no plugin loaded") << address;
        continue;
      }
      std::string want = "outcome of \"" + std::string(address) + "\" unknown: " + c.cause;
      EXPECT_EQ(r.error().text().rfind(want, 0), 0u) << address << ", " << c.name << ": " << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with("; check the DAW before repeating it")) << r.error().text();
      EXPECT_EQ(rig.device.Received().size(), 1u) << "nothing is repeated";
    }
  }
}

// The first IPv4 address of this host that is not loopback, if any.
std::optional<in_addr> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) found = a;
  }
  freeifaddrs(list);
  return found;
}

TEST(VSTBridge, RepliesFromOutsideLoopbackAreIgnored) {
  auto outside = NonLoopbackAddress();
  if (!outside) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  int evil = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = *outside;
  ASSERT_EQ(::bind(evil, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);

  // The responder runs on the fake device's thread: what it shares with this one is an
  // atomic, and the forging socket is closed only after that thread has ended.
  std::atomic<int> bridge_port{0};
  {
    Rig rig([evil, &bridge_port](const FakeVstDevice::Datagram&) {
      // A forged answer from another address arrives first; the device's follows.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(bridge_port.load()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::string forged = R(R"({"forged":true})");
      ::sendto(evil, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(20ms);
      return std::vector<std::string>{R(R"({"device":true})")};
    });
    bridge_port = rig.bridge.LocalPort();
    auto r = rig.bridge.SendCommand(Context::Background(), "/vst/info", Json(), 2s);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) {
      EXPECT_EQ(WriteJson(*r), R"({"device":true})");
    }
    EXPECT_EQ(rig.log.Count({"non-loopback"}), 1u);
  }
  ::close(evil);
}

TEST(VSTBridge, LoopbackSourceTable) {
  const struct {
    const char* addr;
    bool v6;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", false, true},       {"127.9.8.7", false, true}, {"192.0.2.2", false, false},
      {"10.0.0.1", false, false},       {"::1", true, true},        {"::ffff:127.0.0.1", true, true},
      {"::ffff:10.0.0.1", true, false}, {"fe80::1", true, false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (c.v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.addr, &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, c.addr, &a->sin_addr);
    }
    EXPECT_EQ(IsLoopbackSource(&ss), c.loopback) << c.addr;
  }
}

// ---- interoperability with liblo's command-line tools, an independent OSC peer ----------

constexpr const char* kOscDump = "/usr/bin/oscdump";
constexpr const char* kOscSend = "/usr/bin/oscsend";

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(VSTBridgeInterop, OscdumpReadsTheRequestsAndOscsendAnswers) {
  if (!std::filesystem::exists(kOscDump) || !std::filesystem::exists(kOscSend)) {
    GTEST_SKIP() << "liblo-tools is not installed";
  }
  int device_port = FreeUdpPort();
  velarion::testing::ChildProcess dump(kOscDump, {"-L", std::to_string(device_port)});
  LogCapture log;
  VSTBridge bridge(log.logger(), BridgePorts{device_port, 0});
  ASSERT_TRUE(bridge.Connect().ok());

  // oscdump binds after it starts: ping until it shows it listens.
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    (void)bridge.SendCommand(Context::Background(), "/vst/ping", Json(), 20ms);
    up = dump.Stdout().find("/vst/ping") != std::string::npos;
  }
  ASSERT_TRUE(up) << dump.Stderr();

  const struct {
    const char* address;
    Json params;
    const char* dumped;  // oscdump's rendering after its time stamp
  } cases[] = {
      {"/vst/preset", {{"index", 5}}, "/vst/preset i 5"},
      {"/vst/set", {{"name", "Cutoff"}, {"value", 0.25}}, "/vst/set sf \"Cutoff\" 0.250000"},
      {"/vst/params", {{"offset", 16}, {"limit", -3}}, "/vst/params ii 16 -3"},
      {"/vst/load", {{"name", "Serum"}, {"format", "VST3"}}, "/vst/load ss \"Serum\" \"VST3\""},
      {"vst/info", Json(), "/vst/info \n"},
  };
  for (const auto& c : cases) {
    (void)bridge.SendCommand(Context::Background(), c.address, c.params, 20ms);
    EXPECT_TRUE(dump.WaitForStdout(c.dumped, 3s)) << c.dumped << "\n" << dump.Stdout();
  }

  // Now the device's side: oscsend answers a request with the reply text as its address.
  // The requests above went unanswered, so the last one's late reply comes first; a reply
  // after an unanswered request that has not come is not trusted.
  {
    velarion::testing::ChildProcess late(kOscSend,
                                         {"127.0.0.1", std::to_string(bridge.LocalPort()), R(R"({"late":true})")});
    late.Wait(5s);
  }
  const std::string reply = R(R"({"plugin":"Serum","params":128})");
  std::thread answer([&] {
    for (int i = 0; i < 500; ++i) {
      std::string out = dump.Stdout();
      size_t first = out.find("/vst/info");
      if (first != std::string::npos && out.find("/vst/info", first + 1) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    velarion::testing::ChildProcess send(kOscSend, {"127.0.0.1", std::to_string(bridge.LocalPort()), reply});
    send.Wait(5s);
  });
  auto r = bridge.SendCommand(Context::Background(), "/vst/info", Json(), 5s);
  answer.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(WriteJson(*r), R"({"params":128,"plugin":"Serum"})");
  EXPECT_TRUE(r->at("params").is_number_float()) << "numbers from the device are held as doubles";
}

}  // namespace
}  // namespace vst_bridge_test
}  // namespace velarion::adapters::ableton
