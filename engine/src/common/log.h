#pragma once
// Structured text logging: one line per entry on standard error,
//   time=2026-12-14T14:15:15.123+00:00 level=INFO msg="State store opened" path=/home/u/.velarion/state.db
// Component loggers carry a "component" attribute. Secrets never go through here.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velarion::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value pair; the value is rendered to text when the attribute is made.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
  Attr(std::string k, const Status& s) : key(std::move(k)), value(s.text()) {}

  std::string key;
  std::string value;
};

using Attrs = std::vector<Attr>;

// Where finished lines go. The default writes to standard error.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger(Level min_level, Sink sink, Attrs base = {});

  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A logger that adds `attrs` to every line, e.g. With({{"component", "ableton.tcp"}}).
  std::shared_ptr<Logger> With(Attrs attrs) const;

 private:
  Level min_level_;
  Sink sink_;
  Attrs base_;
};

// Formats one line (without the trailing newline); exposed for tests.
std::string FormatLine(std::string_view time, Level level, std::string_view msg, const Attrs& attrs);

// The process logger. Start-up installs it; until then it writes Info and above to stderr.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// A logger writing to standard error, one write per line.
std::shared_ptr<Logger> NewStderrLogger(Level min_level = Level::kInfo);

// Component logger over the default: Default()->With({{"component", name}}).
std::shared_ptr<Logger> Component(std::string_view name);

inline void Debug(std::string_view msg, const Attrs& attrs = {}) { Default()->Debug(msg, attrs); }
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Default()->Info(msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Default()->Warn(msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) { Default()->Error(msg, attrs); }

}  // namespace velarion::log
