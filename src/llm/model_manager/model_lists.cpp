/*
 * Turns the parsed tag list and a folder listing into the plain values the model commands work
 * with. Entry building relies on the size conversion, and the missing-model filter asks the
 * containment check about each required name. Nothing is kept between calls; only the blob
 * collector changes its argument, reading the listing to its end.
 */
#include "llm/model_manager/model_lists.h"

#include <chrono>
#include <cmath>

#include "text/utf8_text.h"

namespace kestro::llm {
namespace {
// 2^-30, exact as a double.
constexpr double kBytesToGib = 1.0 / 1073741824.0;
}  // namespace

double size_gb(std::uint64_t size_bytes) {
  // Rounds in hundredths: 1000000000 bytes are about 0.9313 GiB, 93.13 becomes 93, and the result
  // is 0.93. Sizes above 2^53 may already be rounded by the cast to double.
  return std::round(static_cast<double>(size_bytes) * kBytesToGib * 100.0) / 100.0;
}

json::Value local_model_entry_json(const json::Value& element) {
  const std::uint64_t size = element["size"].as_u64().value_or(0);
  json::Object entry;
  entry["name"] = std::string(element["name"].as_str().value_or(""));
  entry["size_bytes"] = size;
  entry["size_gb"] = size_gb(size);
  entry["modified_at"] = std::string(element["modified_at"].as_str().value_or(""));
  return entry;
}

bool model_list_contains(std::span<const std::string> installed, std::string_view name) {
  for (const std::string& model : installed) {
    const std::string_view m = model;
    if (m == name) return true;
    // The length test comes first so that the index stays in range. For "llama3", "llama3:8b"
    // matches but "llama3x" does not, having 'x' where the colon must be.
    if (m.size() > name.size() && m.starts_with(name) && m[name.size()] == ':') return true;
  }
  return false;
}

std::vector<std::string> filter_missing_models(std::span<const std::string> required,
                                               std::span<const std::string> installed) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    // A name required twice and not installed is listed twice.
    if (!model_list_contains(installed, name)) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> collect_model_names(std::span<const json::Value> models) {
  std::vector<std::string> names;
  names.reserve(models.size());
  for (const json::Value& model : models) {
    if (auto name = model["name"].as_str()) names.emplace_back(*name);
  }
  return names;
}

std::vector<BlobEntry> collect_blob_entries(backup::FolderListing& listing) {
  std::vector<BlobEntry> entries;
  // The outer optional ends the loop when empty; the inner result holds an error for an unreadable
  // entry, which is skipped without stopping the rest.
  while (auto item = listing.next()) {
    if (!item->has_value()) continue;
    const backup::FolderEntry& entry = **item;
    entries.push_back(
        BlobEntry{text::to_valid_utf8(entry.path.filename().native()),
                  std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(entry.modified))});
  }
  return entries;
}

}  // namespace kestro::llm
