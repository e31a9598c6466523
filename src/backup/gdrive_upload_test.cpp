/*
 * Runs the Drive upload through perform_automated_backup against an HTTP server on loopback, with
 * credentials in memory and a clock moved by hand. The fixture points the Drive addresses at test
 * values through environment variables and captures the log. The tests compare the request byte
 * for byte, map replies to answers, let the time-out expire without real waiting, and check that
 * nothing is sent when a setting is missing or the address is plain http to another host. Several
 * of them also search the log for the token.
 */
#include "backup/gdrive_upload.h"

#include <gtest/gtest.h>

#include <future>

#include "backup/automated_backup.h"
#include "base/log.h"
#include "endpoints/endpoints.h"
#include "net/http_client.h"
#include "platform/credential_store.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::backup {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;

// Distinctive enough that finding it in the captured log can only mean the token was written
// there.
constexpr std::string_view kToken = "ya29.token-that-must-stay-secret";
constexpr std::string_view kFolderId = "folder-7Q";
// Only ever used as the start of the expected link. It differs from the fake server's address, so
// a link built from the API address would be noticed.
constexpr std::string_view kWebUrl = "https://drive.example.test";
const std::string kName = "kestro_backup_20250314_093005.ktro";

// The body as the seven steps describe it, built independently of the code.
std::string expected_body(const std::string& archive) {
  std::string b;
  b += "--kestro_backup_boundary\r\n";
  b += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  b += R"({"name":")" + kName + R"(","parents":[")" + std::string(kFolderId) + "\"]}\r\n";
  b += "--kestro_backup_boundary\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  b += archive;
  b += "\r\n--kestro_backup_boundary--\r\n";
  return b;
}

// A Drive upload against a fake Drive API on loopback, with a database
// snapshot that is a small file and a manual clock for the time-out.
class DriveUploadTest : public ::testing::Test {
 protected:
  // Replaces the store as a whole, so a test can call it again in a loop to get both entries back
  // after deleting one.
  void SetUp() override {
    store_ = std::make_unique<platform::MemoryCredentialStore>();
    store_entry(platform::credential_entry::kGdriveBackupAccessToken, kToken);
    store_entry(platform::credential_entry::kGdriveBackupFolderId, kFolderId);
  }
  void store_entry(std::string_view user, std::string_view value) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(platform::write_credential(*store_, {std::string(platform::kServiceKestro), std::string(user)}, value));
  }
  // Goes through the complete backup rather than the upload function alone, so the local archive
  // exists and its name comes from the clock.
  Result<std::string> upload() {
    BackupEnvironment env{
        .app_data_dir = data_.path(),
        .write_snapshot = [](const fs::path& path) -> Status {
          // Bytes of every value, a CRLF and the boundary among them.
          std::string bytes = "SQLite format 3";
          // The zero byte among these would cut the content short wherever it was handled as a C
          // string.
          for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
          bytes += "\r\n--kestro_backup_boundary\r\n";
          testing::write_file(path, bytes);
          return ok();
        },
        .clock = &clock_,
        .scheduler = &clock_,
        .store = store_.get(),
    };
    return perform_automated_backup(env, BackupTarget{BackupTarget::Kind::kGDrive, {}});
  }
  // Folds link and error into one string, so that a table can hold either outcome in a single
  // column.
  std::string upload_text() {
    auto link = upload();
    return link ? *link : "ERR: " + link.error().message;
  }
  fs::path archive() const { return data_ / "backups" / kName; }

  testing::TempDir data_;
  // 1741944605 lies 34205 seconds after midnight UTC, which is 09:30:05 and so gives the 093005 in
  // kName. The same clock serves as the scheduler, so moving it also drives the time-out.
  ManualClock clock_{SystemTime(std::chrono::seconds(1741944605))};
  std::unique_ptr<platform::MemoryCredentialStore> store_;
  // Declared before the environment settings because members are initialised in order and api_
  // needs the address of the running server.
  testing::FakeHttpServer drive_;
  testing::ScopedEnv api_{endpoints::kGoogleDriveUrlVar, drive_.url()};
  testing::ScopedEnv web_{endpoints::kGoogleDriveWebUrlVar, std::string(kWebUrl)};
  log::CaptureScope logs_;
};

TEST_F(DriveUploadTest, RequestCarriesTheMultipartBodyByteForByte) {
  drive_.route("POST", "/upload/drive/v3/files", FakeResponse::json(R"({"id":"abc","name":"x"})"));
  EXPECT_EQ(upload_text(), std::string(kWebUrl) + "/file/d/abc/view");
  const auto requests = drive_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/upload/drive/v3/files?uploadType=multipart");
  EXPECT_EQ(request.header("authorization").value_or(""), "Bearer " + std::string(kToken));
  EXPECT_EQ(request.header("content-type").value_or(""), "multipart/related; boundary=kestro_backup_boundary");
  // Compared with the archive on disk, so the test holds whatever the archive contains, as long as
  // its bytes are sent unchanged.
  EXPECT_EQ(request.body, expected_body(testing::read_file(archive())));
  EXPECT_NE(logs_.sink().text().find("[backup] GDrive backup uploaded: " + std::string(kWebUrl) + "/file/d/abc/view"),
            std::string::npos);
  // The success line is logged with the link, and this makes sure that the token did not get in
  // with it.
  EXPECT_EQ(logs_.sink().text().find(kToken), std::string::npos);
}

TEST_F(DriveUploadTest, RepliesAndTheirAnswers) {
  struct Case {
    FakeResponse reply;
    std::string want;
  };
  // The first two replies are successes without a usable id, the third is a success that is not
  // JSON, and the rest are error statuses. 599 has no registered reason phrase, which shows the
  // fallback wording.
  const Case cases[] = {
      {FakeResponse::json("{}"), std::string(kWebUrl) + "/file/d/unknown/view"},
      {FakeResponse::json(R"({"id":7})", 201), std::string(kWebUrl) + "/file/d/unknown/view"},
      {FakeResponse::text("x"), "ERR: expected value at line 1 column 1"},
      {FakeResponse::json(R"({"error":"invalid_token"})", 401),
       "ERR: GDRIVE_AUTH_EXPIRED: access token expired — re-authenticate via Settings"},
      {FakeResponse::json("{}", 403), "ERR: GDrive upload HTTP 403 Forbidden"},
      {FakeResponse::json("{}", 599), "ERR: GDrive upload HTTP 599 <unknown status code>"},
  };
  // One server serves all the cases and its request list keeps growing, so the expected total
  // rises by one per round.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    drive_.route("POST", "/upload/drive/v3/files", c.reply);
    EXPECT_EQ(upload_text(), c.want);
    // One request each: no retry, not even after a 401.
    EXPECT_EQ(drive_.requests().size(), ++sent);
    // A failed upload must leave the local archive in place: the user still has that backup.
    EXPECT_TRUE(fs::exists(archive()));
  }
  EXPECT_EQ(logs_.sink().text().find(kToken), std::string::npos);
}

TEST_F(DriveUploadTest, SilentDriveFailsOnceTheClockPassesTwoMinutes) {
  auto hold = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::json(R"({"id":"late"})");
  held.hold = hold;
  drive_.route("POST", "/upload/drive/v3/files", held);
  // The upload blocks until it has an answer, so it runs on its own thread while this one moves
  // the clock.
  auto answer = std::async(std::launch::async, [this] { return upload_text(); });
  // Without this wait the clock could run ahead before the request was even sent, and the advance
  // would not be measured against it.
  drive_.wait_for_requests(1);
  // 119 seconds and then 1 more add up to exactly the 120 of the time-out, so the failure has to
  // come at the limit itself and not some time after it.
  clock_.advance(kDriveUploadTimeout - std::chrono::seconds(1));
  clock_.advance(std::chrono::seconds(1));
  const std::string got = answer.get();
  // Released only once the answer is in, so the held reply cannot turn the time-out into a
  // success.
  hold->release();
  EXPECT_EQ(got, "ERR: GDrive upload failed: " + std::string(net::kTimedOut)) << got;
}

TEST_F(DriveUploadTest, NothingIsSentWithoutCredentialsOrOverPlainHttp) {
  struct Case {
    std::optional<std::string> token, folder, api_url;
    std::string want;
  };
  const std::string plain =
      "ERR: GDrive upload failed: KESTRO_GOOGLE_DRIVE_URL must be an https address (plain http "
      "only on loopback)";
  // Each of the first two cases leaves out one credential. The last two have both but use plain
  // http to a host name and to a private network address, neither of which counts as loopback.
  const Case cases[] = {
      {std::nullopt, std::string(kFolderId), std::nullopt,
       "ERR: GDRIVE_NOT_CONFIGURED: no backup access token stored — authenticate via Settings"},
      {std::string(kToken), std::nullopt, std::nullopt,
       "ERR: GDRIVE_NOT_CONFIGURED: no backup folder ID stored — configure via Settings"},
      {std::string(kToken), std::string(kFolderId), "http://drive.example.test", plain},
      {std::string(kToken), std::string(kFolderId), "http://10.1.2.3:" + std::to_string(drive_.port()), plain},
  };
  // A working route, so that a request sent by mistake in the first two cases would be answered
  // and counted, not lost.
  drive_.route("POST", "/upload/drive/v3/files", FakeResponse::json(R"({"id":"abc"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Starts each case from a store with both entries, since the previous round may have deleted
    // one.
    SetUp();
    if (!c.token) (void)platform::delete_credential(*store_, {"kestro", "gdrive_backup_access_token"});
    if (!c.folder) (void)platform::delete_credential(*store_, {"kestro", "gdrive_backup_folder_id"});
    // Overrides the fixture's address for this round only; without a special address the case uses
    // the fake server.
    testing::ScopedEnv api(endpoints::kGoogleDriveUrlVar, c.api_url.value_or(drive_.url()));
    EXPECT_EQ(upload_text(), c.want);
    // The archive is written before the upload is tried, so a refused upload still leaves a local
    // backup.
    EXPECT_TRUE(fs::exists(archive()));
  }
  EXPECT_EQ(drive_.requests().size(), 0u);
  EXPECT_EQ(logs_.sink().text().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kestro::backup
