/*
 * Runs init_db against a temporary home folder and an in-memory credential store, and judges it by
 * the files on disk, the stored key, the printed lines and the error text. The fixture points the
 * environment at the temporary folder, so each open() acts as another start of the same
 * installation. Many tests first let healthy starts build a database and snapshot, then spoil one
 * thing, take digests, start again and compare. The order of starts matters: a snapshot is taken
 * before the pool is handed out, so rows added through a pool reach the snapshot only at the next
 * start.
 */
#include "db/open_db.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/progress.h"
#include "base/runtime.h"
#include "db/db_startup.h"
#include "db/migrations.h"
#include "platform/fake/memory_credential_store.h"
#include "shell/managed_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "text/unicode.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;
using platform::MemoryCredentialStore;

// The entry init_db keeps the key under, so a test can read, replace or delete it between two
// starts. Error texts name it the other way round, as vault-key.kestro-ai.
const platform::CredentialAddress kVaultKeyAddress{"kestro-ai", "vault-key"};

// Lines written to a FILE*, read back as text.
class CapturedStream {
 public:
  // The stream keeps the addresses of both members and updates them on each flush, so the object
  // must stay where it was built; the fixture holds it through a unique_ptr.
  CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}
  // Closing comes first because fclose may still write to the buffer or move it; afterwards the
  // buffer belongs to the caller, who has to free it.
  ~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* get() const { return file_; }
  std::string text() const {
    // The buffer pointer and the size are up to date only after a flush, and a later write may
    // move the buffer, so the text is returned as a copy.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // Both are declared before file_ so that their initial values are set before open_memstream gets
  // their addresses. In the other order the initialisers would run after it and could wipe what it
  // stored.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The result is the 32 raw digest bytes, not hex text, so it serves for comparing two states of a
// file and not for printing.
std::string sha256_of(const fs::path& path) {
  const std::string data = testing::read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// The schema plus a migration that fails where the table `kept` exists.
std::span<const Migration> migrations_failing_on_table_kept() {
  // InitDbOptions holds only a span, so the list has to outlive every call that uses it; the
  // static is built once and stays.
  static const std::vector<Migration> failing = [] {
    std::vector<Migration> all(schema_migrations().begin(), schema_migrations().end());
    all.push_back({28, "broken", "CREATE TABLE kept(x TEXT)"});
    return all;
  }();
  return failing;
}

// Positions of the lines in `text`, which must appear in this order.
void expect_in_order(const std::string& text, std::initializer_list<std::string_view> lines) {
  // The search resumes behind each match, so other text may stand between the lines, but a line
  // listed twice must be printed twice. With "b\na\n" and the lines a, b, the search for b starts
  // at the end and fails. The assertion leaves only this helper, and the calling test goes on.
  std::size_t at = 0;
  for (auto line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

class OpenDbTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::quiet_sqlcipher_log(); }

  fs::path app_dir() const { return home_.path() / "data" / "com.kestro.desktop"; }
  fs::path db_path() const { return app_dir() / "kestro.db"; }
  fs::path bak_path() const { return app_dir() / "kestro.db.bak"; }

  // Each call replaces the previous capture, so a test has to read printed() before it opens
  // again.
  Result<DbPool> open(InitDbOptions options = {}) {
    out_ = std::make_unique<CapturedStream>();
    // One stream, so the order of all lines shows.
    progress::StreamScope lines(out_->get(), out_->get());
    return init_db(app_, store_, options);
  }
  // Needs an earlier open(), since out_ is null until then.
  std::string printed() const { return out_->text(); }

  // Options for looking at the file without init_db, so that no snapshot, migration or restore
  // runs and changes what is being examined. The key is read at the time of the call.
  ConnectionOptions direct_options() {
    ConnectionOptions o;
    o.path = db_path();
    o.key = identity_key();
    return o;
  }
  // A missing entry and a failing store both give an empty string, so a test that relies on the
  // key checks its length first.
  std::string identity_key() {
    auto text = platform::read_credential(store_, kVaultKeyAddress);
    return text ? *text : std::string();
  }

  // Members are built from top to bottom and destroyed in reverse. The folder therefore exists
  // before the variables name it and goes away last, the environment is set before the handle is
  // built, and the runtime outlives the handle that refers to it.
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testing::ScopedEnv cache_env_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  MemoryCredentialStore store_;
  std::unique_ptr<CapturedStream> out_;
};

TEST_F(OpenDbTest, FirstStartCreatesAnEncryptedMigratedDatabase) {
  auto pool = open();
  ASSERT_TRUE(pool) << pool.error().message << "\n" << printed();

  const std::string key = identity_key();
  // 64 lower-case hex digits spell 32 bytes.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(is_plaintext_database(db_path()));
  EXPECT_TRUE(fs::exists(bak_path()));
  expect_in_order(
      printed(),
      {"[DB] sqlite-vec registered as auto-extension.\n", "[DB] cr-sqlite: loading per-connection after key.\n",
       "[DB] Snapshot → " + bak_path().string() + "\n", "[DB] Migrations applied successfully.\n"});
  EXPECT_EQ(printed().find(key), std::string::npos);

  auto c = pool->acquire();
  ASSERT_TRUE(c);
  auto versions = (*c)->query_one("SELECT COUNT(*) AS n, MAX(version) AS v FROM schema_migrations");
  ASSERT_TRUE(versions && *versions);
  EXPECT_EQ((*versions)->integer("n").value(), static_cast<std::int64_t>(schema_migrations().size()));
  // The vault's page cache, in KiB (a negative size).
  auto cache = (*c)->query_one("PRAGMA cache_size");
  ASSERT_TRUE(cache && *cache);
  // SQLite reads a negative cache_size as KiB and a positive one as pages. -16384 is thus 16 MiB,
  // while 16384 pages of 4096 bytes would be 64 MiB.
  EXPECT_EQ((*cache)->integer("cache_size").value(), -static_cast<std::int64_t>(kVaultPageCacheKib));
  // sqlite-vec refuses a vector whose length does not fit the column, so the two inserts show that
  // the extension works on a pooled connection and that both tables take vectors of 1536 bytes.
  const Blob vector(1536, 0x3f);
  EXPECT_TRUE((*c)->execute("INSERT INTO vec_embeddings(document_chunk_id, embedding) VALUES (?, ?)", 1, vector));
  EXPECT_TRUE((*c)->execute("INSERT INTO vec_summary_embeddings(summary_id, embedding) VALUES (?, ?)", 1, vector));
  // The connection goes back first, so that close() further down finds none still lent out.
  c->release();

  auto status = db_encryption_status(app_, store_, &*pool);
  ASSERT_TRUE(status);
  // Comparing the written text fixes the field names and their order as well as the values.
  EXPECT_EQ(json::write(*status),
            R"({"encrypted":true,"db_exists":true,"vault_key_present":true,"integrity_check":"passed",)"
            R"("vault_damaged":false})");

  // Closing the pool closes the file: cr-sqlite is finalised on every
  // connection first, or the connection and its file would stay open.
  pool->close();
  // Each entry here is a link from an open descriptor to its file. The prefix comparison also
  // catches the -wal and -shm files, whose names begin with the database's path.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // A descriptor may be gone by the time its link is read, so an unreadable link is skipped.
    if (!ec) {
      EXPECT_NE(target.string().rfind(db_path().string(), 0), 0u) << "still open: " << target;
    }
  }

  // A second start keeps the key, reopens the file and changes no schema.
  auto again = open();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(identity_key(), key);
}

TEST_F(OpenDbTest, ReplacedVaultKeyFailsAndChangesNoFile) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
  }
  const std::string db_before = sha256_of(db_path());
  const std::string bak_before = sha256_of(bak_path());
  // 64 hex digits have the right form for a key, so the start gets as far as opening the file, and
  // it is the decryption that fails.
  ASSERT_TRUE(platform::write_credential(store_, kVaultKeyAddress, std::string(64, 'e')));

  auto pool = open();
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "file is not a database");
  // The failure has to come before the snapshot step, or the last good copy could be overwritten
  // by a start that cannot read the database.
  EXPECT_EQ(printed().find("[DB] Snapshot"), std::string::npos);
  EXPECT_EQ(sha256_of(db_path()), db_before);
  EXPECT_EQ(sha256_of(bak_path()), bak_before);
}

TEST_F(OpenDbTest, FailedMigrationRestoresEveryCommittedRowIncludingTheWriteAheadLog) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE kept(x TEXT); INSERT INTO kept VALUES ('checkpointed')"));
    // Moves the first row into the main file and cuts the log to nothing, so whatever the log
    // holds later comes from the second row alone.
    ASSERT_TRUE((*c)->query("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Rows committed after this stay in the write-ahead log: as after a
    // crash, the closing connection does not fold them into the file.
    ASSERT_TRUE((*c)->query("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE((*c)->execute_batch("INSERT INTO kept VALUES ('only in the log')"));
    // The last connection to close normally folds the log into the file; this setting stops that
    // for this one connection.
    sqlite3_db_config((*c)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Both settings belong to a single connection, so a second one in the pool could still fold
    // the log in as it closes.
    ASSERT_EQ(pool->size(), 1u);
  }
  // Checks the set-up: with an empty log, the second row would sit in the main file and the test
  // would prove nothing about the log.
  ASSERT_GT(fs::file_size(app_dir() / "kestro.db-wal"), 0u);

  InitDbOptions options;
  options.migrations = migrations_failing_on_table_kept();
  auto pool = open(options);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message.rfind(std::string(kInvalidDataPrefix), 0), 0u) << pool.error().message;
  expect_in_order(printed(),
                  {"[DB] Snapshot → ", "[DB] Migration failed: ", "[DB] Restoring database from .bak snapshot…\n",
                   "[DB] Database restored successfully.\n"});
  // The restored file is the snapshot byte for byte. Both rows are then looked for in it, which
  // shows that the snapshot had taken in the log.
  EXPECT_EQ(sha256_of(db_path()), sha256_of(bak_path()));

  auto c = Connection::open(direct_options());
  ASSERT_TRUE(c) << c.error().message;
  auto rows = c->query("SELECT x FROM kept ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].text("x").value(), "only in the log");
}

TEST_F(OpenDbTest, NoCredentialStoreAndNoDatabaseRefusesToCreateOne) {
  store_.fail(MemoryCredentialStore::Operation::kRead, platform::no_storage_access_failure("no session bus"));
  auto pool = open();
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message.find("credential store (memory)"), std::string::npos) << pool.error().message;
  EXPECT_NE(pool.error().message.find("no session bus"), std::string::npos);
  EXPECT_FALSE(fs::exists(db_path()));
  // A failed read is not the same as a missing entry, so no new key may be stored either.
  EXPECT_TRUE(store_.writes().empty());
}

TEST_F(OpenDbTest, ExistingPlaintextDatabaseOpensWithoutKeyAndWarnsWhileAKeyExists) {
  fs::create_directories(app_dir());
  {
    ConnectionOptions o;
    o.path = db_path();
    auto c = Connection::open(o);
    ASSERT_TRUE(c);
  }
  // Opening without a key, with no table made, is expected to leave a file that counts as
  // plaintext; this confirms it before the starts are judged.
  ASSERT_TRUE(is_plaintext_database(db_path()));

  {
    log::CaptureScope capture;
    auto pool = open();
    ASSERT_TRUE(pool) << pool.error().message;
    // The store began empty and no encrypted data exists, so the start may make a key. The warning
    // is about a file that stays in the clear although there is now a key.
    EXPECT_NE(capture.sink().text().find("[DB] Existing plaintext kestro.db found"), std::string::npos);
  }
  EXPECT_TRUE(is_plaintext_database(db_path()));  // never converted

  // With the credential store gone, the plaintext file still opens, quietly.
  store_.fail(MemoryCredentialStore::Operation::kRead, platform::no_storage_access_failure("locked"));
  log::CaptureScope capture;
  auto pool = open();
  ASSERT_TRUE(pool) << pool.error().message;
  // Without a readable key there is nothing to encrypt with, so the warning from the first start
  // must not come back.
  EXPECT_EQ(capture.sink().text().find("plaintext"), std::string::npos);
}

TEST_F(OpenDbTest, EveryPooledConnectionFoldsNonAsciiCapitalsForLikeSearches) {
  auto pool = open();
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_FALSE(is_plaintext_database(db_path()));
  // Two at once, so the second is a connection opened after the start-up.
  auto first = pool->acquire();
  auto second = pool->acquire();
  ASSERT_TRUE(first && second);
  // SQLite's LIKE ignores case for ASCII letters only, so both sides are lowered beforehand. The
  // pattern becomes %ärger%; "SO VIEL ÄRGER HEUTE" becomes "so viel ärger heute" and matches,
  // while "kein arger" does not, because a and ä stay different letters.
  const std::string pattern = "%" + text::to_lower("ÄRGER") + "%";
  // SQL functions are registered per connection, so one that works on the first says nothing about
  // the second.
  for (Connection* c : {&first->get(), &second->get()}) {
    for (std::string_view content : {"so viel ärger heute", "SO VIEL ÄRGER HEUTE", "kein Arger"}) {
      auto row = c->query_one("SELECT kestro_lower(?1) LIKE ?2 ESCAPE '\\' AS hit", content, pattern);
      ASSERT_TRUE(row) << row.error().message;
      EXPECT_EQ((*row)->integer("hit").value_or(-1), content == "kein Arger" ? 0 : 1) << content;
    }
  }
}

TEST_F(OpenDbTest, CrsqliteHookReportsAFailedLoadAndKeepsTheConnection) {
  testing::TempDir dir;
  testing::write_file(dir / "not-a-library.so", "not an ELF file");
  CapturedStream err;
  // Progress problems go to the second stream, so only that one is captured.
  progress::StreamScope lines(stdout, err.get());
  auto c = Connection::open(testing::test_db_options(dir / "x.db"));
  ASSERT_TRUE(c);
  // The hook returns success although the load fails: an error here would turn a missing optional
  // library into a database that cannot be opened.
  EXPECT_TRUE(load_crsqlite_on_connect((dir / "not-a-library.so").string(), *c));
  EXPECT_EQ(err.text(), "[DB] cr-sqlite load_extension failed (rc=1) — CRDT sync disabled\n");
  EXPECT_TRUE(c->ping());
  // Loading stays switched off for SQL on the connection.
  EXPECT_FALSE(c->query("SELECT load_extension('x')"));
}

}  // namespace
}  // namespace kestro::db

namespace kestro::db {
namespace {

TEST_F(OpenDbTest, StartUpStepManagesThePoolAndTheStatusCommandAnswers) {
  // open_database takes its store from the application's state, so this test manages one there.
  // The fixture's store_ and the helpers that read it play no part.
  auto store = std::make_shared<MemoryCredentialStore>();
  app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store));
  ASSERT_TRUE(register_db_commands(app_.commands()));

  // Turns the command's callback into a return value by blocking until the reply arrives, on
  // whichever thread it is delivered.
  auto status_now = [&] {
    std::promise<shell::Reply> answer;
    shell::deliver_command(app_, shell::Invocation{"db_encryption_status", json::Value(json::Object{}),
                                                   [&](shell::Reply r) { answer.set_value(std::move(r)); }});
    return answer.get_future().get();
  };
  // The status describes the database the start-up opened: before that step
  // the command is not served.
  const auto before = status_now();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, shell::state_not_managed_text("db", "db_encryption_status"));

  CapturedStream out;
  progress::StreamScope lines(out.get(), out.get());
  InitDbOptions options;
  ASSERT_TRUE(open_database(app_, options));
  auto pool = app_.state().get<DbPool>();
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->acquire());
  // The fields are in the order encrypted, database exists, key present, integrity check, damaged.
  EXPECT_EQ(status_now().value(), json::to_value(DbEncryptionStatus{true, true, true, "passed", false}));
  EXPECT_TRUE(open_database(app_, options));  // once per process
  // The same pool object must come back, since a second pool would mean the whole start-up had run
  // again.
  EXPECT_EQ(app_.state().get<DbPool>(), pool);
}

}  // namespace
}  // namespace kestro::db

namespace kestro::db {
namespace {

// Flips one byte inside the last page of the file: a data page, whose
// authentication code no longer matches.
void flip_byte_in_last_page(const fs::path& file) {
  std::string data = testing::read_file(file);
  // With two pages or more, the last page is not the first one. Damage to the first page could
  // keep the file from opening at all, while these tests need a file that opens and fails its
  // check.
  ASSERT_GE(data.size(), 2u * 4096u);
  // Byte 200 of the last page: in a file of 8192 bytes this is 8192 - 4096 + 200 = 4296.
  const std::size_t at = data.size() - 4096 + 200;
  // XOR with a nonzero value always changes the byte, and a second flip would put it back, so each
  // file is flipped just once.
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  testing::write_file(file, data);
}

// The two checks report success differently: integrity_check gives one row "ok",
// cipher_integrity_check gives no rows. A failure to open or run is returned as a row too, so it
// cannot pass for either.
std::vector<std::string> integrity_rows(const ConnectionOptions& options, std::string_view pragma) {
  auto c = Connection::open(options);
  if (!c) return {"cannot open: " + c.error().message};
  auto rows = c->query(pragma);
  if (!rows) return {"cannot run: " + rows.error().message};
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(row.text(row.columns().front()).value_or("?"));
  return out;
}

TEST_F(OpenDbTest, NoVaultKeyIsMadeWhileAnEncryptedDatabaseOrSnapshotExists) {
  struct Case {
    const char* name;
    bool keep_db;                      // false: only the snapshot is left
    std::optional<std::string> entry;  // nullopt: the entry is gone
    std::string what;
  };
  const Case cases[] = {
      {"cut to 63 characters", true, std::string(63, 'a'), "holds 63 characters where the key has 64"},
      {"entry removed", true, std::nullopt, "has no entry"},
      {"cut, snapshot only", false, std::string(63, 'a'), "holds 63 characters"},
      {"removed, snapshot only", false, std::nullopt, "has no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    store_.clear_failures();
    {
      auto pool = open();
      ASSERT_TRUE(pool) << pool.error().message;
      pool->close();
    }
    const std::string key = identity_key();
    if (!c.keep_db) {
      // The log files go as well, so that the snapshot is the only encrypted data left.
      for (const char* name : {"kestro.db", "kestro.db-wal", "kestro.db-shm"}) fs::remove(app_dir() / name);
    }
    if (c.entry) {
      // Only the length of the case's text is used: the entry becomes the first 63 characters of
      // the real key.
      ASSERT_TRUE(platform::write_credential(store_, kVaultKeyAddress, key.substr(0, c.entry->size())));
    } else {
      ASSERT_TRUE(platform::delete_credential(store_, kVaultKeyAddress));
    }
    const fs::path vault_file = c.keep_db ? db_path() : bak_path();
    const std::string file_before = sha256_of(vault_file);
    const auto writes_before = store_.writes().size();

    // The second attempt shows that the first left nothing behind. Had it stored a new key, the
    // next start would fail with "file is not a database" instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto pool = open();
      ASSERT_FALSE(pool);
      const std::string& message = pool.error().message;
      EXPECT_NE(message.find("the vault key is missing"), std::string::npos) << message;
      EXPECT_NE(message.find("credential store (memory) " + c.what), std::string::npos) << message;
      EXPECT_NE(message.find("vault-key.kestro-ai"), std::string::npos) << message;
      EXPECT_NE(message.find(vault_file.string()), std::string::npos) << message;
      EXPECT_EQ(message.find("file is not a database"), std::string::npos) << message;
      EXPECT_EQ(sha256_of(vault_file), file_before);
      EXPECT_EQ(store_.writes().size(), writes_before) << "nothing is written to the store";
      EXPECT_EQ(fs::exists(db_path()), c.keep_db) << "no database is made beside the snapshot";
    }
    // With the old key back, the database opens again.
    ASSERT_TRUE(platform::write_credential(store_, kVaultKeyAddress, key));
    auto back = open();
    ASSERT_TRUE(back) << back.error().message;
  }
}

TEST_F(OpenDbTest, AFailingCredentialStoreIsReportedAndOpensNothing) {
  // Three kinds of failure, none of which says that the entry is missing, so none may lead to a
  // new key or to opening the file without one.
  const platform::CredentialFailure failures[] = {
      platform::no_storage_access_failure("the keyring collection is locked"),
      platform::platform_failure("the credential file /x/credential-store cannot be read: the file is empty"),
      platform::bad_encoding_failure(),
  };
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    pool->close();
  }
  const std::string db_before = sha256_of(db_path());
  const std::string bak_before = sha256_of(bak_path());
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.text);
    store_.fail(MemoryCredentialStore::Operation::kRead, failure);
    const auto writes_before = store_.writes().size();
    auto pool = open();
    ASSERT_FALSE(pool);
    const std::string& message = pool.error().message;
    EXPECT_NE(message.find("the credential store (memory) failed on the entry vault-key.kestro-ai: " + failure.text),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(db_path().string() + " was not opened"), std::string::npos) << message;
    EXPECT_EQ(message.find("file is not a database"), std::string::npos);
    EXPECT_EQ(store_.writes().size(), writes_before);
    EXPECT_EQ(sha256_of(db_path()), db_before);
    EXPECT_EQ(sha256_of(bak_path()), bak_before);
    // Opening a database in write-ahead mode and reading it creates this file, so its absence is a
    // sign that the start stopped before using the database.
    EXPECT_FALSE(fs::exists(app_dir() / "kestro.db-wal"));
  }
}

TEST_F(OpenDbTest, ADamagedDatabaseNeverReplacesTheLastGoodSnapshot) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE kept(x TEXT); INSERT INTO kept VALUES ('good')"));
    c->release();
    pool->close();
  }
  // This start's snapshot holds the row.
  {
    // A second start is needed because the first one took its snapshot before the row was
    // inserted.
    auto pool = open();
    ASSERT_TRUE(pool) << pool.error().message;
    pool->close();
  }
  const std::string good = sha256_of(bak_path());
  flip_byte_in_last_page(db_path());
  // No rows would mean that every page passed, so any row at all proves the damage is seen.
  EXPECT_NE(integrity_rows(direct_options(), "PRAGMA cipher_integrity_check"), std::vector<std::string>{});

  // A start on the damaged file keeps the old snapshot and says so, at error.
  {
    log::CaptureScope capture;
    auto pool = open();
    EXPECT_EQ(sha256_of(bak_path()), good);
    EXPECT_NE(printed().find("[DB] Warning: could not create .bak snapshot: the database failed its integrity check"),
              std::string::npos)
        << printed();
    EXPECT_EQ(printed().find("[DB] Snapshot → "), std::string::npos);
    const auto records = capture.sink().records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const log::Record& r) {
      return r.level == log::Level::kError && r.target == kDbLogTarget &&
             r.message.starts_with("[DB] the database failed its integrity check");
    })) << capture.sink().text();
    // The check's outcome stays with the pool: the status shows it, and
    // background work writes nothing more to the file.
    ASSERT_TRUE(pool) << pool.error().message;
    auto status = db_encryption_status(app_, store_, &*pool);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->integrity_check, kIntegrityFailed);
    EXPECT_FALSE(pool->damage().background_writes_allowed());
    pool->close();
  }

  // A failed migration then goes back to the snapshot known to be good.
  InitDbOptions options;
  options.migrations = migrations_failing_on_table_kept();
  // This start writes no snapshot either, yet the older one is put back, because the database
  // itself failed its check. When only the disk is full the database is sound and newer than the
  // snapshot, so there it is kept.
  auto pool = open(options);
  ASSERT_FALSE(pool);
  EXPECT_EQ(sha256_of(db_path()), good);
  EXPECT_EQ(integrity_rows(direct_options(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(integrity_rows(direct_options(), "PRAGMA cipher_integrity_check"), std::vector<std::string>{});
}

TEST_F(OpenDbTest, TheDataFolderDatabaseAndSnapshotArePrivateWhateverTheUmask) {
  // With a umask of 0, files get exactly the mode they are created with, so private modes must
  // come from the program. The umask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t old_umask = ::umask(0);
  auto pool = open();
  ::umask(old_umask);
  ASSERT_TRUE(pool) << pool.error().message;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  // The pool is still open here on purpose: the -wal and -shm files normally disappear when the
  // last connection closes.
  for (const char* name : {"kestro.db", "kestro.db.bak", "kestro.db-wal", "kestro.db-shm"}) {
    EXPECT_EQ(mode_of(app_dir() / name), 0600u) << name;
  }
}

}  // namespace
}  // namespace kestro::db

namespace kestro::db {
namespace {

// A tmpfs of a chosen size on a new folder, unmounted at the end. Mounting
// needs root, as on the build machines; elsewhere the test says so and skips.
class SmallFileSystem {
 public:
  // A failed mount does not throw; the reason is kept so that the test can skip and name it.
  SmallFileSystem(const fs::path& where, const char* options) : where_(where) {
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    // A lazy unmount succeeds even while a file on it is still open, so a test that stops early
    // does not leave the mount in the folder tree.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(where_.c_str(), &st);
    // f_bavail counts blocks of f_frsize bytes; widening it first keeps the product from
    // overflowing where the field is narrower.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

void add_documents(DbPool& pool, int count) {
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute_batch("CREATE TABLE IF NOT EXISTS kept(x BLOB)"));
  // The recursion counts from 1 up to `count`, one row each, so 1000 gives 1000 rows. The first
  // row does not depend on the limit, so a count of 0 would still add one.
  ASSERT_TRUE(
      (*c)->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO kept SELECT randomblob(4000) FROM n",
                    count));
}

std::vector<std::string> leftover_copies(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Unfinished copies are recognised by this part of their name; one left behind would take up
    // space that a full disk does not have.
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST_F(OpenDbTest, ADiskThatFillsDuringTheSnapshotKeepsTheOldSnapshotAndTheDatabase) {
  testing::TempDir outer;
  const fs::path small = outer.path() / "small";
  SmallFileSystem file_system(small, "size=40m,mode=0700");
  if (!file_system.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << file_system.why();
  // Declared after the mount, so on the way out the variable is restored first, then the file
  // system is unmounted and the outer folder removed. It takes effect although app_ already
  // exists, since init_db resolves its folders at each start.
  testing::ScopedEnv data_env{"XDG_DATA_HOME", small.string()};
  const fs::path dir = small / "com.kestro.desktop";

  // The last snapshot holds 1,000 documents; the database 2,000 since.
  for (int round = 0; round < 3; ++round) {
    auto pool = open();
    ASSERT_TRUE(pool) << pool.error().message << printed();
    // Round 0 adds 1,000 rows, which the snapshot of round 1 takes in. Round 2 takes its snapshot
    // before adding 1,000 more, so the database ends with 2,000 and the snapshot with 1,000.
    if (round != 1) add_documents(*pool, 1000);
    pool->close();
  }
  const std::string bak_before = sha256_of(dir / "kestro.db.bak");
  const std::string db_before = sha256_of(dir / "kestro.db");
  const auto db_size = fs::file_size(dir / "kestro.db");
  // 2,000 rows of 4,000 bytes are at least 8,000,000 bytes, so a smaller file would mean the rows
  // had not reached the main file.
  ASSERT_GT(db_size, 7'000'000u);

  // Leave room for half of a copy of the database.
  const fs::path filler = outer.path() / "small" / "filler";
  // With 20,000,000 bytes free and a database of 9,000,000, the filler takes 15,500,000 and leaves
  // 4,500,000, so the copy starts and then runs out of space midway.
  testing::write_file(filler, std::string(file_system.free_bytes() - db_size / 2, 'f'));

  InitDbOptions failing;
  failing.migrations = migrations_failing_on_table_kept();
  auto failed = open(failing);
  ASSERT_FALSE(failed);
  const std::string& message = failed.error().message;
  EXPECT_EQ(message.rfind(std::string(kInvalidDataPrefix), 0), 0u) << message;
  EXPECT_NE(message.find("this start's snapshot could not be written, so kestro.db and kestro.db.bak are kept as they "
                         "are"),
            std::string::npos)
      << message;
  EXPECT_NE(printed().find("[DB] Warning: could not create .bak snapshot: "), std::string::npos) << printed();
  EXPECT_NE(printed().find("No space left on device"), std::string::npos) << printed();
  // Going back to the old snapshot would lose the 1,000 documents added since, so the restore must
  // not even begin.
  EXPECT_EQ(printed().find("[DB] Restoring"), std::string::npos) << printed();
  EXPECT_EQ(printed().find("[DB] Database restored successfully."), std::string::npos);
  EXPECT_EQ(sha256_of(dir / "kestro.db.bak"), bak_before);
  EXPECT_EQ(sha256_of(dir / "kestro.db"), db_before);
  EXPECT_EQ(leftover_copies(dir), std::vector<std::string>{});

  // With room again and the schema as shipped, every document is there and
  // the snapshot catches up.
  fs::remove(filler);
  auto pool = open();
  ASSERT_TRUE(pool) << pool.error().message << printed();
  EXPECT_NE(printed().find("[DB] Snapshot → "), std::string::npos);
  EXPECT_NE(sha256_of(dir / "kestro.db.bak"), bak_before);
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  auto n = (*c)->query_one("SELECT COUNT(*) AS n FROM kept");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->integer("n").value(), 2000);
}

// A snapshot that does not pass its check is never copied over the
// database, whatever has gone wrong with both.
TEST_F(OpenDbTest, AnUnusableSnapshotIsNeverRestored) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
  };
  // The cut is rounded down to whole pages, so the file lacks pages but has no broken last one: 25
  // pages are 102400 bytes, half is 51200, and 12 pages or 49152 bytes remain.
  const Case cases[] = {
      {"a flipped byte", [](const fs::path& f) { flip_byte_in_last_page(f); }},
      {"cut in half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2 / 4096 * 4096); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    for (int round = 0; round < 2; ++round) {
      auto pool = open();
      ASSERT_TRUE(pool) << pool.error().message;
      if (round == 0) add_documents(*pool, 200);
      pool->close();
    }
    // The database is damaged too, so the failed start would want to go
    // back to the snapshot.
    flip_byte_in_last_page(db_path());
    // The damage to the database matters here too: from a sound one, this start would write a new
    // snapshot over the spoiled one, and the case would never be tested.
    c.spoil(bak_path());
    const std::string db_before = sha256_of(db_path());
    const std::string bak_before = sha256_of(bak_path());

    InitDbOptions failing;
    failing.migrations = migrations_failing_on_table_kept();
    auto pool = open(failing);
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().message.find("the snapshot is not usable: kestro.db.bak"), std::string::npos)
        << pool.error().message;
    EXPECT_NE(pool.error().message.find("so kestro.db and kestro.db.bak are kept as they are"), std::string::npos);
    EXPECT_NE(printed().find("[DB] CRITICAL: .bak restore failed: "), std::string::npos) << printed();
    EXPECT_EQ(printed().find("[DB] Database restored successfully."), std::string::npos);
    // Both files keep their damage unchanged, so whatever can still be read from either is not
    // lost to a failed start.
    EXPECT_EQ(sha256_of(db_path()), db_before);
    EXPECT_EQ(sha256_of(bak_path()), bak_before);
    EXPECT_EQ(leftover_copies(app_dir()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestro::db
