#include "test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace velarion::test_host {

std::int32_t MemoryStream::write(const void* bytes, std::uint32_t length, std::uint32_t* written) {
  ++write_calls;
  data.append(static_cast<const char*>(bytes), length);
  if (written != nullptr) *written = length;
  return 0;
}

std::int32_t MemoryStream::read(void* buffer, std::uint32_t length, std::uint32_t* read) {
  ++read_calls;
  std::uint32_t n = std::min(length, read_limit);
  if (endless) {
    std::memset(buffer, 'x', n);
  } else {
    n = static_cast<std::uint32_t>(std::min<std::size_t>(n, data.size() - std::min(read_position, data.size())));
    std::memcpy(buffer, data.data() + read_position, n);
    read_position += n;
  }
  if (read != nullptr) *read = n;
  return 0;
}

TestHost::TestHost(const std::string& library_path) {
  library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    throw std::runtime_error("dlopen failed: " + std::string(error ? error : "unknown"));
  }
  create_instance = reinterpret_cast<CreatePlugInstanceFn>(::dlsym(library, "CreatePlugInstance"));
  if (create_instance == nullptr) {
    ::dlclose(library);
    throw std::runtime_error("CreatePlugInstance not exported");
  }
}

TestHost::~TestHost() {
  destroy();
  if (library != nullptr) ::dlclose(library);
}

bool TestHost::create(TPluginTag tag) {
  if (instance != nullptr) return true;
  instance = create_instance(&fake_host, tag);
  return instance != nullptr;
}

void TestHost::destroy() {
  stop_driving();
  // No tick or MIDI input may run while the plug-in goes away.
  std::scoped_lock lock(tick_mutex, midi_mutex);
  if (instance != nullptr) {
    instance->on_destroy();
    instance = nullptr;
  }
}

void TestHost::tick(int count) {
  for (int i = 0; i < count; ++i) {
    std::lock_guard lock(tick_mutex);
    if (instance != nullptr) instance->on_new_tick();
  }
}

void TestHost::idle() {
  if (instance != nullptr) instance->on_idle();
}

void TestHost::start_driving(std::chrono::milliseconds tick_interval) {
  if (drive_running.exchange(true)) return;
  drive_interval = tick_interval;
  tick_thread = std::thread([this, tick_interval] {
    while (drive_running.load()) {
      tick();
      std::this_thread::sleep_for(tick_interval);
    }
  });
  idle_thread = std::thread([this, tick_interval] {
    while (drive_running.load()) {
      idle();
      std::this_thread::sleep_for(tick_interval * 3);
    }
  });
}

void TestHost::stop_driving() {
  if (!drive_running.exchange(false)) return;
  if (tick_thread.joinable()) tick_thread.join();
  if (idle_thread.joinable()) idle_thread.join();
}

std::intptr_t TestHost::host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value) {
  return instance != nullptr ? instance->on_host_dispatch(id, index, value) : 0;
}

void TestHost::set_sample_rate(std::int32_t hz) { host_dispatch(FPD_SetSampleRate, 0, hz); }

void TestHost::set_playing(bool playing) { host_dispatch(FPD_SetPlaying, 0, playing ? 1 : 0); }

void TestHost::set_time_signature(std::int32_t a, std::int32_t b) {
  std::int32_t pair[2] = {a, b};
  host_dispatch(FPD_SetTimeSignature, 0, reinterpret_cast<std::intptr_t>(pair));
}

void TestHost::set_tempo(float bpm) {
  if (instance != nullptr) {
    instance->on_event(FPE_Tempo, static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(bpm)), 0);
  }
}

void TestHost::midi_in(std::uint32_t message) {
  std::lock_guard lock(midi_mutex);
  if (instance != nullptr) instance->on_midi_in(static_cast<std::int32_t>(message));
}

std::string TestHost::save_state() {
  MemoryStream stream;
  if (instance != nullptr) instance->save_restore_state(&stream, true);
  return stream.data;
}

void TestHost::restore_state(MemoryStream& stream) {
  if (instance != nullptr) instance->save_restore_state(&stream, false);
}

}  // namespace velarion::test_host
