/*
 * Writes, copies and reads files through raw descriptors, turning errno into error texts that name
 * the path. Copying and replacing share one route: fill a temporary file beside the target, flush
 * it, close it, check it, rename it, then flush the folder. That order matters, since the target
 * name must not point at content that is incomplete or unchecked. Descriptors sit in ScopedFd, so
 * early returns close them.
 */
#include "base/fd_io.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

Error path_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " + errno_text(err));
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes ahead of the destructor so the caller can see a failure of close(). Setting fd_ to -1
  // keeps the destructor from closing the same number again, which may by then belong to another
  // file.
  int release_and_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take fewer bytes than asked, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Walks upward until something exists. For /a/b/c where just /a exists, missing becomes /a/b/c,
  // /a/b, and the loop below goes through it backwards so that each parent is made before its
  // child.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this test the walk would not end there. A relative
    // path ends on the empty path instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because the folder may have been created by someone else since the stat
    // above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(path_error("cannot create", *it, errno));
    // The umask may have taken bits away from the owner too.
    if (::chmod(it->c_str(), 0700) != 0) return fail(path_error("cannot set the mode of", *it, errno));
  }
  return ok();
}

namespace {

// Copies every byte of `in` to `out`; fails when fewer bytes than `expected`
// arrive (the source shrank under us) as well as on a failed read or write.
Status copy_all(int in, const std::filesystem::path& from, int out, const std::filesystem::path& to,
                std::uint64_t expected) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("cannot read", from, errno));
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(path_error("cannot write", to, errno));
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // Just a shortfall is an error; a source that grew during the copy is copied up to the end that
  // read() finds.
  if (copied < expected) {
    return fail(Error("short copy of " + from.string() + ": " + std::to_string(copied) + " of " +
                      std::to_string(expected) + " bytes"));
  }
  return ok();
}

// Flushes the folder, so a rename into it survives a power cut.
void sync_folder(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder. A failure here
  // is ignored, as the rename has already taken place.
  ScopedFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
}

}  // namespace

namespace {

// Fills a new 0600 file beside `target` through `fill`, flushes it, lets
// `check` (when set) look at it and renames it over `target`. On any
// failure the temporary file goes and `target` stays as it was.
Status write_beside_then_rename(const std::filesystem::path& target,
                                const std::function<Status(int fd, const std::string& temp_name)>& fill,
                                const CopyCheck& check) {
  // mkostemp replaces the X characters in this string, so temp_name then holds the real name.
  // Being in the target's folder keeps the rename within one directory.
  std::string temp_name = target.string() + ".tmp-XXXXXX";
  ScopedFd temp(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (temp.get() < 0) return fail(path_error("cannot create", temp_name, errno));
  // Callers build the Error before this runs, so the unlink cannot disturb the errno it reports.
  auto abandon = [&](Error error) {
    ::unlink(temp_name.c_str());
    return fail(std::move(error));
  };
  // Sets the exact mode, since the umask may have removed bits when the file was created.
  if (::fchmod(temp.get(), 0600) != 0) return abandon(path_error("cannot set the mode of", temp_name, errno));
  if (Status filled = fill(temp.get(), temp_name); !filled) return abandon(filled.error());
  // Flushed before the rename; otherwise a power cut could leave the new name with missing
  // content.
  if (::fsync(temp.get()) != 0) return abandon(path_error("cannot flush", temp_name, errno));
  if (temp.release_and_close() != 0) return abandon(path_error("cannot close", temp_name, errno));
  if (check) {
    if (Status checked = check(temp_name); !checked) return abandon(checked.error());
  }
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    return abandon(path_error("cannot rename into place", target, errno));
  }
  sync_folder(target.parent_path());
  return ok();
}

}  // namespace

Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to, const CopyCheck& check) {
  ScopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(path_error("cannot open", from, errno));
  struct stat source {};
  // Asks the open descriptor rather than the path, so the size belongs to the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(in.get(), &source) != 0) return fail(path_error("cannot read the size of", from, errno));
  return write_beside_then_rename(
      to,
      [&](int fd, const std::string& temp_name) {
        return copy_all(in.get(), from, fd, temp_name, static_cast<std::uint64_t>(source.st_size));
      },
      check);
}

Status replace_file_private(const std::filesystem::path& file, std::string_view content) {
  return write_beside_then_rename(
      file,
      [&](int fd, const std::string& temp_name) -> Status {
        if (!write_all(fd, content)) return fail(path_error("cannot write", temp_name, errno));
        return ok();
      },
      {});
}

Result<std::string> read_file_no_follow(const std::filesystem::path& file, std::size_t limit) {
  ScopedFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail(path_error("cannot open", file, errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("cannot read", file, errno));
    }
    if (n == 0) break;
    // Tested before appending, so content stays within limit, and a file of exactly limit bytes
    // passes. With a limit of 10000, a read of 8192 fits and a following one of 1809 is refused.
    if (content.size() + static_cast<std::size_t>(n) > limit) return fail("too large: " + file.string());
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kestro
