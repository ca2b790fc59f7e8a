#include <new>

#include "velarion_plugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

void* module_handle = nullptr;

}  // namespace

#ifdef _WIN32

// The loader hands the module handle over when it maps the DLL; the plug-in keeps it
// for the base part, as the host expects.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  // Thread notifications stay on: the threads library linked into the DLL cleans up
  // its per-thread data through them.
  if (reason == DLL_PROCESS_ATTACH) module_handle = instance;
  return TRUE;
}

#define VELARION_EXPORT __declspec(dllexport)

#else

namespace {

// Recorded once when the module is loaded, as the Windows loader hands it over.
__attribute__((constructor)) void record_module_handle() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&record_module_handle), &info) != 0) {
    module_handle = info.dli_fbase;
  }
}

}  // namespace

#define VELARION_EXPORT __attribute__((visibility("default")))

#endif

extern "C" VELARION_EXPORT TFruityPlug* VELARION_HOST_CALL CreatePlugInstance(TFruityPlugHost* host, TPluginTag tag) {
  try {
    return new velarion::VelarionPlugin(tag, host, module_handle);
  } catch (...) {
    // Out of memory (or any other failure while constructing): the host gets no
    // instance instead of an exception it cannot handle.
    return nullptr;
  }
}
