/*
 * Unpacks a zip archive into a folder named after the archive's digest and reuses that folder when
 * it is already complete. prepare_backend_folder reads the whole archive into memory, hashes it,
 * and hands the same bytes to extract_backend_archive only if the folder lacks its marker or entry
 * script. Extraction splits each entry name into components and walks them one folder descriptor
 * at a time, so no entry path is ever resolved as a whole. remove_old_backend_extractions is a
 * separate step that needs the folder to keep.
 */
#include "backend_boot/backend_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/fd_io.h"
#include "platform/process.h"

namespace kestro::backend_boot {
namespace fs = std::filesystem;
namespace {

using platform::Fd;

// 2^30 bytes, 1 GiB: the limit passed on when the archive is read into memory.
constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;

std::string errno_text(int err) { return std::strerror(err); }

// Lets unique_ptr free the reader on each early return of the extraction.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's path as components below the folder; fails for a path that
// is absolute or climbs out of it. "." and empty components are dropped.
Result<std::vector<std::string>> entry_components(const char* name) {
  if (name == nullptr || *name == '\0') return fail("archive entry without a name");
  const std::string_view path(name);
  if (path.front() == '/') return fail(fmt::format("archive entry \"{}\" has an absolute path", path));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a/b" the parts end at 1 and 3, and start then becomes 4, past the size, which ends the
  // loop. A trailing slash gives one last empty part, which is dropped.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // Refused wherever it stands: "a/../b" fails too, although it would stay inside the folder.
    if (part == "..") return fail(fmt::format("archive entry \"{}\" leads outside the folder", path));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Opens (making it when missing) the folder `name` inside `parent`, never
// through a link.
Result<Fd> open_subfolder(int parent, const std::string& name) {
  // EEXIST also comes back when a file or a link has this name; the openat below then refuses it
  // through O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", name, errno_text(errno)));
  }
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return fail(fmt::format("cannot open folder {}: {}", name, errno_text(errno)));
  return dir;
}

// The folder that holds the first `count` components, made on the way.
Result<Fd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  // A duplicate, so the caller gets a descriptor of its own and `root` stays open for later
  // entries. With a count of 0 the result is the root folder itself.
  Fd current(::dup(root));
  if (!current.is_open()) return fail("cannot open the extraction folder: " + errno_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    KESTRO_TRY(Fd next, open_subfolder(current.get(), parts[i]));
    current = std::move(next);
  }
  return current;
}

Status write_entry_file(archive* a, archive_entry* entry, int folder, const std::string& name) {
  // A file that exists is replaced: removed first, so whatever stood there
  // (a link included) is never written through.
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    // A folder standing in the file's place ends up here, because unlinkat without AT_REMOVEDIR
    // does not remove folders.
    return fail(fmt::format("cannot replace {}: {}", name, errno_text(errno)));
  }
  // Only the execute bits of the stored mode count: 0700 becomes 0755 and 0600 becomes 0644,
  // before the umask applies.
  const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
  // O_EXCL makes this fail if something has taken the name again since the unlink.
  Fd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.is_open()) return fail(fmt::format("cannot create {}: {}", name, errno_text(errno)));
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(fmt::format("cannot unpack {}: {}", name, archive_error_string(a)));
    // Blocks are written one after another without seeking, so each must start where the last
    // ended: after 4096 bytes the next offset has to be 4096. A gap would shift all later data.
    if (offset != written) return fail(fmt::format("cannot unpack {}: sparse entry", name));
    if (!write_all(out.get(), std::string_view(static_cast<const char*>(block), size))) {
      return fail(fmt::format("cannot write {}: {}", name, errno_text(errno)));
    }
    written += static_cast<la_int64_t>(size);
  }
  // Closed by hand because close can report a write error that came late; release keeps the Fd
  // from closing the descriptor a second time.
  if (::close(out.release()) != 0) return fail(fmt::format("cannot write {}: {}", name, errno_text(errno)));
  return ok();
}

Result<std::string> read_archive(const fs::path& zip) { return read_file_no_follow(zip, kMaxArchiveBytes); }

// Uses lstat, so a link to a file does not count as a file.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status extract_backend_archive(std::string_view bytes, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // create_directories accepts a link to an existing folder as `dir`; O_NOFOLLOW refuses it here.
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.is_open()) return fail(fmt::format("cannot open {}: {}", dir.string(), errno_text(errno)));

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail("cannot start the archive reader");
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_all(a.get());
  // The reader works on the caller's bytes in place, so they must stay valid until `a` is
  // destroyed at the end of this function.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("not a zip archive: {}", archive_error_string(a.get())));
  }
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    // Runs before anything is created for the entry, and also rejects a null name, so the messages
    // below can use `name`.
    KESTRO_TRY(std::vector<std::string> parts, entry_components(name));
    // Hard links need their own test, since such an entry can carry the type of a regular file.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
      return fail(fmt::format("archive entry \"{}\" is a link", name));
    }
    // Must come before the file branch, where parts.size() - 1 would wrap around for an empty
    // list.
    if (parts.empty()) continue;  // the folder itself
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      KESTRO_TRY_STATUS(open_folders(root.get(), parts, parts.size()));
    } else if (type == AE_IFREG) {
      // Parent folders are made even if the archive has no entries for them: "a/b/c.txt" opens
      // "a", then "b", and writes "c.txt" there.
      KESTRO_TRY(Fd folder, open_folders(root.get(), parts, parts.size() - 1));
      KESTRO_TRY_STATUS(write_entry_file(a.get(), entry, folder.get(), parts.back()));
    } else {
      return fail(fmt::format("archive entry \"{}\" is neither a file nor a folder", name));
    }
  }
  // The loop stops at any result but ARCHIVE_OK, warnings included, and only the end of the
  // archive is success. Files unpacked before a failure remain.
  if (r != ARCHIVE_EOF) return fail(fmt::format("damaged archive: {}", archive_error_string(a.get())));
  return ok();
}

void remove_old_backend_extractions(const fs::path& app_data_dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(app_data_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Compares path text, not the folders on disk, so `keep` must be spelled with the same
    // `app_data_dir`, as prepare_backend_folder does when given that path.
    if (path == keep) continue;
    // symlink_status: a link named like a folder is not a folder of ours.
    if (!fs::is_directory(it->symlink_status(ec))) continue;
    const std::string name = path.filename().string();
    // "app-backend-old" matches, while "app-backends" does not and stays.
    if (name != kOldExtractionName && !name.starts_with(kExtractionPrefix)) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

Result<BackendFolder> prepare_backend_folder(const fs::path& zip, const fs::path& app_data_dir) {
  KESTRO_TRY(std::string bytes, read_archive(zip));
  const std::string digest = blake3_hex(bytes);
  BackendFolder folder;
  folder.dir = app_data_dir / (std::string(kExtractionPrefix) + digest.substr(0, kFolderDigestDigits));
  if (is_file(folder.dir / kCompleteMarker) && is_file(folder.dir / kEntryScript)) return folder;
  KESTRO_TRY_STATUS(extract_backend_archive(bytes, folder.dir));
  // Comes after the extraction has succeeded, so a fresh folder whose unpacking stopped halfway
  // has no marker from here and is filled again by the next call.
  KESTRO_TRY_STATUS(replace_file_private(folder.dir / kCompleteMarker, digest));
  folder.extracted = true;
  return folder;
}

}  // namespace kestro::backend_boot
