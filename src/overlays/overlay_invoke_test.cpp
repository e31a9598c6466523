// The persona commands through the built program (`serve` from a private
// home, each call a `kestro_desktop invoke`), the table checked through a pool.
#include <gtest/gtest.h>

#include <string>

#include "overlays/overlay_commands.h"
#include "tests/support/served_program.h"

namespace kestro::overlays {
namespace {

// Runs in one fixed order on one served program: refusals first, then a persona that is created
// and activated, then an unknown id that must clear it.
TEST(OverlayInvokeTest, CreateListActivateAndTheirFailureTexts) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  // Counts active rows in the table itself, independently of the commands' answers; -1 stands for
  // a count that could not be read as an integer and so matches no expected value.
  auto active = [&] {
    auto pool = program.pool();
    auto c = pool->acquire();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM overlays WHERE is_active");
    return (*row)->integer("n").value_or(-1);
  };

  // Both the tools and the name are wrong, and the tools text must win. The program prints the
  // bare text and signals failure by exit code 1.
  auto refused = program.invoke("overlay_create", R"({"name":"   ","systemPrompt":"p","allowedTools":"[1]"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, kAllowedToolsInvalid);
  refused = program.invoke("overlay_create", R"({"name":"   ","systemPrompt":"p"})");
  EXPECT_EQ(refused.out, kNameAndPromptRequired);

  auto created = program.invoke("overlay_create", R"({"id":"coach","name":"Coach","systemPrompt":"Be brief.",)"
                                                  R"("temperature":0.2,"allowedTools":" [\"web_search\"] "})");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  EXPECT_EQ(created.out, R"("coach")");
  EXPECT_EQ(program.invoke("overlay_activate", R"({"id":"coach"})").out, "true");
  EXPECT_EQ(program.invoke("overlay_list", "{}").out,
            R"([{"id":"coach","name":"Coach","system_prompt":"Be brief.","is_active":true,"temperature":0.2,)"
            R"("allowed_tools":" [\"web_search\"] ","rag_weight_bias":null}])");

  auto unknown = program.invoke("overlay_activate", R"({"id":"x"})");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "NOT_FOUND: Overlay 'x' does not exist.");
  // "coach" was active before the failed call, so zero proves that the clearing was committed
  // despite the error.
  EXPECT_EQ(active(), 0);
}

}  // namespace
}  // namespace kestro::overlays
