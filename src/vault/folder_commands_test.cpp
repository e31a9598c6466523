// The folder commands in process, through the real dispatcher, on a test
// vault with the vector table (IndexDb) in the managed state.
#include "vault/folder_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "platform/fake/fake_shell_services.h"
#include "shell/app_handle.h"
#include "tests/support/index_test_db.h"

namespace kestro::vault {
namespace {

// Each test sends commands by name through answer() and checks their effect by reading the tables
// directly over db_. SetUp registers the commands against a pool on that same database, so both
// sides see the same rows.
class FolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    ASSERT_TRUE(register_vault_folder_commands(app_.commands()));
  }

  // Sends one command and blocks until its reply arrives. A failure comes back as text starting
  // with "ERR: ", so tests compare successes and failures alike as strings. args has to be valid
  // JSON.
  std::string answer(const std::string& name, const std::string& args = "{}") {
    // Shared because a promise cannot be copied, while the reply callback must keep it alive until
    // it is called.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{name, *json::parse(args),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    auto reply = future.get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void exec(const std::string& sql, const std::string& value) {
    auto done = db_.connection()->execute(sql, value);
    ASSERT_TRUE(done) << done.error().message;
  }
  void add_document(const std::string& path, bool deleted = false) {
    auto c = db_.connection();
    ASSERT_TRUE(
        c->execute("INSERT INTO documents (source_path, filename, is_deleted) VALUES (?1, 'f', ?2)", path, deleted));
  }
  void register_folder(const std::string& path) { exec("INSERT INTO indexed_folders (path) VALUES (?1)", path); }

  // The query must name its column p. The set drops order and duplicates, and a value that cannot
  // be read as text shows up as "?", which makes a comparison fail visibly.
  std::set<std::string> column(const std::string& sql) {
    std::set<std::string> out;
    auto rows = db_.connection()->query(sql);
    // EXPECT, since ASSERT does not compile in a function that returns a value; a failed query
    // then yields an empty set.
    EXPECT_TRUE(rows);
    for (const auto& row : rows.value_or(std::vector<db::Row>{})) out.insert(row.text("p").value_or("?"));
    return out;
  }
  std::set<std::string> live() { return column("SELECT source_path AS p FROM documents WHERE is_deleted = FALSE"); }
  std::set<std::string> folders() { return column("SELECT path AS p FROM indexed_folders"); }

  // The order matters: app_ is built from runtime_ and holds a pool taken from db_, so it is
  // declared last and destroyed first.
  testing::IndexDb db_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
};

TEST_F(FolderCommandsTest, ListFoldersDerivedFromLiveDocumentsWhenNoneAreRegistered) {
  EXPECT_EQ(answer("vault_list_folders"), "[]");
  EXPECT_EQ(answer("vault_folder_counts"), "{}");

  add_document("C:\\a\\x.pdf");
  add_document("C:\\a\\b\\y.pdf");
  add_document("D:\\z.txt");
  add_document("E:\\gone\\w.txt", /*deleted=*/true);
  // C:\a\b lies inside C:\a and is dropped, the parent of D:\z.txt is the drive root, and E:\gone
  // holds only a deleted document.
  EXPECT_EQ(answer("vault_list_folders"), R"(["C:\\a","D:\\"])");

  // The same folder in both spellings: neither contains the other.
  add_document("C:/a/v.pdf");
  EXPECT_EQ(answer("vault_list_folders"), R"(["C:/a","C:\\a","D:\\"])");

  ASSERT_TRUE(db_.connection()->execute("DELETE FROM documents"));
  add_document("/home/u/a/x.txt");
  add_document("/home/u/a/b/y.txt");
  add_document("/home/u/a/b/y.txt");
  add_document("/home/u/ab/z.txt");
  // The path stored twice gives its folder once, and that folder is inside /home/u/a. /home/u/ab
  // merely begins with the same letters, so it stays.
  EXPECT_EQ(answer("vault_list_folders"), R"(["/home/u/a","/home/u/ab"])");
}

TEST_F(FolderCommandsTest, RegisteredFoldersAreListedAsStoredWithTheirLiveCounts) {
  add_document("/home/u/docs/a.txt");
  add_document("/home/u/docs/sub/b.txt");
  add_document("/home/u/docs/sub/c.txt", /*deleted=*/true);
  add_document("/home/u/other/d.txt");
  register_folder("/home/u/docs/");
  register_folder("/home/u/docs/sub");
  register_folder("/home/u/empty");
  register_folder("/home/u/Docs");
  // Registered folders are not reduced the way derived ones are: the nested docs/sub stays, and so
  // does the trailing slash of docs/.
  EXPECT_EQ(answer("vault_list_folders"), R"(["/home/u/Docs","/home/u/docs/","/home/u/docs/sub","/home/u/empty"])");
  const auto counts = json::parse(answer("vault_folder_counts"));
  ASSERT_TRUE(counts);
  // docs/ counts a.txt and sub/b.txt, while docs/sub counts only b.txt because c.txt is deleted.
  // Docs gets 0, since matching is case-sensitive.
  EXPECT_EQ(*counts, *json::parse(R"({"/home/u/docs/":2,"/home/u/docs/sub":1,"/home/u/empty":0,"/home/u/Docs":0})"));

  // The trailing separator does not change a count.
  ASSERT_TRUE(db_.connection()->execute("DELETE FROM indexed_folders"));
  register_folder("/home/u/docs");
  EXPECT_EQ(answer("vault_folder_counts"), R"({"/home/u/docs":2})");
}

TEST_F(FolderCommandsTest, ResetEmbeddingsQueuesOnlyLiveDocumentsWithChunksLackingVectors) {
  const auto vectors = testing::clustered_vectors(2, 1, 7);
  // One chunk without a vector is enough to qualify, even though the other has one.
  const std::int64_t partly = db_.add_document();
  db_.add_chunk(partly, "has a vector", vectors[0]);
  db_.add_chunk(partly, "lacks one", std::nullopt);
  const std::int64_t bare = db_.add_document();
  db_.add_chunk(bare, "lacks one", std::nullopt);
  const std::int64_t complete = db_.add_document();
  db_.add_chunk(complete, "has a vector", vectors[1]);
  db_.add_document();  // no chunks at all
  const std::int64_t deleted = db_.add_document(/*deleted=*/true);
  db_.add_chunk(deleted, "lacks one", std::nullopt);
  const std::int64_t running = db_.add_document();
  db_.add_chunk(running, "lacks one", std::nullopt);
  exec("INSERT INTO task_queue (id, task_type, payload, status) VALUES ('t1', 'EMBED_DOCUMENT', ?1, 'RUNNING')",
       std::to_string(running));

  // Only partly and bare qualify. The others have all their vectors, no chunks, a deleted document
  // or a task already running.
  EXPECT_EQ(answer("vault_reset_embeddings"), "2");
  // The two tasks just queued are PENDING and hold their documents back.
  EXPECT_EQ(answer("vault_reset_embeddings"), "0");

  // The payload is text, so it is cast to sort by number; as text, "10" would come before "9".
  auto rows = db_.connection()->query(
      "SELECT id, payload, status FROM task_queue WHERE id != 't1' ORDER BY CAST(payload AS INTEGER)");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text("payload").value_or(""), std::to_string(partly));
  EXPECT_EQ((*rows)[1].text("payload").value_or(""), std::to_string(bare));
  for (const auto& row : *rows) {
    const std::string id = row.text("id").value_or("");
    // The id is 16 random bytes written as hex, two digits each.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(row.text("status").value_or(""), "PENDING");
  }
  // A finished task does not hold a document back.
  ASSERT_TRUE(db_.connection()->execute("UPDATE task_queue SET status = 'DONE'"));
  // Nothing has produced vectors in the meantime, so partly and bare qualify again, joined by
  // running, whose task t1 is now DONE as well.
  EXPECT_EQ(answer("vault_reset_embeddings"), "3");
}

// Counts matches that do not overlap, because the search resumes after each one: "aa" occurs once
// in "aaa". The searched text must not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(FolderCommandsTest, PurgeSoftDeletesWhatIsGoneAndDropsOnlyEmptyVanishedFolders) {
  namespace fs = std::filesystem;
  testing::TempDir files;
  const fs::path docs = files / "docs";
  fs::create_directories(docs / "dir");
  const std::string keep = (docs / "keep.txt").string();
  const std::string gone = (docs / "gone.txt").string();
  const std::string target = (docs / "target.txt").string();
  const std::string link = (docs / "link.txt").string();
  for (const auto& p : {keep, gone, target}) std::ofstream(p) << "x";
  fs::create_symlink(target, link);
  const std::string dir = (docs / "dir").string();
  fs::create_directories(files / "empty");
  const std::string existing_empty = (files / "empty").string();
  // The documents' folder in Windows spelling: stat() finds nothing of that
  // name, but the live documents under docs match it.
  const std::string docs_backslashed = files.path().string() + "\\docs";
  const std::string vanished = (files / "vanished").string();
  const std::string vanished_sub = (files / "vanished" / "sub").string();
  // The insertion order fixes the ids: keep is 1 and gone is 2, which the log line expected below
  // relies on.
  for (const auto& p : {keep, gone, link, dir, target}) add_document(p);
  for (const auto& p : {docs_backslashed, existing_empty, vanished, vanished_sub}) register_folder(p);

  log::CaptureScope capture;
  // Everything there: nothing purged, nothing logged; folders that are gone
  // and hold nothing are unregistered.
  EXPECT_EQ(answer("vault_purge_stale"), "0");
  EXPECT_EQ(occurrences(capture.sink().text(), "[vault_purge_stale]"), 0u);
  // The answer was 0 although two registrations went, because it counts documents only.
  // existing_empty stays because it is still on disk, with or without documents.
  EXPECT_EQ(folders(), (std::set<std::string>{docs_backslashed, existing_empty}));

  fs::remove(gone);
  EXPECT_EQ(answer("vault_purge_stale"), "1");
  EXPECT_EQ(occurrences(capture.sink().text(), "[vault_purge_stale]"), 1u);
  // The line names the document by id, never by its path.
  EXPECT_EQ(occurrences(capture.sink().text(), fmt::format("[vault_purge_stale] removed missing file: doc 2 (path of "
                                                           "{} bytes)\n",
                                                           gone.size())),
            1u);
  EXPECT_EQ(occurrences(capture.sink().text(), gone), 0u);

  // A link whose target is gone names nothing; a path that is now a
  // directory still names something.
  fs::remove(target);
  // Removing one file takes two documents: target itself and the link that pointed to it.
  EXPECT_EQ(answer("vault_purge_stale"), "2");
  // The capture accumulates over the whole test: one line from the earlier purge and two from this
  // one.
  EXPECT_EQ(occurrences(capture.sink().text(), "[vault_purge_stale] removed missing file: "), 3u);
  EXPECT_EQ(live(), (std::set<std::string>{keep, dir}));
  EXPECT_EQ(folders(), (std::set<std::string>{docs_backslashed, existing_empty}));

  // The folder's last documents gone: its registration goes with them.
  fs::remove_all(docs);
  // The last two are keep and dir, both removed along with docs.
  EXPECT_EQ(answer("vault_purge_stale"), "2");
  EXPECT_EQ(live(), std::set<std::string>{});
  EXPECT_EQ(folders(), std::set<std::string>{existing_empty});
}

TEST_F(FolderCommandsTest, ClearAllOnAnEmptyVaultStillEmptiesTheRegistrations) {
  register_folder("/x");
  log::CaptureScope capture;
  // The count says nothing about registrations; the empty listing below shows that /x went, since
  // a registered folder is listed even without documents.
  EXPECT_EQ(answer("vault_clear_all"), "0");
  EXPECT_NE(capture.sink().text().find("[vault_clear_all] cleared 0 active documents"), std::string::npos);
  EXPECT_EQ(answer("vault_list_folders"), "[]");
}

TEST_F(FolderCommandsTest, PickFolderAnswersTheChosenPathOrNullThroughTheDialogService) {
  // No dialog service is managed yet, so the command fails before opening anything.
  EXPECT_EQ(answer("pick_vault_folder"), "ERR: " + std::string(kNoFolderDialog));
  auto dialogs = std::make_shared<platform::FakeDialogs>();
  // Stored under the interface type, because that is the type the command looks up.
  app_.state().manage<platform::Dialogs>(dialogs);
  dialogs->answer_next(std::vector<std::string>{"/home/u/Pictures"});
  EXPECT_EQ(answer("pick_vault_folder"), R"("/home/u/Pictures")");
  // The single prepared answer was used by the call before, so this one chooses nothing.
  EXPECT_EQ(answer("pick_vault_folder"), "null");
  const auto opened = dialogs->opened();
  // The first, refused call never reached the service; only the two later ones did.
  ASSERT_EQ(opened.size(), 2u);
  const auto& options = opened.front();
  EXPECT_TRUE(options.directory);
  EXPECT_FALSE(options.multiple);
  EXPECT_EQ(options.title, "");
  // The chooser opens in the user's home folder.
  EXPECT_EQ(options.default_path, std::getenv("HOME") != nullptr ? std::string(std::getenv("HOME")) : std::string());
  EXPECT_TRUE(options.filters.empty());
}

// An agent's web search is recorded as a document under its query; the
// purge that removes it never writes the query to the log.
TEST_F(FolderCommandsTest, ThePurgeOfAWebSearchRecordLogsNoQuery) {
  const std::string canary = "canary-query-5d1e9 kidney clinic near me";
  // The stored source path is no file on disk, so the purge treats the record as gone.
  add_document("WEB_SEARCH:" + canary);
  log::CaptureScope capture;
  EXPECT_EQ(answer("vault_purge_stale"), "1");
  // Proves that the removal was logged at all; without this, an empty log would satisfy the check
  // below.
  EXPECT_NE(capture.sink().text().find("[vault_purge_stale] removed missing file: doc 1"), std::string::npos)
      << capture.sink().text();
  // Searches for the marker alone, so a log line quoting just the start of the query would be
  // caught too.
  EXPECT_EQ(capture.sink().text().find("canary-query-5d1e9"), std::string::npos) << capture.sink().text();
}

}  // namespace
}  // namespace kestro::vault
