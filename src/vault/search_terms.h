// Pieces of the vault's SQL and folder listings built from outside text:
// numbered placeholders for id lists, the keyword conditions of the vault
// text search with their LIKE patterns, and parent folders of stored paths.
//
// Outside text never becomes SQL: every word goes into a bound pattern, and
// a pattern matches its word literally (the LIKE wildcards and the escape
// character are escaped, and each condition carries an ESCAPE clause).
// Both sides of a condition are lower-cased alike: the pattern with
// text::to_lower, the column with the kestro_lower SQL function (see
// text/sql_functions.h), which every connection must have registered.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::vault {

// "?" + (offset + i + 1) for i in [0, count): "?1", "?2", ... for offset 0.
std::vector<std::string> build_sql_placeholders(std::size_t count, std::size_t offset);

// The escape character of every pattern that build_like_patterns makes.
inline constexpr char kLikeEscape = '\\';

// The text with "%", "_" and the escape character each preceded by the
// escape character, so that LIKE ... ESCAPE '\' matches it literally.
std::string escape_like(std::string_view text);

// For k = first..last ascending, the condition
// "kestro_lower(c.content) LIKE ?<k + 1> ESCAPE '\'"; nothing when last < first.
std::vector<std::string> build_sql_placeholder_range(std::size_t first, std::size_t last);

// The query split at runs of white space; words of at most 3 bytes are
// skipped; of the rest the first `limit` words, each lower-cased, with "%",
// "_" and the escape character escaped, written "%" + word + "%".
std::vector<std::string> build_like_patterns(std::string_view query, std::size_t limit);

// Each path's parent folder, in input order, duplicates kept. Paths follow
// Windows rules, under which POSIX paths read the same way: "\" and "/"
// both separate; a drive ("C:"), a UNC share ("\\server\share") or a
// verbatim/device prefix ("\\?\", "\\.\") may lead; "." inside a path is
// passed over. A path whose last component is a root, a prefix or nothing
// has no parent and is skipped; a single relative name has the empty text.
std::vector<std::string> collect_parent_folders(std::span<const std::string> paths);

// Copies of the texts with every "\" replaced by "/".
std::vector<std::string> normalize_folder_paths(std::span<const std::string> paths);

}  // namespace kestro::vault
