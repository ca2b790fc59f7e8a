#pragma once
// The education data compiled into the program: lesson files, knowledge modules and their
// index, plug-in parameter documents and teaching points, each under its path inside the
// data folder ("lessons/first_beat.yaml", "knowledge/index.yaml"). The build writes the
// source that defines these symbols from whatever the data folder holds.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velarion::education {

namespace embedded {
struct File {
  const char* path;
  const char* data;
  size_t size;
};
extern const File kFiles[];
extern const size_t kFileCount;
}  // namespace embedded

// A read-only file tree: path -> bytes.
using Resources = std::map<std::string, std::string_view, std::less<>>;

// The compiled-in tree.
const Resources& EmbeddedResources();

}  // namespace velarion::education
