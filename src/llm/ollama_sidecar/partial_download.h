// Whether Ollama's blob folder holds a model download that was cut off
// recently. Ollama prunes unfinished blobs when it starts unless
// OLLAMA_NOPRUNE is set, so whoever starts it asks this first and keeps a
// recent partial download instead of throwing away gigabytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "llm/model_manager/model_lists.h"

namespace kestro::llm {

// A partial blob last written longer ago than this is left to Ollama's pruning.
inline constexpr std::chrono::seconds kPartialBlobMaxAge{604800};  // 7 days

// Whether some entry is an unfinished blob ("sha256-..." containing
// "-partial") last written at most kPartialBlobMaxAge before `now`; a time in
// the future counts as recent.
bool partial_blob_recent(std::span<const BlobEntry> blobs, SystemTime now);

// Whether the "blobs" folder of Ollama's model folder (from this process's
// environment) holds a recent partial blob. False when there is no folder or
// it cannot be listed; unreadable entries are skipped. Reads the file
// system: call it where blocking is allowed.
bool partial_download_present(SystemTime now);
bool partial_download_present();

}  // namespace kestro::llm
