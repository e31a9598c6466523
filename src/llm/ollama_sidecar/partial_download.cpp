/*
 * Looks up Ollama's model folder, lists its blobs and checks names and write times, reading the
 * system clock only when the caller gives no time.
 */
#include "llm/ollama_sidecar/partial_download.h"

#include <string>

#include "backup/backup_listing.h"
#include "endpoints/endpoints.h"

namespace kestro::llm {

bool partial_blob_recent(std::span<const BlobEntry> blobs, SystemTime now) {
  for (const BlobEntry& blob : blobs) {
    if (!blob.file_name.starts_with("sha256-")) continue;
    if (blob.file_name.find("-partial") == std::string::npos) continue;
    // The limit itself counts: with now on day 10, a blob written exactly on day 3 passes and one
    // written a second earlier does not.
    if (blob.last_write >= now - kPartialBlobMaxAge) return true;
  }
  return false;
}

bool partial_download_present(SystemTime now) {
  const auto folder = endpoints::ollama_models_dir();
  if (!folder) return false;
  auto listing = backup::list_folder(*folder / "blobs");
  if (!listing) return false;
  const std::vector<BlobEntry> blobs = collect_blob_entries(**listing);
  return partial_blob_recent(blobs, now);
}

bool partial_download_present() { return partial_download_present(std::chrono::system_clock::now()); }

}  // namespace kestro::llm
