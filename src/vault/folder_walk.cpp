#include "vault/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace kestro::vault {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the entry is a directory itself (a link to one is not).
bool is_real_directory(const dirent& entry, const std::string& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False once `visit` has asked to stop.
bool walk_directory(const std::string& dir_path, std::size_t depth, std::size_t max_depth,
                    const std::function<bool(const WalkEntry&)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
  if (!dir) return true;
  const std::string prefix = (!dir_path.empty() && dir_path.back() == '/') ? dir_path : dir_path + "/";
  // readdir gives null both at the end and on a read error: either way this
  // directory is done.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    WalkEntry walked{prefix + entry->d_name, depth + 1};
    const bool descend = walked.depth < max_depth && is_real_directory(*entry, walked.path);
    if (!visit(walked)) return false;
    if (descend && !walk_directory(walked.path, walked.depth, max_depth, visit)) return false;
  }
  return true;
}

}  // namespace

void walk_folder(std::string_view folder, std::size_t max_depth, const std::function<bool(const WalkEntry&)>& visit) {
  if (max_depth == 0) return;
  (void)walk_directory(std::string(folder), 0, max_depth, visit);
}

}  // namespace kestro::vault
