/*
 * Pins down what the record readers accept and the exact text of their refusals. Journal entries
 * are read from text, so their errors end in a line and column; remote documents are read from a
 * value that the parsed helper made first, so theirs do not. error_of turns a result into a
 * string, which lets tables of bad inputs be checked by plain equality.
 */
#include "peer_sync/sync_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::peer_sync {
namespace {

std::string error_of(const auto& result) {
  // A success gives a text that matches no expected error, so an input accepted by mistake shows
  // up as a failed comparison.
  return result.has_value() ? std::string("(no error)") : result.error().message;
}

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns a
  // value, so after a bad parse the test goes on with a default value.
  return value.value_or(json::Value());
}

TEST(JournalEntry, ReplyListsAndRefusals) {
  auto empty = read_journal_entry_list(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The error's column 263 is the closing bracket of the j3 entry: the text up to the comma after
  // the first entry takes 125 columns, up to the one after the second 236, and the third entry is
  // 27 characters long.
  auto entries = read_journal_entry_list(
      R"([{"id":"j1","table_name":"notes","row_id":"7","operation":"UPDATE","payload":"{\"a\":1}","created_at":"2026-01-01 00:00:00"},)"
      R"({"created_at":"t","operation":"DELETE","row_id":"8","table_name":"notes","id":"j2","payload":null,"extra":[1]},)"
      R"(["j3","notes","9","INSERT"],)"
      R"(["j4","notes","9","INSERT",null,"t"]])");
  // The third entry is short: no partial list.
  EXPECT_EQ(error_of(entries), "invalid length 4, expected struct JournalEntry with 6 elements at line 1 column 263");

  // The same list without the short entry. Here j2 leaves payload out and j4 gives null, and both
  // read as nullopt; the unknown key "extra" is skipped.
  auto good = read_journal_entry_list(
      R"([{"id":"j1","table_name":"notes","row_id":"7","operation":"UPDATE","payload":"{\"a\":1}","created_at":"2026-01-01 00:00:00"},)"
      R"({"created_at":"t","operation":"DELETE","row_id":"8","table_name":"notes","id":"j2","extra":[1]},)"
      R"(["j4","notes","9","INSERT",null,"t"]])");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(*good,
            (std::vector<JournalEntry>{{"j1", "notes", "7", "UPDATE", std::string(R"({"a":1})"), "2026-01-01 00:00:00"},
                                       {"j2", "notes", "8", "DELETE", std::nullopt, "t"},
                                       {"j4", "notes", "9", "INSERT", std::nullopt, "t"}}));

  // The columns show where the reader stopped: 8 is the digit 1 given for id, 62 the brace that
  // closes the object with created_at still missing, 4 the x after the list.
  const struct {
    std::string_view body;
    std::string_view error;
  } refused[] = {
      {R"({"entries":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":1,"table_name":"n","row_id":"r","operation":"INSERT","created_at":"t"}])",
       "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"([{"id":"a","table_name":"n","row_id":"r","operation":"INSERT"}])",
       "missing field `created_at` at line 1 column 62"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(read_journal_entry_list(c.body)), c.error) << c.body;
  }
  EXPECT_TRUE(deserialize_journal_entry(R"(["a","n","r","INSERT",null,"t"])").has_value());
}

TEST(RemoteDocument, UnsignedMembersAndOptionalOnes) {
  const std::string_view complete =
      R"({"node_id":"n","entity_id":"e","updated_at_ms":1700000000000,"size_bytes":12,)"
      R"("hash_blake3":"ab","source":"connector:c1","external_id":"x","title":"T","content":"body"})";
  auto doc = deserialize_remote_document(parsed(complete));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // The input has its members in declaration order and no spaces, so writing the record back must
  // give the same bytes.
  EXPECT_EQ(json::write(*doc), complete);

  // Keys in reverse order, an unknown one, and both optional members left out; zero is accepted as
  // a time.
  auto bare = deserialize_remote_document(parsed(
      R"({"content":"c","title":"t","external_id":"x","source":"s","updated_at_ms":0,"entity_id":"e","node_id":"n","extra":{"k":1}})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(bare->size_bytes, std::nullopt);
  EXPECT_EQ(bare->hash_blake3, std::nullopt);

  // 1e3 is refused although it equals 1000, since a number written with an exponent is read as
  // floating point. An array one member short and an array one too long are refused with different
  // texts.
  const struct {
    std::string_view value;
    std::string_view error;
  } refused[] = {
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":1.5,"source":"s","external_id":"x","title":"t","content":"c"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":-1,"source":"s","external_id":"x","title":"t","content":"c"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":1e3,"source":"s","external_id":"x","title":"t","content":"c"})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":1,"size_bytes":-5,"source":"s","external_id":"x","title":"t","content":"c"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":"1","source":"s","external_id":"x","title":"t","content":"c"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"node_id":"n","entity_id":"e","updated_at_ms":1,"source":"s","external_id":"x","title":"t"})",
       "missing field `content`"},
      {R"(["n","e",1,null,null,"s","x","t"])", "invalid length 8, expected struct RemoteDocument with 9 elements"},
      {R"(["n","e",1,null,null,"s","x","t","c","more"])", "invalid length 10, expected fewer elements in array"},
      {R"("n")", "invalid type: string \"n\", expected struct RemoteDocument"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(deserialize_remote_document(parsed(c.value))), c.error) << c.value;
  }
}

TEST(RemoteDocument, ListIsAllOrNothing) {
  auto two =
      read_remote_document_list(parsed(R"([["n","e",1,null,null,"s","x","t","c"],["n","f",2,3,"h","s","y","u","d"]])"));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].size_bytes, 3u);
  // The first document is good, yet the whole list is refused for the empty object after it; the
  // error names node_id, the first member in field order.
  EXPECT_EQ(error_of(read_remote_document_list(parsed(R"([["n","e",1,null,null,"s","x","t","c"],{}])"))),
            "missing field `node_id`");
  EXPECT_EQ(error_of(read_remote_document_list(parsed(R"({"docs":[]})"))), "invalid type: map, expected a sequence");
  EXPECT_TRUE(read_remote_document_list(parsed("[]"))->empty());
}

TEST(PeerRecord, LastSeenAtIsAPlainSignedInteger) {
  json::Writer w;
  w.begin_object();
  // Negative and outside the 32-bit range, so a narrower or unsigned type on the way would change
  // the text.
  serialize_peer_last_seen_at(w, -62135596800);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"last_seen_at":-62135596800})");
}

}  // namespace
}  // namespace kestro::peer_sync
