#pragma once
// File operations on the per-user folder: private folders and files, and whole-file
// replacement that never leaves a half-written file behind.

#include <string>

#include "system/result.h"

namespace velarion::desktop {

// Creates `dir` (and missing parents); a folder this call creates gets `mode`. An existing
// folder is left as it is.
Status MakeDirs(const std::string& dir, unsigned mode = 0700);

// Writes `data` to a temporary file beside `path` (mode 0600), syncs it and renames it over
// `path`. Errors carry the operating system's text.
Status WriteFileAtomic(const std::string& path, const std::string& data);

// Reads the whole file; errors carry the operating system's text.
Result<std::string> ReadWholeFile(const std::string& path);

// True when something (file, folder, anything) exists at `path`.
bool PathExists(const std::string& path);

// A path as typed, with a leading "~" or "~/" read as `home`, as a shell reads it; any other
// path (and "~user") comes back unchanged, as does every path when `home` is empty.
std::string ExpandHome(const std::string& path, const std::string& home);

}  // namespace velarion::desktop
