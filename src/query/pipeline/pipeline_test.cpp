/*
 * Compares the system prompt and the answer payload with exact expected text, so a change in
 * spacing, key order or escaping fails here. The prompt cases join a date line, the given or
 * default persona and the text of the session mode, under a fixed clock and time zone. The payload
 * case needs neither.
 */
#include "query/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <ctime>

#include "llm/prompts/prompts.h"
#include "tests/support/temp_dir.h"

namespace kestro::query {
namespace {

TEST(ChatSystemPrompt, DatesThePersonaAndAddsTheSessionTypesModeText) {
  kestro::testing::ScopedEnv tz("TZ", "UTC0");
  tzset();
  // This is the first second of Tuesday in UTC; a zone west of it would still be on Monday,
  // December 14.
  const ManualClock clock(SystemTime(std::chrono::seconds(1797292800)));  // 2026-12-15 00:00 UTC
  const std::string date = "Current date: Tuesday, December 15, 2026.\n\n";
  const std::string persona(llm::kDefaultPersonaPrompt);
  struct Case {
    std::optional<std::string> persona;
    std::string session_type;
    std::string expected;
  };
  // Mode texts bring their own leading blank line, so the empty persona with "knowledge" has four
  // newlines in a row after the date.
  const Case cases[] = {
      {std::nullopt, "chat", date + persona},
      {std::nullopt, "agent", date + persona},
      {"Be brief.", "chat", date + "Be brief."},
      // An empty persona prompt is used as it is: the date line alone.
      {"", "chat", date},
      {"", "knowledge", date + std::string(llm::session_mode_text("knowledge"))},
      {"Be brief.", "planning", date + "Be brief." + std::string(llm::session_mode_text("planning"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_system_prompt(c.persona, c.session_type, clock), c.expected)
        << c.persona.value_or("(none)") << " / " << c.session_type;
  }
  EXPECT_TRUE(llm::session_mode_text("knowledge").starts_with("\n\nYou are in KNOWLEDGE MODE."));
  EXPECT_TRUE(llm::session_mode_text("planning").starts_with("\n\nYou are in PLANNING MODE."));
  EXPECT_EQ(llm::session_mode_text("Knowledge"), "");  // the caller lower-cases
  tzset();
}

TEST(AnswerPayload, IsCompactWithItsKeysInByteOrder) {
  EXPECT_EQ(answer_payload({}, "qwen3:4b", "Hi \"there\"", "s-1").dump(),
            R"({"citations":[],"model":"qwen3:4b","response":"Hi \"there\"","session_id":"s-1"})");
}

}  // namespace
}  // namespace kestro::query
