// Opening a document file for reading, with the bounds that keep one odd
// file from hanging or exhausting the program: files are opened without
// blocking (a FIFO with no writer is refused, not waited on), only regular
// files are read, and no file larger than kMaxWholeFileBytes is read whole.
//
// Errors are the user-facing "Cannot read file {path}: {reason}" texts,
// with the path exactly as the caller passed it. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::extractor {

inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{512} << 20;

// An open regular file; closed on destruction.
class DocumentFile {
 public:
  static Result<DocumentFile> open(std::string_view path);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&& other) noexcept;
  ~DocumentFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // The whole file; refused without reading when it is larger than
  // kMaxWholeFileBytes (also when it grew past that since it was opened).
  Result<std::string> read_all() const;

 private:
  DocumentFile(int fd, std::uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

// "Cannot read file {path}: {reason}".
std::string cannot_read_file_text(std::string_view path, std::string_view reason);

// Opens and reads the whole file.
Result<std::string> read_whole_file(std::string_view path);

}  // namespace kestro::extractor
