/*
 * Looks for one fixed path below the application data folder, deletes what it finds there and logs
 * the outcome; each way out is a plain return, so the caller is told nothing.
 */
#include "connectors/legacy_secret.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace kestro::connectors {

void remove_legacy_connector_secret(const shell::AppHandle& app) {
  constexpr std::string_view kTarget = "kestro_desktop::connectors";
  auto dir = app.app_data_dir();
  if (!dir) return;
  const std::filesystem::path path = *dir / "connector" / "local-secret";
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path counts as present even when its
  // target is gone, and the link itself is removed.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (std::remove(path.c_str()) == 0) {
    log::info(kTarget, "[connector] removed legacy secret file (connector now authenticates by token): {}",
              path.string());
  } else {
    log::warn(kTarget, "[connector] could not remove legacy secret file: {}", std::strerror(errno));
  }
}

}  // namespace kestro::connectors
