/*
 * Runs the relay against a temporary crash folder and checks two things each time: what reached
 * the backend, and which files are left. BACKEND_URL points the client at the server of the test,
 * so it must be set before relay() and stay set until it returns. The cases cover an answering
 * backend, a setting that does not allow sending, a backend that is not listening, a listener that
 * is not the expected one, and a missing folder.
 */
#include "crash_report/crash_relay.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_client.h"
#include "backend/local_secret.h"
#include "base/log.h"
#include "config/config_store.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/forked_listener.h"
#include "tests/support/temp_dir.h"

namespace kestro::crash_report {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScopedEnv;
using testing::TempDir;

// Two records (one not ASCII), and two files the relay must leave alone.
const std::vector<std::pair<std::string, std::string>> kRecords = {
    {"crash-1700000000000000001.json", R"({"kind":"panic","message":"a"})"},
    {"crash-1700000000000000002.json", "{\"kind\":\"panic\",\"message\":\"\xC3\xA9t\xC3\xA9\"}"},
};
// Kept in sorted order, because the tests compare it directly with the sorted result of left().
const std::vector<std::string> kOthers = {"crash-1.JSON", "notes.txt"};

// Each test gets a new fixture, and so its own store without a reporting setting and its own
// folder with the records and the other files.
class CrashRelayTest : public ::testing::Test {
 protected:
  // The fake backends are servers in this process: it plays the companion
  // whose listener the records may reach.
  CrashRelayTest() { backend::expect_backend_listener(harness_.app(), ::getpid()); }

  // Also called from inside a test to put the records back, so it must work on a folder that
  // already exists and holds files.
  void SetUp() override {
    fs::create_directories(dir_.path());
    for (const auto& [name, text] : kRecords) testing::write_file(dir_ / name, text);
    for (const std::string& name : kOthers) testing::write_file(dir_ / name, "keep");
  }

  // An absent value writes nothing; it does not clear one written earlier. A failed assertion here
  // leaves only this helper, and the test goes on.
  void set_reporting(const std::optional<std::string>& value) {
    if (value) {
      ASSERT_TRUE(config::write_config_value(harness_.pool(), store_, kCrashReportingKey, *value));
    }
  }

  void relay() { relay_crash_reports(harness_.app(), harness_.pool(), store_, {.dir = dir_.path()}); }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::CommandHarness harness_;
  platform::MemoryCredentialStore store_;
  TempDir dir_;
};

TEST_F(CrashRelayTest, AllowedRecordsReachTheBackendUnchangedAndAreDeleted) {
  FakeHttpServer backend;
  // Answers with 500 on purpose, to show that the status does not decide whether a record is
  // deleted.
  backend.route("POST", std::string(kCrashRelayPath), FakeResponse::json("{}", 500));
  ScopedEnv url("BACKEND_URL", backend.url());
  set_reporting("true");
  relay();

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), kRecords.size());
  std::vector<std::string> bodies;
  for (const auto& r : requests) {
    bodies.push_back(r.body);
    EXPECT_EQ(r.header("x-kestro-local"), *backend::local_secret(harness_.app()));
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Requests follow the order of the folder, which is not fixed. Sorted, the bodies match
  // kRecords: they first differ after "message":", where 'a' (0x61) comes before the byte 0xC3.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{kRecords[0].second, kRecords[1].second}));
  // An error status deletes them all the same.
  EXPECT_EQ(left(), kOthers);
}

TEST_F(CrashRelayTest, WithoutConsentRecordsAreDeletedWithoutARequest) {
  // The absent case must come first, since the store keeps what later rounds write. "TRUE" and "
  // true" show that the value is neither case-folded nor trimmed before the comparison.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("false"), std::optional<std::string>("TRUE"),
        std::optional<std::string>(" true")}) {
    SCOPED_TRACE(value.value_or("<absent>"));
    // The round before has deleted the records; without new ones the later rounds would pass with
    // nothing to relay.
    SetUp();
    FakeHttpServer backend;
    ScopedEnv url("BACKEND_URL", backend.url());
    set_reporting(value);
    relay();
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(left(), kOthers);
  }
}

TEST_F(CrashRelayTest, RecordsGoEvenWhenTheBackendIsNotListening) {
  // The server is never opened in this test, so the request has no listener to reach; the records
  // must be gone all the same.
  FakeHttpServer backend(FakeHttpServer::Listen::kWhenOpened);
  ScopedEnv url("BACKEND_URL", backend.url());
  set_reporting("true");
  relay();
  EXPECT_EQ(left(), kOthers);
}

TEST_F(CrashRelayTest, AListenerTheProgramDidNotStartGetsNoRecordAndTheLogSaysSo) {
  // Another local user's server, bound to the companion's port first.
  testing::ForkedListener stranger;
  // Without a port the URL below would lead nowhere and the test would prove nothing.
  ASSERT_GT(stranger.port(), 0);
  ScopedEnv url("BACKEND_URL", "http://127.0.0.1:" + std::to_string(stranger.port()));
  set_reporting("true");
  // Must be open before relay(), as the refusals are read from its text afterwards.
  log::CaptureScope capture;
  relay();

  // The probe is sent after the relay. If it is the first connection the listener saw, the relay
  // never connected to it.
  stranger.probe("probe\r\n\r\n");
  EXPECT_EQ(stranger.first_connection(), "probe\r\n\r\n");
  // Each record was refused; none is kept for a later try.
  const std::string logged = capture.sink().text();
  // Only the start of the line is matched; the reason after the colon is left open.
  const std::string line = "[backend] POST " + std::string(kCrashRelayPath) + " not sent: ";
  std::size_t refused = 0;
  for (auto at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++refused;
  EXPECT_EQ(refused, kRecords.size()) << logged;
  // The refusal must not put the local secret into the log.
  EXPECT_EQ(logged.find(*backend::local_secret(harness_.app())), std::string::npos);
  EXPECT_EQ(left(), kOthers);
}

TEST_F(CrashRelayTest, MissingFolderEndsTheTask) {
  set_reporting("true");
  // The setting is on, so it is the missing folder that ends the run, and the relay must not
  // create it.
  relay_crash_reports(harness_.app(), harness_.pool(), store_, {.dir = dir_ / "none"});
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
}  // namespace kestro::crash_report
