/*
 * Builds the text and bound values of the keyword search, and takes stored paths apart as plain
 * strings without touching the disk. build_like_patterns and build_sql_placeholder_range belong
 * together: the caller asks for as many conditions as it got patterns and binds them in the same
 * order. For folders, parse_prefix measures what leads the path and parent_folder walks the
 * components after it. parent_folder returns a view into its input, which collect_parent_folders
 * copies.
 */
#include "vault/search_terms.h"

#include <optional>

#include "base/ascii.h"
#include "text/unicode.h"

namespace kestro::vault {
namespace {

constexpr std::size_t kMinPatternWordBytes = 4;

bool is_separator(char ch, bool verbatim) { return ch == '\\' || (!verbatim && ch == '/'); }

// substr shortens at the end of the text, so a text shorter than head compares unequal.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// Length of the component that starts at `pos`: up to the next separator.
std::size_t component_end(std::string_view path, std::size_t pos, bool verbatim) {
  while (pos < path.size() && !is_separator(path[pos], verbatim)) ++pos;
  // Stops on the separator itself; starting on one gives pos back, which callers see as an empty
  // name.
  return pos;
}

// "server\share" from `pos`: the end of both components (the share may be
// missing).
std::size_t two_components_end(std::string_view path, std::size_t pos, bool verbatim) {
  std::size_t end = component_end(path, pos, verbatim);
  // Steps over one separator: "server\share\x" read from 0 ends first at 6, then at 12.
  if (end < path.size()) end = component_end(path, end + 1, verbatim);
  return end;
}

// The length excludes a root separator after the prefix: 2 for "C:\a".
struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;  // only "\" separates, "." is an ordinary name
};

// Longer heads are tested first, since "\\?\" and "\\.\" would otherwise read as shares on servers
// named "?" and ".".
Prefix parse_prefix(std::string_view path) {
  if (starts_with(path, "\\\\")) {
    if (starts_with(path, "\\\\?\\")) {
      constexpr std::size_t kStart = 4;
      if (starts_with(path.substr(kStart), "UNC\\")) {
        return {two_components_end(path, kStart + 4, true), true};
      }
      const std::string_view rest = path.substr(kStart);
      const bool disk = rest.size() >= 2 && rest[1] == ':' && ascii::is_letter(rest[0]);
      // The drive must be the whole component; in "\\?\C:x" all of "C:x" becomes part of the
      // prefix instead.
      if (disk && (rest.size() == 2 || rest[2] == '\\')) return {kStart + 2, true};
      return {component_end(path, kStart, true), true};
    }
    if (starts_with(path, "\\\\.\\")) return {component_end(path, 4, false), false};
    return {two_components_end(path, 2, false), false};
  }
  if (path.size() >= 2 && path[1] == ':' && ascii::is_letter(path[0])) {
    return {2, false};
  }
  return {};
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The parent under the rules in the header, or nothing.
std::optional<std::string_view> parent_folder(std::string_view path) {
  const Prefix prefix = parse_prefix(path);
  std::size_t pos = prefix.length;
  const bool has_root = pos < path.size() && is_separator(path[pos], prefix.verbatim);
  if (has_root) ++pos;
  // Prefix plus root, the parent of a lone component: 3 bytes for "C:\a.pdf", 0 for "a.pdf".
  const std::size_t head_end = pos;

  // Only the last two kept components matter.
  std::optional<Span> last;
  std::optional<Span> before_last;
  bool first = true;
  while (pos < path.size()) {
    const std::size_t end = component_end(path, pos, prefix.verbatim);
    const std::string_view name = path.substr(pos, end - pos);
    // A leading "." of a relative path is kept; any other is passed over.
    const bool current_dir = !prefix.verbatim && name == "." && !(first && !has_root);
    // Doubled separators give empty names, which are passed over. ".." counts as an ordinary name,
    // so "docs/.." has the parent "docs".
    if (!name.empty() && !current_dir) {
      before_last = last;
      last = Span{pos, end};
    }
    if (!name.empty()) first = false;
    pos = end < path.size() ? end + 1 : end;
  }
  if (!last) return std::nullopt;
  // Cutting where the earlier name ends also drops the separators and "." entries after it:
  // "C:\Docs\\.\a.pdf" gives "C:\Docs".
  if (before_last) return path.substr(0, before_last->end);
  return path.substr(0, head_end);
}

}  // namespace

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    // The escape character needs escaping too, or a backslash in a word would act on the character
    // after it.
    if (ch == '%' || ch == '_' || ch == kLikeEscape) out.push_back(kLikeEscape);
    out.push_back(ch);
  }
  return out;
}

std::vector<std::string> build_sql_placeholders(std::size_t count, std::size_t offset) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back("?" + std::to_string(offset + i + 1));
  return out;
}

std::vector<std::string> build_sql_placeholder_range(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t k = first; k <= last; ++k) {
    // The enclosing statement must give the chunk table the alias c.
    out.push_back("kestro_lower(c.content) LIKE ?" + std::to_string(k + 1) + " ESCAPE '" + std::string(1, kLikeEscape) +
                  "'");
    if (k == last) break;  // last may be the largest value
  }
  return out;
}

std::vector<std::string> build_like_patterns(std::string_view query, std::size_t limit) {
  std::vector<std::string> patterns;
  // The limit is compared after a pattern is added, so without this return zero would act as no
  // limit.
  if (limit == 0) return patterns;
  for (std::string_view word : text::split_white_space(query)) {
    // Short words don't use up the limit: "use the Vault backup" with limit 1 gives "%vault%".
    if (word.size() < kMinPatternWordBytes) continue;
    patterns.push_back("%" + escape_like(text::to_lower(word)) + "%");
    if (patterns.size() == limit) break;
  }
  return patterns;
}

std::vector<std::string> collect_parent_folders(std::span<const std::string> paths) {
  std::vector<std::string> parents;
  for (const auto& path : paths) {
    // Tests for a parent, not for a non-empty one: "a.pdf" adds an empty text, "C:\" adds nothing.
    if (auto parent = parent_folder(path)) parents.emplace_back(*parent);
  }
  return parents;
}

std::vector<std::string> normalize_folder_paths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string path : paths) {
    for (char& ch : path) {
      // Leading backslashes change as well, and parent_folder doesn't read "//srv/x" as a share,
      // so take parents before normalising.
      if (ch == '\\') ch = '/';
    }
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace kestro::vault
