/*
 * Gives plug-ins their shared construction, dispatcher answer, idle forwarding and teardown.
 */
#include "host_interface/fruity_plug.h"

TCPPFruityPlug::TCPPFruityPlug(TPluginTag tag, TFruityPlugHost* host, void* module_handle)
    : plug_host(host), module(module_handle) {
  host_tag = tag;
}

void TCPPFruityPlug::on_destroy() {
  plug_host = nullptr;
  module = nullptr;
  // Must stay last, because the flag asks for this object's memory to be freed.
  destroy_and_free(kDestroyAndFree);
}

std::intptr_t TCPPFruityPlug::on_host_dispatch(std::intptr_t id, std::intptr_t /*index*/, std::intptr_t /*value*/) {
  return id == FPD_BaseAnswersOne ? 1 : 0;
}

void TCPPFruityPlug::idle_public() { on_idle(); }
