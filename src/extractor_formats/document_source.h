// Where a document's bytes come from: a buffer in memory or an open file.
// The kind test and the archive layer read either through the same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace kestro::extractor {

// An open, seekable file descriptor the caller owns (it is never closed here).
struct OpenFile {
  int fd = -1;
};

// Bytes in memory (borrowed: they must outlive every use) or an open file.
using DocumentSource = std::variant<std::string_view, OpenFile>;

// Reads up to `size` bytes at `offset` without moving a file's position;
// gives the count read (short only at the end), nothing on a read error.
std::optional<std::size_t> read_source_at(const DocumentSource& source, std::uint64_t offset, char* out,
                                          std::size_t size);

// The source's size in bytes; nothing when it cannot be told.
std::optional<std::uint64_t> source_size(const DocumentSource& source);

}  // namespace kestro::extractor
