// The file commands of the front end: a picked file's text, cut to a length
// that suits a prompt, and its raw bytes as Base64. Both run synchronously
// on the dispatching thread and touch neither the database nor the vault.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/dispatch.h"

namespace kestro::extractor {

// The text cap extract_file_text hands the extractor, and its cut.
inline constexpr std::uint64_t kFileTextCap = 50'000;
inline constexpr std::size_t kFileTextChars = 8'000;
inline constexpr std::string_view kFileTextMarker = "\n\n[... file truncated to 8,000 characters for context ...]";

// The kind a path's name suggests: its extension (the whole path when it has
// none), after the last ".", lower-cased.
std::string kind_from_path(std::string_view path);

// The text's first kFileTextChars characters and the marker, or the whole
// text when it is no longer.
std::string cut_for_context(std::string text);

Result<std::string> extract_file_text(std::string_view path);
Result<std::string> read_file_base64(std::string_view path);

// extract_file_text and read_file_base64, each with its "path" argument.
Status register_file_commands(shell::CommandRegistry& registry);

}  // namespace kestro::extractor
