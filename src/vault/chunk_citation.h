// The citation an answer keeps for each vault passage it used. Pure; any
// thread.
#pragma once

#include "base/json/record.h"
#include "vault/chunk_hit.h"

namespace kestro::vault {

// {"chunk_id", "filename", "indexed_by_node_id", "ocr_language", "page",
// "source_path"}: an absent optional as null. The passage's text is not
// carried. Never fails.
json::Value chunk_citation_json(const VaultChunkHit& hit);

}  // namespace kestro::vault
