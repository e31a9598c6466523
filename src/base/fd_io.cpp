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
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(path_error("cannot create", *it, errno));
    // The umask may have taken bits away from the owner too.
    if (::chmod(it->c_str(), 0700) != 0) return fail(path_error("cannot set the mode of", *it, errno));
  }
  return ok();
}

Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  ScopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(path_error("cannot open", from, errno));
  ScopedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(path_error("cannot open", to, errno));
  if (::fchmod(out.get(), 0600) != 0) return fail(path_error("cannot set the mode of", to, errno));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("cannot read", from, errno));
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(path_error("cannot write", to, errno));
    }
  }
  if (::fsync(out.get()) != 0) return fail(path_error("cannot flush", to, errno));
  if (out.release_and_close() != 0) return fail(path_error("cannot close", to, errno));
  return ok();
}

Status replace_file_private(const std::filesystem::path& file, std::string_view content) {
  std::string temp_name = file.string() + ".tmp-XXXXXX";
  ScopedFd temp(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (temp.get() < 0) return fail(path_error("cannot create", temp_name, errno));
  auto abandon = [&](Error error) {
    ::unlink(temp_name.c_str());
    return fail(std::move(error));
  };
  if (::fchmod(temp.get(), 0600) != 0) return abandon(path_error("cannot set the mode of", temp_name, errno));
  if (!write_all(temp.get(), content)) return abandon(path_error("cannot write", temp_name, errno));
  if (::fsync(temp.get()) != 0) return abandon(path_error("cannot flush", temp_name, errno));
  if (temp.release_and_close() != 0) return abandon(path_error("cannot close", temp_name, errno));
  if (::rename(temp_name.c_str(), file.c_str()) != 0)
    return abandon(path_error("cannot rename into place", file, errno));
  return ok();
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
    if (content.size() + static_cast<std::size_t>(n) > limit) return fail("too large: " + file.string());
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kestro
