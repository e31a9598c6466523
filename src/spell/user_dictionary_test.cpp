/*
 * Checks how typed words are counted per session and when they become whitelisted. The tests call
 * record_unknown_words on a migrated temporary database and read the table back through rows(),
 * which renders each record as one line of text. The first test also passes the result to
 * load_whitelisted_words, so writer and reader are checked against the same rows.
 */
#include "spell/user_dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "spell/spell_corrector.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::spell {
namespace {

class UserDictionary : public ::testing::Test {
 protected:
  void exec(std::string_view sql) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute_batch(sql)) << sql;
  }
  // "word count whitelisted last_session" for each row, by word.
  std::vector<std::string> rows() {
    auto connection = pool_->acquire();
    auto rows =
        (*connection)
            ->query("SELECT word, session_count, whitelisted, last_session_id FROM user_dictionary ORDER BY word");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // A failed query leaves the loop nothing to walk, and the expectation above reports it. A
    // column that cannot be read shows up as "?" or -1 in the compared text.
    for (const auto& r : rows ? *rows : std::vector<db::Row>{}) {
      out.push_back(r.text("word").value_or("?") + " " + std::to_string(r.integer("session_count").value_or(-1)) + " " +
                    std::to_string(r.integer("whitelisted").value_or(-1)) + " " +
                    r.text("last_session_id").value_or("?"));
    }
    return out;
  }

  testing::TempDir dir_;
  // Initialised from dir_, so dir_ has to be declared first.
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_.path() / "vault.db");
};

TEST_F(UserDictionary, EveryChangeOfSessionCountsAndTheThirdWhitelists) {
  // The pool is made in a member initialiser, where no assertion can stand, so each test checks it
  // before use.
  ASSERT_TRUE(pool_);
  // "quokka" in A, B, A; "zorp" twice in A; "fnord" in three sessions.
  const std::vector<std::pair<std::string, std::vector<std::string>>> typed = {
      {"A", {"quokka", "zorp", "fnord"}},
      {"A", {"zorp"}},
      {"B", {"quokka", "fnord"}},
      {"A", {"quokka"}},
      {"C", {"fnord"}},
  };
  for (const auto& [session, words] : typed) record_unknown_words(*pool_, session, words);
  // "quokka" reaches three with only two different sessions, since a return to A differs from the
  // last one, B. The second "zorp" in A meets the same last session and changes nothing, so its
  // count stays at 1.
  EXPECT_THAT(rows(), ::testing::ElementsAre("fnord 3 1 C", "quokka 3 1 A", "zorp 1 0 A"));
  EXPECT_THAT(load_whitelisted_words(*pool_), ::testing::UnorderedElementsAre("fnord", "quokka"));
}

TEST_F(UserDictionary, AFailingStatementSkipsOnlyItsWord) {
  ASSERT_TRUE(pool_);
  // The trigger aborts the insert of "bad" alone; "gamma" comes after it in the list and shows
  // that the loop went on.
  exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON user_dictionary WHEN NEW.word = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  record_unknown_words(*pool_, "s1", {"alpha", "bad", "gamma"});
  EXPECT_THAT(rows(), ::testing::ElementsAre("alpha 1 0 s1", "gamma 1 0 s1"));
  // A closed pool: nothing, and no failure.
  pool_->close();
  record_unknown_words(*pool_, "s2", {"delta"});
}

}  // namespace
}  // namespace kestro::spell
