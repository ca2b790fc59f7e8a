// Build step: turns the web interface's build output folder into an asset table compiled
// into the program. Writes three files into the output folder:
//   <name>.bin  every file's content as its own brotli stream, back to back;
//   <name>.cpp  the sorted key table (offset and length into the blob), the script hashes,
//               and the blob itself pulled in with .incbin;
//   <name>.h    the declaration of the function that returns the table.
//
// usage: velarion_asset_pack <dist> <out-dir> <name> <function> [<build command hint>]

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
  std::string key;
  std::string content;
};

bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

// Writes only when the content differs, so an unchanged table does not rebuild the program.
bool WriteIfChanged(const fs::path& path, const std::string& content) {
  std::string old;
  if (fs::exists(path) && ReadFile(path, old) && old == content) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::string Compress(const std::string& content) {
  size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string Sha256(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string HashSource(const std::string& content) {
  std::string digest = Sha256(content);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A C string literal for any bytes; octal escapes never swallow a following character.
std::string CLiteral(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int Fail(const std::string& message) {
  std::cerr << "velarion_asset_pack: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    return Fail("usage: velarion_asset_pack <dist> <out-dir> <name> <function> [<build command hint>]");
  }
  const fs::path dist = argv[1];
  const fs::path out_dir = argv[2];
  const std::string name = argv[3];
  const std::string function = argv[4];
  const std::string hint = argc == 6 ? argv[5] : "";

  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::string message = "the web interface's build output " + dist.string() + " is missing";
    if (!hint.empty()) message += "; build it first: " + hint;
    return Fail(message);
  }

  std::vector<PackedFile> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    PackedFile file;
    file.key = "/" + it->path().lexically_relative(dist).generic_string();
    if (!ReadFile(it->path(), file.content)) return Fail("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  if (ec) return Fail("cannot list " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [](const PackedFile& f) { return f.key == "/index.html"; })) {
    return Fail(dist.string() + " holds no index.html, the page every unknown path falls back to");
  }

  std::string blob;
  std::ostringstream entries;
  std::ostringstream hashes;
  size_t script_count = 0;
  for (const PackedFile& file : files) {
    std::string stored = Compress(file.content);
    if (stored.empty()) return Fail("cannot compress " + file.key);
    entries << "    {" << CLiteral(file.key) << ", " << blob.size() << ", " << stored.size() << "},\n";
    blob += stored;
    if (EndsWith(file.key, ".js")) {
      hashes << "    " << CLiteral(HashSource(file.content)) << ",\n";
      ++script_count;
    }
  }

  fs::create_directories(out_dir, ec);
  const fs::path blob_path = fs::absolute(out_dir / (name + ".bin"));
  const std::string symbol = "velarion_asset_blob_" + name;

  std::ostringstream header;
  header << "#pragma once\n"
         << "// Generated by velarion_asset_pack; do not edit.\n"
         << "#include \"assets/asset_table.h\"\n\n"
         << "namespace velarion::desktop::assets {\n\n"
         << "// The table built from " << dist.generic_string() << ".\n"
         << "AssetTable " << function << "();\n\n"
         << "}  // namespace velarion::desktop::assets\n";

  std::ostringstream source;
  // The blob's digest is part of the text so that a compiler cache never reuses an object
  // whose .incbin pulled in other bytes.
  source << "// Generated by velarion_asset_pack; do not edit.\n"
         << "// " << files.size() << " files, blob sha256 " << Hex(Sha256(blob)) << "\n"
         << "#include \"" << name << ".h\"\n\n"
         << "__asm__(" << CLiteral(".section .rodata." + symbol + ",\"a\",@progbits\n.balign 16\n" + symbol + ":\n")
         << "\n        " << CLiteral(".incbin " + CLiteral(blob_path.string()) + "\n.byte 0\n.previous\n") << ");\n\n"
         << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
         << "namespace velarion::desktop::assets {\n"
         << "namespace {\n\n"
         << "struct Row {\n  const char* key;\n  unsigned long offset;\n  unsigned long size;\n};\n\n"
         << "const Row kRows[] = {\n"
         << entries.str() << "};\n\n"
         << "const std::string_view kScriptHashes[] = {\n"
         << hashes.str() << (script_count == 0 ? "    \"\",\n" : "") << "};\n\n"
         << "}  // namespace\n\n"
         << "AssetTable " << function << "() {\n"
         << "  std::vector<StoredAsset> entries;\n"
         << "  for (const Row& row : kRows) {\n"
         << "    entries.push_back({row.key, {" << symbol << " + row.offset, row.size}});\n"
         << "  }\n"
         << "  std::vector<std::string> hashes(std::begin(kScriptHashes), std::begin(kScriptHashes) + " << script_count
         << ");\n"
         << "  return AssetTable(std::move(entries), std::move(hashes));\n"
         << "}\n\n"
         << "}  // namespace velarion::desktop::assets\n";

  if (!WriteIfChanged(blob_path, blob) || !WriteIfChanged(out_dir / (name + ".h"), header.str()) ||
      !WriteIfChanged(out_dir / (name + ".cpp"), source.str())) {
    return Fail("cannot write the table into " + out_dir.string());
  }
  return 0;
}
