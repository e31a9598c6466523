// The conflict rules of the vault-document exchange: which of two versions
// of one entity stays, in what words, and the conflict-log row that records
// the choice. Also the two texts the exchange keeps beside a version: its
// stored update time in milliseconds and its JSON snapshot.
//
// Pure functions; any thread; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::sync {

// A time difference above this is decided by time alone.
inline constexpr std::uint64_t kLwwWindowMs = 100;
// Bytes of content a version's snapshot keeps.
inline constexpr std::size_t kConflictPayloadContentLimit = 512;
// Characters of each hash a rule text shows.
inline constexpr std::size_t kHashPrefixLength = 8;

inline constexpr std::string_view kDuplicateRule =
    "Duplicate: both versions are byte-for-byte identical \u2014 no conflict.";

enum class SyncDataType { kChatHistory = 0, kSettings = 1, kKnowledgeVault = 2 };

// "chat_history", "settings" or "knowledge_vault".
std::string_view sync_data_type_name(SyncDataType type);

// One side of a clash.
struct SyncVersion {
  std::optional<std::uint64_t> size_bytes;  // missing counts as 0 where sizes are compared
  std::string node_id;
  std::string entity_id;
  std::optional<std::string> hash_blake3;
  std::optional<std::string> payload;  // JSON snapshot of the version, for the log
  std::uint64_t updated_at_ms = 0;
};

enum class ConflictOutcome { kKeepLocal, kKeepRemote, kNoConflict, kEscalate };

struct ConflictResolution {
  ConflictOutcome outcome = ConflictOutcome::kNoConflict;
  std::optional<int> stage;         // 1 or 2 for kKeepLocal and kKeepRemote
  std::optional<std::string> rule;  // every outcome but kNoConflict
  friend bool operator==(const ConflictResolution&, const ConflictResolution&) = default;
};

// The values of one sync_conflict_log row.
struct ConflictLogEntry {
  SyncDataType data_type = SyncDataType::kKnowledgeVault;
  std::string entity_id;
  std::string kept_node_id;
  std::string discarded_node_id;
  std::uint64_t kept_updated_at_ms = 0;
  std::uint64_t disc_updated_at_ms = 0;
  int resolution_stage = 0;
  std::string resolution_rule;
  std::optional<std::string> discarded_payload;
  friend bool operator==(const ConflictLogEntry&, const ConflictLogEntry&) = default;
};

// The first rule that applies: escalation of administrator-only entity ids,
// no conflict for chat history, last writer wins outside the window, then
// content-hash dominance (knowledge_vault) or node-id order (settings).
ConflictResolution resolve_sync_conflict(const SyncVersion& local, const SyncVersion& remote, SyncDataType data_type);

// The log row of a decided clash; nothing for kNoConflict and kEscalate.
std::optional<ConflictLogEntry> build_conflict_log_entry(const SyncVersion& local, const SyncVersion& remote,
                                                         SyncDataType data_type, const ConflictResolution& resolution);

// Milliseconds since the Unix epoch of a stored update time
// "YYYY-MM-DD HH:MM:SS", with "T" or "t" for the blank, an optional fraction
// of a second (cut to whole milliseconds) and an optional "Z" or ±HH:MM
// offset (moved to UTC). Anything else, and a time before 1970, gives 0.
std::uint64_t stored_time_ms(std::string_view text);

// The UTC text "YYYY-MM-DD HH:MM:SS.mmm" of a time in milliseconds, which
// stored_time_ms reads back exactly. Times past the last millisecond of the
// year 9999 (which the four-digit form cannot hold) give that millisecond.
std::string stored_time_text(std::uint64_t ms);

// The compact JSON {"content":...,"title":...} of a received version, its
// content cut to at most kConflictPayloadContentLimit bytes at a character
// boundary.
std::string conflict_snapshot(std::string_view title, std::string_view content);

}  // namespace kestro::sync
