/*
 * Keeps credentials in one text file that is read whole and replaced whole. A read goes through
 * load and parse to find, without a lock, because a rename never changes the file a reader already
 * has open. A write or removal takes the mutex and enters rewrite, which locks the folder, loads
 * the current entries, applies the caller's change and renames a flushed temporary file into
 * place. The folder lock must span everything from the load to the final flush, or a change made
 * by another process in between would be lost.
 */
#include "platform/linux/file_credential_store.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd_io.h"
#include "base/hex.h"
#include "base/log.h"

namespace kestro::platform {

namespace {

// Compared byte for byte by parse and written by serialize; the number at the end is the format
// version that header_cause reports on a mismatch.
constexpr std::string_view kHeader = "kestro-credential-store 1";
constexpr std::string_view kCredentialLogTarget = "kestro_desktop::credentials";
// The credential file's own name must not begin with this prefix, since remove_stale_temp_files
// deletes whatever does.
constexpr std::string_view kTempPrefix = ".credential-store.tmp-";

struct Entry {
  std::string service;
  std::string user;
  std::string comment;
  std::string blob;

  // The key that find compares with the target of a CredentialAddress: user "vault-key" and
  // service "kestro-ai" give "vault-key.kestro-ai".
  std::string target() const { return user + "." + service; }
};
using Entries = std::vector<Entry>;

std::string errno_text(int err) { return std::strerror(err); }

// The stored file keeps each field as hexadecimal text.
bool from_hex(std::string_view hex, std::string& out) {
  // The qualified name is needed: inside this namespace plain from_hex finds the function being
  // defined, which hides the one in kestro.
  auto bytes = kestro::from_hex(hex);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

// An open descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own error (a delayed write error may show here).
  int close_checked() {
    // The descriptor is forgotten even if close fails, because Linux has released the number by
    // then; a second close could hit a file opened since by another thread.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

CredentialFailure io_failure(std::string_view what, const std::filesystem::path& path, int err) {
  return platform_failure(std::string(what) + " " + path.string() + ": " + errno_text(err));
}

CredentialFailure damaged(const std::filesystem::path& file, std::string_view cause) {
  return platform_failure("the credential file " + file.string() + " cannot be read: " + std::string(cause) +
                          "; it is left as it is");
}

std::string line_cause(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + " " + std::string(what);
}

// Says what is wrong with a first line that is not our header, without
// repeating a line that might hold anything.
std::string header_cause(std::string_view line) {
  constexpr std::string_view kName = "kestro-credential-store ";
  if (line.starts_with(kName)) {
    const std::string_view version = line.substr(kName.size());
    // Only one to eight digits are quoted back. "kestro-credential-store 2" yields version "2",
    // while other text after the name falls through to the general message.
    if (!version.empty() && version.size() <= 8 && version.find_first_not_of("0123456789") == std::string_view::npos) {
      return "it is written in format version " + std::string(version) + ", which this program does not read";
    }
  }
  return "its first line is not \"" + std::string(kHeader) + "\"";
}

// An empty field passes, since zero is even and no wrong character is found. An entry without a
// comment thus reads "6b 76  6100", with two spaces in a row. "616" fails for its odd length.
bool is_lower_hex(std::string_view field) {
  return field.size() % 2 == 0 && field.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

CredentialResult<Entries> parse(const std::filesystem::path& file, std::string_view text) {
  // Different from a missing file, which load takes as a store without entries: serialize writes
  // at least the header, so an empty file is damage.
  if (text.empty()) return credential_fail(damaged(file, "the file is empty"));
  Entries entries;
  std::size_t line_no = 0;
  bool header_seen = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Every line we write ends with a line break; one without is a torn file.
    if (nl == std::string_view::npos) {
      return credential_fail(damaged(file, line_cause(line_no + 1, "is cut off (no line break at its end)")));
    }
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    if (!header_seen) {
      if (line != kHeader) return credential_fail(damaged(file, header_cause(line)));
      header_seen = true;
      continue;
    }
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
      std::size_t sp = line.find(' ');
      // The first three fields must be followed by a space and the fourth must not. "6b 76 00"
      // fails at i = 2, where no space is found; a line with five fields fails at i = 3, where one
      // is.
      if ((i < 3) == (sp == std::string_view::npos)) {
        return credential_fail(damaged(file, line_cause(line_no, "does not have four fields")));
      }
      fields[i] = line.substr(0, sp);
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    // Checked apart from the decoding, so that upper-case digits are refused whatever the decoder
    // accepts.
    for (std::string_view field : fields) {
      if (!is_lower_hex(field)) {
        return credential_fail(damaged(file, line_cause(line_no, "holds a field that is not hexadecimal digits")));
      }
    }
    Entry entry;
    if (!from_hex(fields[0], entry.service) || !from_hex(fields[1], entry.user) ||
        !from_hex(fields[2], entry.comment) || !from_hex(fields[3], entry.blob)) {
      return credential_fail(damaged(file, line_cause(line_no, "holds a field that is not hexadecimal digits")));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Hexadecimal text holds no space or line break, so no value can be mistaken for a separator. With
// no entries the result is the header line alone, which parse accepts.
std::string serialize(const Entries& entries) {
  std::string out(kHeader);
  out.push_back('\n');
  for (const Entry& e : entries) {
    out += to_hex(e.service) + ' ' + to_hex(e.user) + ' ' + to_hex(e.comment) + ' ' + to_hex(e.blob) + '\n';
  }
  return out;
}

// A missing file holds no entries. A file that others may read is made
// private before anything is read from it, and the user is told.
CredentialResult<Entries> load(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail with ELOOP when the file itself is a symbolic link; links in
  // the folders above it are still followed.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Entries{};
    if (errno == ELOOP)
      return credential_fail(
          platform_failure("the credential file " + file.string() + " is a symbolic link; it is left as it is"));
    return credential_fail(io_failure("cannot open", file, errno));
  }
  // Asks the open descriptor, not the path, so the checks, the mode change and the reading all
  // concern the same file even if a writer renames a new one into place meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return credential_fail(io_failure("cannot read", file, errno));
  if (S_ISDIR(st.st_mode)) return credential_fail(damaged(file, "it is a folder, not a file"));
  if (!S_ISREG(st.st_mode)) return credential_fail(damaged(file, "it is not a regular file"));
  // 077 covers the group's and others' bits: 0640 gives 040 and is tightened, 0600 gives 0 and
  // passes. st keeps the mode from before the change, which is what the warning shows.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
      return credential_fail(io_failure("cannot make private", file, errno));
    }
    log::warn(kCredentialLogTarget, "the credential file {} could be read by other users (mode {:o}); it is now 0600",
              file.string(), st.st_mode & 0777);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return credential_fail(io_failure("cannot read", file, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse(file, text);
}

// Returns end() when nothing matches; the changes rely on that to tell a new entry from an
// existing one. Adding or erasing entries invalidates the iterator.
Entries::iterator find(Entries& entries, const std::string& target) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->target() == target) return it;
  }
  return entries.end();
}

// Holds the folder's advisory lock, so writers in other processes do not
// read-modify-write the file at the same time.
class FolderLock {
 public:
  // The lock belongs to the opened folder descriptor and ends when the Fd member closes it.
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock on.
  CredentialStatus lock(const std::filesystem::path& folder) {
    fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) return credential_fail(io_failure("cannot open folder", folder, errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return credential_fail(io_failure("cannot lock folder", folder, errno));
    }
    return {};
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Temporary files are only present while a writer holds the folder lock;
// one found under the lock is the remains of a crashed write.
void remove_stale_temp_files(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& dirent : std::filesystem::directory_iterator(folder, ec)) {
    if (dirent.path().filename().string().rfind(kTempPrefix, 0) == 0) std::filesystem::remove(dirent.path(), ec);
  }
}

using Change = std::function<CredentialStatus(Entries&, Entries::iterator)>;

// Read, change, write to a temporary file, flush, rename: the file on disk
// is always either the old or the new whole.
CredentialStatus rewrite(const std::filesystem::path& folder, const std::filesystem::path& file,
                         const FileCredentialStoreHooks& hooks, const CredentialAddress& address,
                         const Change& change) {
  std::error_code ec;
  // Comes first because the lock needs an existing folder to open.
  if (Status created = create_private_directories(folder); !created) {
    return credential_fail(platform_failure(created.error().message));
  }
  FolderLock folder_lock;
  if (auto locked = folder_lock.lock(folder); !locked) return locked;
  remove_stale_temp_files(folder);

  // A file we cannot read is never replaced: it may hold the only copy of
  // entries that are not ours to drop.
  auto entries = load(file);
  if (!entries) return credential_fail(std::move(entries).error());
  // A change that fails ends here, before any temporary file exists, so removing an absent entry
  // leaves the stored file untouched.
  if (auto changed = change(*entries, find(*entries, address.target())); !changed) return changed;
  const std::string content = serialize(*entries);

  // In the same folder as the target because rename cannot cross file systems. mkstemp fills in
  // the six X's in place, so temp_path may only be taken from the string afterwards.
  std::string temp_name = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  Fd temp(::mkstemp(temp_name.data()));
  if (temp.get() < 0) return credential_fail(io_failure("cannot create", temp_name, errno));
  const std::filesystem::path temp_path = temp_name;
  // Callers build the failure, and so read errno, before this body runs; the close and the removal
  // here may change errno.
  auto abandon = [&](CredentialFailure failure) {
    temp.reset();
    std::filesystem::remove(temp_path, ec);
    return credential_fail(std::move(failure));
  };
  // mkstemp already gives 0600; say so explicitly in case that ever changes.
  if (::fchmod(temp.get(), S_IRUSR | S_IWUSR) != 0)
    return abandon(io_failure("cannot set the mode of", temp_path, errno));
  if (!write_all(temp.get(), content)) return abandon(io_failure("cannot write", temp_path, errno));
  // Must precede the rename: otherwise the new name could reach the disk before the contents, and
  // a power loss could leave an empty or partial file.
  if (::fsync(temp.get()) != 0) return abandon(io_failure("cannot flush", temp_path, errno));
  if (temp.close_checked() != 0) return abandon(io_failure("cannot close", temp_path, errno));

  // Returns without abandon, so the temporary file stays as after a real crash, for the next
  // writer to clear.
  if (hooks.before_rename && !hooks.before_rename(temp_path)) {
    return credential_fail(platform_failure("write interrupted before the rename"));
  }
  if (::rename(temp_path.c_str(), file.c_str()) != 0) {
    return abandon(io_failure("cannot rename into place", file, errno));
  }
  if (hooks.after_rename && !hooks.after_rename()) {
    return credential_fail(platform_failure("write interrupted after the rename"));
  }
  // The rename itself is durable only once the folder is flushed.
  if (::fsync(folder_lock.fd()) != 0) return credential_fail(io_failure("cannot flush folder", folder, errno));
  return {};
}

}  // namespace

// file_ is built from folder_, not from the parameter, which has been moved from by then; folder_
// must therefore stay declared before file_.
FileCredentialStore::FileCredentialStore(std::filesystem::path folder, FileCredentialStoreHooks hooks)
    : folder_(std::move(folder)), file_(folder_ / kCredentialFileName), hooks_(std::move(hooks)) {}

// Works on a private copy of the entries, so the found fields can be moved out. An unreadable file
// is reported as its own failure and not as a missing entry.
CredentialResult<StoredCredential> FileCredentialStore::read(const CredentialAddress& address) {
  auto entries = load(file_);
  if (!entries) return credential_fail(std::move(entries).error());
  auto it = find(*entries, address.target());
  if (it == entries->end()) return credential_fail(no_entry_failure());
  return StoredCredential{std::move(it->blob), std::move(it->comment)};
}

// An existing entry is overwritten in its place, comment included; a new one goes to the end. The
// mutex is taken before the folder lock, in the same order as in remove.
CredentialStatus FileCredentialStore::write(const CredentialAddress& address, const StoredCredential& entry) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  return rewrite(folder_, file_, hooks_, address, [&](Entries& entries, Entries::iterator it) -> CredentialStatus {
    Entry updated{address.service, address.user, entry.comment, entry.blob};
    if (it == entries.end()) {
      entries.push_back(std::move(updated));
    } else {
      *it = std::move(updated);
    }
    return {};
  });
}

CredentialStatus FileCredentialStore::remove(const CredentialAddress& address) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  return rewrite(folder_, file_, hooks_, address, [](Entries& entries, Entries::iterator it) -> CredentialStatus {
    if (it == entries.end()) return credential_fail(no_entry_failure());
    entries.erase(it);
    return {};
  });
}

}  // namespace kestro::platform
