/*
 * Gives a test its own uniquely named folder and helpers to fill and read files in it; the folder
 * lives as long as the TempDir object.
 */
#include "system/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velarion::desktop::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/velarion-desktop-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy, from which the
  // final name is then read.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Errors go into a code that is then dropped, because a destructor must not throw while a
  // failing test unwinds.
  std::error_code ec;
  // Fixture folders may have been made unreadable by a test; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder when it is incremented, so opening up the permissions here
    // comes in time for that step.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, so the content is written out before the mode changes.
    // Setting the mode afterwards also makes it exact whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// A file that can't be opened reads as empty text.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velarion::desktop::testing
