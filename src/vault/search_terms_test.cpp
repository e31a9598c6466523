/*
 * Checks the SQL pieces and path rules in two ways: by comparing exact strings, and by running the
 * built conditions against a small SQLite database. The VaultTextSearch fixture joins patterns and
 * conditions as a real search does, so a mismatch in numbering, escaping or lower-casing shows up
 * as wrong chunk ids. The path tests need no database.
 */
#include "vault/search_terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "tests/support/test_db.h"
#include "text/prompt_lists.h"
#include "text/sql_functions.h"

namespace kestro::vault {
namespace {

using ::testing::ElementsAre;

TEST(SqlPlaceholders, NumberedFromOffsetPlusOne) {
  EXPECT_THAT(build_sql_placeholders(3, 0), ElementsAre("?1", "?2", "?3"));
  EXPECT_THAT(build_sql_placeholders(0, 0), ElementsAre());
  // An offset of 4 leaves ?1 to ?4 for values the caller binds itself.
  EXPECT_THAT(build_sql_placeholders(2, 4), ElementsAre("?5", "?6"));
}

TEST(SqlPlaceholderRange, OneEscapedConditionPerNumber) {
  EXPECT_THAT(build_sql_placeholder_range(1, 2), ElementsAre("kestro_lower(c.content) LIKE ?2 ESCAPE '\\'",
                                                             "kestro_lower(c.content) LIKE ?3 ESCAPE '\\'"));
  // A first number above the last gives no conditions, which is what an empty pattern list leads
  // to.
  EXPECT_THAT(build_sql_placeholder_range(3, 2), ElementsAre());
  // A range starting at 0 reaches ?1, the number that searches starting at 1 leave for the row
  // limit.
  EXPECT_THAT(build_sql_placeholder_range(0, 0), ElementsAre("kestro_lower(c.content) LIKE ?1 ESCAPE '\\'"));
}

TEST(LikePatterns, LongWordsLowerCasedAndEscaped) {
  struct Case {
    std::string query;
    std::vector<std::string> patterns;
  };
  // The limit is 3 throughout. U+3000, the ideographic space, separates words like any other white
  // space, and the expected patterns show the backslashes doubled by C++ on top of the LIKE
  // escapes.
  const std::vector<Case> cases = {
      {"vault backup of revenue", {"%vault%", "%backup%", "%revenue%"}},
      {"How do I use the Vault backup", {"%vault%", "%backup%"}},
      {"alpha beta gamma delta", {"%alpha%", "%beta%", "%gamma%"}},       // the first 3 only
      {"  ÄRGER\u3000über\tStraße ", {"%ärger%", "%über%", "%straße%"}},  // bytes, not letters
      {"report_2024 100%ok back\\slash", {"%report\\_2024%", "%100\\%ok%", "%back\\\\slash%"}},
      {"a an the", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_like_patterns(c.query, 3), c.patterns) << c.query;
  }
  EXPECT_THAT(build_like_patterns("alpha beta", 0), ElementsAre());
}

// The vault text search as the tool runs it, on a database whose connection
// carries the lower-casing function.
class VaultTextSearch : public ::testing::Test {
 protected:
  // The function is registered before any search, because SQLite refuses to prepare a statement
  // that calls an unknown function.
  void SetUp() override {
    ASSERT_TRUE(text::register_text_functions(db_->handle()));
    ASSERT_TRUE(
        db_->execute_batch("CREATE TABLE documents (id INTEGER PRIMARY KEY, is_deleted BOOLEAN NOT NULL);"
                           "CREATE TABLE document_chunks (id INTEGER PRIMARY KEY, doc_id INTEGER, content TEXT);"
                           "INSERT INTO documents VALUES (1, FALSE), (2, TRUE);"));
    // The chunks get ids 1 to 7 in this order. Chunks 2 and 5 are decoys: "report12024" would
    // match "report_2024" if "_" were a wildcard, and "100 off" would match "100%off" if "%" were
    // one.
    const char* chunks[] = {"Q3 report_2024 summary", "report12024 draft", "ÄRGER im Büro", "save 100%off today",
                            "save 100 off today",     "deleted ärger",     "plain"};
    std::int64_t id = 1;
    for (const char* content : chunks) {
      // Puts chunk 6 under the soft-deleted document 2, so its "ärger" must not appear in any
      // result.
      const std::int64_t doc = std::string_view(content).starts_with("deleted") ? 2 : 1;
      ASSERT_TRUE(db_->execute("INSERT INTO document_chunks VALUES (?1, ?2, ?3)", id++, doc, content));
    }
  }

  // The query needs at least one word of 4 bytes, or the brackets stay empty and the statement
  // fails to prepare. ORDER BY makes the ids comparable as a fixed list.
  std::vector<std::int64_t> search(std::string_view query) {
    const auto patterns = build_like_patterns(query, 3);
    const std::string sql =
        "SELECT c.id AS id FROM document_chunks c JOIN documents d ON c.doc_id = d.id "
        "WHERE d.is_deleted = FALSE AND (" +
        text::join_texts(build_sql_placeholder_range(1, patterns.size()), " OR ") + ") ORDER BY c.id LIMIT ?1";
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
    // EXPECT_TRUE records a failure but carries on, so this return keeps the failed statement from
    // being used.
    if (!stmt) return {};
    EXPECT_TRUE(stmt->bind(1, 5));
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      // ?1 holds the limit of 5, so pattern i goes to number i + 2.
      EXPECT_TRUE(stmt->bind(static_cast<int>(i + 2), patterns[i]));
    }
    auto rows = stmt->all();
    EXPECT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows.value_or(std::vector<db::Row>{})) ids.push_back(*row.integer("id"));
    return ids;
  }

  // GoogleTest creates a new fixture object for each test, so SetUp fills the tables again every
  // time.
  testing::TestDb db_;
};

TEST_F(VaultTextSearch, WildcardsInWordsMatchOnlyThemselves) {
  EXPECT_THAT(search("report_2024"), ElementsAre(1));
  EXPECT_THAT(search("100%off"), ElementsAre(4));
  // A word without wildcards still matches inside longer words, so both report chunks are found.
  EXPECT_THAT(search("report"), ElementsAre(1, 2));
}

// SQLite's built-in lower() folds ASCII letters only by default; these cases depend on
// kestro_lower and text::to_lower treating "Ä" alike.
TEST_F(VaultTextSearch, NonAsciiCapitalsMatchEitherWay) {
  EXPECT_THAT(search("ärger"), ElementsAre(3));
  EXPECT_THAT(search("ÄRGER"), ElementsAre(3));
  // The conditions are joined with OR: "büro" finds chunk 3, "plain" finds 7, and "nothing" finds
  // none without spoiling the others.
  EXPECT_THAT(search("büro nothing plain"), ElementsAre(3, 7));
}

TEST(ParentFolders, WindowsAndPosixPaths) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // nullopt means the path is skipped, while an empty text is a real result for a single relative
  // name. Parents that end in a separator are roots, as in "C:\" or a share.
  const std::vector<Case> cases = {
      {"C:\\Docs\\a.pdf", "C:\\Docs"},
      {"C:\\a.pdf", "C:\\"},
      {"a.pdf", ""},
      {"/home/u/a.pdf", "/home/u"},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"\\", std::nullopt},
      {"C:a.pdf", "C:"},
      {"/a.pdf", "/"},
      {"C:/Docs/Sub/", "C:/Docs"},           // trailing separators are no component
      {"C:\\Docs\\\\.\\a.pdf", "C:\\Docs"},  // "." and doubled separators passed over
      {"docs/..", "docs"},
      {"docs/.", ""},
      {"./a.pdf", "."},
      {".", ""},
      {"..", ""},
      {"\\\\server\\share\\a.pdf", "\\\\server\\share\\"},
      {"\\\\server\\share", std::nullopt},
      {"\\\\?\\C:\\Docs\\a.pdf", "\\\\?\\C:\\Docs"},
      {"\\\\?\\C:\\x/y", "\\\\?\\C:\\"},  // verbatim: "/" is part of the name
      {"\\\\?\\UNC\\srv\\sh\\f.txt", "\\\\?\\UNC\\srv\\sh\\"},
      {"\\\\.\\COM1", std::nullopt},
      {"//srv/a", "//srv"},  // only two backslashes open a share
      {"Ärger/Büro/ö.txt", "Ärger/Büro"},
  };
  for (const auto& c : cases) {
    // One path per call, so a skipped path shows up as an empty list.
    const std::vector<std::string> one = {c.path};
    const auto parents = collect_parent_folders(one);
    if (c.parent) {
      EXPECT_THAT(parents, ElementsAre(*c.parent)) << c.path;
    } else {
      EXPECT_THAT(parents, ElementsAre()) << c.path;
    }
  }
  // Four paths give three parents: "C:\" is left out, and the repeated "C:\a" is kept because
  // duplicates are not merged.
  const std::vector<std::string> list = {"C:\\a\\x", "C:\\", "C:\\a\\y", "z"};
  EXPECT_THAT(collect_parent_folders(list), ElementsAre("C:\\a", "C:\\a", ""));
}

TEST(NormalizeFolderPaths, BackslashesBecomeSlashes) {
  const std::vector<std::string> paths = {"C:\\Docs\\Sub", "/home/u", "\\\\srv\\x/y", ""};
  // Every backslash changes, including the pair that opens a share, while existing slashes and the
  // empty text stay as they are.
  EXPECT_THAT(normalize_folder_paths(paths), ElementsAre("C:/Docs/Sub", "/home/u", "//srv/x/y", ""));
}

}  // namespace
}  // namespace kestro::vault
