// The Drive side of a sync run: asks the backend companion which folder to
// read, moves the connector to a new folder (dropping the old folder's
// documents in one transaction), then walks the folder with a token source
// made for this run.
//
// Blocking (one HTTP request, statements, the walk): part of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connector_sync/sync_run.h"

namespace kestro::connector_sync {

inline constexpr std::string_view kSyncFolderPath = "/api/google/drive/sync-folder";
inline constexpr auto kSyncFolderTimeout = std::chrono::seconds(15);
inline constexpr std::string_view kDriveRootFolder = "root";

// 1 to 200 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_drive_folder_id(std::string_view id);

// The folder the backend names, or "root" when it names none or an id that
// is not valid; "Sync folder request failed: …", "Sync folder endpoint
// error: …" or "Sync folder parse error: …" when it cannot be asked.
Result<std::string> fetch_drive_folder(const shell::AppHandle& app);

// The gdrive source of a run.
Result<std::uint64_t> sync_drive_connector(const SourceRun& run);

}  // namespace kestro::connector_sync
