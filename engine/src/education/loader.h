#pragma once
// Turns lesson, knowledge and plug-in files into memory at start-up: the compiled-in set
// or a lessons folder named on the command line. The first failure ends a load, and then
// no lesson of that load reaches the engine.

#include <string>
#include <vector>

#include "common/error.h"
#include "education/embedded.h"
#include "education/engine.h"
#include "education/records.h"

namespace velarion::education {

// A lesson file larger than this is refused rather than read.
inline constexpr size_t kMaxLessonFileBytes = 8 * 1024 * 1024;

// Every lesson of a resource tree ("lessons/" entries), with plug-in text attached.
Result<std::vector<Lesson>> LoadLessonsFromResources(const Resources& files);
Result<std::vector<Lesson>> LoadEmbeddedLessons();
// Every lesson file of the folder (not of its sub-folders), without plug-in text.
Result<std::vector<Lesson>> LoadLessonsFromDir(const std::string& dir);
Status LoadLessonsIntoEngine(Engine& engine);
Status LoadLessonsIntoEngine(Engine& engine, const Resources& files);
Status LoadLessonsFromDirIntoEngine(Engine& engine, const std::string& dir);

// A plug-in document by its path including "plugins/".
Result<std::string> LoadPluginContext(const Resources& files, const std::string& path);

Result<KnowledgeIndex> LoadKnowledgeModules(const Resources& files);
Result<KnowledgeIndex> LoadKnowledgeModules();

}  // namespace velarion::education
