#include "lessons/channel_names.h"

#include <algorithm>

namespace velarion::lessons {
namespace {

bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

}  // namespace

std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (Letter(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool NameMatchesAny(std::string_view name, const std::vector<std::string>& entries) {
  const std::vector<std::string> words = NameWords(name);
  for (const auto& entry : entries) {
    const std::vector<std::string> wanted = NameWords(entry);
    if (wanted.empty()) continue;
    if (std::search(words.begin(), words.end(), wanted.begin(), wanted.end()) != words.end()) return true;
  }
  return false;
}

}  // namespace velarion::lessons
