/*
 * Checks the lenient reading of vault transactions, one element at a time and as a list. The
 * single elements are compared in their written JSON form, so the field order and number format of
 * json_fields are tested along with the reader.
 */
#include "cloud/vault_transaction.h"

#include <gtest/gtest.h>

namespace kestro::cloud {
namespace {

VaultTransaction from(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return vault_transaction_from_json(*value);
}

TEST(VaultTransaction, MembersOfTheWrongTypeTakeTheirDefaults) {
  const struct {
    const char* element;
    // What json::write must give after the reading; defaults show up here as "", 0.0, null and 0.
    const char* written;
  } cases[] = {
      {R"({"id":"t1","type":"deposit","amount":5,"tx_hash":"0xab","status":"done","date":1700000000})",
       R"({"id":"t1","type":"deposit","amount":5.0,"tx_hash":"0xab","status":"done","date":1700000000})"},
      {R"({"amount":"5","date":-1})", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {R"({"amount":-2,"date":1.5,"id":7,"tx_hash":null})",
       R"({"id":"","type":"","amount":-2.0,"tx_hash":null,"status":"","date":0})"},
      {R"({"amount":0.25,"date":1e3,"status":"pending","extra":[1]})",
       R"({"id":"","type":"","amount":0.25,"tx_hash":null,"status":"pending","date":0})"},
      {R"({"date":18446744073709551615})",
       R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":18446744073709551615})"},
      {"42", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {"null", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
  };
  // The date 18446744073709551615 is the largest 64-bit unsigned value and would lose digits if it
  // passed through a double.
  for (const auto& c : cases) EXPECT_EQ(json::write(from(c.element)), c.written) << c.element;
}

TEST(VaultTransaction, ListKeepsEveryElementInOrder) {
  // The bare 3 is no object, yet it must fill its own place with defaults rather than be skipped.
  auto reply = json::parse(R"([{"id":"a"}, 3, {"id":"b"}])");
  ASSERT_TRUE(reply.has_value());
  const auto list = collect_vault_transactions(*reply->if_array());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1], VaultTransaction{});
  EXPECT_EQ(list[2].id, "b");
}

}  // namespace
}  // namespace kestro::cloud
