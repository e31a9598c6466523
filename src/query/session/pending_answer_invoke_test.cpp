// The pending answer and the knowledge-patch list through the built program
// (`serve` from a private home, each call a `kestro_desktop invoke`).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/served_program.h"

namespace kestro::query_session {
namespace {

TEST(PendingAnswerInvokeTest, TheStoredAnswerAndTheCachedPatchesComeBack) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  EXPECT_EQ(program.invoke("get_pending_response", R"({"sessionId":"s1"})").out, "null");
  EXPECT_EQ(program.invoke("knowledge_patch_list", "{}").out, "[]");

  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(pool->execute_batch(
      "INSERT INTO chat_messages (session_id, role, content, model_used, citations_json) VALUES "
      "('s1', 'user', 'q', NULL, NULL), ('s1', 'assistant', 'the answer', 'llama3', '[{\"title\":\"t\",\"id\":1}]')"));
  EXPECT_EQ(program.invoke("get_pending_response", R"({"sessionId":"s1"})").out,
            R"({"citations":[{"title":"t","id":1}],"model":"llama3","response":"the answer"})");

  // The cache is a plain setting, as the patch sync stores it.
  auto set = program.invoke("config_set", R"({"key":"knowledge_patches_cache","value":"[{\"v\":2,\"a\":\"x\"}]"})");
  ASSERT_EQ(set.exit_code, 0) << set.out;
  EXPECT_EQ(program.invoke("knowledge_patch_list", "{}").out, R"([{"v":2,"a":"x"}])");
}

}  // namespace
}  // namespace kestro::query_session
