/*
 * Answers a URL with a file from the asset table, its content type and its headers. ServeAsset
 * gets a decoded path from RequestPath, tries up to four keys built from it, and picks the type
 * from the extension and the leading bytes. An HTML answer also carries the caller's policy,
 * extended with the table's script hashes. RequestKey gives just the first of those keys. No state
 * is kept between calls.
 */
#include "assets/serve.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sstream>

namespace velarion::desktop::assets {
namespace {

constexpr std::string_view kJavaScript = "text/javascript";
constexpr std::string_view kHtml = "text/html";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or the negated length of its longest valid
// prefix (at least 1), which is replaced by one U+FFFD.
int Utf8Sequence(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  int need;
  // lo and hi bound the next continuation byte. The lead bytes E0, ED, F0 and F4 narrow them for
  // the second byte, which rules out overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), or a lead byte that no valid sequence starts with (C0,
    // C1, F5 and up), is replaced on its own.
    return -1;
  }
  int taken = 1;
  for (int k = 0; k < need; ++k) {
    size_t at = i + 1 + static_cast<size_t>(k);
    // Text that ends inside a sequence gives the negated count so far: E2 82 at the end returns
    // -2, and both bytes become one U+FFFD.
    if (at >= s.size()) return -taken;
    unsigned char c = byte(at);
    if (c < lo || c > hi) return -taken;
    // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    ++taken;
  }
  return taken;
}

// Step 1: the path of the URL, without scheme, authority, query and fragment.
std::string_view UrlPath(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t cut = url.find_first_of("?#");
  if (scheme_end != std::string_view::npos && (cut == std::string_view::npos || scheme_end < cut)) {
    size_t authority = scheme_end + 3;
    size_t path = url.find_first_of("/?#", authority);
    if (path == std::string_view::npos) return {};
    url = url.substr(path);
    cut = url.find_first_of("?#");
  }
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

// Expects a path without its leading "/", as RequestPath returns it. Backslashes, including those
// decoded from %5C, become "/" to match the form of the table's keys.
std::string KeyOf(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return "/" + path;
}

// Steps 1 to 3: the decoded path without its leading "/", "index.html" when empty.
std::string RequestPath(std::string_view url) {
  std::string_view path = UrlPath(url);
  // One trailing "/" goes before decoding, so "/docs/" and "/docs" ask for the same file, while an
  // encoded %2F at the end stays. A bare "/" becomes empty and so leads to index.html.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = PercentDecodeLossy(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

struct Signature {
  std::string_view magic;
  // Where the magic starts in the content: "WEBP" and "WAVE" stand at byte 8, after the "RIFF" tag
  // and a four-byte size.
  size_t offset;
  std::string_view type;
};

// Binary formats only: text formats have no reliable signature and go by extension.
constexpr std::array<Signature, 12> kSignatures{{
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"\xFF\xD8\xFF", 0, "image/jpeg"},
    {"WEBP", 8, "image/webp"},
    {"WAVE", 8, "audio/wav"},
    {"wOF2", 0, "font/woff2"},
    {"wOFF", 0, "font/woff"},
    {"ID3", 0, "audio/mpeg"},
    {"OggS", 0, "audio/ogg"},
    {"fLaC", 0, "audio/flac"},
    {std::string_view("\0asm", 4), 0, "application/wasm"},
}};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

// Consulted only when no signature matched. Entries must be lower case, because ExtensionOf lowers
// the extension before the comparison.
constexpr std::array<Extension, 23> kExtensions{{
    {"html", kHtml},
    {"htm", kHtml},
    {"js", kJavaScript},
    {"mjs", kJavaScript},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
}};

std::string ExtensionOf(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".gitkeep", has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return Lower(name.substr(dot + 1));
}

}  // namespace

std::string AssetResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names compare without regard to case. The first match wins, and an absent header
    // looks the same as one with an empty value.
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}

std::string PercentDecodeLossy(std::string_view text) {
  // Decoding takes two passes because one character can span several escapes: "%C3%A9" must become
  // two bytes before they can be checked together as a single "é".
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the "%"; otherwise the "%" is copied as it stands, so
    // "100%" and "%zz" pass unchanged.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    int n = Utf8Sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      // Utf8Sequence never returns 0, so each round moves forward and the loop ends.
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string RequestKey(std::string_view url) { return KeyOf(RequestPath(url)); }

std::string ContentTypeFor(std::string_view key, std::string_view content) {
  std::string ext = ExtensionOf(key);
  // Scripts are settled before the signatures are tried, so a .js file whose text happens to start
  // with "ID3" is not served as audio.
  if (ext == "js" || ext == "mjs") return std::string(kJavaScript);
  for (const Signature& s : kSignatures) {
    // The size test must come first: substr throws when the offset lies beyond the end of the
    // content.
    if (content.size() >= s.offset + s.magic.size() && content.substr(s.offset, s.magic.size()) == s.magic) {
      return std::string(s.type);
    }
  }
  for (const auto& e : kExtensions) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::string PolicyWithScriptHashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::vector<std::string>> directives;
  std::string part;
  std::istringstream in{std::string(policy)};
  // Empty pieces, as from a trailing ";", yield no tokens and are dropped; runs of blanks shrink
  // to one when the text is joined again.
  while (std::getline(in, part, ';')) {
    std::istringstream words(part);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    if (!tokens.empty()) directives.push_back(std::move(tokens));
  }
  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const auto& d) { return Lower(d.front()) == "script-src"; });
  if (script == directives.end()) {
    directives.push_back({"script-src"});
    // push_back may move the vector's storage, so the iterator is taken anew.
    script = directives.end() - 1;
  }
  auto add = [&](const std::string& source) {
    // The search starts after the directive's name, and a source already listed is not added
    // twice.
    if (std::find(script->begin() + 1, script->end(), source) == script->end()) script->push_back(source);
  };
  add("'self'");
  for (const std::string& h : hashes) add(h);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < d.size(); ++i) out += (i ? " " : "") + d[i];
  }
  return out;
}

AssetResponse ServeAsset(const AssetTable& table, std::string_view url, std::string_view policy) {
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  std::string path = RequestPath(url);
  // The order decides which file wins: "/docs" tries "/docs", "/docs.html" and "/docs/index.html",
  // then "/index.html". An unknown path therefore gets the index page, not a 404.
  const std::string candidates[] = {KeyOf(path), KeyOf(path + ".html"), KeyOf(path + "/index.html"),
                                    KeyOf("index.html")};
  std::optional<std::string> content;
  for (const std::string& key : candidates) {
    content = table.Get(key);
    if (content) {
      response.key = key;
      break;
    }
  }
  if (!content) {
    // Only a table without an index page, which the build refuses to make, gets here.
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "Not Found";
    return response;
  }
  std::string type = ContentTypeFor(response.key, *content);
  response.headers.emplace_back("Content-Type", type);
  // The test uses the detected type, not the requested path, so a fallback to the index page
  // carries the policy too.
  if (type == kHtml) {
    response.headers.emplace_back("Content-Security-Policy",
                                  PolicyWithScriptHashes(policy, table.ScriptHashes(response.key)));
  }
  response.body = std::move(*content);
  return response;
}

}  // namespace velarion::desktop::assets
