/*
 * Builds one-line key=value log entries and hands them to a logger's sink, by default one that
 * writes to standard error. A Logger carries a minimum level and base attributes, and derived
 * loggers copy these and add their own. A process-wide default is created on first use under a
 * mutex and can be replaced at run time.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "common/text.h"

namespace velarion::log {
namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Values with spaces or an "=" are wrapped in double quotes so the line splits into
// key=value pairs by eye. Quotes inside stay as they are, so a quoted name in an error
// ("unknown DAW: "xyz"") reads exactly as the error says; control characters are escaped
// so that one entry is always one line.
void AppendValue(std::string& out, std::string_view value) {
  // An empty value is quoted, so that msg="" shows as present but blank.
  bool needs_quotes = value.empty();
  bool has_control = false;
  for (unsigned char c : value) {
    if (c == ' ' || c == '=' || c == '"') needs_quotes = true;
    if (c < 0x20 || c == 0x7F) has_control = true;
  }
  // Declared at this level because value is later made to view it and is still read after the
  // block ends.
  std::string clean;
  if (has_control) {
    for (unsigned char c : value) {
      switch (c) {
        case '\n':
          clean += "\\n";
          break;
        case '\r':
          clean += "\\r";
          break;
        case '\t':
          clean += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            clean += buf;
          } else {
            clean += static_cast<char>(c);
          }
      }
    }
    value = clean;
    needs_quotes = true;
  }
  if (needs_quotes) out += '"';
  out.append(value);
  if (needs_quotes) out += '"';
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Only the part below one second is kept, since the seconds are formatted separately from the
  // same clock reading.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  std::string z(zone);
  // Puts a colon into the offset, turning +0100 into +01:00. An empty zone text is left alone.
  if (z.size() == 5) z.insert(3, ":");
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d%s", buf, static_cast<int>(ms), z.c_str());
  return out;
}

std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;

}  // namespace

Attr::Attr(std::string k, double v) : key(std::move(k)), value(FormatDouble(v)) {}

std::string FormatLine(std::string_view time, Level level, std::string_view msg, const Attrs& attrs) {
  std::string line = "time=";
  line.append(time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, SanitizeUtf8(msg));
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, SanitizeUtf8(a.value));
  }
  return line;
}

Logger::Logger(Level min_level, Sink sink, Attrs base)
    : min_level_(min_level), sink_(std::move(sink)), base_(std::move(base)) {}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  // Checked first so that entries below the minimum cost no formatting.
  if (level < min_level_) return;
  Attrs all = base_;
  // Base attributes come first. A key present in both lists is printed twice, as nothing is
  // merged.
  all.insert(all.end(), attrs.begin(), attrs.end());
  sink_(FormatLine(NowText(), level, msg, all));
}

// The new logger holds its own copies, so it does not depend on this one staying alive.
std::shared_ptr<Logger> Logger::With(Attrs attrs) const {
  Attrs all = base_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<Logger>(min_level_, sink_, std::move(all));
}

std::shared_ptr<Logger> NewStderrLogger(Level min_level) {
  // Held by shared pointer so that copies of the sink, such as those made by With, use the same
  // lock and their lines do not mix.
  auto mu = std::make_shared<std::mutex>();
  return std::make_shared<Logger>(min_level, [mu](std::string_view line) {
    std::string out(line);
    out += '\n';
    std::lock_guard lock(*mu);
    size_t off = 0;
    while (off < out.size()) {
      // A write may take only part of the line; off moves on by what was accepted and the loop
      // sends the rest.
      ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = NewStderrLogger(Level::kInfo);
  return g_default;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(logger);
}

// Derives from the default at the time of the call, so a component logger obtained earlier keeps
// its old sink after SetDefault.
std::shared_ptr<Logger> Component(std::string_view name) { return Default()->With({{"component", std::string(name)}}); }

}  // namespace velarion::log
