// The built program against the real credential store: run under
// scripts/with-keyring.sh (a private session bus with an unlocked keyring).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <vector>

#include "base/json/record.h"
#include "db/erase.h"
#include "db/sqlite.h"
#include "platform/credential_store.h"
#include "platform/linux/file_credential_store.h"
#include "tests/support/digest.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::db {
namespace {

namespace fs = std::filesystem;

// Runs `kestro_desktop invoke COMMAND ARGS` with private folders.
testing::ProgramRun invoke(const testing::TempDir& home, const std::string& command, const std::string& args,
                           std::map<std::string, std::optional<std::string>> env = {}) {
  // The runtime folder has to exist before the program runs; create_directories accepts one left
  // by an earlier call, so a test can invoke several times on the same home.
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  // Sets the mode to exactly 0700 whatever the umask, since the XDG rules want the runtime folder
  // open to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // These four are assigned after the caller's map is taken, so they win over entries of the same
  // name: a test can add variables but cannot point the program outside its own home.
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_RUNTIME_DIR"] = runtime.string();
  return testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty home_. The session's
// keyring is not renewed with it, which is why tests that damage or delete the key use the file
// store or a session of their own.
class DbInvokeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing session bus is reported
  // once and plainly. Tests on the file store need the bus address too.
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under scripts/with-keyring.sh (a private session bus with an unlocked keyring)";
  }
  // Must agree with the XDG_DATA_HOME that invoke sets. The folder is made by the program's first
  // start, not by the fixture.
  fs::path app_dir() const { return home_ / "data" / "com.kestro.desktop"; }
  testing::TempDir home_;
};

// Checks the answer, the start-up lines and the key itself, which the test reads from the same
// keyring.
TEST_F(DbInvokeTest, FirstStartMakesAnEncryptedDatabaseUnderTheKeyringsVaultKey) {
  auto run = invoke(home_, "db_encryption_status", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Standard output carries the answer alone, so it reads as one JSON text;
  // the start-up lines are on standard error.
  EXPECT_EQ(run.out,
            "{\"encrypted\":true,\"db_exists\":true,\"vault_key_present\":true,\"integrity_check\":\"passed\","
            "\"vault_damaged\":false}\n")
      << run.out;
  EXPECT_TRUE(json::parse(run.out));
  EXPECT_NE(run.err.find("[DB] sqlite-vec registered as auto-extension.\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[DB] Snapshot → " + (app_dir() / "kestro.db.bak").string() + "\n"), std::string::npos);
  EXPECT_NE(run.err.find("[DB] Migrations applied successfully.\n"), std::string::npos);
  // is_plaintext_database also returns false for a file it cannot open, so this check counts only
  // together with db_exists in the answer above.
  EXPECT_FALSE(is_plaintext_database(app_dir() / "kestro.db"));

  auto store = platform::open_credential_store(std::nullopt, app_dir());
  ASSERT_TRUE(store);
  auto key = platform::keychain_get(**store, "vault-key");
  ASSERT_TRUE(key);
  // 64 lowercase hexadecimal digits, that is 32 bytes of key.
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key must not show on either stream, whatever else the start prints.
  EXPECT_EQ(run.out.find(*key), std::string::npos);
  EXPECT_EQ(run.err.find(*key), std::string::npos);
}

// With no place to keep a key, the start has to fail before a database file appears, rather than
// fall back to plaintext.
TEST_F(DbInvokeTest, WithoutAKeyringNoDatabaseIsCreated) {
  // The address names a socket inside the temporary home that nothing creates, so connecting to
  // the bus fails.
  auto run = invoke(home_, "db_encryption_status", "{}",
                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("refusing to create an unencrypted database"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("credential store (secret-service)"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(app_dir() / "kestro.db"));
}

// Every file and folder below `dir`, with the SHA-256 of each file.
std::map<std::string, std::string> tree_digest(const fs::path& dir) {
  // Names are kept relative to `dir`, so trees under different roots can be compared. Only names
  // and contents count: a file rewritten with the same bytes looks unchanged. A missing folder
  // gives an empty map, so callers should know that the tree holds something.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms end the walk on an error instead of throwing out of the test.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    out[name] = it->is_directory() ? "folder" : testing::sha256_hex(testing::read_file(it->path()));
  }
  return out;
}

// Uses lstat, so a symbolic link would be judged by its own mode and not its target's. The mask
// drops the file type and keeps the permission, set-id and sticky bits; 0100600 becomes 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Keeps the key in a file under the test's own home, so a test can spoil or delete it without
// touching the shared keyring.
const std::map<std::string, std::optional<std::string>> kFileStore = {{"KESTRO_CREDENTIAL_STORE", "file"}};

// A key of the wrong length must be treated as missing and never replaced, because a new key could
// not open the existing database.
TEST_F(DbInvokeTest, AVaultKeyEntryCutShortStopsEveryStartAndChangesNothing) {
  auto first = invoke(home_, "db_encryption_status", "{}", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  platform::FileCredentialStore store(app_dir());
  auto key = platform::keychain_get(store, "vault-key");
  ASSERT_TRUE(key);
  // Drops the last of the 64 digits, which leaves an entry that is present and readable but too
  // short.
  ASSERT_TRUE(platform::keychain_set(store, "vault-key", key->substr(0, 63)));
  const auto before = tree_digest(app_dir());
  // Guards the comparisons below: two empty maps would be equal and prove nothing.
  ASSERT_TRUE(before.count("credential-store") && before.count("kestro.db"));

  std::string said;
  // Started twice, since a first failing start that repaired or rewrote something would make the
  // second behave differently.
  for (int start = 0; start < 2; ++start) {
    auto run = invoke(home_, "db_encryption_status", "{}", kFileStore);
    EXPECT_EQ(run.exit_code, 1);
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("the vault key is missing: the credential store (file) holds 63 characters where the key "
                       "has 64 for the entry vault-key.kestro-ai, but the encrypted database " +
                       (app_dir() / "kestro.db").string() + " exists"),
              std::string::npos)
        << all;
    // This is SQLite's own text for a file it cannot read with the key given; its absence means
    // the user is told about the key and not about a broken database.
    EXPECT_EQ(all.find("file is not a database"), std::string::npos) << all;
    EXPECT_EQ(tree_digest(app_dir()), before);
    // Cuts the message from its first words to the end of the line, leaving out whatever precedes
    // it. The second start must contain the same piece.
    const auto at = all.find("the vault key is missing");
    if (start == 0)
      said = all.substr(at, all.find('\n', at) - at);
    else
      EXPECT_NE(all.find(said), std::string::npos) << "a second start says the same";
  }
}

// Setting a PIN is a command that could have reason to make a key. With an encrypted database
// present it must refuse, or the data would be left behind a key nobody holds.
TEST_F(DbInvokeTest, APinSetWhileTheVaultKeyIsMissingMakesNoKeyAndChangesNothing) {
  // This start also makes home_/run, which the direct run_program call further down uses without
  // creating it.
  auto first = invoke(home_, "db_encryption_status", "{}", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  platform::FileCredentialStore store(app_dir());
  const auto key = platform::keychain_get(store, "vault-key");
  ASSERT_TRUE(key);
  platform::keychain_delete(store, "vault-key");
  ASSERT_FALSE(platform::keychain_get(store, "vault-key"));
  // Taken after the deletion, so the test's own change to the credential file is not counted
  // against the program.
  const auto before = tree_digest(app_dir());
  ASSERT_TRUE(before.count("credential-store") && before.count("kestro.db"));

  // The arguments on standard input, as a user would give a PIN.
  auto run =
      testing::run_program("/bin/bash", {"-c", R"(printf '%s' '{"pin":"1234"}' | "$KESTRO" invoke set_master_pin -)"},
                           {{"KESTRO", testing::kestro_desktop_path().string()},
                            {"KESTRO_CREDENTIAL_STORE", "file"},
                            {"HOME", home_.path().string()},
                            {"XDG_DATA_HOME", (home_ / "data").string()},
                            {"XDG_CACHE_HOME", (home_ / "cache").string()},
                            {"XDG_RUNTIME_DIR", (home_ / "run").string()}});
  EXPECT_EQ(run.exit_code, 1);
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("the vault key is missing: the credential store (file) has no entry for the entry "
                     "vault-key.kestro-ai, but the encrypted database " +
                     (app_dir() / "kestro.db").string() + " exists"),
            std::string::npos)
      << all;
  EXPECT_EQ(tree_digest(app_dir()), before);

  // The old key put back, the vault opens as before.
  ASSERT_TRUE(platform::keychain_set(store, "vault-key", *key));
  // Shows that the refused command did no harm: the same key still opens the same database and its
  // integrity check passes.
  auto again = invoke(home_, "db_encryption_status", "{}", kFileStore);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out,
            "{\"encrypted\":true,\"db_exists\":true,\"vault_key_present\":true,\"integrity_check\":\"passed\","
            "\"vault_damaged\":false}\n");
}

// The Secret Service case runs in a keyring session of its own: the test
// clears the vault key, which other tests in the shared session rely on.
TEST_F(DbInvokeTest, ASecretServiceEntryClearedBySecretToolStopsEveryStart) {
  // The script's results come back as files in this folder, since it runs several starts and each
  // has its own output and exit code.
  const fs::path outputs = home_ / "outputs";
  fs::create_directories(outputs);
  // The script reads T, O and KESTRO without setting them, and set -u stops it if one is unset.
  // The paths checked below need T to be home_ and O to be the outputs folder. There is no set -e,
  // because the second and third starts are meant to fail and the later steps must still run.
  const std::string steps = R"(
set -u
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start() { "$KESTRO" invoke db_encryption_status '{}' >"$O/$1.out" 2>&1; echo $? >"$O/$1.code"; }
start first
secret-tool clear target vault-key.kestro-ai
sha256sum "$XDG_DATA_HOME/com.kestro.desktop/kestro.db" >"$O/db-before"
start second
start third
sha256sum "$XDG_DATA_HOME/com.kestro.desktop/kestro.db" >"$O/db-after"
secret-tool lookup target vault-key.kestro-ai >/dev/null 2>&1; echo $? >"$O/lookup.code"
)";
  auto run = testing::run_in_keyring_session(steps, home_.path(), outputs);
  // The script ends with an echo, so its exit code says only that it ran to the end; how each
  // start fared is in the .code files.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  auto read = [&](const char* name) { return testing::read_file(outputs / name); };
  ASSERT_EQ(read("first.code"), "0\n") << read("first.out");
  // Both starts after the clearing must fail alike, so a failed start has not written a new key
  // for the next one to find.
  for (const char* start : {"second", "third"}) {
    SCOPED_TRACE(start);
    // echo ends the code with a line break, hence "1\n" and not "1".
    EXPECT_EQ(read((std::string(start) + ".code").c_str()), "1\n");
    const std::string said = read((std::string(start) + ".out").c_str());
    EXPECT_NE(said.find("the vault key is missing: the credential store (secret-service) has no entry for the entry "
                        "vault-key.kestro-ai, but the encrypted database " +
                        (app_dir() / "kestro.db").string() + " exists"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("file is not a database"), std::string::npos) << said;
  }
  // sha256sum prints the path beside the digest; the path is the same both times, so the texts
  // differ only if the contents do.
  EXPECT_EQ(read("db-before"), read("db-after"));
  // secret-tool lookup exits with 1 when it finds no matching entry.
  EXPECT_EQ(read("lookup.code"), "1\n") << "no new key was written";
}

// A store that fails is a different matter from one without the entry: the message must name the
// store, the entry and the cause, and the database must stay unopened.
TEST_F(DbInvokeTest, EachCredentialStoreFailureIsNamedAndChangesNoFile) {
  // One row of the table: how to spoil the credential file, the environment to start with, and two
  // pieces of text the output must contain.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    std::map<std::string, std::optional<std::string>> env;
    std::string store;  // the store and the entry
    std::string cause;
  };
  // Turns a change of text into a change of file: the result reads the whole file, passes it
  // through `change` and writes it back.
  auto rewrite = [](auto change) {
    return [change](const fs::path& file) { testing::write_file(file, change(testing::read_file(file))); };
  };
  // The expected messages are built with the fixture's path; the loop below swaps in the path of
  // each copy.
  const fs::path file_path = app_dir() / "credential-store";
  const std::string unreadable =
      "the credential store (file) failed on the entry vault-key.kestro-ai: "
      "Platform secure storage failure: the credential file " +
      file_path.string() + " cannot be read: ";
  const Case cases[] = {
      {"cut last line", rewrite([](std::string t) { return t.substr(0, t.size() - 5); }), kFileStore, unreadable,
       "is cut off (no line break at its end)"},
      {"header of version 2",
       rewrite([](std::string t) { return "kestro-credential-store 2" + t.substr(t.find('\n')); }), kFileStore,
       unreadable, "it is written in format version 2, which this program does not read"},
      {"non-hex digit", rewrite([](std::string t) {
         // The last character is the line break, so this index is the last digit but one of the
         // final line. The line stays whole and only the digit is wrong, g being the first letter
         // past the hexadecimal ones.
         t[t.size() - 3] = 'g';
         return t;
       }),
       kFileStore, unreadable, "holds a field that is not hexadecimal digits"},
      {"empty file", rewrite([](std::string) { return std::string(); }), kFileStore, unreadable, "the file is empty"},
      {"a folder in its place",
       [](const fs::path& file) {
         // The file must go first, as create_directory fails where a file of that name stands.
         fs::remove(file);
         fs::create_directory(file);
       },
       kFileStore, unreadable, "it is a folder, not a file"},
      {"no session bus",
       [](const fs::path&) {},
       {{"KESTRO_CREDENTIAL_STORE", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DISPLAY", std::nullopt}},
       "the credential store (secret-service) failed on the entry vault-key.kestro-ai: Couldn't access platform "
       "secure storage: ",
       ""},
  };
  // One first start; each case damages its own copy of the folder.
  auto first = invoke(home_, "db_encryption_status", "{}", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // Each case works on a copy, so the damage of one row cannot reach the next and the costly first
  // start is done once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path data = home / "data" / "com.kestro.desktop";
    // Only the parent is made here; fs::copy creates the last folder itself, but not the ones
    // above it.
    fs::create_directories(data.parent_path());
    fs::copy(app_dir(), data, fs::copy_options::recursive);
    c.damage(data / "credential-store");
    // Taken after the damage, so the comparison at the end covers only what the program did.
    const auto before = tree_digest(data);

    auto run = invoke(home, "db_encryption_status", "{}", c.env);
    EXPECT_EQ(run.exit_code, 1);
    const std::string all = run.out + run.err;
    std::string store = c.store;
    // Replaces each mention of the fixture's folder by the copy's. The search begins again at the
    // front every time, so it ends only because the new path does not contain the old one.
    for (std::string::size_type at; (at = store.find(app_dir().string())) != std::string::npos;) {
      store.replace(at, app_dir().string().size(), data.string());
    }
    EXPECT_NE(all.find(store), std::string::npos) << all;
    EXPECT_NE(all.find(c.cause), std::string::npos) << all;
    EXPECT_NE(all.find((data / "kestro.db").string() + " was not opened"), std::string::npos) << all;
    EXPECT_EQ(all.find("file is not a database"), std::string::npos) << all;
    EXPECT_EQ(tree_digest(data), before);
  }
}

// A start normally renews the snapshot. When the database fails its check, the copy must be
// withheld, or the damage would overwrite the one good backup.
TEST_F(DbInvokeTest, ADamagedPageKeepsTheLastGoodSnapshot) {
  auto first = invoke(home_, "db_encryption_status", "{}", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const fs::path db = app_dir() / "kestro.db";
  const fs::path bak = app_dir() / "kestro.db.bak";
  const std::string good = testing::sha256_hex(testing::read_file(bak));
  platform::FileCredentialStore store(app_dir());
  auto key = platform::keychain_get(store, "vault-key");
  ASSERT_TRUE(key);
  // A page that a start never reads: the root page of a table no start-up
  // step touches (only the integrity check sees it).
  std::int64_t page = 0;
  {
    // The block ends the connection's life before the file's bytes are edited directly.
    ConnectionOptions options;
    options.path = db;
    options.key = *key;
    auto c = Connection::open(options);
    ASSERT_TRUE(c) << c.error().message;
    auto row = c->query_one("SELECT rootpage FROM sqlite_master WHERE name = 'sync_conflict_log'");
    ASSERT_TRUE(row && *row);
    page = (*row)->integer("rootpage").value();
  }
  std::string bytes = testing::read_file(db);
  // Makes sure the whole page lies within the file, so the index below is in range.
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(page) * 4096u);
  // SQLite counts pages from 1, so page p starts at (p - 1) * 4096: for page 10 the changed byte
  // is 9 * 4096 + 300 = 37164. The XOR flips one bit, so the byte is certain to differ. This
  // relies on pages of 4096 bytes.
  bytes[static_cast<std::size_t>(page - 1) * 4096 + 300] ^= 0x20;
  testing::write_file(db, bytes);

  auto run = invoke(home_, "db_encryption_status", "{}", kFileStore);
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("[DB] Warning: could not create .bak snapshot: the database failed its integrity check"),
            std::string::npos)
      << all;
  // Equal digests show that the snapshot was neither replaced nor touched.
  EXPECT_EQ(testing::sha256_hex(testing::read_file(bak)), good);

  // An unchanged snapshot is of use only if it opens, so it is opened with the same key and
  // checked in full.
  ConnectionOptions options;
  options.path = bak;
  options.key = *key;
  auto c = Connection::open(options);
  ASSERT_TRUE(c) << c.error().message;
  auto rows = c->query("PRAGMA integrity_check");
  ASSERT_TRUE(rows) << rows.error().message;
  // A sound database gives exactly one row, "ok"; otherwise the rows describe the problems found.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text("integrity_check").value(), "ok");
}

// Private modes must come from the program itself, not from a strict umask that happens to be set.
TEST_F(DbInvokeTest, FirstStartUnderUmask022LeavesOnlyPrivateFiles) {
  // The child process inherits the umask. Under 022 the usual creation modes would give 0755 and
  // 0644, which the checks below reject. The old value is put back before the first assertion, so
  // a failure cannot leave it changed for later tests.
  const mode_t old_umask = ::umask(022);
  auto run = invoke(home_, "db_encryption_status", "{}", kFileStore);
  ::umask(old_umask);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const fs::path logs = home_ / "data" / "dur.ozizovid.ova" / "logs";
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  std::vector<std::string> files;
  // The logs lie outside app_dir(), so both trees are walked.
  for (const fs::path& folder : {app_dir(), logs}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      files.push_back(entry.path().filename().string());
      // Folders need the execute bit to be entered, hence 0700 for them and 0600 for files.
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    }
  }
  // Without this, a walk that met no files would pass.
  for (const char* expected : {"kestro.db", "kestro.db.bak", "credential-store"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
  }
}

// The answer: the last line invoke printed on standard output.
std::string answer_of(const std::string& out) {
  // `end` leaves out one closing line break, and the search for the previous one starts before it.
  // For "a\ntrue\n", end is 6, the break is found at 1, and the 4 characters from 2 on give
  // "true". Text without an earlier break is returned whole, and empty text stays empty.
  const auto end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
  const auto start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Files under /proc report a size of 0, so the text is read to its end instead of by size. A
// process that has gone, or one that may not be read, gives an empty string.
std::string read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Command lines can be read by other users of the machine, so a secret is passed on standard
// input. The test watches /proc during the call, then follows the secret into the database and
// back out.
TEST_F(DbInvokeTest, ASecretGivenOnStandardInputNeverShowsInAnyCommandLine) {
  // The first start is done beforehand with a harmless read, so the watched call finds its
  // database and runtime folder ready.
  auto first = invoke(home_, "config_get", R"({"key":"chat_model"})", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

  // Started as a user would type it; the secret reaches bash through its
  // environment, never through a command line.
  auto call = std::async(std::launch::async, [&] {
    return testing::run_program("/bin/bash", {"-c", R"(printf '%s' "$ARGUMENTS" | "$KESTRO" invoke config_set -)"},
                                {{"ARGUMENTS", R"({"key":"chat_api_key","value":"sk-x"})"},
                                 {"KESTRO", testing::kestro_desktop_path().string()},
                                 {"KESTRO_CREDENTIAL_STORE", "file"},
                                 {"HOME", home_.path().string()},
                                 {"XDG_DATA_HOME", (home_ / "data").string()},
                                 {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                 {"XDG_RUNTIME_DIR", (home_ / "run").string()}});
  });
  // Every process's command line, read again and again while the call runs;
  // the call's own processes carry this test's HOME.
  const std::string ours = "HOME=" + home_.path().string() + '\0';
  // Counts sightings, not processes: one process seen in five scans adds five.
  int calls_seen = 0;
  std::vector<std::string> leaks;
  // A wait of zero only asks whether the call is done. It needs launch::async, since a deferred
  // call would never become ready.
  while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the all-digit names in /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Entries in environ end with a null byte, and `ours` includes it, so a HOME that merely
      // begins with this path does not match.
      if (read_proc_file(entry.path() / "environ").find(ours) == std::string::npos) continue;
      std::string cmdline = read_proc_file(entry.path() / "cmdline");
      // The arguments are separated by null bytes; blanks make a leaked line readable in the
      // failure message.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("config_set") != std::string::npos) ++calls_seen;
      if (cmdline.find("sk-x") != std::string::npos) leaks.push_back(cmdline);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // leaves the machine to the call
  }
  auto run = call.get();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(answer_of(run.out), "true") << run.out;
  EXPECT_GT(calls_seen, 0) << "the scan saw the call running";
  // GoogleTest evaluates the streamed message only on failure, so front() is not reached while the
  // list is empty.
  EXPECT_TRUE(leaks.empty()) << leaks.front();

  platform::FileCredentialStore store(app_dir());
  auto key = platform::keychain_get(store, "vault-key");
  ASSERT_TRUE(key);
  ConnectionOptions options;
  options.path = app_dir() / "kestro.db";
  options.key = *key;
  auto c = Connection::open(options);
  ASSERT_TRUE(c) << c.error().message;
  // Reads the row directly, past the commands, which would show only the mask.
  auto row = c->query_one("SELECT value FROM config WHERE key = 'chat_api_key'");
  ASSERT_TRUE(row && *row);
  const std::string stored = (*row)->text("value").value();
  // rfind with position 0 can match only at the very start, so this tests for the prefix.
  EXPECT_EQ(stored.rfind("ENC:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("sk-x"), std::string::npos);

  // Read back through either command, the key shows only as its mask, on
  // either stream.
  auto read_back = invoke(home_, "config_get", R"({"key":"chat_api_key"})", kFileStore);
  EXPECT_EQ(answer_of(read_back.out), "\"********\"") << read_back.out;
  auto listed = invoke(home_, "config_get_all", "{}", kFileStore);
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_NE(answer_of(listed.out).find(R"("chat_api_key":"********")"), std::string::npos) << listed.out;
  for (const auto& shown : {read_back.out, read_back.err, listed.out, listed.err}) {
    EXPECT_EQ(shown.find("sk-x"), std::string::npos) << shown;
  }
}

// Each call is a program of its own on the same home, so the ten compete for one database and must
// take turns without failing.
TEST_F(DbInvokeTest, TenParallelInProcessInvokesAllAnswer) {
  // Stores the value first, so the ten calls only read and all expect the same answer.
  auto first = invoke(home_, "config_set", R"({"key":"chat_model","value":"m1"})", kFileStore);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::vector<std::future<testing::ProgramRun>> runs;
  for (int i = 0; i < 10; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&] { return invoke(home_, "config_get", R"({"key":"chat_model"})", kFileStore); }));
  }
  // Counts the calls that reported waiting for another one.
  int waited = 0;
  for (auto& r : runs) {
    auto run = r.get();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(answer_of(run.out), "\"m1\"") << run.out;
    EXPECT_EQ(run.err.find("does not answer"), std::string::npos) << run.err;
    if (run.err.find("waiting for it to finish") != std::string::npos) ++waited;
  }
  // If none waited, the calls may have run one after another and the test would have shown nothing
  // about sharing.
  EXPECT_GT(waited, 0) << "the calls overlapped";
}

}  // namespace
}  // namespace kestro::db
