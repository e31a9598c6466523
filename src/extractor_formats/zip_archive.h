// The archive layer under every ZIP-based reader: members found by exact
// name through the archive's central directory, inflated with deflate,
// bzip2, xz or zstd.
//
// A ZipArchive is used by one thread at a time and reads its source in
// place (a buffer must outlive it; a file's position is not used). Nothing
// here fails outward: a member that is missing, encrypted, truncated or
// damaged reads as nothing, and no exception leaves the layer.
//
// One archive inflates at most kInflateBudget bytes over all its reads, so a
// small hostile file cannot make a reader expand gigabytes (many entries
// sharing one compressed body, or one member of enormous size); every read
// that would go past the budget reads as nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor_formats/document_source.h"

namespace kestro::extractor {

inline constexpr std::uint64_t kInflateBudget = std::uint64_t{256} << 20;
// The most of one member read_zip_text reads.
inline constexpr std::size_t kZipTextLimit = std::size_t{64} << 20;
// The most member names one listing gives.
inline constexpr std::size_t kMaxMemberNames = 1'000'000;

class ZipArchive {
 public:
  // Nothing when the source is not a ZIP archive whose directory can be read.
  static std::optional<ZipArchive> open(DocumentSource source, std::uint64_t inflate_budget = kInflateBudget);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // At most `limit` bytes of the member named exactly `name`.
  std::optional<std::string> read_member(std::string_view name, std::size_t limit);

  // The names of the members, in directory order (at most `max_names`).
  std::vector<std::string> member_names(std::size_t max_names = kMaxMemberNames);

  // At most `limit` bytes of each named member, read in one walk of the
  // directory (one lookup per name would walk it once per name): slot i
  // answers names[i] as read_member would, null for nothing. A name asked
  // for twice is read once, its slots sharing the bytes. Members past the
  // inflation budget read as nothing.
  std::vector<std::shared_ptr<const std::string>> read_members(const std::vector<std::string>& names,
                                                               std::size_t limit);

  // Bytes inflated so far by this archive's reads (never above the budget).
  std::uint64_t inflated_bytes() const;

  struct State;

 private:
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// At most `limit` bytes of the member, or nothing when it is missing or
// cannot be read.
std::optional<std::string> read_zip_bytes(ZipArchive& archive, std::string_view member_name, std::size_t limit);

// The member's first 64 MiB as UTF-8 text, malformed sequences replaced by
// U+FFFD; nothing when it is missing or cannot be read.
std::optional<std::string> read_zip_text(ZipArchive& archive, std::string_view member_name);

// read_zip_text for several members in one walk of the directory (see
// read_members: null for nothing, shared texts for repeated names).
std::vector<std::shared_ptr<const std::string>> read_zip_texts(ZipArchive& archive,
                                                               const std::vector<std::string>& member_names);

}  // namespace kestro::extractor
