// The local model server's model list as the model commands use it: entries
// for the user interface, installed names, the required models still
// missing, and the files of the model blob folder. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_listing.h"
#include "base/clock.h"
#include "base/json/record.h"

namespace kestro::llm {

// One entry of the model list command, from one element of the "models"
// array of the server's tag list: {"modified_at", "name", "size_bytes",
// "size_gb"}. A missing or mistyped member takes "", 0 or 0.0; never fails.
json::Value local_model_entry_json(const json::Value& element);

// The size in GiB rounded to two decimals, halves away from zero.
double size_gb(std::uint64_t size_bytes);

// Whether some installed name is `name` itself or `name` followed by ":"
// and a tag (a tagged variant such as name:latest). Byte for byte.
bool model_list_contains(std::span<const std::string> installed, std::string_view name);

// The required names that are not installed, in required order.
std::vector<std::string> filter_missing_models(std::span<const std::string> required,
                                               std::span<const std::string> installed);

// The text "name" of every element that has one, in order; others skipped.
std::vector<std::string> collect_model_names(std::span<const json::Value> models);

struct BlobEntry {
  std::string file_name;  // not UTF-8: each ill-formed part replaced by U+FFFD
  SystemTime last_write;
  friend bool operator==(const BlobEntry&, const BlobEntry&) = default;
};

// The readable entries of the blob folder's listing, in listing order.
std::vector<BlobEntry> collect_blob_entries(backup::FolderListing& listing);

}  // namespace kestro::llm
