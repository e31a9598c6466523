// Uploading a finished backup archive to the user's Google Drive backup
// folder: one multipart request with the bearer token and folder id kept in
// the credential store (service "kestro"), which nothing in this program
// writes. No retry and no token refresh; the codes "GDRIVE_NOT_CONFIGURED: "
// and "GDRIVE_AUTH_EXPIRED: " send the user to the settings.
//
// Blocking (file reads, the credential store, the exchange): call it from
// the blocking pool. The token is never logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}

namespace kestro::backup {

inline constexpr std::string_view kDriveBoundary = "kestro_backup_boundary";
inline constexpr std::string_view kDriveUploadPath = "/upload/drive/v3/files?uploadType=multipart";
inline constexpr Duration kDriveUploadTimeout = std::chrono::seconds(120);

inline constexpr std::string_view kNoDriveToken =
    "GDRIVE_NOT_CONFIGURED: no backup access token stored — authenticate via Settings";
inline constexpr std::string_view kNoDriveFolder =
    "GDRIVE_NOT_CONFIGURED: no backup folder ID stored — configure via Settings";
inline constexpr std::string_view kDriveAuthExpired =
    "GDRIVE_AUTH_EXPIRED: access token expired — re-authenticate via Settings";
inline constexpr std::string_view kDriveUploadFailed = "GDrive upload failed: ";

// The request body: a JSON part naming the file and its folder, then the
// archive's bytes unchanged, between "kestro_backup_boundary" lines.
std::string drive_multipart_body(std::string_view file_name, std::string_view folder_id, std::string_view archive);

// The entries under "kestro"; a missing or unreadable entry gives the
// NOT_CONFIGURED text above.
Result<std::string> read_gdrive_backup_token(platform::CredentialStore& store);
Result<std::string> read_gdrive_backup_folder_id(platform::CredentialStore& store);

// Uploads the archive as `file_name` and answers the file's Drive web link.
// The exchange's time-out runs on `scheduler` (the real one when null).
Result<std::string> upload_backup_to_gdrive(platform::CredentialStore& store, const std::filesystem::path& archive,
                                            std::string_view file_name, Scheduler* scheduler);

}  // namespace kestro::backup
