// The folder and purge commands through the built program (`serve` from a
// private home, each call a `kestro_desktop invoke`), rows seeded and read
// back through a pool of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"
#include "vault/folder_commands.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

// Every seeded document is a real file under a private root, so the
// program's own pulse (which soft-deletes documents whose files are gone)
// never changes what a case sees; paths in the cases are relative to it.
class FolderInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.serving());
    auto pool = program_.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    pool_.emplace(*pool);
  }

  std::string at(const std::string& relative) const { return root_.path().string() + relative; }
  Paths at(const Paths& relative) const {
    Paths out;
    for (const auto& p : relative) out.insert(at(p));
    return out;
  }
  void exec(const std::string& sql, const std::string& value = {}) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    auto done = value.empty() ? (*c)->execute(sql) : (*c)->execute(sql, value);
    ASSERT_TRUE(done) << done.error().message;
  }
  void seed(const Paths& documents, const Paths& folders, const Paths& deleted = {}) {
    exec("DELETE FROM documents");
    exec("DELETE FROM indexed_folders");
    for (const auto& p : documents) {
      const fs::path file = at(p);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
      exec("INSERT INTO documents (source_path, filename) VALUES (?1, 'f')", at(p));
    }
    for (const auto& p : deleted) {
      exec("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', TRUE)", at(p));
    }
    for (const auto& p : folders) exec("INSERT INTO indexed_folders (path) VALUES (?1)", at(p));
  }
  Paths column(const std::string& sql) {
    Paths out;
    auto c = pool_->acquire();
    auto rows = (*c)->query(sql);
    for (const auto& row : *rows) out.insert(row.text("p").value_or("?"));
    return out;
  }
  Paths live() { return column("SELECT source_path AS p FROM documents WHERE is_deleted = FALSE"); }
  Paths folders() { return column("SELECT path AS p FROM indexed_folders"); }
  std::string folder_args(const std::string& folder) {
    json::Object args;
    args["folder"] = json::Value(folder);
    return json::Value(std::move(args)).dump();
  }

  testing::TempDir root_;
  testing::ServedProgram program_;
  std::optional<db::DbPool> pool_;
};

TEST_F(FolderInvokeTest, RemoveFolderMatchesWholeComponentsExactly) {
  struct Case {
    std::string folder;
    Paths documents;
    Paths registered;
    std::string answer;
    Paths live_after;
    Paths registered_after;
  };
  const Paths docs = {"/data/docs/a", "/data/docs/sub/b", "/data/docs2/c"};
  const Paths regs = {"/data/docs", "/data/docs/sub", "/data/docs2"};
  const Case cases[] = {
      {"/data/docs", docs, regs, "2", {"/data/docs2/c"}, {"/data/docs2"}},
      {"/data/docs/", docs, regs, "2", {"/data/docs2/c"}, {"/data/docs", "/data/docs2"}},
      // A document stored in Windows spelling (here one file of that name).
      {"/C:/docs", {"/C:\\docs\\x.pdf", "/C:\\docs2\\y.pdf"}, {"/C:\\docs"}, "1", {"/C:\\docs2\\y.pdf"}, {}},
      {"/data/my_docs", {"/data/myXdocs/a"}, {"/data/myXdocs"}, "0", {"/data/myXdocs/a"}, {"/data/myXdocs"}},
      {"/data/100%", {"/data/100abc/a"}, {"/data/100abc"}, "0", {"/data/100abc/a"}, {"/data/100abc"}},
      {"/home/u/Docs", {"/home/u/docs/a"}, {"/home/u/docs"}, "0", {"/home/u/docs/a"}, {"/home/u/docs"}},
      // Never registered: its live documents still go.
      {"/srv/x", {"/srv/x/1", "/srv/x/2/3", "/srv/y"}, {}, "2", {"/srv/y"}, {}},
      // No documents: 0, and its registrations still go.
      {"/empty", {"/other/a"}, {"/empty", "/empty/sub", "/emptyish"}, "0", {"/other/a"}, {"/emptyish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // A soft-deleted document inside the folder is never counted again.
    seed(c.documents, c.registered, {c.folder + "/old"});
    auto answer = program_.invoke("vault_remove_folder", folder_args(at(c.folder)));
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.out, c.answer);
    EXPECT_EQ(live(), at(c.live_after));
    EXPECT_EQ(folders(), at(c.registered_after));
  }
  // An empty folder would name every document.
  seed({"/data/a"}, {"/data"});
  auto refused = program_.invoke("vault_remove_folder", folder_args(""));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, kEmptyFolder);
  EXPECT_EQ(live(), at(Paths{"/data/a"}));
  EXPECT_EQ(program_.invoke("vault_remove_folder", "{}").exit_code, 1);
}

TEST_F(FolderInvokeTest, PurgeClearAllAndThePickerWithoutAWindow) {
  seed({"/a/1", "/a/2", "/b/3", "/b/dir/4"}, {"/a", "/b"}, {"/a/old"});
  // Everything there: nothing purged, nothing logged.
  auto purged = program_.invoke("vault_purge_stale", "{}");
  EXPECT_EQ(purged.exit_code, 0);
  EXPECT_EQ(purged.out, "0");
  EXPECT_EQ(testing::occurrences(program_.log_text(), "[vault_purge_stale]"), 0u);

  auto cleared = program_.invoke("vault_clear_all", "{}");
  EXPECT_EQ(cleared.exit_code, 0);
  EXPECT_EQ(cleared.out, "4");
  EXPECT_TRUE(program_.wait_for_log("[vault_clear_all] cleared 4 active documents"));
  EXPECT_EQ(live(), Paths{});
  EXPECT_EQ(folders(), Paths{});
  EXPECT_EQ(program_.invoke("vault_clear_all", "{}").out, "0");

  auto picked = program_.invoke("pick_vault_folder", "{}");
  EXPECT_EQ(picked.exit_code, 1);
  EXPECT_EQ(picked.out, kNoFolderDialog);
}

}  // namespace
}  // namespace kestro::vault
