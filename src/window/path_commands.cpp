/*
 * Works on slash-separated paths purely as text and never consults the file system, so ".." is
 * resolved without regard to symbolic links. join_paths finishes with normalize_path and
 * extname_of builds on basename_of, while dirname_of and basename_of take the path as written
 * apart from surplus slashes.
 */
#include "window/path_commands.h"

#include <fmt/format.h>

namespace kestro::plugins {
namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

std::string normalize_path(std::string_view path) {
  const bool absolute = is_absolute_path(path);
  std::vector<std::string_view> kept;
  for (std::string_view c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." removes the component before it. With none left, a relative path keeps it and an
      // absolute one drops it: "a/../../b" gives "../b", but "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(c);
      }
      continue;
    }
    kept.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    // An absolute part discards everything before it: "a", "/b", "c" join to "/b/c".
    if (is_absolute_path(part) || joined.empty()) {
      joined = part;
    } else {
      joined += '/';
      joined += part;
    }
  }
  return normalize_path(joined);
}

Result<std::string> dirname_of(std::string_view path) {
  const std::string_view p = without_trailing_slashes(path);
  if (p.empty() || p == "/") return fail(fmt::format("the path {:?} has no parent", path));
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // "a//b" is cut to "a/" and then trimmed to "a". For "/a" nothing remains before the slash, so
  // the parent is the root.
  std::string_view parent = without_trailing_slashes(p.substr(0, slash));
  if (parent.empty()) parent = "/";
  return std::string(parent);
}

Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext) {
  const std::string_view p = without_trailing_slashes(path);
  const std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return fail(fmt::format("the path {:?} has no file name", path));
  // The name must be longer than the suffix, so ".txt" stays whole when ".txt" is to be removed.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

Result<std::string> extname_of(std::string_view path) {
  auto name = basename_of(path, std::nullopt);
  if (name) {
    const std::size_t dot = name->rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".profile" fails, "a.tar.gz"
    // gives "gz", and "a." gives an empty string.
    if (dot != std::string::npos && dot > 0) return name->substr(dot + 1);
  }
  return fail(fmt::format("the path {:?} has no extension", path));
}

}  // namespace kestro::plugins
