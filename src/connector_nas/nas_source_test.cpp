/*
 * Tests the share source at two levels, with FakeSmbServer in place of a real share. The first
 * tests call the path, credential, text and walk functions directly. The NasRunTest ones send a
 * stored connector through connector_sync::sync_connector and then look at the documents, events,
 * log lines and the connector's row. The fake must be filled before a run, under client paths that
 * begin with the share, "docs".
 */
#include "connector_nas/nas_source.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "connector_nas/fake_smb_client.h"
#include "connector_sync/sync_run.h"
#include "tests/support/connector_sync_world.h"
#include "tests/support/temp_dir.h"

namespace kestro::connector_nas {
namespace {

using std::string;
using std::vector;

// Must equal the password inside kCredentials; otherwise expect_no_password would search for a
// text that could not appear.
constexpr std::string_view kPassword = "s3cret-Pa55";
const string kCredentials = R"({"host":"nas01","share":"docs","username":"alice","password":"s3cret-Pa55"})";

TEST(NasPaths, SubFolderWalkBaseAndAcceptedNames) {
  struct Case {
    string root_path;
    string sub_folder;
    string base;
  };
  // The base takes host and share from the credentials; root_path supplies only the sub-folder.
  // That is why the backslash form, which has no '/', falls back to the whole share. "/nas01/a"
  // has just one leading slash, so its first name stays part of the sub-folder.
  const vector<Case> cases = {
      {"//nas01/finance/2024", "finance/2024", R"(\\nas01\docs\finance\2024)"},
      {"//nas01/finance", "finance", R"(\\nas01\docs\finance)"},
      {"//nas01", "", R"(\\nas01\docs)"},
      {R"(\\nas01\docs)", "", R"(\\nas01\docs)"},
      {"////nas01//a", "a", R"(\\nas01\docs\a)"},
      {"/nas01/a", "nas01/a", R"(\\nas01\docs\nas01\a)"},
      {"", "", R"(\\nas01\docs)"},
  };
  const connectors::NasCredentials credentials{"nas01", "docs", "u", "p", std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    EXPECT_EQ(nas_sub_folder(c.root_path), c.sub_folder) << c.root_path;
    EXPECT_EQ(nas_walk_base(credentials, nas_sub_folder(c.root_path)), c.base) << c.root_path;
  }
  // Mixed case passes, and so does a name that is nothing but an extension.
  for (string name : {"q1.PDF", "a.docx", "b.txt", "README.MD", "data.CSV", "s.xlsx", "old.XLS", ".md"}) {
    EXPECT_TRUE(is_accepted_nas_file(name)) << name;
  }
  // The ending has to match in full, dot included: ".xlsx.bak" and ".doc" are refused, as is "pdf"
  // without a dot.
  for (string name : {"report.xlsx.bak", "notes.doc", "pdf", "md", "a.pdfx", "a.mdx", "x.markdown", ""}) {
    EXPECT_FALSE(is_accepted_nas_file(name)) << name;
  }
}

TEST(NasCredentialsText, ExtraMembersPassAndMissingOnesFail) {
  auto read = parse_nas_credentials(R"({"host":"h","share":"s","username":"u","password":"p","port":445})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->host, "h");
  // A missing password, text that is no JSON and a number for the host share one prefix, after
  // which the reader's own message follows.
  for (string text : {R"({"host":"h","share":"s","username":"u"})", "not json", R"({"host":1})"}) {
    auto bad = parse_nas_credentials(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().message.starts_with("Invalid NAS credentials JSON: ")) << bad.error().message;
  }
}

TEST(ConnectorDocumentText, CountsPrintableCharactersWhenExtractionFails) {
  const string a100(100, 'a');
  struct Case {
    string name;
    string kind;
    string bytes;
    string content;
  };
  // The "pdf" rows hold no real PDF, so extraction fails and the count decides. C2 85 is two bytes
  // but one control, which leaves 100 and the placeholder; the stray FF becomes one replacement
  // character and makes 101. The last row succeeds in the extractor, so its empty text is stored
  // as it is, without a placeholder.
  const vector<Case> cases = {
      {"101 counted characters", "pdf", a100 + "b", a100 + "b"},
      {"100 counted characters", "pdf", a100, "[binary file: t.pdf]"},
      {"tabs and line breaks do not count", "pdf", a100 + "\t\r\n\x7f", "[binary file: t.pdf]"},
      {"C1 controls do not count", "pdf", a100 + "\xc2\x85", "[binary file: t.pdf]"},
      {"a replaced byte counts", "pdf", a100 + "\xff", a100 + "\xef\xbf\xbd"},
      {"blanks count", "pdf", a100 + " ", a100 + " "},
      {"an empty text from the extractor", "txt", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connector_document_text(c.kind, "t.pdf", c.bytes), c.content) << c.name;
}

TEST(ListNasFiles, WalksLastFoundFolderFirstAndKeepsListingOrder) {
  FakeSmbServer server;
  server.folder("docs");
  server.file("docs", "x.txt", "x");
  // Both folders have id 0, which must not make them count as the same folder.
  server.entry("docs", SmbEntry{.name = "a", .folder = true, .file_id = 0});
  server.entry("docs", SmbEntry{.name = "b", .folder = true, .file_id = 0});
  server.file("docs", "y.md", "y");
  server.folder("docs/a");
  server.file("docs/a", "in-a.csv", "1");
  server.folder("docs/b");
  server.file("docs/b", "in-b.pdf", "2");
  auto client = server.factory()(SmbLogon{});
  ASSERT_TRUE(client);
  const connectors::NasCredentials credentials{"nas01", "docs", "u", "p", std::nullopt, std::nullopt};
  auto files = list_nas_files(**client, credentials, "", std::nullopt);
  ASSERT_TRUE(files) << files.error().message;
  vector<string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The files of "docs" come first, although "a" and "b" were found between them, because folders
  // wait until their parent's listing is done. The one found last, "b", is then taken first.
  EXPECT_EQ(paths, (vector<string>{"x.txt", "y.md", "b/in-b.pdf", "a/in-a.csv"}));
}

TEST(ListNasFiles, TakesOnlyFilesWrittenAfterTheInstant) {
  FakeSmbServer server;
  server.folder("docs");
  server.file("docs", "at.txt", "", 1000);
  server.file("docs", "after.txt", "", 1001);
  server.file("docs", "before-1970.txt", "", -5);
  auto client = server.factory()(SmbLogon{});
  ASSERT_TRUE(client);
  const connectors::NasCredentials credentials{"nas01", "docs", "u", "p", std::nullopt, std::nullopt};
  struct Case {
    std::optional<std::int64_t> instant;
    vector<string> paths;
  };
  // With 1000 the file written at exactly 1000 is left out. The file at -5 counts as written at 0,
  // so instant -1 takes it and instant 0 does not. Without an instant no time is looked at.
  const vector<Case> cases = {
      {std::nullopt, {"at.txt", "after.txt", "before-1970.txt"}},
      {1000, {"after.txt"}},
      {-1, {"at.txt", "after.txt", "before-1970.txt"}},
      {0, {"at.txt", "after.txt"}},
  };
  for (const auto& c : cases) {
    auto files = list_nas_files(**client, credentials, "", c.instant);
    ASSERT_TRUE(files);
    vector<string> paths;
    for (const auto& f : *files) paths.push_back(f.path);
    EXPECT_EQ(paths, c.paths) << c.instant.value_or(-99);
  }
  // 16 minutes and 40 seconds are 1000 seconds.
  EXPECT_EQ(nas_instant("1970-01-01T00:16:40Z"), 1000);
  EXPECT_EQ(nas_instant("garbage"), std::nullopt);
}

TEST(ListNasFiles, AFolderListedBeforeIsNotWalkedAgain) {
  // Folder links and a loop as a server presents them: folders carrying
  // their target's id.
  FakeSmbServer server;
  // The base needs its id here, as "up" below points back to it and can be recognised only by that
  // id.
  server.folder("docs", 1);
  server.entry("docs", SmbEntry{.name = "a", .folder = true, .file_id = 2});
  // Comes after "a" with the same id, so "a" is the name under which the files appear.
  server.entry("docs", SmbEntry{.name = "link-to-a", .folder = true, .file_id = 2});
  server.file("docs", "top.txt", "t");
  server.folder("docs/a", 2);
  server.file("docs/a", "in-a.txt", "a");
  server.entry("docs/a", SmbEntry{.name = "loop", .folder = true, .file_id = 2});
  server.entry("docs/a", SmbEntry{.name = "up", .folder = true, .file_id = 1});
  auto client = server.factory()(SmbLogon{});
  ASSERT_TRUE(client);
  const connectors::NasCredentials credentials{"nas01", "docs", "u", "p", std::nullopt, std::nullopt};
  auto files = list_nas_files(**client, credentials, "", std::nullopt);
  ASSERT_TRUE(files);
  vector<string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (vector<string>{"top.txt", "a/in-a.txt"}));
  // The file list alone would not show a folder listed twice without new files, so the listings
  // are checked too.
  EXPECT_EQ(server.listed(), (vector<string>{"docs", "docs/a"}));
}

TEST(ListNasFiles, WithoutFileIdsTheWalkStopsSixtyFourLevelsDown) {
  FakeSmbServer server;
  string path = "docs";
  // Builds 71 nested folders, depth 0 to 70, so the walk has to stop by its own limit and not for
  // want of folders.
  for (int depth = 0; depth <= 70; ++depth) {
    server.folder(path);
    server.file(path, "f.txt", "f");
    server.entry(path, SmbEntry{.name = "d", .folder = true, .file_id = 0});
    path += "/d";
  }
  auto client = server.factory()(SmbLogon{});
  ASSERT_TRUE(client);
  const connectors::NasCredentials credentials{"nas01", "docs", "u", "p", std::nullopt, std::nullopt};
  auto files = list_nas_files(**client, credentials, "", std::nullopt);
  ASSERT_TRUE(files);
  // One file and one listing for each depth from 0 to 64.
  EXPECT_EQ(files->size(), 65U);
  EXPECT_EQ(server.listed().size(), 65U);
  // The deepest path has 64 times "d/" before "f.txt": 128 + 5 = 133 characters.
  EXPECT_EQ(files->back().path.size(), string("f.txt").size() + 64 * 2);
}

// Joins the sync run's test world with one fake server. Tests fill server_, add a connector, call
// run() and read the outcome through documents(), status() and events_.
class NasRunTest : public testing::ConnectorSyncWorld {
 protected:
  void add_nas(const string& id, std::optional<string> credentials, const string& root_path) {
    ASSERT_TRUE(connectors::insert_connector(
        pool(), connectors::CreateConnectorParams{id, "nas_smb", "Share " + id, std::move(credentials), root_path}));
  }
  std::string_view run(const string& id) {
    // The factory is made anew inside the source but refers to server_, so what a test changes
    // between two runs is seen by the second. The connector's record is also read again for each
    // run, which brings in the time of the last sync.
    const connector_sync::ConnectorSources sources{.nas_smb =
                                                       [this](const connector_sync::SourceRun& r) {
                                                         return sync_nas_share(r.app, r.pool, r.connector,
                                                                               r.modified_since, server_.factory());
                                                       },
                                                   .gdrive = {}};
    return connector_sync::sync_connector(app_, pool(), record(id), sources);
  }
  vector<string> documents(const string& id) {
    // Sorted by external_id, not by the order of storing. The expected rows rely on capitals
    // sorting before small letters, "README.MD" before "q1.PDF".
    return column(
        "SELECT external_id || ' | ' || title || ' | ' || content FROM vault_documents WHERE source = "
        "'connector:" +
        id + "' ORDER BY external_id");
  }
  string status(const string& id) {
    // Joins status, retry count, next retry and last error. ifnull is needed because a NULL in an
    // SQL concatenation makes the whole result NULL.
    return one(
        "SELECT sync_status || ' ' || retry_count || ' ' || ifnull(next_retry_at, '-') || ' ' || "
        "ifnull(last_sync_error, '-') FROM connectors WHERE id = '" +
        id + "'");
  }
  // Looks in the three places a run leaves text: the log, the events and the stored errors.
  void expect_no_password() {
    EXPECT_EQ(log_text().find(kPassword), string::npos);
    for (const auto& line : events_->lines()) EXPECT_EQ(line.find(kPassword), string::npos) << line;
    for (const auto& value : column("SELECT ifnull(last_sync_error, '') FROM connectors")) {
      EXPECT_EQ(value.find(kPassword), string::npos);
    }
  }
  // The payload goes in unquoted, so callers pass finished JSON. Key order and spacing must match
  // the recorded line exactly.
  static string event(const string& name, const string& payload) {
    return R"({"event":")" + name + R"(","payload":)" + payload + "}";
  }

  FakeSmbServer server_;
};

TEST_F(NasRunTest, StoresTheSevenKindsBelowTheSubFolderWithEventsAndTheCompleteLine) {
  // A real PDF, so this document's text must come from the extractor and not from the decoded
  // bytes.
  const string pdf = testing::read_file(std::filesystem::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-text/two-pages.pdf");
  server_.folder("docs/finance");
  server_.file("docs/finance", "q1.PDF", pdf);
  server_.file("docs/finance", "README.MD", "# Finance\nread me");
  server_.entry("docs/finance", SmbEntry{.name = "sub", .folder = true});
  server_.file("docs/finance", "report.xlsx.bak", "old");
  server_.file("docs/finance", "notes.doc", "doc");
  server_.folder("docs/finance/sub");
  server_.file("docs/finance/sub", "data.CSV", "a,b\n1,2\n");
  // Selects "docs/finance", so the ids below are relative to that folder: "sub/data.CSV", not
  // "finance/sub/data.CSV".
  add_nas("n1", kCredentials, "//nas01/finance");

  EXPECT_EQ(run("n1"), "COMPLETE");
  const auto rows = documents("n1");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], "README.MD | README.MD | # Finance\nread me");
  EXPECT_TRUE(rows[1].starts_with("q1.PDF | q1.PDF | Quarterly report 2026")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("sub/data.CSV | data.CSV | ")) << rows[2];
  // Refused names are dropped while listing, so they cost no read and are missing from the total
  // of 3 as well.
  EXPECT_EQ(server_.reads("docs/finance/report.xlsx.bak") + server_.reads("docs/finance/notes.doc"), 0);
  EXPECT_EQ(events_->lines(),
            (vector<string>{event("connector-sync-start", R"({"connector_id":"n1"})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":1,"total":3})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":2,"total":3})"),
                            event("connector-sync-progress", R"({"connector_id":"n1","indexed":3,"total":3})"),
                            event("connector-sync-complete", R"({"connector_id":"n1"})")}));
  EXPECT_EQ(log_count("[nas] Sync complete for connector n1 — 3/3 files indexed"), 1U);
  // One run logs on once, with the stored user and password.
  ASSERT_EQ(server_.logons().size(), 1U);
  EXPECT_EQ(server_.logons()[0].username, "alice");
  EXPECT_EQ(server_.logons()[0].password, kPassword);
  EXPECT_EQ(status("n1"), "COMPLETE 0 - -");
  expect_no_password();
}

TEST_F(NasRunTest, TheNextRunReadsOnlyFilesWrittenAfterTheLastOne) {
  // The world's clock stands at 2026-03-05 12:00:00 UTC: the run ends then.
  const std::int64_t end_of_first_run = 1772712000;
  server_.folder("docs");
  server_.file("docs", "same.txt", "unchanged", end_of_first_run);
  server_.file("docs", "later.txt", "changed", end_of_first_run + 1);
  add_nas("n1", kCredentials, "//nas01");
  ASSERT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(record("n1").last_full_sync_at, "2026-03-05 12:00:00");
  // A fresh recorder, so that index 1 below is the second run's first progress event and not the
  // first run's.
  events_ = std::make_shared<testing::RecordedEvents>();
  app_.set_headless_sink(events_);

  EXPECT_EQ(run("n1"), "COMPLETE");
  // Written in the very second the first run ended, so it is not newer and keeps its single read;
  // "later.txt" is one second newer and is read twice.
  EXPECT_EQ(server_.reads("docs/same.txt"), 1);
  EXPECT_EQ(server_.reads("docs/later.txt"), 2);
  EXPECT_EQ(events_->lines()[1], event("connector-sync-progress", R"({"connector_id":"n1","indexed":1,"total":1})"));
  EXPECT_EQ(log_count("— 1/1 files indexed"), 1U);
}

TEST_F(NasRunTest, AnEmptyShareCompletesWithoutProgress) {
  server_.folder("docs");
  add_nas("n1", kCredentials, "//nas01");
  EXPECT_EQ(run("n1"), "COMPLETE");
  // An empty folder is a success: the start and complete events still come, with nothing between
  // them.
  EXPECT_EQ(events_->lines(), (vector<string>{event("connector-sync-start", R"({"connector_id":"n1"})"),
                                              event("connector-sync-complete", R"({"connector_id":"n1"})")}));
  EXPECT_EQ(log_count("[nas] Sync complete for connector n1 — 0/0 files indexed"), 1U);
}

TEST_F(NasRunTest, ARefusedLogonFailsForGoodBeforeAnyFolderIsRead) {
  struct Case {
    int refusal;
    string error;
  };
  const vector<Case> cases = {{EACCES, R"(SMB auth failed: \\nas01: Permission denied)"},
                              {EPERM, R"(SMB auth failed: \\nas01: Operation not permitted)"}};
  int n = 0;
  for (const auto& c : cases) {
    // A new connector for each case, since the rows of earlier ones stay in the database.
    const string id = "n" + std::to_string(++n);
    // Assigning keeps the address of server_ and clears its listing record, which the check of
    // listed() needs.
    server_ = FakeSmbServer{};
    server_.folder("docs");
    server_.file("docs", "a.txt", "a");
    server_.fail_shares(c.refusal);
    add_nas(id, kCredentials, "//nas01");
    // A count other than zero shows that the refusal neither raises nor resets it. The "-" in the
    // expected status means no next retry is set.
    sql("UPDATE connectors SET retry_count = 2 WHERE id = '" + id + "'");
    EXPECT_EQ(run(id), "FAILED");
    EXPECT_EQ(status(id), "FAILED 2 - " + c.error);
    EXPECT_TRUE(documents(id).empty());
    // The logon check has to end the run before the walk makes its first listing.
    EXPECT_TRUE(server_.listed().empty());
  }
  expect_no_password();
}

TEST_F(NasRunTest, AShareListThatFailsOtherwiseLeavesTheWalkToGoOn) {
  server_.folder("docs");
  server_.file("docs", "a.txt", "a");
  // A timeout is no refusal, so check_logon lets it pass and the walk decides. "docs" can be
  // listed here, so the run completes.
  server_.fail_shares(ETIMEDOUT);
  add_nas("n1", kCredentials, "//nas01");
  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(documents("n1").size(), 1U);
}

TEST_F(NasRunTest, FailuresBeforeTheWalkAndOfTheWalkBase) {
  server_.folder("docs");
  // The server has "docs" but no "docs/finance", so the walk base itself cannot be listed.
  add_nas("missing-folder", kCredentials, "//nas01/finance");
  add_nas("no-password", R"({"host":"nas01","share":"docs","username":"alice"})", "//nas01");
  add_nas("none", std::nullopt, "//nas01");

  // All three failures end as INCOMPLETE, unlike a refused logon, which ends as FAILED.
  EXPECT_EQ(run("missing-folder"), "INCOMPLETE");
  EXPECT_EQ(record("missing-folder").last_sync_error,
            R"(Cannot read directory \\nas01\docs\finance: No such file or directory)");
  EXPECT_EQ(run("no-password"), "INCOMPLETE");
  EXPECT_TRUE(record("no-password").last_sync_error->starts_with("Invalid NAS credentials JSON: "));
  EXPECT_EQ(run("none"), "INCOMPLETE");
  EXPECT_EQ(record("none").last_sync_error, "INVALID_CREDENTIALS: no NAS credentials stored");

  vector<string> starts;
  for (const auto& line : events_->lines()) {
    if (line.find("connector-sync-start") != string::npos) starts.push_back(line);
  }
  // Only the connector with usable credentials gets as far as the start event; the other two fail
  // while their credentials are read.
  EXPECT_EQ(starts, (vector<string>{event("connector-sync-start", R"({"connector_id":"missing-folder"})")}));
  EXPECT_EQ(one("SELECT count(*) FROM vault_documents"), "0");
}

TEST_F(NasRunTest, UnreadableFilesAndFoldersAreSkippedAndTheRestStored) {
  server_.folder("docs");
  server_.file("docs", "a.txt", "a");
  server_.file("docs", "broken.txt", "b");
  // Lists 513 MiB, or 537919488 bytes, for a file without content. Only the listed size can cause
  // the refusal, which the zero reads below confirm.
  server_.file("docs", "big.pdf", "", 0, (std::uint64_t{513} << 20));
  // Announced as an entry but refused when listed. The files of "open" must be stored all the
  // same.
  server_.entry("docs", SmbEntry{.name = "private", .folder = true});
  server_.entry("docs", SmbEntry{.name = "open", .folder = true});
  server_.folder("docs/open");
  server_.file("docs/open", "c.txt", "c");
  server_.fail_read("docs/broken.txt", EIO);
  server_.fail_listing("docs/private", EACCES);
  add_nas("n1", kCredentials, "//nas01");

  EXPECT_EQ(run("n1"), "COMPLETE");
  EXPECT_EQ(documents("n1"), (vector<string>{"a.txt | a.txt | a", "open/c.txt | c.txt | c"}));
  EXPECT_EQ(server_.reads("docs/big.pdf"), 0);
  EXPECT_EQ(log_count(R"([nas] Failed to index file broken.txt: Cannot read \\nas01\docs\broken.txt: )"
                      "Input/output error"),
            1U);
  EXPECT_EQ(log_count(R"([nas] Failed to index file big.pdf: Cannot read \\nas01\docs\big.pdf: )"
                      "the file is larger than 512 MiB"),
            1U);
  EXPECT_EQ(log_count("[nas] Skipping folder private: Permission denied"), 1U);
  // The total of 4 is made up of a.txt, broken.txt, big.pdf and open/c.txt; whatever lies in
  // "private" is unknown and not counted.
  EXPECT_EQ(log_count("[nas] Sync complete for connector n1 — 2/4 files indexed"), 1U);
  // Index 0 is the start and index 1 the progress for a.txt. The two failed files send no event,
  // so index 2 belongs to open/c.txt.
  EXPECT_EQ(events_->lines()[2], event("connector-sync-progress", R"({"connector_id":"n1","indexed":2,"total":4})"));
}

}  // namespace
}  // namespace kestro::connector_nas
