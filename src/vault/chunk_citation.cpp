/*
 * Builds the citation by naming each field, since the hit's own JSON record would also write the
 * passage text.
 */
#include "vault/chunk_citation.h"

namespace kestro::vault {
namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  // An explicit null keeps the key present, so readers need not tell missing from empty.
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value chunk_citation_json(const VaultChunkHit& hit) {
  json::Object citation;
  citation["chunk_id"] = hit.chunk_id;
  citation["filename"] = hit.filename;
  citation["source_path"] = hit.source_path;
  citation["indexed_by_node_id"] = or_null(hit.indexed_by_node_id);
  citation["page"] = or_null(hit.page);
  citation["ocr_language"] = or_null(hit.ocr_language);
  return citation;
}

}  // namespace kestro::vault
