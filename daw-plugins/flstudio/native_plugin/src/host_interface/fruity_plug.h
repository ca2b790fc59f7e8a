// Host interface between FL Studio and a native plug-in.
//
// This is our own minimal description of the host interface, written from what the
// bridge needs of it: the plug-in base class with its virtual slots in the host's
// order, the host object's dispatcher and its ids, the plug-in info record and the
// byte stream the host hands over for project state. The Windows and Linux builds use
// the same declarations: the slot table and the offsets the host reads are fixed by
// the host, not by the compiler (see TFruityPlug).
//
// The names stay at global scope, where the host's own declarations put them.
#pragma once

#include <cstdint>

// Opaque value the host gives each plug-in instance; passed back as the sender of
// every dispatcher call so the host knows which instance is talking.
using TPluginTag = std::intptr_t;

// Ids of the host dispatcher (plug-in to host).
inline constexpr std::intptr_t FHD_ActivateMIDI = 4;
inline constexpr std::intptr_t FHD_WantMIDIInput = 5;
inline constexpr std::intptr_t FHD_WantIdle = 13;
inline constexpr std::intptr_t FHD_AddNotesToPR = 17;
inline constexpr std::intptr_t FHD_GetPath = 29;
inline constexpr std::intptr_t FHD_SendSysEx = 41;
inline constexpr std::intptr_t FHD_LoadAudioClip = 42;
inline constexpr std::intptr_t FHD_GetProjectInfo = 61;
inline constexpr std::intptr_t FHD_PreviewKey = 65;
inline constexpr std::intptr_t FHD_GetContextInfo = 76;

// Ids the host sends to the plug-in's own dispatcher (host to plug-in).
inline constexpr std::intptr_t FPD_SetSampleRate = 4;      // value: sample rate in Hz
inline constexpr std::intptr_t FPD_SetPlaying = 12;        // value: non-zero while playing
inline constexpr std::intptr_t FPD_SetTimeSignature = 14;  // value: two int32 (see plug-in)
// The host asks every plug-in this id and expects the base part to answer 1.
inline constexpr std::intptr_t FPD_BaseAnswersOne = 50;

// Event ids of the event slot.
inline constexpr int FPE_Tempo = 0;  // value: bits of a 32-bit float, beats per minute

// 32-bit words of the host's reserved block in the plug-in object (TFruityPlug).
inline constexpr int kHostReservedWords = 32;

// Plug-in info flags.
inline constexpr std::int32_t FPF_Generator = 0x1;

// What the host reads about a plug-in. Filled by the plug-in, read by the host.
struct TFruityPlugInfo {
  std::int32_t sdk_version = 0;
  const char* long_name = nullptr;
  const char* short_name = nullptr;
  std::int32_t flags = 0;
  std::int32_t num_params = 0;
  std::int32_t default_polyphony = 0;
  std::int32_t num_out_controllers = 0;
  std::int32_t num_out_voices = 0;
  std::int32_t reserved[30] = {};
};

// The host side of the interface: everything a plug-in asks of the host goes
// through this one dispatcher. Buffers passed in `value` live only for the call.
class TFruityPlugHost {
 public:
  virtual std::intptr_t dispatcher(TPluginTag sender, std::intptr_t id, std::intptr_t index, std::intptr_t value) = 0;

 protected:
  ~TFruityPlugHost() = default;
};

// Byte stream for project state: the host hands over a COM stream, so the calls sit in
// its slots (the three object-lifetime slots first, then Read, then Write). Read and
// Write return 0 on success and report the byte count through the last argument; the
// plug-in only ever calls those two.
class TPlugStateStream {
 public:
  virtual std::int32_t query_interface(const void* interface_id, void** object) = 0;               // 0
  virtual std::uint32_t add_ref() = 0;                                                             // 1
  virtual std::uint32_t release() = 0;                                                             // 2
  virtual std::int32_t read(void* buffer, std::uint32_t length, std::uint32_t* read) = 0;          // 3
  virtual std::int32_t write(const void* data, std::uint32_t length, std::uint32_t* written) = 0;  // 4

 protected:
  ~TPlugStateStream() = default;
};

// The plug-in as the host sees it. The slot order is the host's calling contract,
// so declarations must not be reordered; slots the bridge has no use for keep their
// place under neutral names.
//
// The data fields up to `reserved` are the host's too: it reads `host_tag` and `info`
// right after the slot-table pointer (offsets 8 and 16 on a 64-bit build), the editor
// window handle at 24 and the mono-render flag at 32, and the reserved block after them
// is the host's to use. A plug-in keeps its own data after that block only.
//
// The host calls idle through slot 2 (`idle_public`); the base class forwards it to
// `on_idle`, the C++ side's own idle slot (21). MIDI input (slot 16) takes the message
// by reference, as the host passes it: a pointer to the 32-bit message.
//
// Slot 20 is the host's one destructor slot, with the deleting destructor's calling
// form: a flags word whose bit 0 asks for the memory to be freed as well. It is an
// ordinary virtual call here, never a C++ virtual destructor: g++ gives a virtual
// destructor two slots, which would move `on_idle` to 22, where the host never calls.
class TFruityPlug {
 public:
  TPluginTag host_tag = 0;
  TFruityPlugInfo* info = nullptr;
  // Set by a plug-in that has an editor window; the bridge has none, so it stays null.
  void* editor_handle = nullptr;
  // Non-zero when the plug-in renders in mono; the bridge renders nothing.
  std::int32_t mono_render = 0;
  std::int32_t reserved[kHostReservedWords] = {};

  virtual void on_destroy() = 0;  // 0
  virtual std::intptr_t on_host_dispatch(std::intptr_t id, std::intptr_t index,
                                         std::intptr_t value) = 0;                    // 1
  virtual void idle_public() = 0;                                                     // 2
  virtual void save_restore_state(TPlugStateStream* stream, bool save) = 0;           // 3
  virtual void on_name_query(int section, int index, int value, char* out_text) = 0;  // 4
  virtual int on_event(int event_id, std::intptr_t value, int flags) = 0;             // 5
  virtual int on_param(int index, int value, int flags) = 0;                          // 6
  virtual void unused_slot_7() = 0;                                                   // 7
  virtual void unused_slot_8() = 0;                                                   // 8
  virtual std::intptr_t unused_slot_9() = 0;                                          // 9
  virtual void unused_slot_10() = 0;                                                  // 10
  virtual void unused_slot_11() = 0;                                                  // 11
  virtual int unused_slot_12() = 0;                                                   // 12
  virtual int unused_slot_13() = 0;                                                   // 13
  virtual void on_new_tick() = 0;                                                     // 14
  virtual void unused_slot_15() = 0;                                                  // 15
  virtual void on_midi_in(std::int32_t& message) = 0;                                 // 16
  virtual void unused_slot_17() = 0;                                                  // 17
  virtual int unused_slot_18() = 0;                                                   // 18
  virtual void unused_slot_19() = 0;                                                  // 19
  virtual void destroy_and_free(std::uint32_t flags) = 0;                             // 20
  virtual void on_idle() = 0;                                                         // 21

 protected:
  // Not virtual: destruction goes through slot 20 only.
  ~TFruityPlug() = default;
};

// Bit 0 of slot 20's flags: free the memory after destruction.
inline constexpr std::uint32_t kDestroyAndFree = 1;

// Base class that plug-ins derive from: keeps the host object and module handle,
// answers the dispatcher ids every plug-in shares and owns the teardown path.
class TCPPFruityPlug : public TFruityPlug {
 public:
  TCPPFruityPlug(TPluginTag tag, TFruityPlugHost* host, void* module_handle);

  // Releases the base's resources, then deletes the object through slot 20.
  void on_destroy() override;
  std::intptr_t on_host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value) override;
  // The host's idle call, handed on to `on_idle`.
  void idle_public() override;

 protected:
  ~TCPPFruityPlug() = default;

  TFruityPlugHost* plug_host = nullptr;
  void* module = nullptr;
};

// Signature of the single export the host looks up after loading the module.
#if defined(_WIN32) && !defined(_WIN64)
#define VELARION_HOST_CALL __stdcall
#else
#define VELARION_HOST_CALL
#endif
using CreatePlugInstanceFn = TFruityPlug*(VELARION_HOST_CALL*)(TFruityPlugHost* host, TPluginTag tag);
