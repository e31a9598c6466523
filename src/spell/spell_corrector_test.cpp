/*
 * Checks the word tables in two layers. The build and the splitting of text are tested on literal
 * input alone; the loaders run against a migrated database in a temporary directory, filled
 * through SQL by each test. Expected words are compared without regard to order, or sorted first,
 * because the tables and the vocabulary loader go through unordered sets.
 */
#include "spell/spell_corrector.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::spell {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Works on its own copy, so a loader's result can be passed straight in and compared with the
// order-sensitive ElementsAre.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

TEST(BuildSpellCorrector, CollapsesRepeatsGroupsByByteLengthAndKeepsTheWhitelistApart) {
  const SpellCorrector corrector =
      build_spell_corrector({"invoice", "cart", "card", "invoice", "Ab", "caf\xc3\xa9"}, {"kestro", "kestro", "Zzz"});
  // The build takes its words as given: no lower-casing or length filter.
  EXPECT_THAT(corrector.vocabulary(), UnorderedElementsAre("invoice", "cart", "card", "Ab", "caf\xc3\xa9"));
  // The five distinct words have lengths 2, 4, 4, 5 and 7, hence four lists.
  ASSERT_EQ(corrector.vocabulary_by_length().size(), 4u);
  EXPECT_THAT(corrector.vocabulary_by_length().at(4), UnorderedElementsAre("cart", "card"));
  EXPECT_THAT(corrector.vocabulary_by_length().at(5), UnorderedElementsAre("caf\xc3\xa9"));  // bytes, not letters
  EXPECT_THAT(corrector.vocabulary_by_length().at(7), UnorderedElementsAre("invoice"));
  EXPECT_THAT(corrector.vocabulary_by_length().at(2), UnorderedElementsAre("Ab"));
  EXPECT_THAT(corrector.whitelist(), UnorderedElementsAre("kestro", "Zzz"));
  EXPECT_FALSE(corrector.vocabulary().contains("kestro"));
}

TEST(BuildSpellCorrector, FromNothingGivesThreeEmptyTables) {
  const SpellCorrector corrector = build_spell_corrector({}, {});
  EXPECT_TRUE(corrector.vocabulary().empty());
  EXPECT_TRUE(corrector.vocabulary_by_length().empty());
  EXPECT_TRUE(corrector.whitelist().empty());
}

TEST(CollectVocabularyWords, EveryNonLetterSeparatesAndShortPiecesAreDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // In the second case "don", "t", "e", "mp" and "s" are all under four letters and vanish. The
  // literal with the umlaut is split in two because a hex escape takes in every hex digit that
  // follows, and "be" would count as such.
  const std::vector<Case> cases = {
      {"Quokkaberry pie", {"quokkaberry"}},
      {"don't e-mail mp3s snake_case_name", {"mail", "snake", "case", "name"}},
      {"\xc3\x9c"
       "berweg caf\xc3\xa9s",
       {"berweg"}},  // non-ASCII letters separate words
      {"INVOICE Invoice invoice", {"invoice"}},
      {"abcd", {"abcd"}},
      {"abc", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> words;
    collect_vocabulary_words(c.text, words);
    EXPECT_THAT(words, UnorderedElementsAreArray(c.words)) << c.text;
  }
}

// Gives each test a new database of its own. The pool is declared after the directory and so is
// destroyed before it, while the database file's directory still exists.
class SpellLoaders : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = testing::migrated_test_pool(dir_.path() / "vault.db");
    ASSERT_TRUE(pool_);
  }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void exec(std::string_view sql) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute_batch(sql)) << sql;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
};

TEST_F(SpellLoaders, VocabularyComesFromEveryChunkSoftDeletedDocumentsIncluded) {
  exec(
      "INSERT INTO documents (id, source_path, filename, is_deleted) VALUES (1, '/a', 'a', FALSE), "
      "(2, '/b', 'b', TRUE);"
      "INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES "
      "(1, 'The Quokkaberry harvest, 2024.', 0), (1, 'harvest again', 1), (2, 'Wombat burrows', 0);");
  // "The" is too short and "2024" has no letters; "harvest" stands in two chunks but comes out
  // once, and "wombat" proves that the deleted document was read.
  EXPECT_THAT(sorted(load_vault_vocabulary(*pool_)),
              ::testing::ElementsAre("again", "burrows", "harvest", "quokkaberry", "wombat"));
}

TEST_F(SpellLoaders, VocabularyReadsAtMostFiveThousandChunks) {
  {
    // The inner scope ends this connection's use before the loader acquires one for itself.
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->get().execute_batch("INSERT INTO documents (id, source_path, filename) VALUES (1, '/a', 'a')"));
    // One transaction around the 5001 inserts avoids a commit for each row.
    auto tx = db::Transaction::begin(connection->get());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 5001; ++i) {
      // A distinct word of letters per chunk: "waaaa", "waaab", ...
      std::string word = "w";
      // Writes i in base 26 with the lowest digit first: 1 gives "wbaaa" and 27 gives "wbbaa".
      // Four digits allow 456976 words, so none of the 5001 repeats.
      for (int n = i, k = 0; k < 4; ++k, n /= 26) word.push_back(static_cast<char>('a' + n % 26));
      ASSERT_TRUE(connection->get().execute("INSERT INTO document_chunks (doc_id, content) VALUES (1, ?1)", word));
    }
    ASSERT_TRUE(tx->commit());
  }
  // With one distinct word per chunk, the number of words equals the number of chunks read;
  // without the limit it would be 5001.
  EXPECT_EQ(load_vault_vocabulary(*pool_).size(), 5000u);
}

TEST_F(SpellLoaders, WhitelistGivesTheWhitelistedWordsAsStored) {
  exec(
      "INSERT INTO user_dictionary (word, whitelisted) VALUES ('Kestro', 1), ('quokka', 1), ('teh', 0), "
      "('x', 1)");
  // "Kestro" keeps its capital and "x" its single letter: the vocabulary's lower-casing and
  // minimum length do not apply here.
  EXPECT_THAT(load_whitelisted_words(*pool_), UnorderedElementsAre("Kestro", "quokka", "x"));
}

TEST_F(SpellLoaders, AFailedQueryGivesAnEmptyList) {
  // Both tables get a matching row first, so an empty result can only come from the failure and
  // not from an empty table.
  exec(
      "INSERT INTO documents (id, source_path, filename) VALUES (1, '/a', 'a');"
      "INSERT INTO document_chunks (doc_id, content) VALUES (1, 'wombat');"
      "INSERT INTO user_dictionary (word, whitelisted) VALUES ('kestro', 1);");
  exec("DROP TABLE user_dictionary");
  EXPECT_TRUE(load_whitelisted_words(*pool_).empty());
  pool_->close();
  EXPECT_TRUE(load_vault_vocabulary(*pool_).empty());
}

}  // namespace
}  // namespace kestro::spell
