// Build-time generator of the compiled-in front end.
//
//   asset_gen OUT_DIR GENERATED_CPP
//
// Reads every file under OUT_DIR (the front end's build output) and writes a
// C++ source that defines compiled_front_end(): one brotli stream (22-bit
// window) per distinct file content, the keys in byte order, the SHA-256
// hash source of every ".js" file, and per page the hash sources of its
// inline scripts in document order, each computed over the script text as an
// HTML parser sees it (line breaks normalised to LF).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "base/ascii.h"

namespace fs = std::filesystem;
namespace ascii = kestro::ascii;

namespace {

constexpr int kWindowBits = 22;
constexpr int kQuality = 11;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'"
std::string hash_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string b64(4 * ((digest_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(digest_len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// The input stream an HTML parser tokenises: CR LF and lone CR become LF.
std::string normalise_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  return s.size() - at >= word.size() && ascii::equals_ignoring_case(s.substr(at, word.size()), word);
}

std::size_t find_ci(std::string_view s, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (starts_with_ci(s, i, word)) return i;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from just after its name; returns the
// position after '>' and whether an attribute named `wanted` is present.
std::size_t scan_tag(std::string_view s, std::size_t i, std::string_view wanted, bool& found) {
  found = false;
  while (i < s.size() && s[i] != '>') {
    if (ascii::is_space(s[i]) || s[i] == '/') {
      ++i;
      continue;
    }
    std::string name;
    while (i < s.size() && !ascii::is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') {
      name.push_back(ascii::to_lower(s[i]));
      ++i;
    }
    if (name == wanted) found = true;
    while (i < s.size() && ascii::is_space(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && ascii::is_space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char q = s[i];
        const std::size_t end = s.find(q, i + 1);
        i = end == std::string_view::npos ? s.size() : end + 1;
      } else {
        while (i < s.size() && !ascii::is_space(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  return i < s.size() ? i + 1 : s.size();
}

// The text of every script element without a src attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view raw) {
  const std::string doc = normalise_newlines(raw);
  std::string_view s = doc;
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    for (std::string_view element : {std::string_view("script"), std::string_view("style")}) {
      const std::size_t after = i + 1 + element.size();
      if (!starts_with_ci(s, i + 1, element) || after >= s.size()) continue;
      if (!ascii::is_space(s[after]) && s[after] != '>' && s[after] != '/') continue;
      bool has_src = false;
      const std::size_t body = scan_tag(s, after, "src", has_src);
      const std::string close = "</" + std::string(element);
      std::size_t end = find_ci(s, body, close);
      if (end == std::string_view::npos) end = s.size();
      if (element == "script" && !has_src) out.emplace_back(s.substr(body, end - body));
      i = end;
      break;
    }
    ++i;
  }
  return out;
}

// A C++ string literal; octal escapes keep their length fixed.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_gen OUT_DIR GENERATED_CPP\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::map<std::string, std::string> files;  // key -> bytes, in byte order
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    if (!files.contains("/index.html")) throw std::runtime_error("the front end has no index.html");

    std::map<std::string, std::size_t> stream_of;  // bytes -> stream index
    std::vector<std::string> streams;
    std::vector<std::pair<std::string, std::size_t>> entries;
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& [key, bytes] : files) {
      auto [it, fresh] = stream_of.emplace(bytes, streams.size());
      if (fresh) streams.push_back(brotli(bytes));
      entries.emplace_back(key, it->second);
      if (ends_with(key, ".js")) script_hashes.push_back(hash_source(bytes));
      if (ends_with(key, ".html")) {
        std::vector<std::string> hashes;
        for (const std::string& script : inline_scripts(bytes)) hashes.push_back(hash_source(script));
        pages.emplace_back(key, std::move(hashes));
      }
    }

    std::ostringstream o;
    o << "// Generated by asset_gen from the front end's build output. Do not edit.\n"
      << "#include <array>\n#include <string_view>\n\n#include \"window/assets.h\"\n\n"
      << "namespace kestro::app_config {\nnamespace {\n\n";
    for (std::size_t i = 0; i < streams.size(); ++i) {
      o << "constexpr unsigned char kStream" << i << "[] = {";
      for (std::size_t b = 0; b < streams[i].size(); ++b) {
        if (b % 24 == 0) o << "\n ";
        o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(streams[i][b])) << ',';
      }
      o << "\n};\n";
    }
    o << "\nconstexpr std::array<AssetStream, " << streams.size() << "> kStreams = {{\n";
    for (std::size_t i = 0; i < streams.size(); ++i) o << "  {kStream" << i << ", sizeof kStream" << i << "},\n";
    o << "}};\n\nconstexpr std::array<AssetEntry, " << entries.size() << "> kEntries = {{\n";
    for (const auto& [key, stream] : entries) o << "  {" << literal(key) << ", " << stream << "},\n";
    o << "}};\n\nconstexpr std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes = {{\n";
    for (const auto& h : script_hashes) o << "  " << literal(h) << ",\n";
    o << "}};\n\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
      o << "constexpr std::array<std::string_view, " << pages[p].second.size() << "> kPage" << p << " = {{\n";
      for (const auto& h : pages[p].second) o << "  " << literal(h) << ",\n";
      o << "}};\n";
    }
    o << "\nconstexpr std::array<PageScriptHashes, " << pages.size() << "> kPages = {{\n";
    for (std::size_t p = 0; p < pages.size(); ++p) o << "  {" << literal(pages[p].first) << ", kPage" << p << "},\n";
    o << "}};\n\n}  // namespace\n\n"
      << "const AssetData& compiled_front_end() {\n"
      << "  static const AssetData data{kEntries, kStreams, kScriptHashes, kPages};\n"
      << "  return data;\n}\n\n}  // namespace kestro::app_config\n";

    const std::string text = o.str();
    const fs::path target = argv[2];
    // Unchanged output keeps its time stamp, so nothing recompiles for it.
    if (fs::exists(target) && read_file(target) == text) return 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + target.string());
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
