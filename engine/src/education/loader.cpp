/*
 * Lessons come from one of two sources, a path-to-text tree in memory or a folder on disk, and
 * both go through the same decode step, which parses a file and then checks the result. Each
 * loader gathers its lessons in a vector and gives it back whole or returns an error. The engine
 * variants hand that vector on for registration once it is complete. Knowledge modules take a
 * separate path, from an index file to a map of skill to text.
 */
#include "education/loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/text.h"

namespace velarion::education {
namespace {

namespace fs = std::filesystem;

// The last dot decides, in any letter case: "a.YML" passes, while "c.yaml.bak" yields ".bak" and
// fails.
bool IsLessonFile(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = AsciiLower(name.substr(dot));
  return ext == ".yaml" || ext == ".yml";
}

// Decodes one file and applies the checks every lesson must pass.
Result<Lesson> DecodeLesson(const std::string& name, std::string_view text) {
  auto lesson = ParseLessonYAML(text);
  if (!lesson.ok()) return lesson.error().Wrap("parsing lesson file " + name);
  if (lesson->id.empty()) return Errorf("lesson file {} has no id field", name);
  // A lesson without steps could be started but never taught or finished.
  if (lesson->steps.empty()) return Errorf("lesson file {} has no steps", name);
  return lesson;
}

// The size limit is checked before the buffer is allocated, so an oversized file costs no memory.
// A file of exactly the limit is still read.
Result<std::string> ReadFile(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Error(ec.message());
  if (size > kMaxLessonFileBytes) return Errorf("file is larger than {} bytes", kMaxLessonFileBytes);
  // Binary mode keeps the byte count equal to the file size; text mode may translate line ends on
  // some platforms and trip the short-read check.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open file");
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // If the file shrank after it was measured, the rest of the buffer would still hold zero bytes,
  // so this counts as a failure.
  if (in.gcount() != static_cast<std::streamsize>(size)) return Error("short read");
  return text;
}

void Register(Engine& engine, const std::vector<Lesson>& lessons) {
  for (const auto& l : lessons) engine.RegisterLesson(l);
}

}  // namespace

const Resources& EmbeddedResources() {
  static const Resources kTree = [] {
    Resources out;
    for (size_t i = 0; i < embedded::kFileCount; ++i) {
      // The stored size is passed along, so the data needs no terminating zero and may contain
      // zero bytes.
      out.emplace(embedded::kFiles[i].path, std::string_view(embedded::kFiles[i].data, embedded::kFiles[i].size));
    }
    return out;
  }();
  return kTree;
}

Result<std::string> LoadPluginContext(const Resources& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return Errorf("loading plugin context {}: file does not exist", path);
  return std::string(it->second);
}

Result<std::vector<Lesson>> LoadLessonsFromResources(const Resources& files) {
  std::vector<Lesson> out;
  const std::string prefix = "lessons/";
  // The map is ordered by path, so the walk is in ascending file-name order.
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    std::string name = it->first.substr(prefix.size());
    // Entries in deeper folders are skipped: "lessons/old/a.yaml" leaves "old/a.yaml", which
    // contains a slash.
    if (name.empty() || name.find('/') != std::string::npos || !IsLessonFile(name)) continue;
    auto lesson = DecodeLesson(name, it->second);
    if (!lesson.ok()) return lesson.error();
    if (!lesson->plugin_context.empty()) {
      auto text = LoadPluginContext(files, lesson->plugin_context);
      if (!text.ok()) return text.error().Wrap("lesson " + lesson->id);
      lesson->plugin_context_data = std::move(*text);
    }
    out.push_back(std::move(*lesson));
  }
  return out;
}

Result<std::vector<Lesson>> LoadEmbeddedLessons() { return LoadLessonsFromResources(EmbeddedResources()); }

// Names are collected and sorted first because directory iteration has no defined order. The order
// matters: of two lessons with one id, the later one wins. Sorting is by character code, so
// "B.yaml" comes before "a.yaml".
Result<std::vector<Lesson>> LoadLessonsFromDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Errorf("reading lessons directory {}: {}", dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errorf("reading lessons directory {}: {}", dir, ec.message());
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (IsLessonFile(name)) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops. Without
  // this check a partly listed folder would pass for a complete one.
  if (ec) return Errorf("reading lessons directory {}: {}", dir, ec.message());
  std::sort(names.begin(), names.end());

  std::vector<Lesson> out;
  for (const auto& name : names) {
    auto text = ReadFile(fs::path(dir) / name);
    if (!text.ok()) return text.error().Wrap("reading lesson file " + name);
    auto lesson = DecodeLesson(name, *text);
    if (!lesson.ok()) return lesson.error();
    // Plug-in documents are compiled in; a folder lesson carries only the path.
    out.push_back(std::move(*lesson));
  }
  return out;
}

Status LoadLessonsIntoEngine(Engine& engine, const Resources& files) {
  auto lessons = LoadLessonsFromResources(files);
  if (!lessons.ok()) return lessons.error();
  Register(engine, *lessons);
  return Status::Ok();
}

Status LoadLessonsIntoEngine(Engine& engine) { return LoadLessonsIntoEngine(engine, EmbeddedResources()); }

Status LoadLessonsFromDirIntoEngine(Engine& engine, const std::string& dir) {
  auto lessons = LoadLessonsFromDir(dir);
  if (!lessons.ok()) return lessons.error();
  Register(engine, *lessons);
  return Status::Ok();
}

Result<KnowledgeIndex> LoadKnowledgeModules(const Resources& files) {
  auto index_file = files.find("knowledge/index.yaml");
  // Without an index there is nothing to map: an empty index, not a failure.
  if (index_file == files.end()) return KnowledgeIndex{};
  auto entries = ParseKnowledgeIndexYAML(index_file->second);
  if (!entries.ok()) return entries.error().Wrap("parsing knowledge/index.yaml");
  KnowledgeIndex index;
  for (const auto& [key, entry] : *entries) {
    const std::string path = "knowledge/" + entry.file;
    auto it = files.find(path);
    // The size test keeps the subtraction from wrapping around and asks for at least one character
    // before ".md". Unlike lesson extensions, this match is case-sensitive.
    bool markdown = entry.file.size() > 3 && entry.file.compare(entry.file.size() - 3, 3, ".md") == 0;
    if (it == files.end() || !markdown || entry.file.find('/') != std::string::npos) {
      return Errorf("loading knowledge module {} ({}): file does not exist", key, entry.file);
    }
    // Skills of one entry each get their own copy of the text. A skill listed by two entries keeps
    // the text of the one visited last.
    for (const auto& skill : entry.skills) index.skill_to_content[skill] = std::string(it->second);
  }
  return index;
}

Result<KnowledgeIndex> LoadKnowledgeModules() { return LoadKnowledgeModules(EmbeddedResources()); }

}  // namespace velarion::education
