// Opening a document file for reading, with the bounds that keep one odd
// file from hanging or exhausting the program: files are opened without
// blocking (a FIFO with no writer is refused, not waited on), only regular
// files are read, and no file larger than kMaxWholeFileBytes is read whole.
//
// Errors are the user-facing "Cannot read file {path}: {reason}" texts,
// with the path exactly as the caller passed it, or "Cannot read file:
// {reason}" for callers that name the file themselves. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::extractor {

inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{512} << 20;

// Whether a failure text quotes the path.
enum class PathInErrors { kQuoted, kLeftOut };

// An open regular file; closed on destruction.
class DocumentFile {
 public:
  static Result<DocumentFile> open(std::string_view path, PathInErrors form = PathInErrors::kQuoted);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&& other) noexcept;
  ~DocumentFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // The whole file; refused without reading when it is larger than
  // kMaxWholeFileBytes (also when it grew past that since it was opened).
  Result<std::string> read_all() const;
  // The whole file in pieces of `piece_bytes` (the last may be shorter), each
  // handed to `take` as it is read, so only one piece is held at a time;
  // refused like read_all.
  Status read_in_pieces(std::size_t piece_bytes, const std::function<void(std::string_view)>& take) const;

 private:
  DocumentFile(int fd, std::uint64_t size, std::string path, PathInErrors form)
      : fd_(fd), size_(size), path_(std::move(path)), form_(form) {}
  std::string failure_text(std::string_view reason) const;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
  PathInErrors form_ = PathInErrors::kQuoted;
};

// "Cannot read file {path}: {reason}", or "Cannot read file: {reason}"
// with the path left out.
std::string cannot_read_file_text(std::string_view path, std::string_view reason,
                                  PathInErrors form = PathInErrors::kQuoted);

// Opens and reads the whole file.
Result<std::string> read_whole_file(std::string_view path);

}  // namespace kestro::extractor
