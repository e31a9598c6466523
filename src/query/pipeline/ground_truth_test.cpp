// Ground-truth answers against a real encrypted database.
#include "query/pipeline/ground_truth.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Each test gets its own migrated database in a temporary directory, fills it through the helpers
// and compares whole answers, so wording, order and blank lines are all pinned.
class GroundTruthTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A failed one leaves only this helper: the test
  // is marked as failed, but its body runs on.
  void exec(std::string_view sql) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute(sql)) << sql;
  }
  // Binds the values to ?1, ?2 and so on in order. A call with the statement alone takes the plain
  // overload above, which wins over a template.
  template <typename... A>
  void exec(std::string_view sql, const A&... values) {
    auto connection = pool_->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute(sql, values...)) << sql;
  }
  // The file name can be the same for every row, since the expected folder counts depend on the
  // path alone.
  void add_document(std::string_view path, bool deleted = false) {
    exec("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)", std::string(path), deleted);
  }
  // Attaches the chunk to the document with the highest id, so a document has to be added first.
  void add_chunk() {
    exec("INSERT INTO document_chunks (doc_id, content) VALUES ((SELECT MAX(id) FROM documents), 'text')");
  }
  // The key is written out here and must equal the one knowledge_answer reads; otherwise the tests
  // of cached entries would get the built-in text.
  void cache_patches(std::string_view json) {
    ASSERT_TRUE(config::write_config_row(*pool_, "knowledge_patches_cache", json));
  }
  // Lowers the question as the callee requires; "How many documents" would not match the phrase
  // "how many documents" otherwise.
  std::string answer(std::string_view question) { return answer_ground_truth(*pool_, text::to_lower(question)); }

  // Declared before the pool so that it is built first and destroyed last: the pool is gone before
  // the directory that holds its file.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_.path() / "vault.db");
};

TEST(FolderDisplayNameTest, TheLastComponentOrTheWholePath) {
  // The roots "C:\" and "/" come back with their separator, which shows that the fallback returns
  // the path as given and not the trimmed view.
  const std::vector<std::pair<std::string, std::string>> cases = {{"C:\\Docs", "Docs"},
                                                                  {"D:\\Work\\", "Work"},
                                                                  {"/home/u/notes/", "notes"},
                                                                  {"/home/u\\mixed", "mixed"},
                                                                  {"C:\\", "C:\\"},
                                                                  {"C:", "C:"},
                                                                  {"/", "/"},
                                                                  {"/data/..", "/data/.."},
                                                                  {"Docs", "Docs"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(folder_display_name(path), name) << path;
}

TEST_F(GroundTruthTest, AnEmptyVaultGivesTheEmptyVaultSentence) {
  // The row exists but is marked as deleted, so the total is still zero.
  add_document("/gone.txt", /*deleted=*/true);
  EXPECT_EQ(answer("How many documents do I have?"), kEmptyVaultAnswer);
}

TEST_F(GroundTruthTest, OneDocumentInOneFolderUsesSingularForms) {
  exec("INSERT INTO indexed_folders (path) VALUES ('C:\\Docs')");
  add_document("C:\\Docs\\a.txt");
  // The chunk has no embedding, hence 0/1 in the totals.
  add_chunk();
  EXPECT_EQ(answer("How many documents do I have?"),
            "Your vault contains **1 document**:\n\n- **Docs** — 1 file\n\n1 chunks indexed, 0/1 embedded.");
}

TEST_F(GroundTruthTest, FoldersAndConnectorsGetALineEach) {
  // A trailing separator, a folder whose name holds a LIKE wildcard, an
  // empty folder, and three connector documents; folders in byte order of
  // their paths.
  exec("INSERT INTO indexed_folders (path) VALUES ('D:\\Work\\'), ('/data/a_b'), ('/empty')");
  add_document("D:\\Work\\x.txt");
  // Stored with the other separator and one level deeper, yet counted under D:\Work\, which makes
  // 2 files there.
  add_document("D:/Work/sub/y.txt");
  // Would match a_b if the underscore acted as a wildcard. It lies in no indexed folder, so it
  // adds to the total but to no line.
  add_document("/data/axb/x");
  add_document("/data/a_b/z");
  add_document("/data/a_b/w", /*deleted=*/true);
  for (const char* id : {"1", "2", "3"}) {
    exec("INSERT INTO vault_documents (source, external_id, title) VALUES ('connector:abc', ?1, 't')", std::string(id));
  }
  exec("INSERT INTO vault_documents (source, external_id, title) VALUES ('mail', '1', 't')");
  // The 4 are x.txt, y.txt, axb/x and a_b/z; the deleted row and the connector documents are left
  // out of that total. "/" sorts before "D" in byte order, so Work comes last among the folders.
  EXPECT_EQ(answer("Show my vault please"),
            "Your vault contains **4 documents**:\n\n"
            "- **a_b** — 1 file\n- **empty** — 0 files\n- **Work** — 2 files\n"
            "- **abc** — 3 files\n- **mail** — 1 file\n\n"
            "0 chunks indexed, 0/0 embedded.");
}

TEST_F(GroundTruthTest, WithoutUsablePatchesTheBuiltInTextAnswers) {
  const std::string text = builtin_product_text();
  EXPECT_TRUE(text.starts_with("**What is KESTRO?**\n\nKESTRO is a private, locally-running AI assistant"));
  EXPECT_TRUE(text.ends_with("never sent to any server.\n"));
  // Starts at one because n separators divide n + 1 sections.
  std::size_t sections = 1;
  for (std::size_t at = text.find("\n\n---\n\n"); at != std::string::npos; at = text.find("\n\n---\n\n", at + 1)) {
    ++sections;
  }
  EXPECT_EQ(sections, 7u);

  EXPECT_EQ(answer("What is KESTRO?"), text);  // no cache row
  // One value for each way to be unusable: valid JSON that is no array, an array without entries,
  // and text that does not parse.
  for (std::string_view cached : {R"({"title":"Vault","content":"x"})", "[]", "not json"}) {
    cache_patches(cached);
    EXPECT_EQ(answer("What is KESTRO?"), text) << cached;
  }
}

TEST_F(GroundTruthTest, MatchingPatchesAnswerInStoredOrderElseAllDo) {
  // The entry without a title is shown under the heading "KESTRO Information" in both answers.
  cache_patches(R"([
    {"title":"Pricing","content":"Costs.","keywords":["Pricing"]},
    {"title":"Vault","content":"Keeps files."},
    {"content":"No title.","keywords":["agent"]},
    {"title":"Skipped","keywords":["vault"]}
  ])");
  // The title "Vault" matches lower-cased; the keyword "Pricing" never
  // does; the untitled entry matches by keyword; an entry without content is
  // not shown.
  EXPECT_EQ(answer("How do I use the Vault with an agent?"),
            "**Vault**\n\nKeeps files.\n\n---\n\n**KESTRO Information**\n\nNo title.");
  // Nothing matches: every entry is shown.
  EXPECT_EQ(answer("What does it cost?"),
            "**Pricing**\n\nCosts.\n\n---\n\n**Vault**\n\nKeeps files.\n\n---\n\n**KESTRO Information**\n\nNo title.");
}

}  // namespace
}  // namespace kestro::query
