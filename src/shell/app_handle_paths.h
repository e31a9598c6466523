// The folders of the program on Linux, resolved from the XDG base
// directories at each call (tests point XDG_* and HOME at temporary folders).
//
//   application data  $XDG_DATA_HOME/com.kestro.desktop   (default ~/.local/share)
//   local data        $XDG_CACHE_HOME/com.kestro.desktop  (default ~/.cache)
//   resources         the folder that holds the running executable
//   runtime folder    $XDG_RUNTIME_DIR/kestro, else $TMPDIR/kestro-<uid>
//                     (TMPDIR default /tmp): private to the user; when
//                     that cannot be had (another user made it first),
//                     <local data root>/kestro-runtime
//
// Failures are texts for the caller to report; nothing here logs.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kestro::shell {

inline constexpr std::string_view kAppIdentifier = "com.kestro.desktop";
// The folder under the roaming data root that holds the program's "logs" and
// "crashes"; deliberately not the application identifier.
inline constexpr std::string_view kLogRootName = "dur.ozizovid.ova";
// The runtime folder under the user's own cache folder, when the usual one
// cannot be had.
inline constexpr std::string_view kRuntimeFallbackName = "kestro-runtime";

// The roaming and local application-data roots, before the identifier is
// joined (some folders of the program use another name under them).
Result<std::filesystem::path> roaming_data_root();
Result<std::filesystem::path> local_data_root();

// <roaming data root>/kLogRootName, or kLogRootName under the working folder
// when the root cannot be determined.
std::filesystem::path log_root_dir();

Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> local_data_dir();
Result<std::filesystem::path> executable_dir();

// Creates the per-user runtime folder when missing (mode 0700) and checks
// that it is a real folder, not a symbolic link, owned by this user; a folder
// of ours that others may enter is narrowed to 0700. When the usual folder
// fails these checks, the same holds for the one in the cache folder. Files in it hold the
// single-instance lock and the command socket, and the files other parts
// would otherwise put in a shared temporary folder.
Result<std::filesystem::path> runtime_dir();

// The same checks on a given folder, created with its missing last level.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kestro::shell
