/*
 * Picks, for chunks whose text spans several pages, the page on which the most distinct search
 * words were matched. Stored page starts are read from the database and parsed, chunks with fewer
 * than two starts are dropped, and the full-text search then gives the byte offsets of the words
 * in the rest. Those offsets are counted per page part, and the part with the highest count names
 * the page. A failed read or search is logged and yields an empty map, so callers get no error
 * from it.
 */
#include "vault/cited_page.h"

#include <algorithm>
#include <limits>

#include "base/json/record.h"
#include "base/log.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "db/sqlite.h"
#include "vault/chunk_pieces.h"

namespace kestro::vault {
namespace {

constexpr std::string_view kCitedPageLogTarget = "kestro_desktop::vault";

// The stored page starts of the chunks among ?1 (a JSON array of ids).
constexpr std::string_view kChunkPageStartsSql =
    "SELECT id, page_starts FROM document_chunks "
    "WHERE page_starts IS NOT NULL AND id IN (SELECT value FROM json_each(?1))";

struct StoredStarts {
  std::int64_t chunk_id = 0;
  std::vector<PageStart> starts;
};

// The chunks whose text runs over more than one page.
Result<std::vector<StoredStarts>> read_spanning_chunks(const db::DbPool& pool,
                                                       std::span<const std::int64_t> chunk_ids) {
  // The ids travel as one JSON array in a single bound parameter, so the statement text stays the
  // same for any number of ids.
  json::Array ids;
  for (const std::int64_t id : chunk_ids) ids.push_back(id);
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(const std::vector<db::Row> rows, connection->query(kChunkPageStartsSql, json::Value(ids).dump()));
  std::vector<StoredStarts> out;
  for (const db::Row& row : rows) {
    KESTRO_TRY(const std::int64_t id, row.integer("id"));
    KESTRO_TRY(const std::string stored, row.text("page_starts"));
    auto starts = parse_page_starts(stored);
    // Starts that don't parse only drop their own chunk, whereas a column that can't be read fails
    // the whole call.
    if (starts && starts->size() > 1) out.push_back({id, std::move(*starts)});
  }
  return out;
}

}  // namespace

// All or nothing: one malformed pair rejects the whole list, while "[]" gives an empty list.
// Offsets must strictly increase, since page_of_matched_words searches them by bisection;
// "[[0,1],[201,2]]" passes, "[[5,1],[5,2]]" does not.
std::optional<std::vector<PageStart>> parse_page_starts(std::string_view stored) {
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<PageStart> starts;
  for (const json::Value& pair : *parsed->if_array()) {
    const json::Array* items = pair.if_array();
    if (!items || items->size() != 2) return std::nullopt;
    const auto offset = (*items)[0].as_u64();
    const auto page = (*items)[1].as_u64();
    // The range check has to come before the cast below, which would otherwise wrap a large page
    // number into a wrong one.
    if (!offset || !page || *page > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (!starts.empty() && *offset <= starts.back().offset) return std::nullopt;
    starts.push_back({*offset, static_cast<std::uint32_t>(*page)});
  }
  return starts;
}

// Each entry of word_offsets holds one word's offsets. With starts at 0 (page 1) and 201 (page 2),
// a word at 10 and 250 and another at 220 and 300 count 1 and 2, so page 2 wins.
std::optional<std::uint32_t> page_of_matched_words(std::span<const PageStart> page_starts,
                                                   std::span<const std::vector<std::size_t>> word_offsets) {
  if (page_starts.empty()) return std::nullopt;
  // For each page start, the number of distinct words matched on its part.
  std::vector<std::size_t> words_on(page_starts.size(), 0);
  for (const auto& offsets : word_offsets) {
    std::vector<bool> seen(page_starts.size(), false);
    for (const std::size_t offset : offsets) {
      const auto after = std::upper_bound(page_starts.begin(), page_starts.end(), std::uint64_t{offset},
                                          [](std::uint64_t value, const PageStart& s) { return value < s.offset; });
      // The part is the last start at or before the offset; an offset ahead of the first start
      // counts for part 0.
      const auto part = static_cast<std::size_t>(after == page_starts.begin() ? 0 : after - page_starts.begin() - 1);
      if (!seen[part]) ++words_on[part];
      seen[part] = true;
    }
  }
  // Parts come in text order: of equal counts the first stays.
  std::optional<std::uint32_t> best;
  std::size_t most = 0;
  for (std::size_t i = 0; i < page_starts.size(); ++i) {
    // As most begins at 0, a part without matches is never chosen, and no match at all gives
    // nullopt.
    if (words_on[i] <= most) continue;
    most = words_on[i];
    best = page_starts[i].page;
  }
  return best;
}

std::map<std::int64_t, std::uint32_t> matched_pages(const db::DbPool& pool, std::span<const std::int64_t> chunk_ids,
                                                    std::span<const std::string> words) {
  std::map<std::int64_t, std::uint32_t> pages;
  if (chunk_ids.empty() || words.empty()) return pages;
  auto spanning = read_spanning_chunks(pool, chunk_ids);
  if (!spanning) {
    log::warn(kCitedPageLogTarget, "[vault] page starts not read: {}", spanning.error().message);
    return pages;
  }
  if (spanning->empty()) return pages;
  // Rebuilt from the rows so that ids, spanning and offsets share one index in the loop below.
  std::vector<std::int64_t> ids;
  for (const StoredStarts& chunk : *spanning) ids.push_back(chunk.chunk_id);
  auto offsets = search::fulltext_word_offsets(pool, ids, words);
  if (!offsets) {
    log::warn(kCitedPageLogTarget, "[vault] matched words not placed: {}", offsets.error().message);
    return pages;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto page = page_of_matched_words((*spanning)[i].starts, (*offsets)[i])) pages[ids[i]] = *page;
  }
  return pages;
}

}  // namespace kestro::vault
