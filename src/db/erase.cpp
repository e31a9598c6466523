#include "db/erase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/log.h"

namespace kestro::db {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppDataEntries[] = {kDbFileName, kDbWalName, kDbShmName, kDbSnapshotName,
                                                "media",     "logs",     "cache"};
// The window's website data (storage, databases, cookies) and its cache,
// under the local data folder.
constexpr std::string_view kWebViewFolders[] = {"webview", "webview-cache"};

// The first line of a sentinel that names what an earlier start could not
// delete, and the prefix of a website data folder's line in it.
constexpr std::string_view kRemainingListLine = "kestro-erase-remaining";
constexpr std::string_view kWebViewLinePrefix = "local:";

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
      [](const fs::path& p, std::string_view content) {
        fs::path temporary = p;
        temporary += ".tmp";
        std::error_code ec;
        // The system's own reason on failure: the caller may show it.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::error_code(errno, std::system_category());
        const bool written = write_all(fd, content);
        const int write_error = errno;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
          const int failed = !written ? write_error : errno;
          fs::remove(temporary, ec);
          return std::error_code(failed, std::system_category());
        }
        fs::rename(temporary, p, ec);
        if (ec) {
          std::error_code ignored;
          fs::remove(temporary, ignored);
        }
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

// The entries a sentinel in its remaining-list form names; nothing for any
// other sentinel (the reset command's, which holds only its time and asks
// for the whole list). Only names of the list count: a line naming anything
// else is passed over, so the file can never make the erase delete another
// path.
std::optional<std::vector<EraseEntry>> listed_entries(const fs::path& sentinel) {
  std::ifstream in(sentinel);
  std::string line;
  if (!std::getline(in, line) || line != kRemainingListLine) return std::nullopt;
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

// The entries a sentinel asks for: those it lists, or the whole list.
std::vector<EraseEntry> entries_of_sentinel(const fs::path& sentinel) {
  return listed_entries(sentinel).value_or(full_erase_list());
}

std::string remaining_list(const std::vector<EraseEntry>& left) {
  std::string out = std::string(kRemainingListLine) + '\n';
  for (const EraseEntry& entry : left) out += line_of(entry) + '\n';
  return out;
}

// Leaves the sentinel so that a later start deletes what is `left` and
// nothing else: rewritten to name only those entries, or removed once none
// is left. When that fails, the other of the two is done instead: a
// sentinel that stayed as it was would have a later start delete everything
// on its list again, data made since included. A sentinel removed so
// leaves what could not be deleted to the user, who is told.
void settle_sentinel(const fs::path& sentinel, const std::vector<EraseEntry>& left, const EraseFileOps& ops) {
  const auto rewrite = [&] { return ops.replace_file(sentinel, remaining_list(left)); };
  const auto remove = [&] { return ops.remove_file(sentinel); };
  const std::error_code failed = left.empty() ? remove() : rewrite();
  if (!failed) return;
  if (left.empty()) {
    log::error(kEraseLogTarget, "[ERASE] Could not remove the factory reset's sentinel: {}", failed.message());
  } else {
    log::error(kEraseLogTarget, "[ERASE] Could not record what is left of the factory reset: {}", failed.message());
  }
  if (const std::error_code also = left.empty() ? rewrite() : remove()) {
    log::error(kEraseLogTarget, "[ERASE] Could not settle the factory reset's sentinel either: {}", also.message());
  } else if (!left.empty()) {
    log::error(kEraseLogTarget, "[ERASE] The factory reset is not tried again: delete what is left by hand");
  }
}

}  // namespace

void apply_pending_erase(const fs::path& app_data_dir, const fs::path& local_data_dir, const EraseFileOps& ops) {
  const fs::path sentinel = app_data_dir / kEraseSentinel;
  if (!exists_no_follow(sentinel)) return;
  log::warn(kEraseLogTarget, "[ERASE] Sentinel found — wiping the desktop data before the database opens");

  std::vector<EraseEntry> left;
  for (const EraseEntry& entry : entries_of_sentinel(sentinel)) {
    const fs::path path = entry.webview ? local_data_dir / entry.name : app_data_dir / entry.name;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    const bool tree = entry.webview || fs::is_directory(status);
    const std::error_code failed = tree ? ops.remove_tree(path) : ops.remove_file(path);
    const std::string_view kind = entry.webview ? "website data " : "";
    if (failed) {
      left.push_back(entry);
      log::error(kEraseLogTarget, "[ERASE] Could not delete {}{}: {}", kind, entry.name, failed.message());
    } else {
      log::info(kEraseLogTarget, "[ERASE] Deleted{} {}", entry.webview ? " website data:" : ":", entry.name);
    }
  }

  // Only what failed is tried again: a later start must never delete the
  // database and files made since this reset.
  settle_sentinel(sentinel, left, ops);
  if (!left.empty()) {
    std::string names;
    for (const EraseEntry& entry : left) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    log::error(kEraseLogTarget, "[ERASE] Factory reset incomplete — still to delete: {}; tried again at the next start",
               names);
    return;
  }
  log::info(kEraseLogTarget, "[ERASE] Factory reset complete — starting fresh.");
}

std::error_code request_database_erase(const fs::path& app_data_dir, const EraseFileOps& ops) {
  const fs::path sentinel = app_data_dir / kEraseSentinel;
  std::vector<EraseEntry> wanted;
  if (exists_no_follow(sentinel)) {
    auto listed = listed_entries(sentinel);
    // A sentinel that asks for the whole reset asks for these files already.
    if (!listed) return {};
    wanted = std::move(*listed);
  }
  for (std::string_view name : {kDbFileName, kDbWalName, kDbShmName}) {
    const EraseEntry entry{false, name};
    if (std::find(wanted.begin(), wanted.end(), entry) == wanted.end()) wanted.push_back(entry);
  }
  return ops.replace_file(sentinel, remaining_list(wanted));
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
