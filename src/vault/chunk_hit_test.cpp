/*
 * Follows a database row through decoding and hit building to its JSON, then checks that decoding
 * refuses rows of the wrong shape. No database is opened: the rows are written out by hand with
 * the column names the lookup query produces.
 */
#include "vault/chunk_hit.h"

#include <gtest/gtest.h>

#include "db/sqlite.h"

namespace kestro::vault {
namespace {

TEST(ChunkHit, FromASourceRowAndWrittenWithEveryKey) {
  const db::Row pdf = {{"chunk_id", std::int64_t{42}},
                       {"filename", std::string("report.pdf")},
                       {"source_path", std::string("/docs/report.pdf")},
                       {"indexed_by_node_id", std::string("node-b")},
                       {"page", std::int64_t{3}},
                       {"ocr_language", std::string("en-US")}};
  auto source = chunk_source_row_from_row(pdf);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  // The text comes from the search and not from the row, which has no content column.
  const VaultChunkHit hit = make_vault_chunk_hit(42, "fused text", *source);
  // The keys appear in the order json_fields declares them, unlike the sorted keys of a citation.
  EXPECT_EQ(json::write(hit), R"({"chunk_id":42,"content":"fused text","filename":"report.pdf",)"
                              R"("source_path":"/docs/report.pdf","indexed_by_node_id":"node-b","page":3,)"
                              R"("ocr_language":"en-US"})");

  // NULL columns must decode to absent optionals and still be written as null. The path holds a
  // backslash followed by n, which must come out as an escaped backslash and not as a line break.
  const db::Row text_file = {{"chunk_id", std::int64_t{7}},
                             {"filename", std::string("notes.txt")},
                             {"source_path", std::string("C:\\n\\notes.txt")},
                             {"indexed_by_node_id", db::Null{}},
                             {"page", db::Null{}},
                             {"ocr_language", db::Null{}}};
  auto plain = chunk_source_row_from_row(text_file);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(json::write(std::vector<VaultChunkHit>{make_vault_chunk_hit(7, "", *plain)}),
            R"([{"chunk_id":7,"content":"","filename":"notes.txt",)"
            R"("source_path":"C:\\n\\notes.txt","indexed_by_node_id":null,"page":null,)"
            R"("ocr_language":null}])");
  EXPECT_EQ(json::write(std::vector<VaultChunkHit>{}), "[]");
}

TEST(ChunkHit, SourceRowIsStrict) {
  // Leaving the page column out is different from NULL: the first row of the previous kind
  // decodes, this one fails, which exposes a query that forgot a column.
  const db::Row missing_page = {{"chunk_id", std::int64_t{1}},
                                {"filename", std::string("a")},
                                {"source_path", std::string("b")},
                                {"indexed_by_node_id", db::Null{}},
                                {"ocr_language", db::Null{}}};
  EXPECT_FALSE(chunk_source_row_from_row(missing_page).has_value());
  // The text "3" is not converted to the number 3, even though the column is optional.
  const db::Row text_page = {{"chunk_id", std::int64_t{1}},     {"filename", std::string("a")},
                             {"source_path", std::string("b")}, {"indexed_by_node_id", db::Null{}},
                             {"page", std::string("3")},        {"ocr_language", db::Null{}}};
  EXPECT_FALSE(chunk_source_row_from_row(text_page).has_value());
}

}  // namespace
}  // namespace kestro::vault
