#pragma once

// Host dispatcher diagnostics: probe commands that call arbitrary dispatcher ids and
// read memory at addresses the host returns. They exist for exploring the host
// interface during development and are built only with VELARION_BRIDGE_DIAGNOSTICS
// (CMake option VELARION_PLUGIN_DIAGNOSTICS); a default build does not contain them.

#include <cstdint>
#include <string>

#include "host_interface/fruity_plug.h"
#include "wire_json.h"

namespace velarion {

class VelarionPlugin;

struct GuardedResult {
  std::int64_t result = 0;
  bool crashed = false;
};

std::string fhd_name(std::int32_t id);
std::string ci_name(std::int32_t n);

// Calls the dispatcher and reports a fault inside the host as a crash: an access
// violation or another hardware fault (caught on Windows by a vectored exception handler
// that resumes at a context saved before the call; on Linux by a SIGSEGV, SIGBUS, SIGILL
// and SIGFPE handler that jumps back to the call), or a C++ exception escaping the host.
// The host's frames between the call and the fault are abandoned, not unwound.
GuardedResult guarded_dispatch(TFruityPlugHost* host, TPluginTag tag, std::intptr_t id, std::intptr_t index,
                               std::intptr_t value);

// Copy a zero-terminated string from an address the host returned, at most
// capacity - 1 units, always terminated. The memory is read through the kernel, so an
// unmapped address fails the read instead of faulting; -1 then, with an empty buffer.
int read_ansi_guarded(std::uintptr_t address, char* buffer, int capacity);
// 16-bit units; units above 127 become '?'.
int read_wide_guarded(std::uintptr_t address, char* buffer, int capacity);

void handle_probe_dispatcher(VelarionPlugin& plugin, const ReplyTo& to, const json& params);
void handle_probe_single(VelarionPlugin& plugin, const ReplyTo& to, const json& params);

}  // namespace velarion
