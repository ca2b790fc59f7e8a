#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_host.h"
#include "host_interface/fruity_plug.h"

namespace velarion::test_host {

// Project-state stream kept in memory. Reads hand out at most `read_limit` bytes per
// call; `endless` makes reads never run dry, as a broken stream might.
class MemoryStream final : public TPlugStateStream {
 public:
  std::string data;
  std::size_t read_position = 0;
  std::uint32_t read_limit = 1u << 30;
  bool endless = false;
  int write_calls = 0;
  int read_calls = 0;

  std::int32_t query_interface(const void*, void** object) override;
  std::uint32_t add_ref() override { return 1; }
  std::uint32_t release() override { return 1; }
  std::int32_t read(void* buffer, std::uint32_t length, std::uint32_t* read) override;
  std::int32_t write(const void* bytes, std::uint32_t length, std::uint32_t* written) override;
};

// Loads the bridge library the way FL Studio does (dlopen, or LoadLibrary on Windows,
// then CreatePlugInstance) and plays the host around it: records dispatcher calls,
// drives ticks and idle calls, injects transport changes and MIDI input. Every call
// into the plug-in goes through its raw slot number, as the host makes it, never
// through the C++ class, so a slot table laid out differently by the compiler fails
// here.
class TestHost {
 public:
  // Throws std::runtime_error when the library or its export cannot be loaded.
  explicit TestHost(const std::string& library_path);
  // Hosts a plug-in built into this program, made by `factory` as the library's export
  // would make it: for tests that hand the plug-in something its export cannot take.
  explicit TestHost(CreatePlugInstanceFn factory);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Creates the plug-in; false when CreatePlugInstance returned null.
  bool create(TPluginTag tag = 0x5EED);
  // Stops driving and asks the plug-in to destroy itself (slot 0), or, with
  // `through_destructor_slot`, destroys and frees it through slot 20 directly.
  void destroy(bool through_destructor_slot = false);
  // What the host reads from the object's memory (tag, info, no editor window, mono-render
  // flag clear, its reserved block as it left it) and the 64-byte alignment; empty when
  // all is as expected, else what is not.
  std::string layout_problems() const;
  // Writes `byte` over the host's reserved block in the object, as a host may.
  void fill_reserved(std::uint8_t byte);
  // The behaviour of the simple slots (1, 3, 4, 5, 6); empty when every one answers
  // as it should, else the first that does not.
  std::string slot_problems();
  TFruityPlug* plugin() { return instance; }
  FakeHost& host() { return fake_host; }

  void tick(int count = 1);
  // Idle as the host calls it (slot 2); `idle_slot_21` calls the C++ side's slot directly.
  void idle();
  void idle_slot_21();
  // Ticks and idle calls from two host threads, as FL Studio makes them.
  void start_driving(std::chrono::milliseconds tick_interval);
  void start_driving() { start_driving(drive_interval); }
  void stop_driving();
  bool driving() const { return drive_running.load(); }

  void set_sample_rate(std::int32_t hz);
  void set_playing(bool playing);
  void set_time_signature(std::int32_t a, std::int32_t b);
  void set_tempo(float bpm);
  std::intptr_t host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value);
  void midi_in(std::uint32_t message);

  std::string save_state();
  // Hands `stream` to the plug-in for restoring.
  void restore_state(MemoryStream& stream);

 private:
  void* library = nullptr;
  TPluginTag created_tag = 0;
  std::uint8_t reserved_fill = 0;
  CreatePlugInstanceFn create_instance = nullptr;
  FakeHost fake_host;
  TFruityPlug* instance = nullptr;
  std::mutex tick_mutex;  // the host never runs two ticks at once
  std::mutex midi_mutex;  // nor two MIDI input calls
  std::atomic<bool> drive_running{false};
  std::chrono::milliseconds drive_interval{2};
  std::thread tick_thread;
  std::thread idle_thread;
};

}  // namespace velarion::test_host
