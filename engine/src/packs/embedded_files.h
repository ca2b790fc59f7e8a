#pragma once
// The read-only file tree compiled into the program. Its bytes are made at build time by
// tools/drum_synth.cpp, which writes the source that defines these symbols.

#include <cstddef>

namespace velarion::packs::embedded {

struct File {
  const char* path;  // "drums/<kit>/<file>.wav"
  const char* data;
  size_t size;
};

extern const File kFiles[];
extern const size_t kFileCount;

}  // namespace velarion::packs::embedded
