/*
 * Pins the exact JSON of a citation with all optionals set and one with none.
 */
#include "vault/chunk_citation.h"

#include <gtest/gtest.h>

namespace kestro::vault {
namespace {

TEST(ChunkCitation, KeysInByteOrderWithoutTheText) {
  // The word "text" occurs in the content but in no other field, which is what gives the final
  // search its meaning.
  const VaultChunkHit scanned{7, "secret passage text", "scan.pdf", "/docs/scan.pdf", std::string("node-b"),
                              3, std::string("de-DE")};
  const VaultChunkHit plain{-1, "other text", "notes.md", "/docs/notes.md", std::nullopt, std::nullopt, std::nullopt};
  // The citation is filled in a different order than expected here, so the comparison also proves
  // that the keys come out sorted.
  const std::string written = json::Value(json::Array{chunk_citation_json(scanned), chunk_citation_json(plain)}).dump();
  EXPECT_EQ(written, R"([{"chunk_id":7,"filename":"scan.pdf","indexed_by_node_id":"node-b",)"
                     R"("ocr_language":"de-DE","page":3,"source_path":"/docs/scan.pdf"},)"
                     R"({"chunk_id":-1,"filename":"notes.md","indexed_by_node_id":null,)"
                     R"("ocr_language":null,"page":null,"source_path":"/docs/notes.md"}])");
  EXPECT_EQ(written.find("text"), std::string::npos);
}

}  // namespace
}  // namespace kestro::vault
