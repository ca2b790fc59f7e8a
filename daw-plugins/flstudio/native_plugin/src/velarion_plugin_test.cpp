#include "velarion_plugin.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <new>
#include <string>

#include "fake_host.h"
#include "test_host.h"

namespace velarion {
namespace {

using test_host::FakeHost;
using test_host::MemoryStream;

constexpr TPluginTag kTag = 0x1234;

class PluginTest : public ::testing::Test {
 protected:
  FakeHost host;
  std::unique_ptr<VelarionPlugin> plugin = std::make_unique<VelarionPlugin>(kTag, &host, nullptr, 0);
};

TEST_F(PluginTest, AsksHostForIdleAndMidiInOrder) {
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::intptr_t expected[3][3] = {{13, 0, 2}, {4, 0, 0}, {5, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].sender, kTag);
    EXPECT_EQ(calls[i].id, expected[i][0]);
    EXPECT_EQ(calls[i].index, expected[i][1]);
    EXPECT_EQ(calls[i].value, expected[i][2]);
  }
}

TEST_F(PluginTest, InfoRecordDescribesAnEffect) {
  ASSERT_NE(plugin->info, nullptr);
  EXPECT_EQ(plugin->info->flags, 0x204060);
  EXPECT_EQ(plugin->info->sdk_version, 1);
  EXPECT_STREQ(plugin->info->long_name, "Velarion AI Bridge");
  EXPECT_STREQ(plugin->info->short_name, "Velarion");
  EXPECT_EQ(plugin->info->num_params, 0);
}

TEST(PluginWithoutHost, MakesNoCallsAndStillServes) {
  VelarionPlugin plugin(1, nullptr, nullptr, 0);
  EXPECT_NE(plugin.bridge_server()->bound_port(), 0);
}

TEST_F(PluginTest, TimeSignatureRecords) {
  struct Row {
    std::int32_t a, b, num, den;
  };
  // Zero or negative denominators are ignored and the previous value stays.
  const Row rows[] = {{16, 4, 4, 4}, {12, 4, 3, 4}, {7, 0, 3, 4}, {5, -4, 3, 4}, {INT32_MIN, -1, 3, 4}, {6, 8, 0, 8}};
  for (const Row& row : rows) {
    std::int32_t pair[2] = {row.a, row.b};
    EXPECT_EQ(plugin->on_host_dispatch(FPD_SetTimeSignature, 0, reinterpret_cast<std::intptr_t>(pair)), 0);
    EXPECT_EQ(plugin->transport().time_sig_num, row.num) << row.a << "/" << row.b;
    EXPECT_EQ(plugin->transport().time_sig_den, row.den) << row.a << "/" << row.b;
  }
  EXPECT_EQ(plugin->on_host_dispatch(FPD_SetTimeSignature, 0, 0), 0);
}

TEST_F(PluginTest, HostDispatcherAndEvents) {
  EXPECT_EQ(plugin->on_host_dispatch(FPD_SetSampleRate, 0, 48000), 0);
  EXPECT_EQ(plugin->on_host_dispatch(FPD_SetPlaying, 0, 5), 0);
  EXPECT_EQ(plugin->on_host_dispatch(0, 0, 0), 0);
  EXPECT_EQ(plugin->on_host_dispatch(FPD_BaseAnswersOne, 0, 0), 1);
  EXPECT_EQ(plugin->on_host_dispatch(99, 0, 0), 0);
  EXPECT_EQ(plugin->on_event(FPE_Tempo, std::bit_cast<std::uint32_t>(140.5f), 0), 0);
  EXPECT_EQ(plugin->on_event(3, 77, 0), 0);
  const TransportSnapshot t = plugin->transport();
  EXPECT_EQ(t.sample_rate, 48000);
  EXPECT_TRUE(t.playing);
  EXPECT_EQ(t.tempo, 140.5);
  EXPECT_EQ(plugin->on_param(0, 9, 2), 9);
  EXPECT_EQ(plugin->on_param(0, 9, 1), 0);
  char name[4] = "abc";
  plugin->on_name_query(0, 0, 0, name);
  EXPECT_STREQ(name, "");
  plugin->on_name_query(0, 0, 0, nullptr);
}

TEST_F(PluginTest, SaveWritesStateTextInOneCall) {
  MemoryStream stream;
  plugin->save_restore_state(&stream, true);
  EXPECT_EQ(stream.write_calls, 1);
  EXPECT_EQ(stream.data, "{\"tcp_port\":" + std::to_string(plugin->bridge_server()->bound_port()) + ",\"version\":2}");
  plugin->save_restore_state(nullptr, true);
}

TEST_F(PluginTest, RestoreReadsInChunksAndStopsAt64KiB) {
  MemoryStream small;
  small.data = std::string(3000, 's');
  plugin->save_restore_state(&small, false);
  EXPECT_EQ(plugin->last_state_text(), small.data);
  EXPECT_EQ(small.read_calls, 4);  // 1024 + 1024 + 952, then a read of nothing

  MemoryStream endless;
  endless.endless = true;
  plugin->save_restore_state(&endless, false);
  EXPECT_EQ(plugin->last_state_text().size(), kMaxRestoredState);
}

TEST_F(PluginTest, RequestsOfAClosedConnectionAreNotHandled) {
  plugin->requests().push({R"({"type":"get_transport_cache","id":"old"})", 42});
  plugin->on_new_tick();
  EXPECT_EQ(plugin->requests().size(), 0u);
  EXPECT_EQ(plugin->replies().size(), 0u);
}

TEST_F(PluginTest, TickHandlesAtMostEightRequests) {
  // No client is connected, so requests tagged with connection 0 count as current.
  for (int i = 0; i < 10; ++i) {
    plugin->requests().push(
        {R"({"type":"get_transport_cache","id":"x"})", plugin->bridge_server()->current_connection()});
  }
  plugin->on_new_tick();
  EXPECT_EQ(plugin->requests().size(), 2u);
}

// Slot 20 always runs the destructor (the server stops and lets go of the socket
// library) and frees the memory only when bit 0 of its flags asks for it; under the
// address sanitizer a free of memory the plug-in does not own, or a leak, fails here.
TEST(PluginDestructorSlot, DestroysAlwaysAndFreesOnlyWhenAsked) {
  FakeHost host;
  const int users = net::socket_library_users();

  alignas(VelarionPlugin) static unsigned char storage[sizeof(VelarionPlugin)];
  auto* in_place = new (storage) VelarionPlugin(kTag, &host, nullptr, 0);
  ASSERT_NE(in_place->bridge_server(), nullptr);
  EXPECT_EQ(net::socket_library_users(), users + 1);
  in_place->destroy_and_free(0);
  EXPECT_EQ(net::socket_library_users(), users);

  auto* on_heap = new VelarionPlugin(kTag, &host, nullptr, 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(on_heap) % 64, 0u);
  EXPECT_EQ(net::socket_library_users(), users + 1);
  on_heap->destroy_and_free(kDestroyAndFree);
  EXPECT_EQ(net::socket_library_users(), users);
}

// The smallest plug-in on the base class: counts the idle calls that reach `on_idle`.
// Aligned as the bridge is, which the test host checks.
class alignas(64) IdleCounter final : public TCPPFruityPlug {
 public:
  IdleCounter(TPluginTag tag, TFruityPlugHost* host) : TCPPFruityPlug(tag, host, nullptr) {}
  void save_restore_state(TPlugStateStream*, bool) override {}
  void on_name_query(int, int, int, char*) override {}
  int on_event(int, std::intptr_t, int) override { return 0; }
  int on_param(int, int, int) override { return 0; }
  void unused_slot_7() override {}
  void unused_slot_8() override {}
  std::intptr_t unused_slot_9() override { return 0; }
  void unused_slot_10() override {}
  void unused_slot_11() override {}
  int unused_slot_12() override { return 0; }
  int unused_slot_13() override { return 0; }
  void on_new_tick() override {}
  void unused_slot_15() override {}
  void on_midi_in(std::int32_t& message) override { last_midi = message; }
  void unused_slot_17() override {}
  int unused_slot_18() override { return 0; }
  void unused_slot_19() override {}
  void destroy_and_free(std::uint32_t flags) override {
    this->~IdleCounter();
    if ((flags & kDestroyAndFree) != 0) ::operator delete (this, std::align_val_t{alignof(IdleCounter)});
  }
  void on_idle() override { ++idles; }

  int idles = 0;
  std::int32_t last_midi = 0;

 private:
  ~IdleCounter() = default;
};

// The host calls idle through slot 2 only: the idle flush runs from there, and the MIDI
// message arrives by reference as the host passes it.
TEST(PluginBaseSlots, HostIdleReachesOnIdleAndMidiArrivesByReference) {
  test_host::TestHost host([](TFruityPlugHost* h, TPluginTag tag) -> TFruityPlug* { return new IdleCounter(tag, h); });
  ASSERT_TRUE(host.create());
  auto* plugin = static_cast<IdleCounter*>(host.plugin());
  host.idle();
  host.idle();
  EXPECT_EQ(plugin->idles, 2);
  host.idle_slot_21();
  EXPECT_EQ(plugin->idles, 3);
  host.midi_in(0x00347F90);
  EXPECT_EQ(plugin->last_midi, 0x00347F90);
  // Tag, editor handle, mono-render flag and reserved block are checked before the info
  // record, which this plug-in does not fill.
  EXPECT_EQ(host.layout_problems(), "no info record after the host tag");
}

}  // namespace
}  // namespace velarion
