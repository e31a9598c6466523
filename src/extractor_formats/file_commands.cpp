#include "extractor_formats/file_commands.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/utf8.h"
#include "extractor_formats/document_file.h"
#include "extractor_formats/extract_text.h"
#include "extractor_formats/extract_worker.h"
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
  // One worker for the one file: within the budget whatever the file does.
  ExtractWorker worker;
  KESTRO_TRY(auto extracted, worker.extract(kind_from_path(path), DocumentPath{std::string(path)}, kFileTextCap));
  return cut_for_context(std::move(extracted.text));
}

Result<std::string> read_file_base64(std::string_view path) {
  // Read and encoded a piece at a time: the encoding (four bytes for every
  // three) is the only large buffer, so a file never takes more than twice
  // its size in memory.
  constexpr std::size_t kPieceBytes = 3 * 64 * 1024;
  KESTRO_TRY(auto file, DocumentFile::open(path));
  std::string out;
  try {
    out.reserve(static_cast<std::size_t>(4 * ((file.size() + 2) / 3)));
  } catch (const std::bad_alloc&) {
    return fail(cannot_read_file_text(path, std::strerror(ENOMEM)));
  }
  KESTRO_TRY_STATUS(file.read_in_pieces(kPieceBytes, [&out](std::string_view piece) {
    const std::size_t at = out.size();
    out.resize(at + 4 * ((piece.size() + 2) / 3));
    // Every piece but the last is a multiple of three bytes: no padding
    // inside the text.
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    out.resize(at + static_cast<std::size_t>(written));
  }));
  return out;
}

Status register_file_commands(shell::CommandRegistry& registry) {
  // On the blocking pool, not the thread that delivers calls: a file may
  // take its whole budget, and the program answers other calls meanwhile.
  KESTRO_TRY_STATUS(registry.add(
      "extract_file_text",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto text, extract_file_text(call.text("path")));
        return json::Value(std::move(text));
      },
      shell::HandlerOptions().run_blocking()));
  return registry.add("read_file_base64", [](const shell::CommandCall& call) -> shell::Reply {
    KESTRO_TRY(auto text, read_file_base64(call.text("path")));
    return json::Value(std::move(text));
  });
}

}  // namespace kestro::extractor
