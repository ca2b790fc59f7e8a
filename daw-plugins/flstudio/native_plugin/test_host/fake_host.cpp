/*
 * Plays the host side of the dispatcher for tests. Each call is copied with its buffer, logged and
 * matched against the hook and result tables under one mutex; waiting threads are then woken, and
 * the hook or the stored result gives the return value. Because the wake-up comes before the hook
 * runs, a waiter can see a call whose hook has not finished.
 */
#include "fake_host.h"

#include <chrono>
#include <cstring>

namespace velarion::test_host {

namespace {

constexpr std::int32_t kMaxRecordedNotes = 1'000'000;

std::vector<std::uint8_t> copy_payload(std::intptr_t id, std::intptr_t value) {
  if (value == 0) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value);
  if (id == FHD_SendSysEx) {
    std::int32_t length = 0;
    std::memcpy(&length, bytes, sizeof(length));
    if (length < 0) return {};
    return {bytes, bytes + 4 + length};
  }
  if (id == FHD_AddNotesToPR) {
    std::int32_t count = 0;
    // The block is a 20-byte header with the count at offset 16, then 32 bytes per note: two notes
    // make 84 bytes. An implausible count keeps just the header, so that a bad number does not
    // drive the copy.
    std::memcpy(&count, bytes + 16, sizeof(count));
    if (count < 0 || count > kMaxRecordedNotes) return {bytes, bytes + 20};
    return {bytes, bytes + 20 + 32 * static_cast<std::size_t>(count)};
  }
  if (id == FHD_LoadAudioClip) {
    return {bytes, bytes + std::strlen(reinterpret_cast<const char*>(bytes))};
  }
  return {};
}

}  // namespace

// Kept out of the sanitizers' reach: they would report the fault instead of letting it
// happen, and the point is the fault itself.
__attribute__((noinline, no_sanitize("undefined", "address"))) std::intptr_t raise_host_fault(HostFault fault) {
  // Volatile keeps the compiler from folding or dropping the faulting operations. ARM processors,
  // for one, divide by zero without a fault and give 0.
  volatile std::uintptr_t unmapped = 0x10;
  volatile std::intptr_t zero = 0;
  switch (fault) {
    case HostFault::access:
      return *reinterpret_cast<volatile std::intptr_t*>(unmapped);
    case HostFault::divide:
      return std::intptr_t{7} / zero;
    case HostFault::illegal:
      __builtin_trap();
  }
  return 0;
}

std::intptr_t FakeHost::dispatcher(TPluginTag sender, std::intptr_t id, std::intptr_t index, std::intptr_t value) {
  DispatchCall call{sender, id, index, value, copy_payload(id, value)};
  Hook hook;
  std::intptr_t result = 0;
  {
    std::lock_guard lock(mutex);
    log.push_back(call);
    // The hook is copied, so clear_hooks() does not stop a call already past this point.
    if (auto it = hooks.find(id); it != hooks.end()) hook = it->second;
    if (auto it = results.find(id); it != results.end()) result = it->second;
  }
  changed.notify_all();
  // Hooks run outside the lock: they may call back into the plug-in or the host.
  return hook ? hook(call) : result;
}

void FakeHost::set_result(std::intptr_t id, std::intptr_t result) {
  std::lock_guard lock(mutex);
  results[id] = result;
}

void FakeHost::set_hook(std::intptr_t id, Hook hook) {
  std::lock_guard lock(mutex);
  hooks[id] = std::move(hook);
}

void FakeHost::clear_hooks() {
  std::lock_guard lock(mutex);
  hooks.clear();
}

std::vector<DispatchCall> FakeHost::calls() const {
  std::lock_guard lock(mutex);
  return log;
}

std::vector<DispatchCall> FakeHost::calls_with_id(std::intptr_t id) const {
  std::lock_guard lock(mutex);
  std::vector<DispatchCall> out;
  for (const DispatchCall& c : log) {
    if (c.id == id) out.push_back(c);
  }
  return out;
}

void FakeHost::clear_calls() {
  std::lock_guard lock(mutex);
  log.clear();
}

bool FakeHost::wait_for_calls(std::intptr_t id, std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex);
  // Calls logged before the wait count too.
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t n = 0;
    for (const DispatchCall& c : log) n += c.id == id ? 1 : 0;
    return n >= count;
  });
}

}  // namespace velarion::test_host
