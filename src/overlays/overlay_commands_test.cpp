/*
 * Drives the persona commands by name with JSON arguments through a command harness, then checks
 * both the answer text and the rows left behind. Each test gets its own fixture, which registers
 * the commands before the test body runs. Helpers create personas through the real command, while
 * direct SQL reads columns that the commands do not return and sets creation times that they
 * cannot set. The last test skips the one-at-a-time helper and delivers many activations together
 * to check that the single active flag holds under contention.
 */
#include "overlays/overlay_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/command_harness.h"

namespace kestro::overlays {
namespace {

class OverlayCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_overlay_commands(harness_.commands())); }

  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }
  std::string one(const std::string& query) {
    auto c = harness_.pool().acquire();
    auto row = (*c)->query_one(query);
    if (!row || !*row) return "<none>";
    auto value = (*row)->value((*row)->columns().front());
    if (!value) return "<error>";
    if (auto* text = std::get_if<std::string>(&*value)) return *text;
    if (auto* number = std::get_if<std::int64_t>(&*value)) return std::to_string(*number);
    return "NULL";
  }
  void sql(const std::string& statement) {
    auto c = harness_.pool().acquire();
    // A failed assertion here returns from this helper only; the calling test goes on, marked as
    // failed.
    ASSERT_TRUE((*c)->execute_batch(statement)) << statement;
  }
  // `extra` is pasted in before the closing brace, so it must start with a comma:
  // `,"temperature":0.3` adds a fifth member. The id is not escaped and must hold no quotes or
  // backslashes.
  std::string create(const std::string& id, const std::string& extra = "") {
    return answer("overlay_create",
                  R"({"id":")" + id + R"(","name":"N )" + id + R"(","systemPrompt":"P")" + extra + "}");
  }

  testing::CommandHarness harness_;
};

// The first case breaks all three rules and must give the tools text; a later case with valid
// tools but a bad bias and a blank name must give the bias text. Together they pin the order of
// checks in `check_draft`.
TEST_F(OverlayCommandsTest, CreateChecksToolsThenBiasThenBlankNameOrPrompt) {
  const std::string tools_text = "ERR: " + std::string(kAllowedToolsInvalid);
  const std::string bias_text = "ERR: " + std::string(kWeightBiasInvalid);
  const std::string required_text = "ERR: " + std::string(kNameAndPromptRequired);
  struct Case {
    std::string args;
    std::string expected;
  } cases[] = {
      // The first failing check decides the text.
      {R"("name":"   ","systemPrompt":"p","allowedTools":"[1]","ragWeightBias":"[]")", tools_text},
      {R"("name":"n","systemPrompt":"p","allowedTools":"","ragWeightBias":"[]")", tools_text},
      {R"("name":"n","systemPrompt":"p","allowedTools":"{}")", tools_text},
      {R"("name":"n","systemPrompt":"p","allowedTools":"[\"a\"] x")", tools_text},
      {R"("name":"   ","systemPrompt":"p","ragWeightBias":"[]")", bias_text},
      {R"("name":"n","systemPrompt":"p","ragWeightBias":"null")", bias_text},
      {R"("name":"n","systemPrompt":"p","ragWeightBias":"")", bias_text},
      {R"("name":"   ","systemPrompt":"p")", required_text},
      // Unicode white space: an ideographic space, a no-break space and a line separator.
      {"\"name\":\"\u3000\",\"systemPrompt\":\"p\"", required_text},
      {"\"name\":\"n\",\"systemPrompt\":\"\u00a0\u2028\"", required_text},
      {R"("name":"n","systemPrompt":"")", required_text},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("overlay_create", "{" + c.args + "}"), c.expected) << c.args;
  // Refused drafts must leave no row behind, which holds because the checks run before the insert.
  EXPECT_EQ(answer("overlay_list"), "[]");
}

// White space around and inside the JSON must survive, so writing the parsed value back out
// instead of the received text would fail here. The weight "high" is accepted because create only
// requires an object and does not look at its values.
TEST_F(OverlayCommandsTest, AcceptedJsonTextsAreStoredAsReceived) {
  struct Case {
    std::string tools;  // JSON string literals as sent
    std::string bias;
    std::string stored_tools;
    std::string stored_bias;
  } cases[] = {
      {R"("[]")", R"("{}")", "[]", "{}"},
      {R"(" [\"web_search\"] ")", R"("{\"md\": \"high\"}")", R"( ["web_search"] )", R"({"md": "high"})"},
      {"null", R"(" {\"pdf\":2.0}\n")", "NULL", " {\"pdf\":2.0}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case (p1, p2, p3) makes each one an insert, so no value can be left from the
    // case before.
    const std::string id = "p" + std::to_string(++n);
    ASSERT_EQ(create(id, R"(,"allowedTools":)" + c.tools + R"(,"ragWeightBias":)" + c.bias), "\"" + id + "\"");
    EXPECT_EQ(one("SELECT allowed_tools FROM overlays WHERE id = '" + id + "'"), c.stored_tools) << c.tools;
    EXPECT_EQ(one("SELECT rag_weight_bias FROM overlays WHERE id = '" + id + "'"), c.stored_bias) << c.bias;
  }
  // Name and prompt are stored untrimmed.
  ASSERT_EQ(answer("overlay_create", R"({"id":"t","name":" spaced ","systemPrompt":"\tp\n"})"), R"("t")");
  EXPECT_EQ(one("SELECT name || '|' || system_prompt FROM overlays WHERE id = 't'"), " spaced |\tp\n");
}

TEST_F(OverlayCommandsTest, AnIdIsGeneratedAsAVersionFourUuidWhenAbsent) {
  // The answer is a JSON string, so the pattern includes the quotes. The fixed 4 and the class
  // [89ab] match the bits that `new_overlay_id` forces.
  const std::regex uuid("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  const std::string args = R"({"name":"Same","systemPrompt":"p"})";
  const std::string first = answer("overlay_create", args);
  const std::string second = answer("overlay_create", args);
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_TRUE(std::regex_match(second, uuid)) << second;
  EXPECT_NE(first, second);
  // Two rows with the same name show that only the id can conflict, and that new personas start
  // inactive.
  EXPECT_EQ(one("SELECT COUNT(*) FROM overlays WHERE is_active = FALSE"), "2");
  // An explicit null id counts as absent: 36 characters and two quotes make 38.
  EXPECT_EQ(answer("overlay_create", R"({"id":null,"name":"n","systemPrompt":"p"})").size(), 38u);
}

TEST_F(OverlayCommandsTest, ReplacingAnActivePersonaKeepsItsFlagAndCreationTime) {
  ASSERT_EQ(create("a", R"(,"temperature":0.3,"allowedTools":"[\"x\"]","ragWeightBias":"{}")"), R"("a")");
  ASSERT_EQ(answer("overlay_activate", R"({"id":"a"})"), "true");
  // Moves the creation time far into the past. Without this, a replacement that stamped the row
  // again within the same second could go unnoticed.
  sql("UPDATE overlays SET created_at = '2020-01-01 00:00:00'");

  ASSERT_EQ(answer("overlay_create", R"({"id":"a","name":"New","systemPrompt":"New prompt"})"), R"("a")");
  // The second create sent no optional fields, so the values from the first must be gone, while
  // the active flag must remain.
  EXPECT_EQ(answer("overlay_list"),
            R"([{"id":"a","name":"New","system_prompt":"New prompt","is_active":true,"temperature":null,)"
            R"("allowed_tools":null,"rag_weight_bias":null}])");
  EXPECT_EQ(one("SELECT created_at FROM overlays"), "2020-01-01 00:00:00");
}

TEST_F(OverlayCommandsTest, ListGivesRecordsInCreationOrderWithJsonTextsAsStrings) {
  ASSERT_EQ(create("late", R"(,"temperature":3,"allowedTools":"[\"web_search\"]")"), R"("late")");
  ASSERT_EQ(create("early", R"(,"ragWeightBias":"{\"md\":1.5}")"), R"("early")");
  // "late" was inserted first, so after this change insertion order and creation order differ and
  // only sorting by `created_at` passes.
  sql("UPDATE overlays SET created_at = '2020-01-01 00:00:00' WHERE id = 'early'");
  // The temperature was sent as 3 and returns as 3.0. The JSON columns come back as strings with
  // escaped quotes, not as nested arrays or objects.
  EXPECT_EQ(answer("overlay_list"),
            R"([{"id":"early","name":"N early","system_prompt":"P","is_active":false,"temperature":null,)"
            R"("allowed_tools":null,"rag_weight_bias":"{\"md\":1.5}"},)"
            R"({"id":"late","name":"N late","system_prompt":"P","is_active":false,"temperature":3.0,)"
            R"("allowed_tools":"[\"web_search\"]","rag_weight_bias":null}])");
}

TEST_F(OverlayCommandsTest, ActivateUpdateAndDeleteByIdWithTheNotFoundText) {
  ASSERT_EQ(create("a"), R"("a")");
  ASSERT_EQ(create("b"), R"("b")");
  ASSERT_EQ(answer("overlay_activate", R"({"id":"a"})"), "true");
  // Activating the active persona again succeeds, because its flag is cleared and then set, which
  // counts as one changed row.
  ASSERT_EQ(answer("overlay_activate", R"({"id":"a"})"), "true");
  // Joining the ids shows which personas are active as well as how many; a flag left behind would
  // give two ids.
  EXPECT_EQ(one("SELECT group_concat(id) FROM overlays WHERE is_active"), "a");
  ASSERT_EQ(answer("overlay_activate", R"({"id":"b"})"), "true");
  EXPECT_EQ(one("SELECT group_concat(id) FROM overlays WHERE is_active"), "b");

  EXPECT_EQ(answer("overlay_activate", R"({"id":"x"})"), "ERR: NOT_FOUND: Overlay 'x' does not exist.");
  EXPECT_EQ(one("SELECT COUNT(*) FROM overlays WHERE is_active"), "0");

  EXPECT_EQ(answer("overlay_update", R"({"id":"x","systemPrompt":"p"})"),
            "ERR: NOT_FOUND: Overlay 'x' does not exist.");
  // Update accepts an empty prompt, which create refuses.
  EXPECT_EQ(answer("overlay_update", R"({"id":"a","systemPrompt":""})"), "true");
  EXPECT_EQ(one("SELECT system_prompt FROM overlays WHERE id = 'a'"), "");

  EXPECT_EQ(answer("overlay_delete", R"({"id":"x"})"), "true");
  EXPECT_EQ(answer("overlay_delete", R"({"id":"a"})"), "true");
  EXPECT_EQ(one("SELECT group_concat(id) FROM overlays"), "b");
  // Texts that hold JSON travel as strings; an array is refused by the dispatcher.
  EXPECT_EQ(answer("overlay_create", R"({"name":"n","systemPrompt":"p","allowedTools":["x"]})")
                .rfind("ERR: invalid args `allowedTools` for command `overlay_create`", 0),
            0u);
}

TEST_F(OverlayCommandsTest, ConcurrentActivationsLeaveExactlyOneActive) {
  constexpr int kPersonas = 50;
  for (int i = 0; i < kPersonas; ++i) ASSERT_EQ(create("o" + std::to_string(i)), "\"o" + std::to_string(i) + "\"");
  // Interleavings are up to the threads; several rounds give a lost race
  // (two personas active) many chances to show.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<shell::Reply>> replies;
    for (int i = 0; i < kPersonas; ++i) {
      // The callback shares ownership of the promise, since the reply may arrive after this loop
      // step has ended.
      auto promise = std::make_shared<std::promise<shell::Reply>>();
      replies.push_back(promise->get_future());
      // All 50 activations are handed over before any reply is awaited, so that they can overlap.
      shell::deliver_command(
          harness_.app(), shell::Invocation{"overlay_activate", *json::parse(R"({"id":"o)" + std::to_string(i) + "\"}"),
                                            [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    }
    for (auto& reply : replies) {
      // Waits for the reply. The count below is meaningful only once all 50 are done, and since
      // each id exists, each must answer true.
      auto r = reply.get();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->dump(), "true");
    }
    ASSERT_EQ(one("SELECT COUNT(*) FROM overlays WHERE is_active"), "1") << "round " << round;
  }
}

}  // namespace
}  // namespace kestro::overlays
