// The module's only export. Everything else in the library is hidden.
#include <dlfcn.h>

#include <new>

#include "velarion_plugin.h"

namespace {

void* module_handle = nullptr;

// Recorded once when the module is loaded, as the host's loader would hand it over.
__attribute__((constructor)) void record_module_handle() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&record_module_handle), &info) != 0) {
    module_handle = info.dli_fbase;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TFruityPlug* CreatePlugInstance(TFruityPlugHost* host,
                                                                                  TPluginTag tag) {
  try {
    return new velarion::VelarionPlugin(tag, host, module_handle);
  } catch (...) {
    // Out of memory (or any other failure while constructing): the host gets no
    // instance instead of an exception it cannot handle.
    return nullptr;
  }
}
