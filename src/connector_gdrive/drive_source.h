// The Google Drive source of connector runs: walks one Drive folder tree
// through the Drive v3 files API, fetches every file of the nine accepted
// types (Google Docs, Sheets and Slides by export) and stores each as one of
// the connector's documents, with the start, progress and complete events.
//
// Every Drive request carries a short-lived access token that the backend
// companion hands out; DriveTokenSource keeps the last one for one run.
// Tokens appear in no log line, error text or event.
//
// Blocking throughout (HTTP requests, extraction, statements): the sync run
// calls it on a blocking-pool thread. Time-outs and token expiry follow the
// runtime's scheduler and clock, so tests drive them with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::connector_gdrive {

inline constexpr std::string_view kGdriveLogTarget = "kestro_desktop::connector_gdrive";
inline constexpr const char* kDriveUrlVar = "KESTRO_GOOGLE_DRIVE_URL";
inline constexpr std::string_view kDefaultDriveUrl = "https://www.googleapis.com";
inline constexpr std::string_view kAuthExpired = "GDRIVE_AUTH_EXPIRED";
inline constexpr std::string_view kRepeatedPageToken = "Drive API error: repeated page token";
inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";
inline constexpr std::uint64_t kDriveTextCap = 2'500'000;
inline constexpr auto kTokenRequestTimeout = std::chrono::seconds(15);
// A listing page that has not arrived whole by then fails.
inline constexpr auto kListingTimeout = std::chrono::seconds(15);
// A download or export that receives no byte for this long fails.
inline constexpr auto kStallTimeout = std::chrono::seconds(60);
inline constexpr std::int64_t kTokenMarginSeconds = 60;
inline constexpr std::int64_t kDefaultTokenLifetimeSeconds = 3000;

// BACKEND_URL when set and valid UTF-8, exactly as given (a trailing "/"
// stays), else "http://localhost:4003". Read at every call.
std::string backend_base_url();

// The host of an http or https address (with its brackets for IPv6, without
// user part and port; empty when it names none); none for another scheme.
std::optional<std::string_view> web_address_host(std::string_view address);

// The Drive API address: endpoints::google_drive_url(), the setting
// KESTRO_GOOGLE_DRIVE_URL (the companion's own, so both talk to the same
// host; the backup's upload reads it too) or kDefaultDriveUrl, trailing
// "/" dropped. Only https, or plain http on a loopback host, is used
// (tokens never cross the network in the clear); another address fails.
Result<std::string> drive_api_base_url();

// True for the nine accepted "mimeType" texts (exact comparison).
bool is_supported_drive_mime_type(std::string_view mime_type);

// The export type of a Google document, Sheet or Slides file; none for a
// file downloaded as stored.
std::optional<std::string_view> drive_export_type(std::string_view mime_type);

// The text stored for one fetched file: the extractor's text (empty
// included), the kind taken from the export type of a Google document, the
// subtype of a text type, else the name's extension; when extraction fails, the bytes decoded leniently as UTF-8
// when they hold more than 50 letters and digits, else "[binary file:
// {name}]". Never fails.
std::string drive_document_text(std::string_view mime_type, std::string_view name, std::string_view bytes);

// The listing query of one folder. Values are quoted with a backslash before
// each backslash and quote. With a modified-since time only files are
// filtered: folders are always listed, since Drive does not move a folder's
// modifiedTime when a file inside it changes.
std::string drive_query_text(std::string_view folder_id, const std::optional<std::string>& modified_since);

// The access tokens of one run: the last token fetched from the backend and
// its expiry, behind a lock held across the whole backend request, so two
// users never fetch at once. Any thread may call it.
class DriveTokenSource {
 public:
  explicit DriveTokenSource(const shell::AppHandle& app);
  ~DriveTokenSource();
  DriveTokenSource(const DriveTokenSource&) = delete;
  DriveTokenSource& operator=(const DriveTokenSource&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The cached token while more than 60 s of it remain, else a new one from
// the backend ("Token request failed: …", "GDRIVE_AUTH_EXPIRED" on 409,
// "Token endpoint error: …", "Token parse error: …", or the backend's
// "error" text).
Result<std::string> fetch_drive_token(DriveTokenSource& source);
// Forgets the cached token (after Drive refused it).
void clear_drive_token(DriveTokenSource& source);

// One walk of `folder_id` and its sub-folders; the number of files stored.
// A listing failure ends the walk; a file that cannot be fetched or stored
// is skipped with a warning.
Result<std::uint64_t> sync_gdrive_folder(const shell::AppHandle& app, const db::DbPool& pool,
                                         std::string_view connector_id, std::string_view folder_id,
                                         DriveTokenSource& tokens, const std::optional<std::string>& modified_since);

}  // namespace kestro::connector_gdrive
