/*
 * Turns JSON from other workstations into records and writes one member of a peer record. The
 * journal readers work on text, the document readers on a value already parsed; both go by the
 * field lists in the header and hand a failure back in the result.
 */
#include "peer_sync/sync_records.h"

#include <utility>

namespace kestro::peer_sync {

Result<JournalEntry> deserialize_journal_entry(std::string_view text) { return json::read<JournalEntry>(text); }

Result<std::vector<JournalEntry>> read_journal_entry_list(std::string_view body) {
  return json::read<std::vector<JournalEntry>>(body);
}

Result<RemoteDocument> deserialize_remote_document(const json::Value& value) {
  return json::from_value<RemoteDocument>(value);
}

Result<std::vector<RemoteDocument>> read_remote_document_list(const json::Value& value) {
  const json::Array* items = value.if_array();
  // Anything but an array is refused here, worded like the journal reader's refusal but without a
  // position.
  if (items == nullptr) {
    return fail(json::text::invalid_type(json::describe(value), "a sequence"));
  }
  std::vector<RemoteDocument> documents;
  documents.reserve(items->size());
  for (const auto& item : *items) {
    // The first bad item returns its error and drops the documents read so far.
    KESTRO_TRY(RemoteDocument document, deserialize_remote_document(item));
    documents.push_back(std::move(document));
  }
  return documents;
}

void serialize_peer_last_seen_at(json::Writer& writer, std::int64_t last_seen_at) {
  writer.key("last_seen_at");
  writer.int_value(last_seen_at);
}

}  // namespace kestro::peer_sync
