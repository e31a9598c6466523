/*
 * Works out the program's folders from the environment and the running process. The data and cache
 * roots come from an XDG variable or else from HOME, and the application's folders are names
 * appended to them, returned without being created. The runtime folder gets more care: it is
 * created, its owner checked and its mode closed to other users, with a folder under the cache
 * root as second choice.
 */
#include "shell/app_handle_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace kestro::shell {
namespace fs = std::filesystem;
namespace {

// An XDG variable counts only when it holds an absolute path; relative
// values are to be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, as its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> xdg_root(const char* variable, std::string_view home_relative) {
  if (auto dir = absolute_env(variable)) return *dir;
  // HOME=/home/u with ".cache" gives /home/u/.cache. The second part must be relative, since an
  // absolute one would replace the home folder.
  if (auto home = absolute_env("HOME")) return *home / fs::path(home_relative);
  return fail(fmt::format("cannot resolve the folder: neither {} nor HOME is set", variable));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<fs::path> roaming_data_root() { return xdg_root("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> local_data_root() { return xdg_root("XDG_CACHE_HOME", ".cache"); }

fs::path log_root_dir() {
  fs::path root;
  if (auto r = roaming_data_root()) {
    root = *r;
  } else {
    std::error_code ec;
    // If the current folder can't be read either, the root stays empty and the result is a
    // relative path.
    root = fs::current_path(ec);
  }
  return root / kLogRootName;
}

Result<fs::path> app_data_dir() {
  KESTRO_TRY(fs::path root, roaming_data_root());
  return root / kAppIdentifier;
}

Result<fs::path> local_data_dir() {
  KESTRO_TRY(fs::path root, local_data_root());
  return root / kAppIdentifier;
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot resolve the executable's folder: {}", ec.message()));
  return exe.parent_path();
}

Status ensure_private_dir(const fs::path& dir) {
  // An existing entry is no failure yet; the open below decides whether it is a real folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create the folder {}: {}", dir.string(), errno_text(errno)));
  }
  // Opened without following a link, then checked through the descriptor,
  // so a link swapped in after the check cannot redirect us.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return fail(fmt::format("the folder {} is not a real folder (a symbolic link or a file)", dir.string()));
    }
    return fail(fmt::format("cannot open the folder {}: {}", dir.string(), errno_text(err)));
  }
  struct stat st {};
  // The outcome is kept in a variable so that each path goes through the close below.
  Status result = ok();
  if (::fstat(fd, &st) != 0) {
    result = fail(fmt::format("cannot read the folder {}: {}", dir.string(), errno_text(errno)));
  } else if (st.st_uid != ::geteuid()) {
    // The mode is looked at only once the owner is right: 0755 has bits in common with 077 and is
    // set to 0700, while 0700 is left alone.
    result = fail(fmt::format("the folder {} is owned by another user", dir.string()));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = fail(fmt::format("cannot make the folder {} private: {}", dir.string(), errno_text(errno)));
  }
  ::close(fd);
  return result;
}

Result<fs::path> runtime_dir() {
  fs::path dir;
  if (auto base = absolute_env("XDG_RUNTIME_DIR")) {
    dir = *base / "kestro";
  } else {
    fs::path tmp = absolute_env("TMPDIR").value_or(fs::path("/tmp"));
    // The user id in the name keeps the users of a shared folder apart.
    dir = tmp / fmt::format("kestro-{}", ::geteuid());
  }
  Status usual = ensure_private_dir(dir);
  if (usual) return dir;
  // Another user may have taken the name in a shared folder first: the
  // user's own cache folder holds a private one no one else can claim.
  auto cache = local_data_root();
  if (!cache) return fail(std::move(usual).error());
  std::error_code ec;
  // The error is not looked at: mkdir makes a single level, so a missing parent shows up as a
  // failure just below.
  fs::create_directories(*cache, ec);
  const fs::path fallback = *cache / kRuntimeFallbackName;
  if (Status own = ensure_private_dir(fallback); !own) {
    return fail(fmt::format("{}; {}", usual.error().message, own.error().message));
  }
  return fallback;
}

}  // namespace kestro::shell
