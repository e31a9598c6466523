#include "extractor_formats/file_commands.h"

#include <openssl/evp.h>

#include "base/utf8.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/extract_text.h"
#include "text/unicode.h"

namespace kestro::extractor {
namespace {

// The extension of the path's final component as a file system sees it: no
// extension for a name that only begins with a dot, "." or "..".
std::optional<std::string_view> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string kind_from_path(std::string_view path) {
  std::string_view ext = path;
  if (const auto found = path_extension(path); found && utf8::is_valid(*found)) ext = *found;
  if (const auto dot = ext.rfind('.'); dot != std::string_view::npos) ext = ext.substr(dot + 1);
  return text::to_lower(utf8::to_valid(ext));
}

std::string cut_for_context(std::string text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kFileTextChars) {
    text::next_char(text, pos);
    ++chars;
  }
  if (pos >= text.size()) return text;
  text.resize(pos);
  text += kFileTextMarker;
  return text;
}

Result<std::string> extract_file_text(std::string_view path) {
  KESTRO_TRY(auto extracted, extract_text(kind_from_path(path), DocumentPath{std::string(path)}, kFileTextCap));
  return cut_for_context(std::move(extracted.text));
}

Result<std::string> read_file_base64(std::string_view path) {
  KESTRO_TRY(auto bytes, read_whole_file(path));
  std::string out;
  out.resize(4 * ((bytes.size() + 2) / 3));
  if (!bytes.empty()) {
    // 512 MiB of input at most: its encoding fits EVP's int lengths.
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
  }
  return out;
}

Status register_file_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add("extract_file_text", [](const shell::CommandCall& call) -> shell::Reply {
    KESTRO_TRY(auto text, extract_file_text(call.text("path")));
    return json::Value(std::move(text));
  }));
  return registry.add("read_file_base64", [](const shell::CommandCall& call) -> shell::Reply {
    KESTRO_TRY(auto text, read_file_base64(call.text("path")));
    return json::Value(std::move(text));
  });
}

}  // namespace kestro::extractor
