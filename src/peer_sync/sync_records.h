// Records that workstations exchange besides change sets: the entries of the
// master's sync journal (fetched during a master handover), the vault
// documents of the document exchange, and the last-seen time of a peer
// record. Readers take an object (keys in any order, unknown keys skipped, a
// known key given twice refused) or an array of the members in order, and
// hand back the whole record or list or nothing. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::peer_sync {

// The record names of the LAN handshake, as their readers' refusals name
// them ("invalid type: ..., expected struct ClientHello").
inline constexpr std::string_view kClientHelloName = "ClientHello";
inline constexpr std::string_view kServerHelloName = "ServerHello";
inline constexpr std::string_view kClientProofName = "ClientProof";

struct JournalEntry {
  std::string id;  // a string, never a number
  std::string table_name;
  std::string row_id;
  std::string operation;  // "INSERT", "UPDATE" or "DELETE"; not checked here
  std::optional<std::string> payload;
  std::string created_at;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

constexpr auto json_fields(json::Tag<JournalEntry>) {
  using J = JournalEntry;
  return json::record<J>("JournalEntry", json::field("id", &J::id), json::field("table_name", &J::table_name),
                         json::field("row_id", &J::row_id), json::field("operation", &J::operation),
                         json::field("payload", &J::payload), json::field("created_at", &J::created_at));
}

// One entry from its JSON text.
Result<JournalEntry> deserialize_journal_entry(std::string_view text);
// The whole journal reply body: one JSON array of entries, white space around
// it and nothing else.
Result<std::vector<JournalEntry>> read_journal_entry_list(std::string_view body);

struct RemoteDocument {
  std::string node_id;
  std::string entity_id;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string source;
  std::string external_id;
  std::string title;
  std::string content;
  friend bool operator==(const RemoteDocument&, const RemoteDocument&) = default;
};

// Written in member order, an absent size or hash as null.
constexpr auto json_fields(json::Tag<RemoteDocument>) {
  using D = RemoteDocument;
  return json::record<D>("RemoteDocument", json::field("node_id", &D::node_id), json::field("entity_id", &D::entity_id),
                         json::field("updated_at_ms", &D::updated_at_ms), json::field("size_bytes", &D::size_bytes),
                         json::field("hash_blake3", &D::hash_blake3), json::field("source", &D::source),
                         json::field("external_id", &D::external_id), json::field("title", &D::title),
                         json::field("content", &D::content));
}

// One document from an already parsed value (errors carry no position). The
// two unsigned members take only non-negative whole numbers.
Result<RemoteDocument> deserialize_remote_document(const json::Value& value);
// The parsed `remoteDocs` array, all documents or the first refusal.
Result<std::vector<RemoteDocument>> read_remote_document_list(const json::Value& value);

// Writes the member "last_seen_at" (Unix seconds, signed) into the peer
// record being written.
void serialize_peer_last_seen_at(json::Writer& writer, std::int64_t last_seen_at);

}  // namespace kestro::peer_sync
