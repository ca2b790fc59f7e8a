// libFuzzer entry for the grid compiler and renderers: any bytes the model could send must
// compile within the note cap, to notes inside the MIDI range, and render within bounds.
//
// Empty in ordinary builds. With clang, from the repository root (one command):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DVELARION_GRID_FUZZER
//     -Iengine/src engine/src/music/grid_notation_fuzz.cpp engine/src/music/grid_notation.cpp
//     engine/src/common/json.cpp engine/src/common/text.cpp -lfmt -o grid_fuzz
//   ./grid_fuzz -max_len=65536 -timeout=5
#if defined(__clang__) && defined(VELARION_GRID_FUZZER)

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "music/grid_notation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velarion::music;
  if (size == 0) return 0;
  // The first byte picks the reading and the steps per beat; the rest is the grid.
  const uint8_t mode = data[0];
  std::optional<bool> drum;
  if (mode % 3 == 1) drum = true;
  if (mode % 3 == 2) drum = false;
  const int64_t steps = static_cast<int64_t>(mode >> 2) - 8;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CustomLabels labels;
  if (mode & 0x80) labels = {{"zz", 300}, {"kk", 37}};
  auto compiled = CompileGrid(text, drum, steps, labels);
  if (compiled.notes.size() > kMaxGridNotes) std::abort();
  for (const auto& n : compiled.notes) {
    if (n.pitch < 0 || n.pitch > 127 || n.velocity < 1 || n.velocity > 127 || !(n.duration > 0) ||
        !(n.start_time >= 0)) {
      std::abort();
    }
  }
  auto rendered = RenderGrid(compiled.notes, compiled.drum, steps);
  if (rendered.text.size() > 129u * (2 * kMaxRenderCells + 16) + 64) std::abort();
  if (GridToRows(rendered.text).size() > 128) std::abort();
  return 0;
}

#endif
