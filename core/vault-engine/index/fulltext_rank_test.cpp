/*
 * Checks that `kestro_bm25`, which scores matches with chunk lengths held in memory, gives exactly
 * the scores of SQLite's `bm25`, and that the search built on it returns the same chunks in the
 * same order. The fixture fills a test database with random chunks, and `expect_same_scores` reads
 * the lengths, registers the ranking and compares both functions row by row. It leaves those
 * lengths in the fixture, so a test can change chunks, call it again and see how the held lengths
 * followed. The last test needs no database and exercises the id lookup alone.
 */
#include "core/vault-engine/index/fulltext_rank.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/vault-engine/index/hybrid_search.h"
#include "db/sqlite.h"
#include "tests/support/index_test_db.h"

namespace kestro::search {
namespace {

// Match expressions of every kind the full-text syntax offers: one word,
// all of several, either, but not, a phrase, a prefix, words near each other.
const std::vector<std::string>& expressions() {
  // The search test passes these through `fulltext_match_expression`, which drops quotes, stars
  // and brackets, so there `fer*` is searched as the plain word `fer`.
  static const std::vector<std::string> all = {
      "ferry",        "harbour", "ferry harbour",       "ferry OR lamp",          "ferry NOT harbour",
      "\"old lamp\"", "fer*",    "NEAR(ferry lamp, 3)", "tide OR ferry OR keeper"};
  return all;
}

class FulltextRankTest : public ::testing::Test {
 protected:
  // Chunks of 1 to 40 words from a small vocabulary: lengths and counts of
  // each word vary, and many scores tie.
  void add_corpus(std::size_t chunks, std::uint32_t seed) {
    static const std::vector<std::string> words = {"ferry",  "harbour", "old",  "lamp", "tide",
                                                   "keeper", "north",   "cape", "rope", "gull"};
    // A fixed seed repeats the same corpus on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    const auto live = db_.add_document();
    const auto gone = db_.add_document(true);
    for (std::size_t i = 0; i < chunks; ++i) {
      std::string text;
      for (int w = length(rng); w > 0; --w) text += words[word(rng)] + " ";
      // Chunks 3, 10, 17 and so on go to the deleted document. `ids_` keeps insertion order,
      // deleted ones included, so `ids_[4]` to `ids_[6]` belong to the live one.
      ids_.push_back(db_.add_chunk(i % 7 == 3 ? gone : live, text, std::nullopt));
    }
  }

  // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
  void execute(std::string_view sql) {
    auto c = db_.connection();
    ASSERT_TRUE(c->execute(sql)) << sql;
  }

  // Every match's score both ways, with the lengths held now.
  void expect_same_scores(const std::string& context) {
    auto c = db_.connection();
    // The lengths and the scored rows must come from one state of the database, so the transaction
    // opens before the lengths are read.
    auto read = db::Transaction::begin(c.get());
    ASSERT_TRUE(read);
    lengths_ = current_chunk_lengths(c.get());
    auto ranking = FulltextRanking::use(c.get(), lengths_);
    ASSERT_TRUE(ranking) << ranking.error().message;
    for (const std::string& expression : expressions()) {
      SCOPED_TRACE(context + ": " + expression);
      auto rows = c->query(
          "SELECT rowid, bm25(fts_chunks) AS own, kestro_bm25(fts_chunks) AS held FROM fts_chunks "
          "WHERE fts_chunks MATCH ?1",
          expression);
      ASSERT_TRUE(rows) << rows.error().message;
      // Without a row the loop below would compare nothing and pass.
      ASSERT_FALSE(rows->empty());
      for (const db::Row& row : *rows) {
        // The same bits, not merely close.
        EXPECT_EQ(row.real("own").value(), row.real("held").value()) << row.integer("rowid").value();
      }
    }
  }

  testing::IndexDb db_;
  std::vector<std::int64_t> ids_;
  // Replaced by each call of `expect_same_scores`; null until the first.
  std::shared_ptr<const ChunkLengths> lengths_;
};

TEST_F(FulltextRankTest, ScoresAreBm25sToTheBitForEveryKindOfExpression) {
  add_corpus(300, 5);
  expect_same_scores("lengths held");
  ASSERT_TRUE(lengths_);
  // Chunks of the deleted document count too: full-text scoring covers them, and only the search's
  // join leaves them out.
  EXPECT_EQ(lengths_->size(), ids_.size());

  // With none held every length is looked up.
  auto c = db_.connection();
  auto ranking = FulltextRanking::use(c.get(), nullptr);
  ASSERT_TRUE(ranking);
  // A match whose two scores differ drops out of this count, so it equals the count of all matches
  // only when every score agrees.
  auto rows = c->query(
      "SELECT count(*) AS n FROM fts_chunks WHERE fts_chunks MATCH 'ferry' "
      "AND bm25(fts_chunks) = kestro_bm25(fts_chunks)");
  ASSERT_TRUE(rows);
  auto all = c->query("SELECT count(*) AS n FROM fts_chunks WHERE fts_chunks MATCH 'ferry'");
  ASSERT_TRUE(all);
  EXPECT_EQ((*rows)[0].integer("n").value(), (*all)[0].integer("n").value());
}

TEST_F(FulltextRankTest, HeldLengthsFollowChunksAddedChangedAndDeleted) {
  add_corpus(120, 9);
  expect_same_scores("first read");
  // Sharing ownership keeps the first lengths readable after `lengths_` is replaced.
  const auto first = lengths_;
  ASSERT_TRUE(first);

  // An added chunk is read on top of the lengths held.
  db_.add_chunk(db_.add_document(), "ferry ferry lamp", std::nullopt);
  expect_same_scores("chunk added");
  EXPECT_EQ(lengths_->stamp(), first->stamp());
  EXPECT_EQ(lengths_->size(), first->size() + 1);

  // A changed text, a deleted chunk and a chunk under a used id: each a
  // removal, and the lengths are read again.
  struct Change {
    const char* what;
    std::string sql;
  };
  // The order matters: the last insert reuses the id that the delete before it freed, and id
  // 100000 becomes the highest, which the steps after the loop rely on.
  const Change changes[] = {
      {"text changed", "UPDATE document_chunks SET content = 'ferry' WHERE id = " + std::to_string(ids_[4])},
      {"id changed", "UPDATE document_chunks SET id = 100000 WHERE id = " + std::to_string(ids_[5])},
      {"chunk deleted", "DELETE FROM document_chunks WHERE id = " + std::to_string(ids_[6])},
      {"id used again", "INSERT INTO document_chunks (id, doc_id, content) VALUES (" + std::to_string(ids_[6]) +
                            ", 1, 'ferry lamp old lamp ferry tide')"},
  };
  for (const Change& change : changes) {
    const FulltextStamp before = lengths_->stamp();
    execute(change.sql);
    expect_same_scores(change.what);
    EXPECT_EQ(lengths_->stamp().instance, before.instance) << change.what;
    // The first three changes must move the removal count; the last is a plain insert and must
    // leave it as it was.
    EXPECT_EQ(lengths_->stamp().removals == before.removals, std::string(change.what) == "id used again")
        << change.what;
  }

  // A chunk added below the highest id held is not read on top; its length
  // is looked up.
  execute("DELETE FROM document_chunks WHERE id = 100000");
  expect_same_scores("highest removed");
  execute("INSERT INTO document_chunks (id, doc_id, content) VALUES (" + std::to_string(ids_[5]) +
          ", 1, 'ferry harbour ferry')");
  // Taken before the next read, so an unchanged size shows that the new chunk's length was not
  // added, while its score must still agree.
  const std::size_t held = lengths_->size();
  expect_same_scores("added below the highest");
  EXPECT_EQ(lengths_->size(), held);
}

TEST_F(FulltextRankTest, SearchGivesTheHitsOfTheBm25StatementWithTiesAndDeletedDocuments) {
  add_corpus(400, 13);
  // The reference joins and filters every match before ordering, with none of the search's early
  // cut to the best matches.
  constexpr std::string_view kBm25Sql =
      "SELECT c.id FROM fts_chunks f JOIN document_chunks c ON f.rowid = c.id "
      "JOIN documents d ON c.doc_id = d.id WHERE fts_chunks MATCH ?1 AND d.is_deleted = FALSE "
      "ORDER BY bm25(fts_chunks) LIMIT ?2";
  for (const std::string& expression : expressions()) {
    // The search first ranks four matches per hit: 4 at limit 1, where deleted chunks can use up
    // the places and force the full statement, and 800 at limit 200, more than the 400 chunks.
    for (const std::int32_t limit : {1, 5, 10, 20, 200}) {
      SCOPED_TRACE(expression + " limit " + std::to_string(limit));
      auto found = fulltext_chunk_search_blocking(db_.pool(), expression, limit);
      auto c = db_.connection();
      auto rows = c->query(kBm25Sql, fulltext_match_expression(expression), limit);
      // An expression the syntax refuses once its signs are gone fails both.
      ASSERT_EQ(found.has_value(), rows.has_value());
      if (!found) continue;
      std::vector<std::int64_t> got;
      for (const ChunkHit& hit : *found) got.push_back(hit.id);
      std::vector<std::int64_t> want;
      for (const db::Row& row : *rows) want.push_back(row.integer("id").value());
      // Order counts as well, so chunks with equal scores must come out in the same sequence.
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ChunkLengthsFind, FindsHeldIdsFromAnyStartAndNothingForOthers) {
  // Each length is ten times its id, so a length taken from the wrong position shows up.
  const ChunkLengths lengths(FulltextStamp{1, 0}, {2, 3, 5, 8, 13, 21, 34, 55, 89},
                             {20, 30, 50, 80, 130, 210, 340, 550, 890});
  // The starts lie before, on and after the wanted id, and at or past the end (9 and 100 for nine
  // ids). A hit moves the position to the id's index, as 55 from 3 gives 7; a miss leaves it where
  // it was.
  const struct {
    std::int64_t id;
    std::size_t from;
    std::optional<std::int32_t> length;
    std::size_t found_at;
  } cases[] = {
      {2, 0, 20, 0},
      {3, 0, 30, 1},
      {89, 0, 890, 8},
      {55, 3, 550, 7},
      {8, 3, 80, 3},
      {5, 6, 50, 2},
      {2, 9, 20, 0},
      {34, 100, 340, 6},
      {1, 0, std::nullopt, 0},
      {4, 1, std::nullopt, 1},
      {90, 8, std::nullopt, 8},
      {54, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // `find` writes to its second argument, so it gets a copy and the case keeps its start for the
    // messages.
    std::size_t from = c.from;
    EXPECT_EQ(lengths.find(c.id, from), c.length) << c.id << " from " << c.from;
    EXPECT_EQ(from, c.found_at) << c.id << " from " << c.from;
  }
  std::size_t from = 0;
  EXPECT_EQ(ChunkLengths(FulltextStamp{}, {}, {}).find(1, from), std::nullopt);
}

}  // namespace
}  // namespace kestro::search
