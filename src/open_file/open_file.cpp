/*
 * Decides whether a requested path may be opened and hands it to a viewer or the file manager. The
 * command first checks that the vault may be read, then open_vault_file looks the path up among
 * live documents or, failing that, in the receive folder. Either way the path is walked component
 * by component so that no link is followed. Only after that does the extension choose between a
 * PDF viewer at a page, the default application and a mere reveal. Failed lookups count as a
 * refusal, and a failed page start falls back to the plain open.
 */
#include "open_file/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "db/sqlite.h"
#include "shell/app_handle_paths.h"
#include "text/unicode.h"
#include "vault_session/vault_reading.h"

namespace kestro::open_file {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kestro_desktop::open_file";

constexpr std::string_view kOpenableJson =
#include "open_file/openable_extensions.inc"
    ;

constexpr std::string_view kCountLiveDocumentSql =
    "SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE AND source_path = ?1";

std::unordered_set<std::string> read_openable_set() {
  auto value = json::parse(kOpenableJson);
  // A parse error is carried into the same Result as a conversion error, so the one check below
  // handles both.
  Result<Openable> openable = value ? json::from_value<Openable>(*value) : Result<Openable>(fail(value.error()));
  if (!openable) {
    log::error(kLogTarget, "core/openable-extensions.json is valid: {}", openable.error().message);
    std::abort();
  }
  std::unordered_set<std::string> out;
  // Lower-cased here because is_openable looks up the lower-cased extension; an entry left in
  // capitals would never match.
  for (const auto& extension : openable->extensions) out.insert(text::to_lower(extension));
  return out;
}

// Live documents stored under exactly this path; a failed query counts none.
bool is_vault_document(const db::DbPool& pool, const std::string& path) {
  auto connection = pool.acquire();
  if (!connection) return false;
  auto row = (*connection)->query_one(kCountLiveDocumentSql, path);
  if (!row || !*row) return false;
  // Several live rows may share one path, so any count from 1 up is enough; an unreadable count
  // reads as 0 and the path is treated as unknown.
  return (*row)->integer("n").value_or(0) >= 1;
}

// What lies at a path, walked one component at a time without following a
// link anywhere.
enum class Found { kRegularFile, kMissing, kLink, kOther };

// Owns one descriptor and closes it when it goes out of scope; -1 means none. Ownership is passed
// on by swapping fd, since a copied struct would close the same number twice.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Walks `relative` down from the folder `dir` (a descriptor, kept open by
// the caller); "." and ".." count as links, since they lead elsewhere.
Found walk_without_links(int dir, const fs::path& relative) {
  // The path was the starting folder itself, which is not a file to open.
  if (relative.empty()) return Found::kOther;
  Descriptor current;
  int at = dir;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    const std::string name = part->string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return Found::kLink;
    // O_PATH with O_NOFOLLOW yields a descriptor of the link itself, so fstat can report it as a
    // link. It also needs no read permission on the file.
    Descriptor next{::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) return errno == ENOENT || errno == ENOTDIR ? Found::kMissing : Found::kOther;
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return Found::kOther;
    if (S_ISLNK(st.st_mode)) return Found::kLink;
    // Only the last component may be the file: for "Docs/a.pdf", "Docs" must pass the folder check
    // below and "a.pdf" is judged here.
    if (std::next(part) == relative.end()) return S_ISREG(st.st_mode) ? Found::kRegularFile : Found::kOther;
    // Nothing can lie below something that is not a folder, so this counts as missing, like
    // ENOTDIR above.
    if (!S_ISDIR(st.st_mode)) return Found::kMissing;
    // `next` now holds the previous folder and closes it at the end of this round, while `current`
    // keeps the new one open for the next openat. The caller's `dir` never enters `current`, so it
    // is not closed here.
    std::swap(current.fd, next.fd);
    at = current.fd;
  }
  // Reached when a trailing separator follows a folder, as in "Docs/": the empty last part is
  // skipped and no file was named.
  return Found::kOther;
}

// An indexed document's path, from the root.
Found find_indexed_file(const std::string& path) {
  const fs::path p(path);
  if (!p.is_absolute()) return Found::kOther;
  Descriptor root{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return Found::kOther;
  return walk_without_links(root.fd, p.relative_path());
}

// A path written inside the receive folder, from the descriptor of that
// folder as it was checked (a real folder of this user); kOther for a path
// not written inside it.
Found find_received_file(const fs::path& folder, const fs::path& path) {
  // Compares the paths as written, without resolving links. With folder "/run/k/recv" and path
  // "/run/k/recv/peer/a.pdf", `relative` becomes "peer/a.pdf"; a path that reaches the folder
  // through an alias fails at the first differing component.
  fs::path relative;
  auto p = path.begin();
  for (const auto& part : folder) {
    if (p == path.end() || *p != part) return Found::kOther;
    ++p;
  }
  for (; p != path.end(); ++p) relative /= *p;
  // The folder is opened first and its type and owner are checked on that descriptor, so the walk
  // starts in the very folder that was checked even if its name is changed meanwhile.
  Descriptor dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Found::kOther;
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return Found::kOther;
  return walk_without_links(dir.fd, relative);
}

}  // namespace

const std::unordered_set<std::string>& load_openable_extensions() {
  // The language runs a local static's initialiser once and makes other threads wait for it, so no
  // lock is needed.
  static const std::unordered_set<std::string> set = read_openable_set();
  return set;
}

std::string file_extension(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  // ".pdf" has its dot at 0 and so no extension, while "y.tar.gz" gives "gz". A name such as
  // "trailing." passes here and yields an empty text below.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!db::is_valid_utf8(extension)) return {};
  return extension;
}

bool is_openable(std::string_view path) {
  const std::string extension = file_extension(path);
  return !extension.empty() && load_openable_extensions().contains(text::to_lower(extension));
}

bool is_within_folder(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical_path = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return false;
  auto p = canonical_path.begin();
  // Running out of folder components first means inside; a path equal to the folder also passes.
  // Whole components are compared, so "/x/ab/f" is not within "/x/a".
  for (auto f = canonical_folder.begin(); f != canonical_folder.end(); ++f, ++p) {
    if (p == canonical_path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<fs::path> receive_folder() {
  auto runtime = shell::runtime_dir();
  if (!runtime) return std::nullopt;
  const fs::path folder = *runtime / kReceiveFolderName;
  struct stat st {};
  // lstat: a link (even to a folder of ours) is not the receive folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return folder;
}

std::optional<std::vector<std::string>> pdf_page_arguments(std::string_view executable, std::string_view path,
                                                           std::uint32_t page) {
  const std::string name = text::to_lower(fs::path(executable).filename().string());
  const std::string n = std::to_string(page);
  if (name == "evince" || name == "atril" || name == "xreader") {
    return std::vector<std::string>{"--page-index=" + n, std::string(path)};
  }
  if (name == "okular") return std::vector<std::string>{"--page", n, std::string(path)};
  if (name == "zathura") return std::vector<std::string>{"--page=" + n, std::string(path)};
  if (name == "firefox" || name == "chromium" || name == "google-chrome" || name == "brave-browser" ||
      name == "microsoft-edge") {
    auto url = platform::file_url(path);
    if (!url) return std::nullopt;
    return std::vector<std::string>{*url + "#page=" + n};
  }
  return std::nullopt;
}

bool open_with_default_app(platform::FileLauncher& launcher, const std::string& path, std::uint32_t page) {
  const auto executable = launcher.default_app_executable("pdf");
  // Each false return leaves the caller free to open the file without a page.
  if (!executable) return false;
  const auto args = pdf_page_arguments(*executable, path, page);
  if (!args) return false;
  if (auto started = launcher.start(*executable, *args); !started) {
    log::warn(kLogTarget, "[open_file] {} would not start for page {}: {}", *executable, page, started.error().message);
    return false;
  }
  return true;
}

Result<std::string> open_vault_file(const db::DbPool& pool, platform::FileLauncher& launcher,
                                    const std::optional<fs::path>& receive, const std::string& path,
                                    std::optional<std::uint32_t> page) {
  // The path itself is opened by the launcher: it must still be the regular
  // file that was indexed or received, reached through no link (a document
  // replaced by a link to a system file after indexing is not opened).
  if (is_vault_document(pool, path)) {
    // A live document is judged here alone: if this walk fails, the receive folder is not tried. A
    // link is refused as foreign to the vault, while a missing path or a folder is reported as
    // gone.
    const Found found = find_indexed_file(path);
    if (found == Found::kLink) return fail(std::string(kNotInVault));
    if (found != Found::kRegularFile) return fail(std::string(kFileGone));
  } else if (!receive || !is_within_folder(path, *receive) ||
             find_received_file(*receive, path) != Found::kRegularFile) {
    return fail(std::string(kNotInVault));
  }
  const bool openable = is_openable(path);
  const std::string extension = file_extension(path);
  const bool pdf = extension.size() == 3 && ascii::equals_ignoring_case(extension, "pdf");
  // Pages 0 and 1 take the plain open below. When the viewer is unknown or does not start, this
  // condition is false and control falls through to the same plain open.
  if (openable && pdf && page && *page >= 2 && open_with_default_app(launcher, path, *page)) {
    return std::string("opened");
  }
  if (openable) {
    KESTRO_TRY_STATUS(launcher.open(path));
    return std::string("opened");
  }
  KESTRO_TRY_STATUS(launcher.reveal(path));
  return std::string("revealed");
}

Status register_open_file_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "open_vault_file",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Opening shows the document: not while the vault is locked.
        KESTRO_TRY_STATUS(vault_session::check_vault_reading(call.app(), call.state<db::DbPool>()));
        auto launcher = call.app().state().get<platform::FileLauncher>();
        // A launcher in the managed state takes precedence, which lets the tests put a recording
        // one in its place.
        if (!launcher) launcher = platform::make_desktop_file_launcher();
        std::optional<std::uint32_t> page;
        if (auto n = call.optional_integer("page")) page = static_cast<std::uint32_t>(*n);
        // The receive folder is looked up on each call, so one created after registration is
        // found.
        KESTRO_TRY(std::string answer,
                   open_vault_file(call.state<db::DbPool>(), *launcher, receive_folder(), call.text("path"), page));
        return json::Value(std::move(answer));
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

}  // namespace kestro::open_file
