# The Windows build (cross-built with cmake/x86_64-w64-mingw32.cmake): the DLL that FL
# Studio loads, "Velarion AI Bridge_x64.dll", with CreatePlugInstance as its one export
# and the C++ runtime linked in, so nothing but Windows's own DLLs has to lie beside it;
# and bridge_test_host.exe, the test host that loads it under Wine.

if(VELARION_PLUGIN_DIAGNOSTICS)
  message(FATAL_ERROR "The diagnostics commands need structured exception handling, "
                      "which the MinGW build does not provide; build them on Linux.")
endif()

# nlohmann/json is header-only: take Debian's headers through a folder of their own, so
# the rest of the host's /usr/include stays out of the Windows build.
find_path(VELARION_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_third_party "${CMAKE_CURRENT_BINARY_DIR}/third_party")
file(MAKE_DIRECTORY "${_third_party}")
if(NOT EXISTS "${_third_party}/nlohmann")
  file(CREATE_LINK "${VELARION_NLOHMANN_INCLUDE}/nlohmann" "${_third_party}/nlohmann" SYMBOLIC)
endif()

add_library(velarion_bridge_options INTERFACE)
target_compile_features(velarion_bridge_options INTERFACE cxx_std_20)
target_compile_options(velarion_bridge_options INTERFACE -Wall -Wextra -Wshadow -Wpedantic)
target_compile_definitions(velarion_bridge_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_include_directories(velarion_bridge_options SYSTEM INTERFACE "${_third_party}")
# The C++ runtime, libgcc and the threads library go into each binary.
target_link_options(velarion_bridge_options INTERFACE -static -static-libgcc -static-libstdc++)

add_library(velarion_bridge_core STATIC
  src/host_interface/fruity_plug.cpp
  src/bridge_server.cpp
  src/local_commands.cpp
  src/message_ring.cpp
  src/midi_bridge.cpp
  src/note_writer.cpp
  src/request_protocol.cpp
  src/socket_platform_win.cpp
  src/sysex_assembly.cpp
  src/velarion_plugin.cpp
  src/wire_json.cpp
)
target_include_directories(velarion_bridge_core PUBLIC src)
target_link_libraries(velarion_bridge_core PUBLIC velarion_bridge_options ws2_32)

# Only the names in exports.def leave the DLL.
add_library(velarion_ai_bridge SHARED src/plugin_entry.cpp exports.def)
target_link_libraries(velarion_ai_bridge PRIVATE velarion_bridge_core)
target_link_options(velarion_ai_bridge PRIVATE -Wl,--no-undefined)
set_target_properties(velarion_ai_bridge PROPERTIES
  OUTPUT_NAME "Velarion AI Bridge_x64"
  PREFIX ""
  SUFFIX ".dll"
  # The layout the desktop installer looks for in a development tree.
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/Release"
  LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/exports.def")

# The test host: loads the DLL with LoadLibrary and calls it through the raw slots.
add_executable(bridge_test_host
  test_host/bridge_test_host_main.cpp
  test_host/controller_script.cpp
  test_host/fake_host.cpp
  test_host/test_host.cpp
)
target_include_directories(bridge_test_host PRIVATE test_host src)
target_link_libraries(bridge_test_host PRIVATE velarion_bridge_options ws2_32 ole32)
set_target_properties(bridge_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(bridge_test_host velarion_ai_bridge)
