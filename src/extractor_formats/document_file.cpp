/*
 * Opens a regular file, keeps its descriptor with the size measured at that moment, and reads it
 * whole or piece by piece under one size limit. A file over the limit when opened is refused
 * before reading; growth after that is caught by counting the bytes that arrive. Reads name their
 * own offsets, so they neither use nor move the descriptor's position. Failed system calls come
 * back as results whose texts are built in one place.
 */
#include "extractor_formats/document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace kestro::extractor {
namespace {

constexpr std::string_view kTooLarge = "the file is larger than 512 MiB";
constexpr std::string_view kNotRegular = "not a regular file";

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

std::string cannot_read_file_text(std::string_view path, std::string_view reason, PathInErrors form) {
  if (form == PathInErrors::kLeftOut) return fmt::format("Cannot read file: {}", reason);
  return fmt::format("Cannot read file {}: {}", path, reason);
}

Result<DocumentFile> DocumentFile::open(std::string_view path, PathInErrors form) {
  const std::string name(path);
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a name is
  // reported as missing.
  if (name.find('\0') != std::string::npos) {
    return fail(cannot_read_file_text(path, os_error(ENOENT), form));
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(cannot_read_file_text(path, os_error(errno), form));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the code is saved first.
    const int error = errno;
    ::close(fd);
    return fail(cannot_read_file_text(path, os_error(error), form));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(cannot_read_file_text(path, kNotRegular, form));
  }
  return DocumentFile(fd, static_cast<std::uint64_t>(st.st_size), name, form);
}

std::string DocumentFile::failure_text(std::string_view reason) const {
  return cannot_read_file_text(path_, reason, form_);
}

// The source is left with -1, which its destructor takes as nothing to close, so the descriptor
// has one owner.
DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)), form_(other.form_) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    form_ = other.form_;
  }
  return *this;
}

DocumentFile::~DocumentFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> DocumentFile::read_all() const {
  if (size_ > kMaxWholeFileBytes) return fail(failure_text(kTooLarge));
  try {
    std::string out;
    out.resize(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    for (;;) {
      if (done == out.size()) {
        // The file may have grown since it was measured.
        if (out.size() >= kMaxWholeFileBytes + 1) break;
        // A full buffer does not prove the end, so it grows until a read returns 0: a 10-byte file
        // fills 10, grows to 65546, reads 0 and is cut back to 10. The extra byte past the limit
        // tells a file of exactly 512 MiB from a larger one.
        out.resize(std::min<std::size_t>(out.size() + 65536, kMaxWholeFileBytes + 1));
      }
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(failure_text(os_error(errno)));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done > kMaxWholeFileBytes) return fail(failure_text(kTooLarge));
    out.resize(done);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(failure_text(os_error(ENOMEM)));
  }
}

Status DocumentFile::read_in_pieces(std::size_t piece_bytes, const std::function<void(std::string_view)>& take) const {
  if (size_ > kMaxWholeFileBytes) return fail(failure_text(kTooLarge));
  // piece_bytes must be above zero, because the loop ends on a piece that was not filled.
  std::string piece(piece_bytes, '\0');
  std::size_t done = 0;
  for (;;) {
    // A piece is filled before it is handed on (a short read is not its end).
    std::size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = ::pread(fd_, piece.data() + filled, piece.size() - filled, static_cast<off_t>(done + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(failure_text(os_error(errno)));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    done += filled;
    // The file may have grown since it was measured.
    if (done > kMaxWholeFileBytes) return fail(failure_text(kTooLarge));
    if (filled > 0) take(std::string_view(piece.data(), filled));
    // An unfilled piece means the end. With 20 bytes in pieces of 10, a third round reads nothing,
    // calls nothing and returns.
    if (filled < piece.size()) return ok();
  }
}

Result<std::string> read_whole_file(std::string_view path) {
  KESTRO_TRY(auto file, DocumentFile::open(path));
  return file.read_all();
}

}  // namespace kestro::extractor
