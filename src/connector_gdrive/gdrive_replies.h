// The replies that the Google Drive connector reads: the local backend's
// token, sign-in address, sign-in status and sync-folder replies, and one
// page of the Drive v3 files list. Keys are taken exactly as the backend and
// the Drive API write them. Each reader takes the whole body and hands back
// the whole record or the reader's error text (with its line and column).
// Pure functions; these records are only read, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::connector_gdrive {

// "/api/google/drive/token".
struct TokenResponse {
  std::optional<std::string> access_token;
  // Unix time in seconds, or in milliseconds from 100000000000 on.
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> error;
};
constexpr auto json_fields(json::Tag<TokenResponse>) {
  return json::record<TokenResponse>("TokenResponse", json::field("access_token", &TokenResponse::access_token),
                                     json::field("expires_at", &TokenResponse::expires_at),
                                     json::field("error", &TokenResponse::error));
}

// "/api/auth/google?purpose=drive".
struct AuthUrlResponse {
  std::optional<std::string> url;
  std::optional<std::string> error;
};
constexpr auto json_fields(json::Tag<AuthUrlResponse>) {
  return json::record<AuthUrlResponse>("AuthUrlResponse", json::field("url", &AuthUrlResponse::url),
                                       json::field("error", &AuthUrlResponse::error));
}

// The sign-in state for one purpose.
struct PurposeStatus {
  bool connected = false;
  std::optional<std::string> account_email;
};
constexpr auto json_fields(json::Tag<PurposeStatus>) {
  return json::record<PurposeStatus>("PurposeStatus", json::field("connected", &PurposeStatus::connected),
                                     json::field("accountEmail", &PurposeStatus::account_email));
}

struct StatusData {
  std::optional<PurposeStatus> drive;
};
constexpr auto json_fields(json::Tag<StatusData>) {
  return json::record<StatusData>("StatusData", json::field("drive", &StatusData::drive));
}

struct CanConnect {
  bool drive = false;
};
constexpr auto json_fields(json::Tag<CanConnect>) {
  return json::record<CanConnect>("CanConnect", json::field("drive", &CanConnect::drive));
}

// "/api/auth/google/status".
struct StatusResponse {
  std::optional<StatusData> data;
  std::optional<CanConnect> can_connect;
};
constexpr auto json_fields(json::Tag<StatusResponse>) {
  return json::record<StatusResponse>("StatusResponse", json::field("data", &StatusResponse::data),
                                      json::field("canConnect", &StatusResponse::can_connect));
}

struct Folder {
  std::string id;
};
constexpr auto json_fields(json::Tag<Folder>) { return json::record<Folder>("Folder", json::field("id", &Folder::id)); }

// "/api/google/drive/sync-folder".
struct FolderResponse {
  std::optional<Folder> folder;
};
constexpr auto json_fields(json::Tag<FolderResponse>) {
  return json::record<FolderResponse>("FolderResponse", json::field("folder", &FolderResponse::folder));
}

// One entry of a Drive files page.
struct DriveFile {
  std::string id;
  std::string name;
  std::string mime_type;
};
constexpr auto json_fields(json::Tag<DriveFile>) {
  return json::record<DriveFile>("DriveFile", json::field("id", &DriveFile::id), json::field("name", &DriveFile::name),
                                 json::field("mimeType", &DriveFile::mime_type));
}

// One page of the Drive v3 files list.
struct FileListResponse {
  std::vector<DriveFile> files;
  std::optional<std::string> next_page_token;  // present when a further page follows
};
constexpr auto json_fields(json::Tag<FileListResponse>) {
  return json::record<FileListResponse>("FileListResponse", json::field("files", &FileListResponse::files),
                                        json::field("nextPageToken", &FileListResponse::next_page_token));
}

Result<TokenResponse> deserialize_token_response(std::string_view body);
Result<AuthUrlResponse> deserialize_auth_url_response(std::string_view body);
Result<StatusResponse> deserialize_status_response(std::string_view body);
Result<FolderResponse> deserialize_folder_response(std::string_view body);
Result<FileListResponse> deserialize_file_list_response(std::string_view body);

}  // namespace kestro::connector_gdrive
