/*
 * Gives memory buffers and open files one way to be read at an offset and measured. Neither
 * function moves a file's position, so callers can mix these reads with their own.
 */
#include "extractor_formats/document_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestro::extractor {

std::optional<std::size_t> read_source_at(const DocumentSource& source, std::uint64_t offset, char* out,
                                          std::size_t size) {
  if (const auto* bytes = std::get_if<std::string_view>(&source)) {
    // An offset at or past the end gives 0 bytes, as a file read does, and this keeps the
    // subtraction below from wrapping.
    if (offset >= bytes->size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(size, bytes->size() - offset);
    std::memcpy(out, bytes->data() + offset, n);
    return n;
  }
  const int fd = std::get<OpenFile>(source).fd;
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends; a count below size means the end was reached.
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::uint64_t> source_size(const DocumentSource& source) {
  if (const auto* bytes = std::get_if<std::string_view>(&source)) return bytes->size();
  struct stat st {};
  if (::fstat(std::get<OpenFile>(source).fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kestro::extractor
