// The engine under an address-space limit. This program is its own so that a small build
// without sanitizers can run it: the sanitizers reserve terabytes of address space, so in
// their builds the test only says why it is skipped.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

// A field of /proc/<pid>/status, in KiB; 0 when it cannot be read.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Whether a new client on `port` gets its pong; a refused one fails at the handshake, is
// closed after it, or gets no answer.
bool Served(int port, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
  try {
    WsClient client(port);
    client.SendText(R"({"type":"ping"})");
    return client.Read(wait).value_or("") == R"({"type":"pong"})";
  } catch (const std::exception&) {
    return false;
  }
}

// With the address space limited, each connection's thread soon cannot be had: those
// connections are refused and the engine goes on serving the ones it holds. It used to
// end on the first thread it could not start. The sanitizers reserve terabytes of address
// space, so the limit means nothing under them.
TEST(EngineLimits, AddressSpaceLimitRefusesConnectionsAndTheEngineStaysUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#else
  TempDir home;
  // What the engine maps once it serves a client, measured on an engine without the limit.
  long needed_kib = 0;
  {
    int port = FreePort();
    ChildProcess engine(VELARION_GO_BINARY, {"-daw", "strudel", "-port", std::to_string(port)},
                        {{"HOME", home.path()}});
    ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
    ASSERT_TRUE(Served(port));
    needed_kib = StatusKiB(engine.pid(), "VmPeak");
    ASSERT_GT(needed_kib, 0);
  }
  // Room for a few more 8 MiB thread stacks, far fewer than the 64 connections allowed.
  const long limit_kib = needed_kib + 48 * 1024;
  int port = FreePort();
  ChildProcess engine("/bin/sh",
                      {"-c", "ulimit -s 8192 && ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" \"$@\"",
                       VELARION_GO_BINARY, "-daw", "strudel", "-port", std::to_string(port)},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
  std::vector<std::unique_ptr<WsClient> > held;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    try {
      auto client = std::make_unique<WsClient>(port);
      client->SendText(R"({"type":"ping"})");
      if (client->Read(std::chrono::seconds(2)).value_or("") == R"({"type":"pong"})") {
        held.push_back(std::move(client));
      } else {
        ++refused;
      }
    } catch (const std::exception&) {
      ++refused;
    }
  }
  EXPECT_GE(held.size(), 1u);
  EXPECT_GE(refused, 1) << "the limit never bit; " << held.size() << " clients served";
  // Whichever ran out first, a thread or memory on a new thread, only that client paid.
  const std::string log = engine.Stderr();
  EXPECT_TRUE(log.find("no thread available") != std::string::npos ||
              log.find("ended by an error") != std::string::npos)
      << log;
  EXPECT_FALSE(engine.Wait(std::chrono::milliseconds(100))) << engine.Stderr();
  // The clients it holds are still answered.
  for (auto& client : held) {
    client->SendText(R"({"type":"ping"})");
    EXPECT_EQ(client->Read().value_or(""), R"({"type":"pong"})");
  }
  // Once they leave, their threads end and a new client is served.
  held.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = Served(port);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served) << engine.Stderr();
  EXPECT_FALSE(engine.Wait(std::chrono::milliseconds(100))) << engine.Stderr();
#endif
}

}  // namespace
}  // namespace velarion::testing
