/*
 * Sends one archive to Google Drive in a single blocking POST and builds the web link from the
 * reply. All that can fail locally, namely the file, the two credentials and the addresses, is
 * settled before the HTTP client is created, so a missing setting costs no connection. Errors are
 * returned as texts whose leading code or phrase tells the kind of failure.
 */
#include "backup/gdrive_upload.h"

#include <utility>
#include <vector>

#include "backup/backup_archive.h"
#include "base/json/record.h"
#include "base/log.h"
#include "endpoints/endpoints.h"
#include "net/http_client.h"
#include "platform/credential_store.h"

namespace kestro::backup {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDriveNotConfigured = "GDRIVE_NOT_CONFIGURED: ";
constexpr std::string_view kDriveUploadHttp = "GDrive upload HTTP ";
constexpr std::string_view kUnknownFileId = "unknown";

struct DriveMetadata {
  std::string name;
  std::vector<std::string> parents;
};

// The order of the fields here is their order in the written metadata, which the tests compare
// byte for byte.
constexpr auto json_fields(json::Tag<DriveMetadata>) {
  return json::record<DriveMetadata>("DriveMetadata", json::field("name", &DriveMetadata::name),
                                     json::field("parents", &DriveMetadata::parents));
}

// An entry that cannot be formed passes the store's own text on; every
// failure to read it, an absent entry included, gives `unreadable`.
Result<std::string> read_drive_entry(platform::CredentialStore& store, std::string_view user,
                                     std::string_view unreadable) {
  auto value = platform::read_credential(store, {std::string(platform::kServiceKestro), std::string(user)});
  if (value) return std::move(*value);
  if (value.error().kind == platform::CredentialFailureKind::kTooLong) {
    return fail(std::string(kDriveNotConfigured) + value.error().text);
  }
  // The store's own error is dropped here, so the user sees the same instruction whether the entry
  // is absent or unreadable.
  return fail(std::string(unreadable));
}

// The Drive API and web addresses, refused before any connection when they
// would carry the token in the clear.
Result<std::pair<std::string, std::string>> drive_addresses() {
  auto api = endpoints::google_drive_url();
  if (!api) return fail(std::string(kDriveUploadFailed) + api.error().message);
  auto web = endpoints::google_drive_web_url();
  if (!web) return fail(std::string(kDriveUploadFailed) + web.error().message);
  return std::pair{std::move(*api), std::move(*web)};
}

}  // namespace

std::string drive_multipart_body(std::string_view file_name, std::string_view folder_id, std::string_view archive) {
  const std::string metadata = json::write(DriveMetadata{std::string(file_name), {std::string(folder_id)}});
  std::string body;
  // The boundary lines, part headers and line ends come to 175 bytes, so 256 leaves room and the
  // archive is not copied again by a growing buffer.
  body.reserve(archive.size() + metadata.size() + 256);
  body.append("--").append(kDriveBoundary).append(kCrlf);
  // The second line end makes the empty line that separates a part's headers from its content.
  body.append("Content-Type: application/json; charset=UTF-8").append(kCrlf).append(kCrlf);
  body.append(metadata).append(kCrlf);
  body.append("--").append(kDriveBoundary).append(kCrlf);
  body.append("Content-Type: application/octet-stream").append(kCrlf).append(kCrlf);
  body.append(archive);
  // The line end before the boundary belongs to the delimiter, so the archive's own last byte
  // stays last. The two trailing dashes mark the end of the whole body.
  body.append(kCrlf).append("--").append(kDriveBoundary).append("--").append(kCrlf);
  return body;
}

Result<std::string> read_gdrive_backup_token(platform::CredentialStore& store) {
  return read_drive_entry(store, platform::credential_entry::kGdriveBackupAccessToken, kNoDriveToken);
}

Result<std::string> read_gdrive_backup_folder_id(platform::CredentialStore& store) {
  return read_drive_entry(store, platform::credential_entry::kGdriveBackupFolderId, kNoDriveFolder);
}

Result<std::string> upload_backup_to_gdrive(platform::CredentialStore& store, const std::filesystem::path& archive,
                                            std::string_view file_name, Scheduler* scheduler) {
  KESTRO_TRY(std::string bytes, read_whole_file(archive));
  KESTRO_TRY(std::string token, read_gdrive_backup_token(store));
  KESTRO_TRY(std::string folder_id, read_gdrive_backup_folder_id(store));
  KESTRO_TRY(auto addresses, drive_addresses());

  net::HttpRequest request;
  request.method = "POST";
  request.url = addresses.first + std::string(kDriveUploadPath);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "multipart/related; boundary=" + std::string(kDriveBoundary)}};
  request.body = drive_multipart_body(file_name, folder_id, bytes);
  bytes = std::string();
  request.timeout = kDriveUploadTimeout;
  net::HttpClient client(net::HttpClientOptions{.scheduler = scheduler});
  auto reply = client.fetch(std::move(request));
  // Reached when there is no HTTP reply at all, such as after the time-out. A reply with an error
  // status goes on to the checks below.
  if (!reply) return fail(std::string(kDriveUploadFailed) + reply.error().message);

  // Tested before the general status check, which would otherwise report an expired token as a
  // plain HTTP failure and not send the user to sign in again.
  if (reply->status == 401) return fail(std::string(kDriveAuthExpired));
  if (!reply->success()) return fail(std::string(kDriveUploadHttp) + net::status_with_reason(reply->status));
  // A success status with a body that is not JSON still fails, with the parser's text passed on
  // unchanged.
  KESTRO_TRY(json::Value answer, json::parse(reply->body));
  const json::Value* id = answer.find("id");
  // Drive has accepted the file by now, so a missing or non-string id does not fail the upload:
  // {"id":7} gives a link with "unknown" in place of the id.
  const std::string file_id =
      id != nullptr && id->is_string() ? std::string(*id->as_str()) : std::string(kUnknownFileId);
  std::string link = addresses.second + "/file/d/" + file_id + "/view";
  log::info(kBackupLogTarget, "[backup] GDrive backup uploaded: {}", link);
  return link;
}

}  // namespace kestro::backup
