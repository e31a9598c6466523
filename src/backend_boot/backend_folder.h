// The backend application's folder: backend.zip unpacked into
// "app-backend-<first 16 hex digits of its BLAKE3 digest>" in the
// application data folder, with the marker ".complete" (the whole digest)
// written last. A folder with its marker and "index.js" is used as it is;
// any other is (re)filled from the archive. Once a new folder is complete,
// earlier extraction folders are deleted.
//
// Extraction never writes outside the folder: an entry with an absolute
// path, a ".." component, a link or anything but a file or folder fails the
// whole extraction, and every folder and file on the way is opened without
// following a symbolic link.
//
// Blocking (files); called on the backend boot thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::backend_boot {

inline constexpr std::string_view kBackendArchiveName = "backend.zip";
inline constexpr std::string_view kExtractionPrefix = "app-backend-";
inline constexpr std::string_view kOldExtractionName = "app-backend";
inline constexpr std::string_view kCompleteMarker = ".complete";
inline constexpr std::string_view kEntryScript = "index.js";
inline constexpr std::string_view kMigrationsDirName = "drizzle_sqlite";
inline constexpr std::size_t kFolderDigestDigits = 16;

// Unpacks the zip archive `archive` into `dir` (created with its parents);
// files that exist are replaced. Fails with the reason.
Status extract_backend_archive(std::string_view archive, const std::filesystem::path& dir);

// Deletes, in `app_data_dir`, every folder named exactly "app-backend" or
// "app-backend-" followed by something, except `keep`. Links and files of
// those names stay; every failure is ignored.
void remove_old_backend_extractions(const std::filesystem::path& app_data_dir, const std::filesystem::path& keep);

struct BackendFolder {
  std::filesystem::path dir;
  bool extracted = false;  // false: a complete folder was reused
};

// Reads the archive at `zip`, and reuses or fills its folder in
// `app_data_dir`. Earlier folders are left for the caller to remove.
Result<BackendFolder> prepare_backend_folder(const std::filesystem::path& zip,
                                             const std::filesystem::path& app_data_dir);

}  // namespace kestro::backend_boot
