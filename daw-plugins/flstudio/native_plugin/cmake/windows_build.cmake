# The Windows build (cross-built with cmake/x86_64-w64-mingw32.cmake): the DLL that FL
# Studio loads, "Velarion AI Bridge_x64.dll", with CreatePlugInstance as its one export
# and the C++ runtime linked in, so nothing but Windows's own DLLs has to lie beside it
# (with the diagnostics commands when VELARION_PLUGIN_DIAGNOSTICS is on); the same DLL
# with the diagnostics commands in bin/Diagnostics, which the Wine run drives against a
# faulting host; and bridge_test_host.exe, the test host that loads either under Wine.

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

# Everything but the local-command table, which is built into each DLL with or without
# the diagnostics commands.
add_library(velarion_bridge_core STATIC
  src/host_interface/fruity_plug.cpp
  src/bridge_server.cpp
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
function(velarion_bridge_dll target output_dir diagnostics)
  set(_sources src/plugin_entry.cpp src/local_commands.cpp exports.def)
  if(diagnostics)
    list(APPEND _sources src/diagnostics.cpp)
  endif()
  add_library(${target} SHARED ${_sources})
  target_link_libraries(${target} PRIVATE velarion_bridge_core)
  if(diagnostics)
    target_compile_definitions(${target} PRIVATE VELARION_BRIDGE_DIAGNOSTICS=1)
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "Velarion AI Bridge_x64"
    PREFIX ""
    SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY "${output_dir}"
    ARCHIVE_OUTPUT_DIRECTORY "${output_dir}"
    LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/exports.def")
endfunction()

# bin/Release: the layout the desktop installer looks for in a development tree.
velarion_bridge_dll(velarion_ai_bridge "${CMAKE_BINARY_DIR}/bin/Release" "${VELARION_PLUGIN_DIAGNOSTICS}")
velarion_bridge_dll(velarion_ai_bridge_diagnostics "${CMAKE_BINARY_DIR}/bin/Diagnostics" ON)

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
add_dependencies(bridge_test_host velarion_ai_bridge velarion_ai_bridge_diagnostics)
