/*
 * Calls the host's dispatcher with ids whose behaviour is uncertain, turns a fault or exception in
 * such a call into a flag, and reports the findings as JSON replies. Both request handlers go
 * through guarded_dispatch to the platform's call_guarded: a vectored exception handler on
 * Windows, signal handlers and a jump elsewhere. Results that stand for text are treated as
 * untrusted addresses and read by read_string, which has the kernel copy the bytes, so a bad
 * address is a failed read and not a fault. The call and its fault handler share a pointer to the
 * resume point, which must be set only after that point is saved and cleared before the calling
 * frame ends.
 */
#include "diagnostics.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csetjmp>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "request_protocol.h"
#include "velarion_plugin.h"

namespace velarion {

namespace {

// Both the size of a text buffer, which leaves 511 characters and a terminator, and the most units
// read_string fetches in one read.
constexpr int kStringBuffer = 512;

// Names of the dispatcher ids 0..87; 68 has none. Id 26 is known to the host but has
// no public name; it is listed so the sweep leaves it alone.
constexpr std::array<std::string_view, 88> kFhdNames{"FHD_ParamMenu",
                                                     "FHD_GetParamMenuFlags",
                                                     "FHD_EditorResized",
                                                     "FHD_NamesChanged",
                                                     "FHD_ActivateMIDI",
                                                     "FHD_WantMIDIInput",
                                                     "FHD_WantMIDITick",
                                                     "FHD_LocatePlugin",
                                                     "FHD_KillAutomation",
                                                     "FHD_SetNumPresets",
                                                     "FHD_SetNewName",
                                                     "FHD_VSTiIdle",
                                                     "FHD_SelectChanSample",
                                                     "FHD_WantIdle",
                                                     "FHD_LocateDataFile",
                                                     "FHD_ShowPlugSelector",
                                                     "FHD_TicksToTime",
                                                     "FHD_AddNotesToPR",
                                                     "FHD_GetParamMenuEntry",
                                                     "FHD_MsgBox",
                                                     "FHD_NoteOn",
                                                     "FHD_NoteOff",
                                                     "FHD_OnHint_Direct",
                                                     "FHD_SetNewColor",
                                                     "FHD_GetInstance",
                                                     "FHD_KillIntCtrl",
                                                     "FHD_Unnamed26",
                                                     "FHD_SetNumParams",
                                                     "FHD_PackDataFile",
                                                     "FHD_GetPath",
                                                     "FHD_SetLatency",
                                                     "FHD_CallDownloader",
                                                     "FHD_EditSample",
                                                     "FHD_SetThreadSafe",
                                                     "FHD_SmartDisable",
                                                     "FHD_SetUID",
                                                     "FHD_GetMixingTime",
                                                     "FHD_GetPlaybackTime",
                                                     "FHD_GetSelTime",
                                                     "FHD_GetTimeMul",
                                                     "FHD_Captionize",
                                                     "FHD_SendSysEx",
                                                     "FHD_LoadAudioClip",
                                                     "FHD_LoadInChannel",
                                                     "FHD_ShowInBrowser",
                                                     "FHD_DebugLogMsg",
                                                     "FHD_GetMainFormHandle",
                                                     "FHD_GetProjDataPath",
                                                     "FHD_SetDirty",
                                                     "FHD_AddToRecent",
                                                     "FHD_GetNumInOut",
                                                     "FHD_GetInName",
                                                     "FHD_GetOutName",
                                                     "FHD_ShowEditor",
                                                     "FHD_FloatAutomation",
                                                     "FHD_ShowSettings",
                                                     "FHD_NoteOnOff",
                                                     "FHD_ShowPicker",
                                                     "FHD_GetIdleOverflow",
                                                     "FHD_ModalIdle",
                                                     "FHD_RenderProject",
                                                     "FHD_GetProjectInfo",
                                                     "FHD_ForceDetached",
                                                     "FHD_StartDrag",
                                                     "FHD_EndDrag",
                                                     "FHD_PreviewKey",
                                                     "FHD_RenderWindowBitmap",
                                                     "FHD_UpdateStealKBFocus",
                                                     "",
                                                     "FHD_GetPluginMenuMode",
                                                     "FHD_OpenTool",
                                                     "FHD_GetPathManager",
                                                     "FHD_RegisterSideInput",
                                                     "FHD_RegisterSideOutput",
                                                     "FHD_ReportError",
                                                     "FHD_ShowStandardParamMenu",
                                                     "FHD_GetContextInfo",
                                                     "FHD_SetContextInfo",
                                                     "FHD_GetExternalMedia",
                                                     "FHD_Transport",
                                                     "FHD_DownloadMissing",
                                                     "FHD_DownloadFinished",
                                                     "FHD_DebugBuild",
                                                     "FHD_PickVoiceColor",
                                                     "FHD_GetColorRGBValue",
                                                     "FHD_ShowException",
                                                     "FHD_GetTranslationMoFile",
                                                     "FHD_PresetSelected"};

// The position is the id that ci_name and the sweep look up, so a new name must go at its own
// index.
constexpr std::array<std::string_view, 13> kCiNames{
    "CI_TrackName",      "CI_TrackIndex",     "CI_TrackColor",       "CI_TrackSelected", "CI_TrackFocused",
    "CI_TrackIsOutput",  "CI_TrackVolume",    "CI_TrackPan",         "CI_TrackMuteSolo", "CI_TrackSendCount",
    "CI_TrackSendLevel", "CI_TrackMaxVolume", "CI_TrackMaxSendLevel"};

// Known ids that are harmless to call with zero arguments; every other known id is
// skipped by the sweep because it acts (opens dialogs, writes notes, sends SysEx).
constexpr std::array<std::int32_t, 12> kSafeProbeIds{2, 3, 24, 27, 30, 33, 34, 39, 46, 50, 58, 69};

// The position is the index passed to FHD_GetProjectInfo, and the text is the key in the reply:
// reordering the list would put values under the wrong keys.
constexpr std::array<std::string_view, 5> kProjectInfoKeys{"title", "author", "comments", "url", "filename"};

// The range is tested before the table is indexed. An empty name counts as unknown, so 68 gives
// false although it lies inside the table, while 26 gives true through its placeholder.
bool fhd_known(std::int64_t id) {
  return id >= 0 && id < static_cast<std::int64_t>(kFhdNames.size()) && !kFhdNames[id].empty();
}

#ifdef _WIN32

// Reads `length` bytes at `address` through the kernel; false when any is unreadable.
bool read_memory(std::uintptr_t address, void* into, std::size_t length) {
  // Going through ReadProcessMemory on our own process makes an unmapped address a false return
  // where a plain load would fault. The count is compared as well, so a short copy never passes
  // for a full one.
  SIZE_T got = 0;
  return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address), into, length, &got) &&
         got == length;
}

std::size_t page_size() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

// The hardware faults a guarded call survives. A stack overflow is not among them: its
// guard page is spent, and the thread could not take a second one.
bool is_fault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return true;
    default:
      return false;
  }
}

// One guarded call in progress: the thread making it and where it resumes after a fault.
// The context is captured just before the call; resuming there returns from the capture a
// second time, with `faulted` set.
struct FaultGuard {
  CONTEXT resume{};
  DWORD thread = 0;
  // Written by on_fault and read after the capture returns a second time. Without volatile the
  // compiler could assume it still holds the false set in this function and drop the test.
  volatile bool faulted = false;
};

// Guarded calls are made one at a time (they run on the host's tick); the handler acts
// only on the thread of the one in progress.
std::mutex guard_mutex;
// Points into the stack frame of call_guarded, so it is non-null only while the host's call runs
// there. It is atomic because on_fault may run on any thread of the process.
std::atomic<FaultGuard*> armed_guard{nullptr};

// A vectored handler sees the exceptions of every thread, so anything that is not a listed fault
// on the guarded thread is passed on untouched. C++ exceptions are passed on too, and reach the
// catch in call_guarded.
LONG CALLBACK on_fault(EXCEPTION_POINTERS* exception) {
  FaultGuard* guard = armed_guard.load();
  if (guard == nullptr || guard->thread != ::GetCurrentThreadId() ||
      !is_fault(exception->ExceptionRecord->ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // Disarmed before resuming, so a later fault on this thread takes the normal route and does not
  // jump back to the same point again.
  armed_guard.store(nullptr);
  guard->faulted = true;
  *exception->ContextRecord = guard->resume;
  // Execution continues from the context just replaced, which is the return of RtlCaptureContext
  // in call_guarded and not the faulting instruction.
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Kept out of line so that the guarded frame holds nothing the host's call could change
// in registers the resumed context brings back.
__attribute__((noinline)) std::intptr_t call_host(TFruityPlugHost* host, TPluginTag tag, std::intptr_t id,
                                                  std::intptr_t index, std::intptr_t value) {
  return host->dispatcher(tag, id, index, value);
}

// The code after the capture runs once for a call that returns and a second time after a fault.
// The first pass arms the guard and calls the host; the second finds `faulted` set and takes the
// else branch. A return, a C++ exception and a caught fault all come out at the removal of the
// handler.
GuardedResult call_guarded(TFruityPlugHost* host, TPluginTag tag, std::intptr_t id, std::intptr_t index,
                           std::intptr_t value) {
  std::lock_guard lock(guard_mutex);
  // Registered for the call only: a handler left behind would be called into after the
  // host unloads the DLL.
  void* const handler = ::AddVectoredExceptionHandler(1, &on_fault);
  // Without a handler the host is not called at all. The caller sees the same outcome as after a
  // fault, so `crashed` means that there is no usable result, not that the call was made.
  if (handler == nullptr) return GuardedResult{0, true};
  FaultGuard guard;
  // Must be set before the guard is armed, since on_fault compares it with the faulting thread.
  guard.thread = ::GetCurrentThreadId();
  GuardedResult outcome{0, false};
  ::RtlCaptureContext(&guard.resume);
  if (!guard.faulted) {
    // Armed only after the context has been captured: a fault taken earlier would resume into an
    // empty context.
    armed_guard.store(&guard);
    try {
      outcome.result = static_cast<std::int64_t>(call_host(host, tag, id, index, value));
    } catch (...) {
      // An exception thrown by the host is reported like a fault, with the result left at 0.
      outcome.crashed = true;
    }
    armed_guard.store(nullptr);
  } else {
    outcome = GuardedResult{0, true};
  }
  ::RemoveVectoredExceptionHandler(handler);
  return outcome;
}

#else

// Reads `length` bytes at `address` through the kernel; false when any is unreadable.
bool read_memory(std::uintptr_t address, void* into, std::size_t length) {
  // process_vm_readv on our own pid returns the number of bytes copied, or -1 for a bad address.
  // Either a short count or -1 differs from `length` and gives false.
  iovec local{into, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

constexpr std::array<int, 4> kFaultSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// The handlers that were there before ours, by the index of the signal in kFaultSignals.
std::array<struct sigaction, kFaultSignals.size()> previous_handlers{};
// Where a fault on this thread jumps to; null while the thread makes no guarded call.
thread_local sigjmp_buf* fault_jump = nullptr;

// The jump pointer is thread-local and the kernel delivers a hardware fault to the thread that
// caused it, so only a thread inside call_guarded jumps. A fault on another thread falls through
// to the earlier handler.
void on_fault_signal(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = fault_jump; jump != nullptr) {
    // Cleared before the jump, so a later fault outside a guarded call goes to the earlier handler
    // and not into a frame that may be gone.
    fault_jump = nullptr;
    ::siglongjmp(*jump, 1);
  }
  // Not a guarded call's fault: it goes where it went before (a sanitizer's report, or the
  // default action once the faulting instruction runs again).
  for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
    if (kFaultSignals[i] != signal) continue;
    const struct sigaction& previous = previous_handlers[i];
    // SA_SIGINFO tells which of the two handler members is the valid one, so it has to be tested
    // first. SIG_IGN is treated like SIG_DFL below: an ignored fault would return to the same
    // instruction and raise the signal again.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
    } else {
      ::signal(signal, SIG_DFL);
    }
    return;
  }
}

// Puts the earlier handlers back when the module is unloaded, where ours is still the
// one in place: a handler left behind would be called into after its code is gone.
struct FaultHandlers {
  // Stays false when no guarded call was ever made, and the destructor then leaves the process's
  // signal handlers alone.
  bool installed = false;

  ~FaultHandlers() {
    if (!installed) return;
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
      struct sigaction current {};
      // sa_sigaction has a meaning only with SA_SIGINFO set, hence the order of the tests. If
      // someone else has installed a handler over ours, it stays.
      if (::sigaction(kFaultSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
          current.sa_sigaction == &on_fault_signal) {
        ::sigaction(kFaultSignals[i], &previous_handlers[i], nullptr);
      }
    }
  }
};
FaultHandlers fault_handlers;

// Runs on the first guarded call, and only once. A second run would save on_fault_signal as its
// own predecessor, and an unguarded fault would then call it over and over.
void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_fault_signal;
    // SA_SIGINFO selects the three-argument handler and lets the destructor recognise it.
    // SA_ONSTACK runs it on the thread's alternate stack where one has been set up.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kFaultSignals.size(); ++i) {
      ::sigaction(kFaultSignals[i], &action, &previous_handlers[i]);
    }
    fault_handlers.installed = true;
  });
}

// sigsetjmp returns 0 the first time and the call goes ahead. After a fault, on_fault_signal jumps
// back and it returns 1, which ends here with result 0 and `crashed` set. No lock is needed,
// because the jump pointer belongs to the thread.
GuardedResult call_guarded(TFruityPlugHost* host, TPluginTag tag, std::intptr_t id, std::intptr_t index,
                           std::intptr_t value) {
  install_fault_handlers();
  sigjmp_buf jump;
  // The signal mask is saved too: the jump leaves the handler with the fault's signal
  // still blocked, which the restored mask lifts.
  if (sigsetjmp(jump, 1) != 0) return GuardedResult{0, true};
  // Set only once sigsetjmp has filled the buffer, since the handler jumps to whatever this points
  // at.
  fault_jump = &jump;
  GuardedResult outcome{0, false};
  try {
    outcome.result = static_cast<std::int64_t>(host->dispatcher(tag, id, index, value));
  } catch (...) {
    outcome.crashed = true;
  }
  // Reached after a normal return and after a caught exception. The buffer lives in this frame, so
  // the pointer must not outlast it.
  fault_jump = nullptr;
  return outcome;
}

#endif

// Reads `unit`-byte units up to a zero unit, page by page so a string ending just
// before an unmapped page is still read.
template <typename Unit, typename Store>
int read_string(std::uintptr_t address, int capacity, Store store) {
  // Returns the number of units before the zero, or -1 when a read fails, even if earlier pages
  // were read. With no zero in reach it stops at capacity - 1 units, which leaves the caller room
  // for a terminator.
  if (capacity <= 0) return -1;
  const std::size_t page = page_size();
  int copied = 0;
  std::uintptr_t at = address;
  while (copied < capacity - 1) {
    const std::size_t to_page_end = page - (at % page);
    // Each read stops at the page end, the chunk size or the space left, whichever comes first.
    // With 4096-byte pages, a char string at page offset 4090 and capacity 512 is read as 6 units,
    // and the next read starts on the new page only if no zero was among them. The minimum of 1
    // keeps the loop moving when a wide unit straddles the boundary and less than one unit fits
    // before it.
    const std::size_t units = std::min<std::size_t>(std::max<std::size_t>(to_page_end / sizeof(Unit), 1),
                                                    std::min<std::size_t>(kStringBuffer, capacity - 1 - copied));
    Unit chunk[kStringBuffer];
    if (!read_memory(at, chunk, units * sizeof(Unit))) return -1;
    for (std::size_t i = 0; i < units; ++i) {
      if (chunk[i] == 0) return copied;
      store(copied++, chunk[i]);
    }
    at += units * sizeof(Unit);
  }
  return copied;
}

// `ok` tells an unreadable address from an empty string, as both return empty text. Longer text is
// cut at 511 characters.
std::string read_ansi_text(std::uintptr_t address, bool& ok) {
  char buffer[kStringBuffer];
  const int n = read_ansi_guarded(address, buffer, kStringBuffer);
  ok = n >= 0;
  return ok ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Same contract as read_ansi_text, for UTF-16 input that comes back as ASCII with question marks.
std::string read_wide_text(std::uintptr_t address, bool& ok) {
  char buffer[kStringBuffer];
  const int n = read_wide_guarded(address, buffer, kStringBuffer);
  ok = n >= 0;
  return ok ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Limiting the value to the target's range first means the caller's cast to 32 bits cannot wrap:
// 4294967296 becomes 2147483647, not 0.
std::int64_t clamp_param(const json& params, const char* key, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  return std::clamp(read_int_param(params, key, fallback), low, high);
}

}  // namespace

// Ids without a name still get a distinct label: 68 gives FHD_UNKNOWN_68 and 300 gives
// FHD_UNKNOWN_300.
std::string fhd_name(std::int32_t id) {
  if (fhd_known(id)) return std::string(kFhdNames[id]);
  return "FHD_UNKNOWN_" + std::to_string(id);
}

// The names cover 0 to 12, so 13 gives CI_UNKNOWN_13.
std::string ci_name(std::int32_t n) {
  if (n >= 0 && n < static_cast<std::int32_t>(kCiNames.size())) return std::string(kCiNames[n]);
  return "CI_UNKNOWN_" + std::to_string(n);
}

// The entry point for code outside the unnamed namespace, the same on both platforms. Test
// `crashed` before using `result`, which is 0 after a failed call but may also be 0 after a good
// one.
GuardedResult guarded_dispatch(TFruityPlugHost* host, TPluginTag tag, std::intptr_t id, std::intptr_t index,
                               std::intptr_t value) {
  return call_guarded(host, tag, id, index, value);
}

int read_ansi_guarded(std::uintptr_t address, char* buffer, int capacity) {
  // Checked here as well as in read_string, because the next line already writes to the buffer.
  if (capacity <= 0) return -1;
  buffer[0] = '\0';
  const int n = read_string<char>(address, capacity, [&](int i, char c) { buffer[i] = c; });
  // The length is at most capacity - 1, so the terminator fits. On failure it goes to index 0,
  // which hides any characters stored before the unreadable page.
  buffer[n < 0 ? 0 : n] = '\0';
  return n;
}

int read_wide_guarded(std::uintptr_t address, char* buffer, int capacity) {
  if (capacity <= 0) return -1;
  buffer[0] = '\0';
  // Units from 128 up become a question mark, so the output is plain ASCII with one byte per unit.
  // A unit of 0xE9 gives one mark, and a surrogate pair gives two.
  const int n = read_string<char16_t>(address, capacity,
                                      [&](int i, char16_t u) { buffer[i] = u < 128 ? static_cast<char>(u) : '?'; });
  buffer[n < 0 ? 0 : n] = '\0';
  return n;
}

// Runs four sweeps (dispatcher ids, context info, paths, project info) and answers with all of
// them in one reply. Each host call is guarded on its own, so a fault marks one entry and the
// sweep goes on.
void handle_probe_dispatcher(VelarionPlugin& plugin, const ReplyTo& to, const json& params) {
  TFruityPlugHost* host = plugin.host();
  if (host == nullptr) {
    send_error(plugin, to, "Host interface not available");
    return;
  }
  // The requested ranges are cut to 0..500 here and 0..100 below, which bounds the number of host
  // calls per request. A minimum above the maximum, say 400 with the default 300, runs no calls
  // and leaves an empty array. The reply gives the limits after cutting.
  const std::int64_t fhd_min = std::max<std::int64_t>(read_int_param(params, "fhd_min", 0), 0);
  const std::int64_t fhd_max = std::min<std::int64_t>(read_int_param(params, "fhd_max", 300), 500);
  const std::int64_t ci_min = std::max<std::int64_t>(read_int_param(params, "ci_min", 0), 0);
  const std::int64_t ci_max = std::min<std::int64_t>(read_int_param(params, "ci_max", 50), 100);
  const TPluginTag tag = plugin.host_tag;

  json fhd_probe = json::array();
  for (std::int64_t id = fhd_min; id <= fhd_max; ++id) {
    const bool known = fhd_known(id);
    const bool safe = std::find(kSafeProbeIds.begin(), kSafeProbeIds.end(), id) != kSafeProbeIds.end();
    // Must come before the dispatch, as skipping is what keeps an id such as 19, FHD_MsgBox, from
    // acting. Ids without a name, such as 68 or 88 and up, are called.
    if (known && !safe) continue;
    const GuardedResult r = guarded_dispatch(host, tag, static_cast<std::intptr_t>(id), 0, 0);
    // An unknown id that returns 0 says nothing and is left out, while a listed probe id or a
    // crash is reported even with 0. So id 2 returning 0 appears in the reply and id 200 returning
    // 0 does not.
    if (r.result == 0 && !safe && !r.crashed) continue;
    json entry{{"id", id}, {"name", fhd_name(static_cast<std::int32_t>(id))}, {"result", r.result}, {"known", known}};
    if (r.crashed) {
      entry["crashed"] = true;
      entry["note"] = "AV caught by SEH - this ID expects pointer args";
    }
    fhd_probe.push_back(std::move(entry));
  }

  json ci_probe = json::array();
  for (std::int64_t n = ci_min; n <= ci_max; ++n) {
    const GuardedResult r = guarded_dispatch(host, tag, FHD_GetContextInfo, static_cast<std::intptr_t>(n | 1), 0);
    // Only the upper bound needs a test, since ci_min was raised to at least 0.
    const bool known = n < static_cast<std::int64_t>(kCiNames.size());
    // Named entries stay in the reply even at 0; unnamed ones need a non-zero result or a crash.
    if (r.result == 0 && !known && !r.crashed) continue;
    json entry{{"id", n}, {"name", ci_name(static_cast<std::int32_t>(n))}, {"result", r.result}, {"known", known}};
    if (r.crashed) entry["crashed"] = true;
    ci_probe.push_back(std::move(entry));
  }

  json path_probe = json::array();
  for (int j = 0; j <= 20; ++j) {
    const GuardedResult r = guarded_dispatch(host, tag, FHD_GetPath, j, 0);
    // An index that returns 0 adds no entry, so positions in the array can differ from the path
    // index; that is why each entry carries its gp_index.
    if (r.crashed) {
      path_probe.push_back(json{{"gp_index", j}, {"error", "AV"}});
    } else if (r.result != 0) {
      bool ok = false;
      // The result is taken as the address of an 8-bit string. If it is some other number, the
      // guarded read fails or yields stray text, but does not fault.
      std::string text = read_ansi_text(static_cast<std::uintptr_t>(r.result), ok);
      path_probe.push_back(json{{"gp_index", j}, {"path", ok ? text : "<unreadable>"}});
    }
  }

  json project_info = json::object();
  for (int k = 0; k < static_cast<int>(kProjectInfoKeys.size()); ++k) {
    const GuardedResult r = guarded_dispatch(host, tag, FHD_GetProjectInfo, k, 0);
    const std::string key(kProjectInfoKeys[k]);
    if (r.crashed) {
      project_info[key] = "<AV>";
    } else if (r.result != 0) {
      // Project strings are read as UTF-16, unlike the paths above. A key whose call returned 0 is
      // missing from the object, which differs from a key with an empty string.
      bool ok = false;
      std::string text = read_wide_text(static_cast<std::uintptr_t>(r.result), ok);
      project_info[key] = ok ? text : "<unreadable>";
    }
  }

  send_reply(plugin, to, "ok",
             json{{"fhd_probe", std::move(fhd_probe)},
                  {"ci_probe", std::move(ci_probe)},
                  {"path_probe", std::move(path_probe)},
                  {"project_info", std::move(project_info)},
                  {"fhd_range", {{"min", fhd_min}, {"max", fhd_max}}},
                  {"ci_range", {{"min", ci_min}, {"max", ci_max}}},
                  {"note",
                   "IDs with side effects were skipped for safety. Non-zero results on unknown "
                   "IDs are interesting."}});
}

// Makes one call with the id and arguments from the request. The list of probe ids is not
// consulted, so an id that the sweep skips is called here and has its normal effect in the host.
void handle_probe_single(VelarionPlugin& plugin, const ReplyTo& to, const json& params) {
  TFruityPlugHost* host = plugin.host();
  if (host == nullptr) {
    send_error(plugin, to, "Host interface not available");
    return;
  }
  const std::int64_t fhd_id = read_int_param(params, "fhd_id", -1);
  const auto index = static_cast<std::int32_t>(clamp_param(params, "index", 0, INT32_MIN, INT32_MAX));
  const auto value = static_cast<std::int32_t>(clamp_param(params, "value", 0, INT32_MIN, INT32_MAX));
  const bool read_ansi = read_bool_param(params, "read_ansi", false);
  const bool read_wide = read_bool_param(params, "read_wide", false);
  // The fallback of -1 makes a missing id and a negative one end in the same error, before the
  // host is called.
  if (fhd_id < 0) {
    send_error(plugin, to, "Missing 'fhd_id' parameter");
    return;
  }
  // Larger ids are held at 2147483647 so the narrowing cannot turn them into a different, valid
  // id. The reply shows the id that was really used.
  const auto id = static_cast<std::int32_t>(std::min<std::int64_t>(fhd_id, INT32_MAX));
  const GuardedResult r = guarded_dispatch(host, plugin.host_tag, id, index, value);
  char hex[24];
  // The prefix, 16 digits and terminator take 19 of the 24 bytes. Going through an unsigned type
  // shows a negative result by its bits: -1 prints as 0xFFFFFFFFFFFFFFFF.
  std::snprintf(hex, sizeof(hex), "0x%016llX", static_cast<unsigned long long>(static_cast<std::uint64_t>(r.result)));
  json result{{"fhd_id", id},       {"index", index},    {"value", value},
              {"result", r.result}, {"result_hex", hex}, {"crashed", r.crashed}};
  // Neither a failed call nor a 0 gives an address to read, so the string fields are then absent
  // even if they were asked for.
  if (!r.crashed && r.result != 0) {
    const auto address = static_cast<std::uintptr_t>(r.result);
    bool ok = false;
    if (read_ansi) {
      std::string text = read_ansi_text(address, ok);
      result["string_value"] = ok ? text : "<unreadable>";
    }
    // Independent of the ANSI read: with both flags set the same address is read both ways, and
    // each read sets `ok` afresh for its own field.
    if (read_wide) {
      std::string text = read_wide_text(address, ok);
      result["wstring_value"] = ok ? text : "<unreadable>";
    }
  }
  send_reply(plugin, to, "ok", result);
}

}  // namespace velarion
