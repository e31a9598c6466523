#include "core/vault-engine/index/fulltext_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "core/vault-engine/index/kept_copies.h"
#include "db/sqlite.h"

namespace kestro::search {

struct FulltextRanking::Slot {
  bool registered = false;
  std::shared_ptr<const ChunkLengths> lengths;
};

namespace {

using Slot = FulltextRanking::Slot;

constexpr std::size_t kKeptDatabases = 4;
constexpr char kSlotName[] = "kestro_fulltext_ranking";

constexpr std::string_view kStampSql = "SELECT instance, removals FROM fulltext_index_state WHERE id = 1";
// The full-text index's size table: a row per indexed chunk, with its
// length in tokens.
constexpr std::string_view kLengthsAfterSql = "SELECT id, sz FROM fts_chunks_docsize WHERE id > ?1 ORDER BY id";

// A size row holds one length per column, each as SQLite's variable-length
// integer: seven bits a byte, most significant first, the high bit set on
// every byte but the last, and a ninth byte that gives eight bits. The
// chunk's length is their sum; nothing when the row does not hold whole
// numbers or the sum leaves the range of the index's own count.
std::optional<std::int32_t> total_length(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t value = 0;
    for (std::size_t n = 1;; ++n) {
      if (pos >= bytes.size()) return std::nullopt;
      const std::uint8_t byte = bytes[pos++];
      if (n == 9) {
        value = (value << 8) | byte;
        break;
      }
      value = (value << 7) | (byte & 0x7fu);
      if ((byte & 0x80u) == 0) break;
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    total += static_cast<std::int64_t>(value);
    if (total > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(total);
}

// Appends the lengths of the chunks with ids above `after`, in id order.
// Read through the C API: a million rows as Row objects would cost far more
// than the lengths save.
Status read_lengths_after(db::Connection& connection, std::int64_t after, std::vector<std::int64_t>& ids,
                          std::vector<std::int32_t>& lengths) {
  sqlite3* handle = connection.handle();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, kLengthsAfterSql.data(), static_cast<int>(kLengthsAfterSql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(std::string(sqlite3_errmsg(handle)));
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  sqlite3_bind_int64(raw, 1, after);
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return fail(connection.step_error(rc, kLengthsAfterSql));
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
    // A row that cannot be read is left out: its length is looked up.
    const std::optional<std::int32_t> length =
        total_length(std::span<const std::uint8_t>(bytes, bytes == nullptr ? 0 : size));
    if (!length) continue;
    ids.push_back(sqlite3_column_int64(raw, 0));
    lengths.push_back(*length);
  }
}

using Registry = vault_index::KeptCopies<ChunkLengths>;

Registry& registry() {
  // Removals only grow, and with the same removals a copy with more chunks
  // is the later one.
  static Registry r(
      kKeptDatabases, [](const ChunkLengths& l) { return l.stamp().instance; },
      [](const ChunkLengths& a, const ChunkLengths& b) {
        return std::pair(a.stamp().removals, a.size()) > std::pair(b.stamp().removals, b.size());
      });
  return r;
}

// One reader at a time: searches that find the lengths out of date wait for
// the one that reads them.
std::mutex& reader_turn() {
  static std::mutex turn;
  return turn;
}

std::optional<FulltextStamp> stored_stamp(db::Connection& connection) {
  auto row = connection.query_one(kStampSql);
  if (!row || !*row) return std::nullopt;
  auto instance = (*row)->integer("instance");
  auto removals = (*row)->integer("removals");
  if (!instance || !removals) return std::nullopt;
  return FulltextStamp{*instance, *removals};
}

// What the index's bm25 computes once per query: the mean length of a chunk
// and each phrase's inverse document frequency. Also where the last length
// was found, since matches come in ascending id order.
struct QueryData {
  double mean_length = 0.0;
  std::vector<double> idf;
  std::vector<double> frequency;  // of each phrase in the current row
  std::size_t found_at = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData** out) {
  if (auto* held = static_cast<QueryData*>(api->xGetAuxdata(fts, 0))) {
    *out = held;
    return SQLITE_OK;
  }
  std::unique_ptr<QueryData> data;
  try {
    data = std::make_unique<QueryData>();
    const int phrases = api->xPhraseCount(fts);
    data->idf.reserve(static_cast<std::size_t>(phrases));
    data->frequency.assign(static_cast<std::size_t>(phrases), 0.0);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) data->mean_length = static_cast<double>(tokens) / static_cast<double>(rows);
  for (std::size_t i = 0; rc == SQLITE_OK && i < data->frequency.size(); ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, static_cast<int>(i), &hits, count_row);
    if (rc == SQLITE_OK) {
      // The inverse document frequency, kept above zero for a phrase in more
      // than half of the chunks.
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      data->idf.push_back(idf);
    }
  }
  if (rc != SQLITE_OK) return rc;
  QueryData* kept = data.release();
  // On failure the index frees it.
  rc = api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<QueryData*>(p); });
  if (rc == SQLITE_OK) *out = kept;
  return rc;
}

// The score of the current row: bm25 with k1 = 1.2 and b = 0.75, negated
// so that the best match sorts first, each term computed as the index's own
// function computes it.
void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  const double k1 = 1.2;
  const double b = 0.75;
  QueryData* data = nullptr;
  int rc = query_data(api, fts, &data);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(data->frequency.begin(), data->frequency.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) data->frequency[static_cast<std::size_t>(phrase)] += 1.0;
  }
  double length = 0.0;
  if (rc == SQLITE_OK) {
    const auto* slot = static_cast<const Slot*>(api->xUserData(fts));
    std::optional<std::int32_t> held;
    if (slot->lengths) held = slot->lengths->find(api->xRowid(fts), data->found_at);
    if (held) {
      length = static_cast<double>(*held);
    } else {
      int tokens = 0;
      rc = api->xColumnSize(fts, -1, &tokens);
      length = static_cast<double>(tokens);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  double score = 0.0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    const double f = data->frequency[i];
    score += data->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * length / data->mean_length)));
  }
  sqlite3_result_double(result, -1.0 * score);
}

// The connection's slot, with the ranking function registered on it.
Result<Slot*> slot_of(sqlite3* handle) {
  auto* slot = static_cast<Slot*>(sqlite3_get_clientdata(handle, kSlotName));
  if (slot == nullptr) {
    slot = new (std::nothrow) Slot;
    if (slot == nullptr) return fail("out of memory");
    // On failure SQLite frees it.
    if (sqlite3_set_clientdata(handle, kSlotName, slot, [](void* p) { delete static_cast<Slot*>(p); }) != SQLITE_OK) {
      return fail("out of memory");
    }
  }
  if (slot->registered) return slot;
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(std::string(sqlite3_errmsg(handle)));
  }
  sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(raw);
  sqlite3_finalize(raw);
  if (api == nullptr || api->iVersion < 2) return fail("the full-text index offers no ranking functions");
  if (api->xCreateFunction(api, kFulltextRankFunction.data(), slot, rank_row, nullptr) != SQLITE_OK) {
    return fail(std::string(sqlite3_errmsg(handle)));
  }
  slot->registered = true;
  return slot;
}

}  // namespace

ChunkLengths::ChunkLengths(FulltextStamp stamp, std::vector<std::int64_t> ids, std::vector<std::int32_t> lengths)
    : stamp_(stamp), ids_(std::move(ids)), lengths_(std::move(lengths)) {}

std::size_t ChunkLengths::memory_bytes() const {
  return ids_.capacity() * sizeof(std::int64_t) + lengths_.capacity() * sizeof(std::int32_t);
}

std::optional<std::int32_t> ChunkLengths::find(std::int64_t chunk_id, std::size_t& from) const {
  const auto begin = ids_.begin();
  std::size_t low = std::min(from, ids_.size());
  std::vector<std::int64_t>::const_iterator found;
  if (low < ids_.size() && ids_[low] <= chunk_id) {
    // Steps of growing length from `from` bound the id, then a binary search.
    std::size_t step = 1;
    std::size_t high = low + step;
    while (high < ids_.size() && ids_[high] <= chunk_id) {
      low = high;
      step *= 2;
      high = low + step;
    }
    found = std::lower_bound(begin + static_cast<std::ptrdiff_t>(low),
                             begin + static_cast<std::ptrdiff_t>(std::min(high, ids_.size())), chunk_id);
  } else {
    found = std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(low), chunk_id);
  }
  if (found == ids_.end() || *found != chunk_id) return std::nullopt;
  from = static_cast<std::size_t>(found - begin);
  return lengths_[from];
}

std::shared_ptr<const ChunkLengths> current_chunk_lengths(db::Connection& connection) {
  const std::optional<FulltextStamp> stamp = stored_stamp(connection);
  if (!stamp) return nullptr;
  std::lock_guard turn(reader_turn());
  auto held = registry().find([&stamp](const ChunkLengths& l) { return l.stamp() == *stamp; });
  std::vector<std::int64_t> ids;
  std::vector<std::int32_t> lengths;
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  if (held && held->size() > 0) {
    after = held->ids_.back();
  }
  if (!read_lengths_after(connection, after, ids, lengths)) return held;
  if (held && ids.empty()) return held;
  if (held) {
    // The chunks added since, after the ones held.
    ids.insert(ids.begin(), held->ids_.begin(), held->ids_.end());
    lengths.insert(lengths.begin(), held->lengths_.begin(), held->lengths_.end());
  }
  ids.shrink_to_fit();
  lengths.shrink_to_fit();
  auto read = std::make_shared<const ChunkLengths>(*stamp, std::move(ids), std::move(lengths));
  registry().keep(read);
  return read;
}

Result<FulltextRanking> FulltextRanking::use(db::Connection& connection, std::shared_ptr<const ChunkLengths> lengths) {
  KESTRO_TRY(Slot * slot, slot_of(connection.handle()));
  slot->lengths = std::move(lengths);
  return FulltextRanking(slot);
}

FulltextRanking::FulltextRanking(FulltextRanking&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

FulltextRanking::~FulltextRanking() {
  if (slot_ != nullptr) slot_->lengths.reset();
}

}  // namespace kestro::search
