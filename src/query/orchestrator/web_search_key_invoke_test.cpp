// set_brave_api_key through the built program: the stored form, the key
// applied at the next start without BRAVE_API_KEY, and no key in the logs.
#include <gtest/gtest.h>

#include "tests/support/served_program.h"

namespace kestro {
namespace {

const std::map<std::string, std::string> kEnv = {
    {"KESTRO_LOG", "info,kestro_desktop::setup=debug,kestro_desktop::orchestrator=debug,kestro_desktop::agent=debug"}};

TEST(WebSearchKeyInvoke, TheKeyIsStoredSealedAndAppliedAtTheNextStart) {
  std::shared_ptr<testing::TempDir> home;
  {
    testing::ServedProgram program({.env = kEnv, .home = nullptr});
    ASSERT_TRUE(program.serving());
    home = program.home();
    // The start-up's own look at the stored key is over.
    ASSERT_TRUE(program.wait_for_log("[AGENT] start-up recovery finished"));
    auto answer = program.invoke("set_brave_api_key", R"({"key":"k1"})");
    ASSERT_EQ(answer.exit_code, 0) << answer.out;
    EXPECT_EQ(answer.out, "null");
    auto pool = program.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    auto connection = pool->acquire();
    auto row = connection->get().query_one("SELECT value FROM config WHERE key = 'brave_api_key'");
    ASSERT_TRUE(row && *row);
    const std::string stored = (*row)->text("value").value_or("");
    EXPECT_TRUE(stored.starts_with("ENC:")) << stored;
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 4), std::string::npos) << stored;
    // Before any stored key, the start kept the environment's choice.
    EXPECT_EQ(testing::occurrences(program.log_text(), "the stored Brave Search API key is in use"), 0u);
  }
  testing::ServedProgram again({.env = kEnv, .home = home});
  ASSERT_TRUE(again.serving());
  EXPECT_TRUE(again.wait_for_log("[web_search] the stored Brave Search API key is in use"));
  EXPECT_EQ(again.log_text().find("k1"), std::string::npos);
}

}  // namespace
}  // namespace kestro
