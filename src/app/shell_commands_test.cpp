/*
 * Sends greet and get_local_secret through the command harness and compares the exact JSON or
 * error text that comes back.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "backend/local_secret.h"
#include "tests/support/command_harness.h"

namespace kestro::app {
namespace {

TEST(SetupCommands, GreetAndTheLocalSecret) {
  testing::CommandHarness h;
  ASSERT_TRUE(register_shell_commands(h.commands()));
  EXPECT_EQ(h.answer("greet", R"({"name":"Ada"})"), R"("Hello, Ada! You are running KESTRO AI.")");
  EXPECT_EQ(h.answer("greet", R"({"name":""})"), R"("Hello, ! You are running KESTRO AI.")");
  // The outer spaces, the markup and the quotes must all survive: the name is neither trimmed nor
  // escaped for HTML, only for JSON.
  EXPECT_EQ(h.answer("greet", R"({"name":" <b>\"x\"</b> "})"),
            R"("Hello,  <b>\"x\"</b> ! You are running KESTRO AI.")");
  EXPECT_EQ(h.answer("greet", "{}"),
            "ERR: invalid args `name` for command `greet`: command greet missing required key name");
  const std::string first = h.answer("get_local_secret", "{}");
  EXPECT_EQ(first, "\"" + *backend::local_secret(h.app()) + "\"");
  // The answer is a JSON string, so 66 is a secret of 64 characters plus two quotes.
  EXPECT_EQ(first.size(), 66u);
  // A second call must repeat the same secret, not make a new one.
  EXPECT_EQ(h.answer("get_local_secret", "{}"), first);
}

}  // namespace
}  // namespace kestro::app
