/*
 * Loads the plug-in and calls it the way the host does, by slot number through the object's table
 * rather than through its C++ class. create() makes the single instance, the other calls reach it
 * through call_slot() and skip it while there is none, and destroy() must come before the library
 * is unloaded. Ticks and MIDI input hold separate mutexes, so they may overlap each other but not
 * the teardown. Two optional threads tick and idle it, and the two check methods return the first
 * problem found, or empty text.
 */
#include "test_host.h"

#ifdef _WIN32
#include <objidl.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace velarion::test_host {

namespace {

// The host's slot numbers (the table in fruity_plug.h).
enum Slot : int {
  kDestroy = 0,
  kDispatch = 1,
  kIdlePublic = 2,
  kSaveRestore = 3,
  kNameQuery = 4,
  kEvent = 5,
  kParam = 6,
  kTick = 14,
  kMidiIn = 16,
  kDestructor = 20,
  kIdle = 21,
};

// The host's fields after the slot-table pointer (a 64-bit build's offsets).
constexpr std::size_t kTagOffset = sizeof(void*);
constexpr std::size_t kInfoOffset = 2 * sizeof(void*);
constexpr std::size_t kEditorOffset = 3 * sizeof(void*);
constexpr std::size_t kMonoRenderOffset = 4 * sizeof(void*);
// On a 64-bit build the flag sits at 32 and the block at 36, with no padding between them.
constexpr std::size_t kReservedOffset = kMonoRenderOffset + sizeof(std::int32_t);
constexpr std::size_t kReservedBytes = ::kHostReservedWords * sizeof(std::int32_t);

// Calls slot `slot` of `object`'s table with the object as the first argument, which
// is how both 64-bit calling conventions pass it to a member function.
template <typename Result, typename... Args>
Result call_slot(TFruityPlug* object, Slot slot, Args... args) {
  using Function = Result (*)(TFruityPlug*, Args...);
  // memcpy reads the table pointer and the entry without casting between unrelated pointer types.
  // Args is deduced from the call, so callers must pass the exact width the slot expects: a bare 0
  // travels as an int.
  void* const* table = nullptr;
  std::memcpy(&table, static_cast<const void*>(object), sizeof(table));
  Function function = nullptr;
  std::memcpy(&function, &table[slot], sizeof(function));
  return function(object, args...);
}

// Copies the field out by byte offset, so the read depends neither on alignment nor on the class
// the object really has.
template <typename Field>
Field field_at(const TFruityPlug* object, std::size_t offset) {
  Field value{};
  std::memcpy(&value, reinterpret_cast<const char*>(object) + offset, sizeof(value));
  return value;
}

}  // namespace

std::int32_t MemoryStream::query_interface(const void*, void** object) {
  if (object != nullptr) *object = nullptr;
  return static_cast<std::int32_t>(0x80004002u);  // no other interface
}

std::int32_t MemoryStream::write(const void* bytes, std::uint32_t length, std::uint32_t* written) {
  ++write_calls;
  data.append(static_cast<const char*>(bytes), length);
  if (written != nullptr) *written = length;
  return 0;
}

// Hands out at most read_limit bytes a call, to show a reader short reads: 10 bytes with a limit
// of 4 arrive as 4, 4, 2 and then 0. The end is reported as success with zero bytes; an endless
// stream never gets there.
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

TestHost::TestHost(CreatePlugInstanceFn factory) : create_instance(factory) {}

#ifdef _WIN32

TestHost::TestHost(const std::string& library_path) {
  const HMODULE module = ::LoadLibraryA(library_path.c_str());
  if (module == nullptr) {
    throw std::runtime_error("LoadLibrary failed with error " + std::to_string(::GetLastError()));
  }
  library = module;
  const FARPROC entry = ::GetProcAddress(module, "CreatePlugInstance");
  // A constructor that throws gets no destructor call, so the library has to be released here.
  if (entry == nullptr) {
    ::FreeLibrary(module);
    throw std::runtime_error("CreatePlugInstance not exported");
  }
  std::memcpy(&create_instance, &entry, sizeof(create_instance));
}

TestHost::~TestHost() {
  // The instance's code lives in the library, so it has to go first.
  destroy();
  if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

#else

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

#endif

bool TestHost::create(TPluginTag tag) {
  // An existing instance is kept and the new tag ignored.
  if (instance != nullptr) return true;
  instance = create_instance(&fake_host, tag);
  created_tag = tag;
  // layout_problems() expects the reserved block of a new object to be zero.
  reserved_fill = 0;
  return instance != nullptr;
}

void TestHost::destroy(bool through_destructor_slot) {
  // This comes before the locks: the tick thread needs tick_mutex to finish, so joining it while
  // holding that mutex would deadlock. The idle thread takes no lock and is kept out by this join
  // alone.
  stop_driving();
  // No tick or MIDI input may run while the plug-in goes away.
  std::scoped_lock lock(tick_mutex, midi_mutex);
  if (instance != nullptr) {
    if (through_destructor_slot) {
      call_slot<void>(instance, kDestructor, ::kDestroyAndFree);
    } else {
      call_slot<void>(instance, kDestroy);
    }
    // With the pointer cleared, a second destroy() does nothing and later calls are skipped.
    instance = nullptr;
  }
}

std::string TestHost::layout_problems() const {
  if (instance == nullptr) return "no plug-in";
  if (reinterpret_cast<std::uintptr_t>(instance) % 64 != 0) return "instance not 64-byte aligned";
  if (field_at<TPluginTag>(instance, kTagOffset) != created_tag) return "host tag not right after the slot table";
  if (field_at<void*>(instance, kEditorOffset) != nullptr) return "an editor window handle where the bridge has none";
  if (field_at<std::int32_t>(instance, kMonoRenderOffset) != 0) return "the mono-render flag is set";
  const auto* reserved = reinterpret_cast<const unsigned char*>(instance) + kReservedOffset;
  // A byte that differs from the last fill means the plug-in wrote into memory the host owns.
  for (std::size_t i = 0; i < kReservedBytes; ++i) {
    if (reserved[i] != reserved_fill) return "the host's reserved block was changed at byte " + std::to_string(i);
  }
  const auto* info = field_at<const TFruityPlugInfo*>(instance, kInfoOffset);
  if (info == nullptr) return "no info record after the host tag";
  if (info->sdk_version != 1) return "info: sdk version " + std::to_string(info->sdk_version);
  if (info->long_name == nullptr || std::string(info->long_name) != "Velarion AI Bridge") return "info: long name";
  if (info->short_name == nullptr || std::string(info->short_name) != "Velarion") return "info: short name";
  if (info->flags != 0x204060) return "info: flags " + std::to_string(info->flags);
  return "";
}

void TestHost::fill_reserved(std::uint8_t byte) {
  if (instance == nullptr) return;
  std::memset(reinterpret_cast<unsigned char*>(instance) + kReservedOffset, byte, kReservedBytes);
  reserved_fill = byte;
}

std::string TestHost::slot_problems() {
  if (instance == nullptr) return "no plug-in";
  if (call_slot<std::intptr_t>(instance, kDispatch, std::intptr_t{50}, std::intptr_t{0}, std::intptr_t{0}) != 1) {
    return "slot 1: id 50 does not answer 1";
  }
  if (call_slot<std::intptr_t>(instance, kDispatch, std::intptr_t{0}, std::intptr_t{0}, std::intptr_t{0}) != 0) {
    return "slot 1: id 0 does not answer 0";
  }
  // Filled beforehand, so an untouched buffer is told from an emptied one. The second call checks
  // that a null buffer is tolerated.
  char name[4] = {'x', 'y', 'z', '\0'};
  call_slot<void>(instance, kNameQuery, 0, 0, 0, name);
  call_slot<void>(instance, kNameQuery, 0, 0, 0, static_cast<char*>(nullptr));
  if (name[0] != '\0') return "slot 4: the name text is not emptied";
  // The tempo travels as the raw bits of a float in an integer: 120.0f is 0x42F00000.
  const auto tempo_bits = static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(120.0f));
  if (call_slot<int>(instance, kEvent, 0, tempo_bits, 0) != 0) return "slot 5: the tempo event does not answer 0";
  if (call_slot<int>(instance, kParam, 0, 77, 2) != 77) return "slot 6: flags 2 does not return the value";
  if (call_slot<int>(instance, kParam, 0, 77, 0) != 0) return "slot 6: flags 0 does not return 0";
  call_slot<void>(instance, kSaveRestore, static_cast<TPlugStateStream*>(nullptr), true);
  const std::string saved = save_state();
  // The comparison is with exact text, so an instance restored to another state fails it.
  if (saved != R"({"tcp_port":9885,"version":2})") return "slot 3: saved " + saved;
#ifdef _WIN32
  // The host hands over a COM stream: the plug-in must find Write and Read in its slots.
  IStream* com_stream = nullptr;
  if (::CreateStreamOnHGlobal(nullptr, TRUE, &com_stream) != S_OK) return "no COM stream";
  call_slot<void>(instance, kSaveRestore, reinterpret_cast<TPlugStateStream*>(com_stream), true);
  STATSTG stat{};
  com_stream->Stat(&stat, STATFLAG_NONAME);
  std::string written(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
  LARGE_INTEGER start{};
  // Writing left the stream at its end, so it is rewound before reading, and again before the
  // plug-in restores from it.
  com_stream->Seek(start, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  com_stream->Read(written.data(), static_cast<ULONG>(written.size()), &got);
  com_stream->Seek(start, STREAM_SEEK_SET, nullptr);
  call_slot<void>(instance, kSaveRestore, reinterpret_cast<TPlugStateStream*>(com_stream), false);
  com_stream->Release();
  if (written != saved) return "slot 3: the COM stream got " + written;
#endif
  return "";
}

void TestHost::tick(int count) {
  for (int i = 0; i < count; ++i) {
    // The lock is taken per tick, so destroy() can come between two ticks of a long run; the rest
    // then find no instance.
    std::lock_guard lock(tick_mutex);
    if (instance != nullptr) call_slot<void>(instance, kTick);
  }
}

void TestHost::idle() {
  if (instance != nullptr) call_slot<void>(instance, kIdlePublic);
}

void TestHost::idle_slot_21() {
  if (instance != nullptr) call_slot<void>(instance, kIdle);
}

void TestHost::start_driving(std::chrono::milliseconds tick_interval) {
  // A second start while running is ignored, new interval included.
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
      // With a 2 ms interval, idle calls come about every 6 ms.
      std::this_thread::sleep_for(tick_interval * 3);
    }
  });
}

void TestHost::stop_driving() {
  // Waits out the current sleeps, up to about three intervals. It must not be called from a
  // driving thread, for example by a hook inside a tick, since a thread cannot join itself.
  if (!drive_running.exchange(false)) return;
  if (tick_thread.joinable()) tick_thread.join();
  if (idle_thread.joinable()) idle_thread.join();
}

std::intptr_t TestHost::host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value) {
  return instance != nullptr ? call_slot<std::intptr_t>(instance, kDispatch, id, index, value) : 0;
}

void TestHost::set_sample_rate(std::int32_t hz) { host_dispatch(FPD_SetSampleRate, 0, hz); }

void TestHost::set_playing(bool playing) { host_dispatch(FPD_SetPlaying, 0, playing ? 1 : 0); }

void TestHost::set_time_signature(std::int32_t a, std::int32_t b) {
  // The pair lives on this stack, so its address is valid just for the call.
  std::int32_t pair[2] = {a, b};
  host_dispatch(FPD_SetTimeSignature, 0, reinterpret_cast<std::intptr_t>(pair));
}

void TestHost::set_tempo(float bpm) {
  if (instance != nullptr) {
    call_slot<int>(instance, kEvent, FPE_Tempo, static_cast<std::intptr_t>(std::bit_cast<std::uint32_t>(bpm)), 0);
  }
}

void TestHost::midi_in(std::uint32_t message) {
  // This mutex is not the tick's, so input may arrive while a tick runs.
  std::lock_guard lock(midi_mutex);
  // The host passes the message by reference: the slot gets its address.
  auto value = static_cast<std::int32_t>(message);
  if (instance != nullptr) call_slot<void>(instance, kMidiIn, &value);
}

std::string TestHost::save_state() {
  MemoryStream stream;
  if (instance != nullptr) call_slot<void>(instance, kSaveRestore, static_cast<TPlugStateStream*>(&stream), true);
  return stream.data;
}

void TestHost::restore_state(MemoryStream& stream) {
  if (instance != nullptr) call_slot<void>(instance, kSaveRestore, static_cast<TPlugStateStream*>(&stream), false);
}

}  // namespace velarion::test_host
