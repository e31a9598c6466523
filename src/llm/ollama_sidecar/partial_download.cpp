#include "llm/ollama_sidecar/partial_download.h"

#include <cstdlib>
#include <string>

#include "backup/backup_listing.h"
#include "text/unicode.h"
#include "text/utf8_text.h"

namespace kestro::llm {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> ollama_models_folder(
    std::optional<std::string_view> ollama_models, std::optional<std::string_view> user_profile,
    std::optional<std::string_view> home) {
  if (ollama_models && text::is_valid_utf8(*ollama_models)) {
    const std::string_view trimmed = text::trim_white_space(*ollama_models);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  const std::optional<std::string_view> home_folder = user_profile ? user_profile : home;
  if (!home_folder || home_folder->empty()) return std::nullopt;
  return std::filesystem::path(*home_folder) / ".ollama" / "models";
}

bool partial_blob_recent(std::span<const BlobEntry> blobs, SystemTime now) {
  for (const BlobEntry& blob : blobs) {
    if (!blob.file_name.starts_with("sha256-")) continue;
    if (blob.file_name.find("-partial") == std::string::npos) continue;
    if (blob.last_write >= now - kPartialBlobMaxAge) return true;
  }
  return false;
}

bool partial_download_present(SystemTime now) {
  const auto folder =
      ollama_models_folder(env_value("OLLAMA_MODELS"), env_value("USERPROFILE"), env_value("HOME"));
  if (!folder) return false;
  auto listing = backup::list_folder(*folder / "blobs");
  if (!listing) return false;
  const std::vector<BlobEntry> blobs = collect_blob_entries(**listing);
  return partial_blob_recent(blobs, now);
}

bool partial_download_present() {
  return partial_download_present(std::chrono::system_clock::now());
}

}  // namespace kestro::llm
