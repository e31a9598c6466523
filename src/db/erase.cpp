#include "db/erase.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace kestro::db {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppDataEntries[] = {kDbFileName, kDbWalName, kDbShmName, kDbSnapshotName,
                                                "media",     "logs",     "cache"};
constexpr std::string_view kWebViewFolders[] = {"Local Storage", "Session Storage", "IndexedDB"};

constexpr char kPlaintextHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

EraseFileOps real_erase_file_ops() {
  return EraseFileOps{
      [](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        return ec;
      },
      [](const fs::path& p) {
        std::error_code ec;
        fs::remove(p, ec);
        return ec;
      },
  };
}

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_data_dir, const EraseFileOps& ops) {
  const fs::path sentinel = app_data_dir / kEraseSentinel;
  if (!exists_no_follow(sentinel)) return;
  log::warn(kEraseLogTarget,
            "[ERASE] Sentinel found — wiping the desktop data before the database opens");

  bool all_deleted = true;
  for (std::string_view name : kAppDataEntries) {
    const fs::path path = app_data_dir / name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    const std::error_code failed = fs::is_directory(status) ? ops.remove_tree(path) : ops.remove_file(path);
    if (failed) {
      all_deleted = false;
      log::error(kEraseLogTarget, "[ERASE] Could not delete {}: {}", name, failed.message());
    } else {
      log::info(kEraseLogTarget, "[ERASE] Deleted: {}", name);
    }
  }

  const fs::path webview = local_data_dir / "EBWebView" / "Default";
  for (std::string_view name : kWebViewFolders) {
    const fs::path path = webview / name;
    if (!exists_no_follow(path)) continue;
    if (const std::error_code failed = ops.remove_tree(path)) {
      all_deleted = false;
      log::error(kEraseLogTarget, "[ERASE] Could not delete WebView2 {}: {}", name, failed.message());
    } else {
      log::info(kEraseLogTarget, "[ERASE] Deleted WebView2: {}", name);
    }
  }

  if (!all_deleted) {
    log::error(kEraseLogTarget,
               "[ERASE] Factory reset incomplete — the reset stays pending and is tried again at the next start");
    return;
  }
  (void)ops.remove_file(sentinel);
  log::info(kEraseLogTarget, "[ERASE] Factory reset complete — starting fresh.");
}

bool is_plaintext_database(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, sizeof kPlaintextHeader> header{};
  std::size_t got = 0;
  bool complete = true;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return complete && std::memcmp(header.data(), kPlaintextHeader, header.size()) == 0;
}

}  // namespace kestro::db
