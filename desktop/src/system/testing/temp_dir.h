#pragma once
// A fresh folder for one test's fixture tree, removed with everything in it afterwards,
// and small helpers to fill it.

#include <string>

namespace velarion::desktop::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `path()` joined with a relative path.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Creates the file (and its folders) with this content; `mode` applies to the file.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFileText(const std::string& path);
void MakeDirs(const std::string& path);

}  // namespace velarion::desktop::testing
