/*
 * Checks how `overlay_from_row` turns database rows into persona records. One test takes rows from
 * a migrated table through the list query and compares the written JSON. The other builds rows by
 * hand, to reach column types and gaps that the first does not produce. Between them they fix
 * which odd values are tolerated and which fail the whole conversion.
 */
#include "overlays/overlay.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::overlays {
namespace {

// The persona list query of the persona commands.
constexpr std::string_view kListOverlays =
    "SELECT id, name, system_prompt, is_active, temperature, allowed_tools, rag_weight_bias "
    "FROM overlays ORDER BY created_at ASC";

TEST(Overlay, RowsFromTheTableInOrder) {
  testing::TestDb db;
  // The table exists only after the migrations, so they must succeed before the inserts.
  ASSERT_TRUE(db::run_schema_migrations(db.connection()).has_value());
  ASSERT_TRUE(db->execute("INSERT INTO overlays (id, name, system_prompt, is_active, temperature, "
                          "allowed_tools, rag_weight_bias, created_at) VALUES "
                          "(?1, ?2, ?3, 1, 0.2, ?4, ?5, '2026-01-01 00:00:00')",
                          "coder", "Coder", "Write code.", R"(["vault_search"])", R"({"pdf":1.5})")
                  .has_value());
  // Left to the table's defaults: inactive, no temperature, tools or weights.
  ASSERT_TRUE(db->execute("INSERT INTO overlays (id, name, system_prompt, created_at) VALUES "
                          "('plain', 'Plain', 'Be brief.', '2026-01-02 00:00:00')")
                  .has_value());
  auto rows = db->query(kListOverlays);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  auto list = overlay_from_row(*rows);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Compares the whole text, which also fixes the member order and shows absent optionals written
  // as null instead of left out.
  EXPECT_EQ(json::write(*list),
            R"([{"id":"coder","name":"Coder","system_prompt":"Write code.","is_active":true,)"
            R"("temperature":0.2,"allowed_tools":"[\"vault_search\"]","rag_weight_bias":"{\"pdf\":1.5}"},)"
            R"({"id":"plain","name":"Plain","system_prompt":"Be brief.","is_active":false,)"
            R"("temperature":null,"allowed_tools":null,"rag_weight_bias":null}])");
}

TEST(Overlay, FirstFourMembersAreStrict) {
  // NULL in a required column is tolerated and becomes the type's empty value: "" for the name,
  // false for the flag. The 2.5 under `allowed_tools` has the wrong type for an optional text and
  // must read as absent.
  const db::Row null_name = {{"id", std::string("a")},
                             {"name", db::Null{}},
                             {"system_prompt", std::string("p")},
                             {"is_active", db::Null{}},
                             {"temperature", std::int64_t{1}},
                             {"allowed_tools", 2.5},
                             {"rag_weight_bias", db::Null{}}};
  auto read = overlay_from_row({null_name});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // An INTEGER temperature does not fit a real read: absent, like the others.
  EXPECT_EQ(read->front(), (Overlay{"a", "", "p", false, std::nullopt, std::nullopt, std::nullopt}));

  const db::Row text_flag = {{"id", std::string("b")},
                             {"name", std::string("B")},
                             {"system_prompt", std::string("p")},
                             {"is_active", std::string("true")}};
  // The first row converts on its own, as shown above, so the text flag in the second is what
  // fails the call; no partial list is returned.
  EXPECT_FALSE(overlay_from_row({null_name, text_flag}).has_value());
  // Here the `system_prompt` column is missing altogether, unlike the NULL name above, and that is
  // an error.
  const db::Row no_prompt = {{"id", std::string("c")}, {"name", std::string("C")}, {"is_active", std::int64_t{0}}};
  EXPECT_FALSE(overlay_from_row({no_prompt}).has_value());
  EXPECT_TRUE(overlay_from_row({})->empty());
}

}  // namespace
}  // namespace kestro::overlays
