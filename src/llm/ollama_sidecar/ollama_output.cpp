#include "llm/ollama_sidecar/ollama_output.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/ascii.h"
#include "text/unicode.h"
#include "text/utf8_text.h"

namespace kestro::llm {
namespace {

// The text without trailing white space.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An access-log line "[GIN] <time> | <status> | ...": a server error is worth
// a warning, everything else (including a status that cannot be read) is not.
log::Level access_line_level(std::string_view rest) {
  const std::size_t first = rest.find('|');
  if (first == std::string_view::npos) return log::Level::kDebug;
  std::string_view piece = rest.substr(first + 1);
  piece = piece.substr(0, piece.find('|'));
  piece = text::trim_white_space(piece);
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), status);
  if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) {
    return log::Level::kDebug;
  }
  return status >= 500 ? log::Level::kWarn : log::Level::kDebug;
}

log::Level info_line_level(std::string_view line) {
  const std::string message = ascii::to_lower(ollama_log_message(line));
  constexpr std::array<std::string_view, 8> kTrouble = {"fail",     "error", "couldn't", "stall",
                                                        "retrying", "eof",   "refused",  "timeout"};
  for (std::string_view word : kTrouble) {
    if (contains(message, word)) return log::Level::kWarn;
  }
  if (contains(line, " err=") || contains(line, " error=")) return log::Level::kWarn;
  if (message == "server config" || message.starts_with("downloading ") || contains(message, "blobs removed") ||
      message.starts_with("total blobs")) {
    return log::Level::kInfo;
  }
  return log::Level::kDebug;
}

log::Level level_of_text(std::string_view shown) {
  const std::string_view t = text::trim_white_space(shown);
  if (t.empty()) return log::Level::kDebug;
  if (t.starts_with("panic:") || t.starts_with("fatal error:") || t.starts_with("Error:")) {
    return log::Level::kError;
  }
  if (t.starts_with("[GIN]")) return access_line_level(t.substr(5));
  if (contains(t, "level=ERROR")) return log::Level::kError;
  if (contains(t, "level=WARN")) return log::Level::kWarn;
  if (contains(t, "level=INFO")) return info_line_level(t);
  return log::Level::kDebug;
}

}  // namespace

std::string ollama_log_message(std::string_view line) {
  constexpr std::string_view kKey = " msg=";
  const std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  const std::string_view value = line.substr(at + kKey.size());
  if (!value.starts_with('"')) return std::string(value.substr(0, value.find(' ')));
  std::size_t end = 1;
  while (end < value.size() && value[end] != '"') {
    end += value[end] == '\\' ? 2 : 1;
  }
  end = std::min(end, value.size());
  return std::string(value.substr(1, end - 1));
}

log::Level ollama_line_level(std::string_view line) { return level_of_text(trim_end(text::to_valid_utf8(line))); }

void log_ollama_line(std::string_view line) {
  const std::string decoded = text::to_valid_utf8(line);
  const std::string_view shown = trim_end(decoded);
  log::write(level_of_text(shown), kOllamaSidecarTarget, "[OLLAMA] {}", shown);
}

}  // namespace kestro::llm
