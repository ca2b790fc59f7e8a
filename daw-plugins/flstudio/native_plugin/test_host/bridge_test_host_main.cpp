// Standalone test host: loads the bridge library and plays FL Studio around it,
// driven by one command per line on standard input. Answers one line per command
// on standard output ("ok ..." or "error ..."), so a script or a test can drive it.
//
//   create [tag]            create the plug-in (first dispatcher calls are logged)
//   destroy [20]            destroy it through slot 0 (the host's request), or destroy
//                           and free it through slot 20
//   layout                  checks what the host reads in the object's memory
//   slots                   checks the answers of the slots 1, 3, 4, 5 and 6
//   winsock                 "ok started" while Winsock is started in this process,
//                           "ok released" when it is not (Windows only)
//   tick [n]                run n ticks
//   idle [21]               one idle call as the host makes it (slot 2), or through slot 21
//   reserved <byte>         writes the byte over the host's reserved block in the object
//   drive [ms] | halt       tick/idle from host threads every ms, or stop that
//   tempo <bpm> | playing <0|1> | samplerate <hz> | timesig <a> <b>
//   midi <hex>              one MIDI input message (first byte lowest)
//   result <id> <value>     the host's answer to dispatcher id
//   fault <id> <kind>       dispatcher id faults for real: access, divide or illegal
//   script <mode> [ms]      controller script: echo, silent, garbage, slow (answer delay ms)
//   save                    prints the saved state text
//   calls                   prints the call log, one "id index value [payload hex]" a line
//   quit
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include "bridge_paths.h"
#endif

#include "controller_script.h"
#include "test_host.h"

namespace {

using velarion::test_host::ControllerScript;
using velarion::test_host::DispatchCall;
using velarion::test_host::HostFault;
using velarion::test_host::TestHost;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::unique_ptr<ControllerScript> script;

bool run_command(TestHost& host, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty()) return true;
  if (command == "quit") return false;
  if (command == "create") {
    long long tag = 0x5EED;
    in >> tag;
    std::cout << (host.create(static_cast<TPluginTag>(tag)) ? "ok created" : "error create failed") << '\n';
  } else if (command == "destroy") {
    int slot = 0;
    in >> slot;
    script.reset();
    host.destroy(slot == 20);
    std::cout << "ok destroyed\n";
  } else if (command == "layout") {
    const std::string problem = host.layout_problems();
    std::cout << (problem.empty() ? "ok layout" : "error " + problem) << '\n';
  } else if (command == "slots") {
    const std::string problem = host.slot_problems();
    std::cout << (problem.empty() ? "ok slots" : "error " + problem) << '\n';
  } else if (command == "winsock") {
#ifdef _WIN32
    // This program never starts Winsock itself: a socket can only be made while the
    // plug-in holds the library.
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
      ::closesocket(probe);
      std::cout << "ok started\n";
    } else {
      const int error = ::WSAGetLastError();
      std::cout << (error == WSANOTINITIALISED ? "ok released" : "error socket " + std::to_string(error)) << '\n';
    }
#else
    std::cout << "error winsock is Windows only\n";
#endif
  } else if (command == "tick") {
    int n = 1;
    in >> n;
    host.tick(n);
    std::cout << "ok\n";
  } else if (command == "idle") {
    int slot = 2;
    in >> slot;
    if (slot == 21) {
      host.idle_slot_21();
    } else {
      host.idle();
    }
    std::cout << "ok\n";
  } else if (command == "reserved") {
    int byte = 0;
    in >> std::hex >> byte;
    host.fill_reserved(static_cast<std::uint8_t>(byte));
    std::cout << "ok\n";
  } else if (command == "drive") {
    int ms = 2;
    in >> ms;
    host.start_driving(std::chrono::milliseconds(ms));
    std::cout << "ok driving\n";
  } else if (command == "halt") {
    host.stop_driving();
    std::cout << "ok halted\n";
  } else if (command == "tempo") {
    float bpm = 120;
    in >> bpm;
    host.set_tempo(bpm);
    std::cout << "ok\n";
  } else if (command == "playing") {
    int on = 0;
    in >> on;
    host.set_playing(on != 0);
    std::cout << "ok\n";
  } else if (command == "samplerate") {
    int hz = 44100;
    in >> hz;
    host.set_sample_rate(hz);
    std::cout << "ok\n";
  } else if (command == "timesig") {
    int a = 4;
    int b = 4;
    in >> a >> b;
    host.set_time_signature(a, b);
    std::cout << "ok\n";
  } else if (command == "midi") {
    std::uint32_t message = 0;
    in >> std::hex >> message;
    host.midi_in(message);
    std::cout << "ok\n";
  } else if (command == "result") {
    long long id = 0;
    long long value = 0;
    in >> id >> value;
    host.host().set_result(static_cast<std::intptr_t>(id), static_cast<std::intptr_t>(value));
    std::cout << "ok\n";
  } else if (command == "fault") {
    long long id = 0;
    std::string kind;
    in >> id >> kind;
    const std::map<std::string, HostFault> kinds{
        {"access", HostFault::access}, {"divide", HostFault::divide}, {"illegal", HostFault::illegal}};
    if (const auto it = kinds.find(kind); it == kinds.end()) {
      std::cout << "error unknown fault " << kind << '\n';
    } else {
      const HostFault fault = it->second;
      host.host().set_hook(static_cast<std::intptr_t>(id),
                           [fault](const DispatchCall&) { return velarion::test_host::raise_host_fault(fault); });
      std::cout << "ok\n";
    }
  } else if (command == "script") {
    std::string name;
    int ms = 0;
    in >> name >> ms;
    const auto mode = ControllerScript::parse_mode(name);
    if (!mode) {
      std::cout << "error unknown script mode " << name << '\n';
    } else {
      script.reset();
      script = std::make_unique<ControllerScript>(host, *mode, std::chrono::milliseconds(ms));
      std::cout << "ok script " << name << '\n';
    }
  } else if (command == "save") {
    std::cout << "ok " << host.save_state() << '\n';
  } else if (command == "calls") {
    const auto calls = host.host().calls();
    std::cout << "ok " << calls.size() << '\n';
    for (const DispatchCall& c : calls) {
      std::cout << c.id << ' ' << c.index << ' ' << (c.payload.empty() ? c.value : 0);
      if (!c.payload.empty()) std::cout << ' ' << hex(c.payload);
      std::cout << '\n';
    }
  } else {
    std::cout << "error unknown command " << command << '\n';
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc < 2) {
    std::cout << "error usage: bridge_test_host <path of the DLL>" << std::endl;
    return 2;
  }
  const std::string library = argv[1];
#else
  const std::string library = argc > 1 ? argv[1] : VELARION_BRIDGE_LIBRARY_PATH;
#endif
  try {
    TestHost host(library);
    std::cout << "ok loaded " << library << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!run_command(host, line)) break;
      std::cout.flush();
    }
    script.reset();
    host.destroy();
    std::cout << "ok bye" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}
