// The backend's boot in the built program: serve unpacks the build's
// backend.zip and starts the real companion on its runtime, with the
// keys of the session's real keyring (the test command runs in a private
// keyring session).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "db/backend_db_key.h"
#include "net/http_client.h"
#include "platform/companion_records.h"
#include "platform/linux/secret_service_store.h"
#include "tests/support/digest.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::backend_boot {
namespace {

namespace fs = std::filesystem;
using testing::occurrences;
using testing::read_file;
using testing::ServedProgram;
using testing::TempDir;

// These are compared as plain text, so the order of the fields matters: `emit_setup_status`
// appends `phase` before `detail`.
constexpr const char* kStarting = R"({"phase":"starting","detail":"Starting services…"})";
constexpr const char* kReady = R"({"phase":"ready","detail":"Services are running."})";
// The event name is part of the text, so a match is the emitted event and not just any output with
// the same payload.
constexpr const char* kReadyEvent =
    R"("event":"setup-status","payload":{"phase":"ready","detail":"Services are running."})";

// The companion's environment, from /proc.
std::map<std::string, std::string> process_env(int pid) {
  std::map<std::string, std::string> vars;
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < raw.size()) {
    // Entries end with a zero byte. The `min` turns "not found" into the end of the text, so a
    // last entry without a terminator still counts. For `A=1`, a zero byte and `B=2`, the ends are
    // 3 and 7, and `start` = 8 then leaves the loop.
    const std::size_t end = std::min(raw.find('\0', start), raw.size());
    const std::string entry = raw.substr(start, end - start);
    // Splits at the first `=`, so a value may hold more of them; an entry without one is dropped.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return vars;
}

// Command results are JSON text, so a string arrives in quotes. Only the outer pair is removed and
// escapes are not decoded. The length check keeps a lone quote from counting as both ends.
std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// Every file under `dir`, joined.
std::string all_files(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  // With the error code a missing folder gives empty text instead of an exception, and an error on
  // the way ends the walk with what was read so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) text += read_file(it->path());
  }
  return text;
}

// Holds the folders and the port that successive launches share, and seeds the application data
// folder before the first one.
class BackendProgramTest : public ::testing::Test {
 protected:
  BackendProgramTest() {
    // `app-backend-x` and `app-backend` are real folders that a start must remove; the file and
    // the link made after them have fitting names but must stay. The members declared further down
    // are already constructed when this body runs.
    fs::create_directories(app_data() / "app-backend-x" / "sub");
    fs::create_directories(app_data() / "app-backend");
    testing::write_file(app_data() / "app-backend-y", "a file");
    fs::create_directory_symlink(elsewhere.path(), app_data() / "app-backend-l");
    testing::write_file(elsewhere / "kept", "x");
  }
  fs::path app_data() const { return *home / "data" / "com.kestro.desktop"; }
  fs::path run_dir() const { return *home / "run" / "kestro"; }
  std::string boot_log() const { return read_file(run_dir() / "kestro-backend-boot.log"); }
  testing::ServeOptions options() const {
    // Every launch gets the same `home` and the same port, so a later program finds the folders
    // and logs of an earlier one.
    return {.env = {{"BACKEND_URL", backend_url},
                    {"KESTRO_TEST_CLOCK_SCALE", "10"},
                    // The session's Secret Service, not the file store.
                    {"KESTRO_CREDENTIAL_STORE", ""}},
            .home = home};
  }
  // The running companion this run recorded.
  int backend_pid() const {
    const auto records = platform::CompanionRecords(run_dir() / "companions").list("kestro-backend");
    // No record or several give -1, so the caller's check stops the test before it reads the
    // environment of a wrong process.
    return records.size() == 1 ? records.front().pid : -1;
  }

  std::shared_ptr<TempDir> home = std::make_shared<TempDir>();
  TempDir elsewhere;
  std::string backend_url = "http://127.0.0.1:" + std::to_string(testing::free_port());
};

// Launches the program three times on one home: on a fresh folder, on the finished folder, and on
// the folder without its entry script. Each `ServedProgram` lives in its own block, so it is
// destroyed before the next one starts.
TEST_F(BackendProgramTest, ServeUnpacksTheArchiveOnceAndStartsTheCompanionWithItsSecrets) {
  const fs::path zip = testing::build_bin_dir() / "resources" / "backend.zip";
  const std::string digest = testing::b3sum(zip);
  const fs::path folder = app_data() / ("app-backend-" + digest.substr(0, 16));
  {
    ServedProgram program(options());
    ASSERT_TRUE(program.serving());
    ASSERT_TRUE(program.wait_for_err(R"("detail":"Starting services…")")) << program.err() << boot_log();
    // One snapshot, taken after the starting text was seen, so the earlier phases are in it and
    // their positions give their order.
    const std::string err = program.err();
    const auto preparing =
        err.find(R"("event":"setup-status","payload":{"phase":"preparing","detail":"Preparing backend…"})");
    const auto unpacking = err.find(R"({"phase":"preparing","detail":"Unpacking KESTRO…"})");
    const auto starting = err.find(kStarting);
    ASSERT_NE(preparing, std::string::npos) << err;
    // A missing unpacking text would be `npos`, the largest value: this comparison would pass, but
    // the next one would fail.
    EXPECT_LT(preparing, unpacking);
    EXPECT_LT(unpacking, starting);
    // The first event of this name must be the "Preparing backend…" one; the initial "Preparing…"
    // is only stored, not emitted.
    EXPECT_EQ(err.find(R"("event":"setup-status")"), preparing);

    // "Starting services…" ends once the companion listens.
    ASSERT_TRUE(program.wait_for_err(kReadyEvent)) << program.err() << boot_log();
    EXPECT_LT(starting, program.err().find(kReadyEvent));
    // `emit_setup_status` stores the texts before it emits, so once the event is seen the query
    // cannot answer an older phase.
    EXPECT_EQ(program.invoke("get_setup_status", "{}").out, kReady);
    // Not failed: a retry starts nothing.
    EXPECT_EQ(program.invoke("retry_backend_setup", "{}").out, "false");
    EXPECT_EQ(program.invoke("update_status", "{}").out, R"({"state":"idle"})");
    EXPECT_EQ(program.invoke("update_install_failure", "{}").out, "null");
    EXPECT_EQ(program.invoke("get_sync_peers", "{}").out, "[]");

    // The companion trusts this run's secret, and got it and the keyring's
    // database key in its environment.
    const std::string secret = unquoted(program.invoke("get_local_secret", "{}").out);
    ASSERT_EQ(secret.size(), 64u);
    net::HttpClient client;
    std::optional<net::HttpResponse> answer;
    // It may still be opening its port.
    for (int attempt = 0; attempt < 600 && !answer; ++attempt) {
      // Built anew for each attempt because `fetch` is given the request by move.
      net::HttpRequest request;
      request.method = "POST";
      request.url = backend_url + "/api/system/prepare-exit";
      request.headers = {{"x-kestro-local", secret}};
      request.timeout = std::chrono::seconds(5);
      auto r = client.fetch(std::move(request));
      if (r) {
        answer = *r;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
    // The `/proc` entry lasts only as long as the process, so this has to happen while the program
    // is still in scope.
    const int pid = backend_pid();
    ASSERT_GT(pid, 0);
    auto env = process_env(pid);
    // Indexing the map yields an empty string for an absent variable, so a missing one shows up as
    // a failed comparison.
    EXPECT_EQ(env["KESTRO_LOCAL_SECRET"], secret);
    auto keyring = platform::make_secret_service_store();
    db::CredentialKeyEntry entry(*keyring, "backend-db-key");
    auto key = entry.get();
    // The answer has two layers: the outer one is empty when the keyring could not be read, the
    // inner one when it holds no such entry.
    ASSERT_TRUE(key.has_value() && key->has_value()) << (key ? "no entry" : key.error().message);
    EXPECT_EQ(env["KESTRO_DB_KEY"], **key);
    EXPECT_EQ(env["KESTRO_BACKEND_DATA_DIR"], (app_data() / "backend-data").string());

    // The secret is in no log file.
    EXPECT_EQ(program.log_text().find(secret), std::string::npos);
    EXPECT_EQ(all_files(app_data() / "logs").find(secret), std::string::npos);
    EXPECT_EQ(boot_log().find(secret), std::string::npos);
    EXPECT_EQ(program.err().find(secret), std::string::npos);
  }
  EXPECT_EQ(read_file(folder / ".complete"), digest);
  EXPECT_TRUE(fs::is_regular_file(folder / "index.js"));
  EXPECT_FALSE(fs::exists(app_data() / "app-backend-x"));
  EXPECT_FALSE(fs::exists(app_data() / "app-backend"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app_data() / "app-backend-y")));
  EXPECT_TRUE(fs::is_symlink(app_data() / "app-backend-l"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  EXPECT_NE(boot_log().find("[Backend] boot thread entered\n"), std::string::npos);

  // A second start uses the folder as it is.
  const auto marker_time = fs::last_write_time(folder / ".complete");
  {
    ServedProgram program(options());
    // Unpacking comes before this phase, so the choice between reuse and extraction is settled
    // here without waiting for "ready".
    ASSERT_TRUE(program.wait_for_err(kStarting)) << program.err() << boot_log();
    // The program log carries over between launches, so the single match is the first launch's
    // line; another extraction would make it two.
    EXPECT_EQ(occurrences(program.log_text(), "[Backend] extracted backend.zip"), 1u);
  }
  EXPECT_TRUE(boot_log().starts_with("[Backend] boot thread entered\n")) << boot_log();
  EXPECT_NE(boot_log().find("[Backend] using backend at " + folder.string() + "\n"), std::string::npos) << boot_log();
  // An unchanged time shows on disk, independently of the log, that the marker was not written
  // again.
  EXPECT_EQ(fs::last_write_time(folder / ".complete"), marker_time);

  // Without its entry script the folder is filled again.
  fs::remove(folder / "index.js");
  {
    ServedProgram program(options());
    ASSERT_TRUE(program.wait_for_err(kStarting)) << program.err() << boot_log();
    // The escapes are the UTF-8 bytes of the arrow "→". The count is the first launch's extraction
    // plus this one.
    EXPECT_EQ(occurrences(program.log_text(), "[Backend] extracted backend.zip \xE2\x86\x92 " + folder.string()), 2u);
  }
  EXPECT_TRUE(fs::is_regular_file(folder / "index.js"));
  EXPECT_NE(boot_log().find("[Backend] using backend at " + folder.string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kestro::backend_boot
