/*
 * Runs the function through real SQL statements on a test database, with registration done by
 * hand, to check its folding, its NULL handling and its absence before registration.
 */
#include "text/sql_functions.h"

#include <gtest/gtest.h>

#include "tests/support/test_db.h"

namespace kestro::text {
namespace {

TEST(LowerFunction, FoldsLikeToLowerAndKeepsNull) {
  testing::TestDb db;
  ASSERT_TRUE(register_text_functions(db->handle()));
  // The second argument is bound once and used twice, so both lower-casing functions see the same
  // text. The integer 12 is there to show that a number comes back as its text form.
  auto row = db->query_one(
      "SELECT kestro_lower(?1) AS a, kestro_lower(?2) AS b, kestro_lower(NULL) AS c, "
      "kestro_lower(12) AS d, lower(?2) AS builtin",
      "Vault", "ÄRGER ΟΔΟΣ");
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().message);
  EXPECT_EQ((*row)->text("a").value(), "vault");
  EXPECT_EQ((*row)->text("b").value(), "ärger οδος");
  EXPECT_EQ((*row)->optional_text("c").value(), std::nullopt);
  EXPECT_EQ((*row)->text("d").value(), "12");
  // Why the function exists: the built-in one leaves non-ASCII capitals.
  EXPECT_EQ((*row)->text("builtin").value(), "Ärger ΟΔΟΣ");
}

TEST(LowerFunction, MissingUntilRegistered) {
  testing::TestDb db;
  auto before = db->query_one("SELECT kestro_lower('A') AS a");
  ASSERT_FALSE(before);
  // The statement itself is refused, so the error arrives before a row could be read.
  EXPECT_NE(before.error().message.find("no such function"), std::string::npos);
  EXPECT_FALSE(register_text_functions(nullptr));
}

}  // namespace
}  // namespace kestro::text
