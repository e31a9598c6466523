// The vault view's commands through the built program (`serve` from a
// private home, each call a `kestro_desktop invoke`).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/served_program.h"

namespace kestro::vault {
namespace {

TEST(VaultViewsInvoke, StatsOfANewVault) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  const auto answer = program.invoke("vault_get_stats", "{}");
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.out,
            R"({"total_documents":0,"total_chunks":0,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");
}

}  // namespace
}  // namespace kestro::vault
