// The full-text searches' bm25 ranking with the chunks' lengths held in
// memory. The full-text index's own bm25 reads each match's length in tokens
// from its size table, one lookup per match: most of the time of a term that
// half of all chunks contain. `kestro_bm25` computes the same scores, in the
// same floating-point order, from the phrase counts the index gives and the
// lengths held here, and looks up only a chunk it holds no length for.
//
// The lengths are read once per process and kept: a length changes only
// when its chunk's text changes or the chunk is deleted (the full-text
// state's `removals` tells), so the lengths of chunks added since are read on
// top of the ones held, and a removal has them read again whole. Like the
// vector index held in memory, a copy is immutable and shared; the process
// keeps the latest one of each of the few databases it used last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::db {
class Connection;
}

namespace kestro::search {

// The ranking function: kestro_bm25(fts_chunks) in place of bm25(fts_chunks).
inline constexpr std::string_view kFulltextRankFunction = "kestro_bm25";

// The database and the count of removals the lengths are right for.
struct FulltextStamp {
  std::int64_t instance = 0;
  std::int64_t removals = 0;
  friend bool operator==(const FulltextStamp&, const FulltextStamp&) = default;
};

// Each indexed chunk's length in tokens, by ascending chunk id.
class ChunkLengths {
 public:
  ChunkLengths(FulltextStamp stamp, std::vector<std::int64_t> ids, std::vector<std::int32_t> lengths);

  const FulltextStamp& stamp() const { return stamp_; }
  std::size_t size() const { return ids_.size(); }
  std::size_t memory_bytes() const;

  // The chunk's length, or nothing when none is held. `from` is where the
  // search starts and, once found, the found position: a caller that asks
  // in ascending id order finds each in a few steps.
  std::optional<std::int32_t> find(std::int64_t chunk_id, std::size_t& from) const;

 private:
  FulltextStamp stamp_;
  std::vector<std::int64_t> ids_;
  std::vector<std::int32_t> lengths_;

  friend std::shared_ptr<const ChunkLengths> current_chunk_lengths(db::Connection& connection);
};

// The lengths as of the caller's read transaction on `connection`: the
// process's copy when its database and removals are the stored ones, with
// the chunks added since; read whole otherwise. Null when the database keeps
// no full-text state, or the size table cannot be read: the ranking then
// looks every length up, as the index's own bm25 does.
std::shared_ptr<const ChunkLengths> current_chunk_lengths(db::Connection& connection);

// While it lives, kestro_bm25 on the connection ranks with `lengths` (with
// none it looks every length up). Registers the function on the connection
// the first time. The connection stays with one caller meanwhile.
class FulltextRanking {
 public:
  static Result<FulltextRanking> use(db::Connection& connection, std::shared_ptr<const ChunkLengths> lengths);
  FulltextRanking(FulltextRanking&& other) noexcept;
  FulltextRanking& operator=(FulltextRanking&&) = delete;
  FulltextRanking(const FulltextRanking&) = delete;
  FulltextRanking& operator=(const FulltextRanking&) = delete;
  ~FulltextRanking();

  struct Slot;

 private:
  explicit FulltextRanking(Slot* slot) : slot_(slot) {}
  Slot* slot_;
};

}  // namespace kestro::search
