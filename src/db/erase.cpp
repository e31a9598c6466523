#include "db/erase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace kestro::db {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppDataEntries[] = {kDbFileName, kDbWalName, kDbShmName, kDbSnapshotName,
                                                "media",     "logs",     "cache"};
constexpr std::string_view kWebViewFolders[] = {"Local Storage", "Session Storage", "IndexedDB"};

// The first line of a sentinel that names what an earlier start could not
// delete, and the prefix of a webview folder's line in it.
constexpr std::string_view kRemainingListLine = "kestro-erase-remaining";
constexpr std::string_view kWebViewLinePrefix = "webview:";

constexpr char kPlaintextHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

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

namespace {

// What a sentinel names: an entry of the application data folder, or one of
// the webview's folders under the local data folder.
struct EraseEntry {
  bool webview = false;
  std::string_view name;
  friend bool operator==(const EraseEntry&, const EraseEntry&) = default;
};

std::vector<EraseEntry> full_erase_list() {
  std::vector<EraseEntry> out;
  for (std::string_view name : kAppDataEntries) out.push_back({false, name});
  for (std::string_view name : kWebViewFolders) out.push_back({true, name});
  return out;
}

std::string line_of(const EraseEntry& entry) {
  return entry.webview ? std::string(kWebViewLinePrefix) + std::string(entry.name) : std::string(entry.name);
}

// The entries a sentinel asks for. A sentinel the reset command wrote holds
// only its time and asks for the whole list; one an earlier start rewrote
// begins with the remaining-list line and names what is left. Only names of
// the list count: a line naming anything else is passed over, so the file
// can never make the erase delete another path.
std::vector<EraseEntry> entries_of_sentinel(const fs::path& sentinel) {
  std::ifstream in(sentinel);
  std::string line;
  if (!std::getline(in, line) || line != kRemainingListLine) return full_erase_list();
  std::vector<EraseEntry> wanted;
  const std::vector<EraseEntry> known = full_erase_list();
  while (std::getline(in, line)) {
    for (const EraseEntry& entry : known) {
      if (line_of(entry) == line && std::find(wanted.begin(), wanted.end(), entry) == wanted.end()) {
        wanted.push_back(entry);
      }
    }
  }
  return wanted;
}

// Replaces the sentinel with one naming `left`, through a temporary file and
// a rename, so a crash leaves either the old sentinel or the new one whole.
std::error_code write_remaining(const fs::path& sentinel, const std::vector<EraseEntry>& left) {
  fs::path temporary = sentinel;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << kRemainingListLine << '\n';
    for (const EraseEntry& entry : left) out << line_of(entry) << '\n';
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  std::error_code ec;
  fs::rename(temporary, sentinel, ec);
  if (ec) fs::remove(temporary);
  return ec;
}

}  // namespace

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_data_dir, const EraseFileOps& ops) {
  const fs::path sentinel = app_data_dir / kEraseSentinel;
  if (!exists_no_follow(sentinel)) return;
  log::warn(kEraseLogTarget, "[ERASE] Sentinel found — wiping the desktop data before the database opens");

  const fs::path webview = local_data_dir / "EBWebView" / "Default";
  std::vector<EraseEntry> left;
  for (const EraseEntry& entry : entries_of_sentinel(sentinel)) {
    const fs::path path = entry.webview ? webview / entry.name : app_data_dir / entry.name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    const bool tree = entry.webview || fs::is_directory(status);
    const std::error_code failed = tree ? ops.remove_tree(path) : ops.remove_file(path);
    const std::string_view kind = entry.webview ? "WebView2 " : "";
    if (failed) {
      left.push_back(entry);
      log::error(kEraseLogTarget, "[ERASE] Could not delete {}{}: {}", kind, entry.name, failed.message());
    } else {
      log::info(kEraseLogTarget, "[ERASE] Deleted{} {}", entry.webview ? " WebView2:" : ":", entry.name);
    }
  }

  if (!left.empty()) {
    // Only what failed is tried again: a later start must never delete the
    // database and files made since this reset.
    std::string names;
    for (const EraseEntry& entry : left) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    if (const std::error_code failed = write_remaining(sentinel, left)) {
      log::error(kEraseLogTarget, "[ERASE] Could not record what is left of the factory reset: {}", failed.message());
    }
    log::error(kEraseLogTarget, "[ERASE] Factory reset incomplete — still to delete: {}; tried again at the next start",
               names);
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
