/*
 * Keeps a database's compressed vector codes in memory, grouped by cell, and scores them against a
 * query. A search gets its index from current_memory_index, which reuses a kept copy while its
 * stamp equals the one in the database and otherwise reads, stamps and keeps a new one. Nearest
 * cells are chosen from the centroids, and scan then looks up distances for the codes in the
 * chosen cells. An index is not changed once it is kept: adding a code builds a successor that
 * shares the untouched cells, so running searches can go on with the old one.
 */
#include "core/vault-engine/index/memory_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/kept_copies.h"

namespace kestro::vault_index {
namespace {

using vector::kPqCodeBytes;
static_assert(sizeof(StoredCode) == kPqCodeBytes, "a cell's codes are read as one byte array");

// Databases whose index the process keeps: the vault, and a few more for
// tests and tools that open several.
constexpr std::size_t kKeptDatabases = 4;

using Registry = KeptCopies<MemoryIndex>;

// Both callbacks dereference the stamp, so only stamped indexes may be kept here. Pairs compare
// the generation first: generation 3, version 1 counts as newer than generation 2, version 9.
Registry& registry() {
  // Generations and versions only grow.
  static Registry r(
      kKeptDatabases, [](const MemoryIndex& index) { return index.stamp()->instance; },
      [](const MemoryIndex& a, const MemoryIndex& b) {
        return std::pair(a.stamp()->generation, a.stamp()->version) >
               std::pair(b.stamp()->generation, b.stamp()->version);
      });
  return r;
}

// One reader at a time: searches that find the index out of date wait for
// the one that reads it instead of each reading it again.
std::mutex& reader_turn() {
  static std::mutex turn;
  return turn;
}

}  // namespace

// Leaves the stamp unset; current_memory_index fills it in before the index is shared.
Result<std::shared_ptr<const MemoryIndex>> MemoryIndex::read(db::Connection& connection) {
  auto index = std::make_shared<MemoryIndex>();
  index->codebook_ = pq::load_pq_codebook(connection);
  index->centroids_ = ivf::load_ivf_centroids(connection);
  if (index->centroids_) {
    index->packed_centroids_ = std::make_shared<const pq::PackedCentroids>(*index->centroids_, vector::kEmbeddingDim);
  }
  if (index->codebook_) {
    auto packed = std::make_shared<std::vector<pq::PackedCentroids>>();
    for (const auto& list : index->codebook_->centroids) packed->emplace_back(list, vector::kPqSubDim);
    index->packed_codebook_ = std::move(packed);
  }
  // Created even when no code lacks a cell, because scan, memory_bytes and with_new_code
  // dereference it without a test. The local pointer stays writable while the index holds the same
  // cell as const.
  auto cell_less = std::make_shared<Cell>();
  index->cell_less_ = cell_less;
  // Without a codebook the codes cannot be scored: they are not read.
  if (!index->codebook_) return std::shared_ptr<const MemoryIndex>(std::move(index));
  // Codes of one cell need not arrive together, so the cells are collected by id first and put in
  // order afterwards.
  std::unordered_map<std::int64_t, std::shared_ptr<Cell>> cells;
  KESTRO_TRY_STATUS(for_each_current_code(
      connection,
      [&](std::int64_t chunk_id, std::span<const std::uint8_t> code, std::optional<std::int64_t> cell) -> Status {
        // A code of another length is left out without failing the read. A longer one would
        // overrun the fixed-size array it is copied into below.
        if (code.size() != kPqCodeBytes) return ok();
        Cell* into = cell_less.get();
        if (cell) {
          auto& slot = cells[*cell];
          if (!slot) slot = std::make_shared<Cell>(Cell{*cell, {}, {}});
          into = slot.get();
        }
        into->chunk_ids.push_back(chunk_id);
        StoredCode stored;
        std::copy(code.begin(), code.end(), stored.begin());
        into->codes.push_back(stored);
        ++index->code_count_;
        return ok();
      }));
  // Growing by push_back leaves spare capacity, which would be held for as long as the index is.
  cell_less->chunk_ids.shrink_to_fit();
  cell_less->codes.shrink_to_fit();
  index->cells_.reserve(cells.size());
  for (auto& [id, cell] : cells) {
    cell->chunk_ids.shrink_to_fit();
    cell->codes.shrink_to_fit();
    index->cells_.push_back(std::move(cell));
  }
  // The hash map gives the cells in no fixed order, but find_cell and with_new_code both search
  // this list by binary search.
  std::sort(index->cells_.begin(), index->cells_.end(),
            [](const CellPtr& a, const CellPtr& b) { return a->id < b->id; });
  return std::shared_ptr<const MemoryIndex>(std::move(index));
}

std::size_t MemoryIndex::memory_bytes() const {
  std::size_t bytes = sizeof(MemoryIndex) + cells_.capacity() * sizeof(CellPtr);
  const auto add_cell = [&bytes](const Cell& cell) {
    // Counts capacity, not size, because with_new_code can leave grown cells with spare room.
    bytes +=
        sizeof(Cell) + cell.chunk_ids.capacity() * sizeof(std::int64_t) + cell.codes.capacity() * sizeof(StoredCode);
  };
  add_cell(*cell_less_);
  for (const CellPtr& cell : cells_) add_cell(*cell);
  if (codebook_) bytes += vector::kPqSubspaces * 256 * vector::kPqSubDim * sizeof(float);
  if (centroids_) {
    for (const Vector& c : *centroids_) bytes += c.capacity() * sizeof(float);
  }
  return bytes;
}

const MemoryIndex::Cell* MemoryIndex::find_cell(std::int64_t id) const {
  const auto it = std::lower_bound(cells_.begin(), cells_.end(), id,
                                   [](const CellPtr& cell, std::int64_t value) { return cell->id < value; });
  if (it == cells_.end() || (*it)->id != id) return nullptr;
  return it->get();
}

std::vector<std::int64_t> MemoryIndex::nearest_cells(std::span<const float> query, std::size_t probes) const {
  if (!centroids_) return {};
  // The loader keeps only centroids of exactly 384 floats; a shorter query
  // is measured over its own length, as the plain form does.
  if (!packed_centroids_ || query.size() < vector::kEmbeddingDim) return ivf::nearest_cells(*centroids_, query, probes);
  std::vector<float> distances(packed_centroids_->size());
  packed_centroids_->distances(query.data(), distances.data());
  return ivf::nearest_cells_of(distances, probes);
}

// Needs a codebook, which scan checks first. The query is cut into one piece per subspace, each
// scored against its own 256 centroids: subspace 2 starts at float 48 and fills sums 512 to 767.
// As 256 is a multiple of the block width, the distances go straight into their place.
Result<vector::PqDistanceTable> MemoryIndex::distance_table(std::span<const float> query) const {
  // The loader keeps only full codebooks: 16 x 256 centroids of 24 floats.
  if (!packed_codebook_ || query.size() < vector::kEmbeddingDim) {
    return vector::PqDistanceTable::build(*codebook_, query);
  }
  std::vector<float> sums(vector::kPqSubspaces * 256);
  for (std::size_t s = 0; s < vector::kPqSubspaces; ++s) {
    (*packed_codebook_)[s].distances(query.data() + s * vector::kPqSubDim, sums.data() + s * 256);
  }
  return vector::PqDistanceTable::from_full_sums(std::move(sums));
}

Result<std::vector<vector::PqScore>> MemoryIndex::scan(const pq::CodeSelection& selection, std::span<const float> query,
                                                       std::size_t limit) const {
  if (!codebook_) return fail("the vector index has no codebook");
  KESTRO_TRY(const vector::PqDistanceTable table, distance_table(query));
  // A stored codebook always has 256 centroids per subspace.
  if (!table.full()) return fail("the vector index's codebook is not complete");

  std::vector<const Cell*> order;
  // An empty cell list means the same as none: everything is scanned, starting with the codes that
  // have no cell, whatever selection.cell_less says.
  const bool all = !selection.cells || selection.cells->empty();
  if (all) {
    order.push_back(cell_less_.get());
    for (const CellPtr& cell : cells_) order.push_back(cell.get());
  } else {
    std::vector<std::int64_t> ids(selection.cells->begin(), selection.cells->end());
    std::sort(ids.begin(), ids.end());
    // A repeated id would score its cell twice and return the same chunks twice. Ids without a
    // cell in memory are skipped below.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::int64_t id : ids) {
      if (const Cell* cell = find_cell(id)) order.push_back(cell);
    }
    if (selection.cell_less) order.push_back(cell_less_.get());
  }

  // A scan of every code reads at most kScanRowLimit of them.
  std::size_t total = 0;
  for (const Cell* cell : order) total += cell->codes.size();
  // Only the full scan is capped. For chosen cells the total stays the sum of their sizes, so the
  // loop below takes them whole.
  if (all) total = std::min(total, kScanRowLimit);
  std::vector<vector::PqScore> scores;
  scores.reserve(total);
  std::vector<float> distances;
  for (const Cell* cell : order) {
    // What is left of the total limits each cell. If the total were capped at 100, cells of 60 and
    // 70 codes would give 60 and 40, and later cells nothing.
    const std::size_t take = std::min(cell->codes.size(), total - scores.size());
    // Must come before the codes are read: an empty cell has no first code whose data() could be
    // taken.
    if (take == 0) continue;
    distances.resize(take);
    // The cell's codes lie one after another: 16 bytes each.
    table.full_distances(cell->codes.data()->data(), take, distances.data());
    for (std::size_t i = 0; i < take; ++i) scores.push_back({cell->chunk_ids[i], distances[i]});
  }
  pq::keep_nearest(scores, limit);
  return scores;
}

// Copies the list of cell pointers but only one cell's contents, so the cost follows the size of
// that cell and not of the index. The chunk must not be in the index yet: its id is appended
// without a search, and a second entry would be scored as well.
std::shared_ptr<const MemoryIndex> MemoryIndex::with_new_code(const IndexStamp& stamp, std::int64_t chunk_id,
                                                              const StoredCode& code,
                                                              std::optional<std::int64_t> cell) const {
  auto next = std::make_shared<MemoryIndex>(*this);
  next->stamp_ = stamp;
  ++next->code_count_;
  const auto append = [&](const CellPtr& from) {
    auto grown = std::make_shared<Cell>(*from);
    grown->chunk_ids.push_back(chunk_id);
    grown->codes.push_back(code);
    return CellPtr(std::move(grown));
  };
  if (!cell) {
    next->cell_less_ = append(cell_less_);
    return next;
  }
  const auto it = std::lower_bound(next->cells_.begin(), next->cells_.end(), *cell,
                                   [](const CellPtr& c, std::int64_t value) { return c->id < value; });
  if (it != next->cells_.end() && (*it)->id == *cell) {
    *it = append(*it);
  } else {
    // Inserting at the lower bound keeps the cells sorted by id. With cells 2 and 7, a code for
    // cell 5 goes in before 7.
    next->cells_.insert(it, std::make_shared<const Cell>(Cell{*cell, {chunk_id}, {code}}));
  }
  return next;
}

void keep_memory_index(std::shared_ptr<const MemoryIndex> index) {
  // An index without a stamp is dropped, since the registry could tell neither its database nor
  // its age.
  if (index && index->stamp()) registry().keep(std::move(index));
}

Result<std::shared_ptr<const MemoryIndex>> current_memory_index(db::Connection& connection) {
  KESTRO_TRY(const std::optional<IndexStamp> stamp, index_stamp(connection));
  // Without the state row nothing tells a change: read it for this search only.
  if (!stamp) return MemoryIndex::read(connection);
  // Asks for an equal stamp and not merely a recent one, so a copy from before or after the state
  // seen by this connection is not used.
  const auto stored = [&stamp](const MemoryIndex& held) { return *held.stamp() == *stamp; };
  if (auto held = registry().find(stored)) return held;
  std::lock_guard turn(reader_turn());
  // Looked up again because another thread may have read and kept this very index while this one
  // waited for its turn.
  if (auto held = registry().find(stored)) return held;
  KESTRO_TRY(std::shared_ptr<const MemoryIndex> read, MemoryIndex::read(connection));
  // The object was created non-const by read and no other thread has it yet, so writing through
  // the cast is valid. The stamp must be set before keep, which reads it and makes the index
  // visible to other searches.
  auto index = std::const_pointer_cast<MemoryIndex>(read);
  index->stamp_ = stamp;
  registry().keep(index);
  return std::shared_ptr<const MemoryIndex>(std::move(index));
}

}  // namespace kestro::vault_index
