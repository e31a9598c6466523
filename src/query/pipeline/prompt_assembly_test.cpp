// The pieces of a question's prompt that do not need the program: the
// history window, the question with its context, the facts block, the last
// message's two forms, the size line, and the web-search policy's word on a
// search the model chose.
#include "query/pipeline/prompt_assembly.h"

#include <gtest/gtest.h>

#include "query/pipeline/tool_pass.h"

namespace kestro::query {
namespace {

TEST(PromptAssemblyTest, TheHistoryWindowFollowsTheSessionTypeIntentAndFollowUp) {
  struct Case {
    std::string_view type;
    QueryIntent intent;
    bool follow_up;
    std::size_t window;
  };
  // The planning, knowledge and agent rows carry intents and follow-ups that would give another
  // number if they were looked at first; "custom" is no type history_window names, so it falls
  // through to the intent like "chat".
  for (const Case& c : std::vector<Case>{{"planning", QueryIntent::kSearch, false, 50},
                                         {"planning", QueryIntent::kChat, true, 50},
                                         {"knowledge", QueryIntent::kChat, true, 0},
                                         {"agent", QueryIntent::kSearch, true, 0},
                                         {"chat", QueryIntent::kChat, false, 12},
                                         {"chat", QueryIntent::kGroundTruth, false, 12},
                                         {"custom", QueryIntent::kChat, true, 12},
                                         {"chat", QueryIntent::kSearch, true, 4},
                                         {"chat", QueryIntent::kSearch, false, 0}}) {
    EXPECT_EQ(history_window(c.type, c.intent, c.follow_up), c.window) << c.type << " " << c.follow_up;
  }
}

// The messages a question reads before it is routed cover every window its
// session type can give.
TEST(PromptAssemblyTest, TheWidestWindowIsTheSessionTypesLargest) {
  // For "chat" and "custom" the 12 comes from the intents other than Search, which beats the 4 of
  // a Search follow-up; the first three types answer alike for every combination.
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"planning", 50}, {"knowledge", 0}, {"agent", 0}, {"chat", 12}, {"custom", 12}};
  for (const auto& [type, widest] : cases) EXPECT_EQ(widest_history_window(type), widest) << type;
}

TEST(PromptAssemblyTest, AContextGoesBeforeTheQuestionUnlessItIsBlank) {
  EXPECT_EQ(question_with_context("", "q?"), "q?");
  EXPECT_EQ(question_with_context(" \n\t\u00a0\n", "q?"), "q?");
  // Three newlines stand before the question: the context's own last one, kept as it is, and the
  // two the format adds.
  EXPECT_EQ(question_with_context("\n### VAULT_CONTEXT\npassage\n", "q?"), "\n### VAULT_CONTEXT\npassage\n\n\nq?");
}

TEST(PromptAssemblyTest, FactsAreGroupedByCategoryInByteOrder) {
  EXPECT_EQ(format_facts_block({}), std::nullopt);
  // The categories alternate in the input, so the result shows the grouping; name stays before
  // city because format_facts_block does not sort keys, which is left to the statement's ORDER BY.
  const std::vector<LearnedFact> facts = {{"user_profile", "name", "Ada"},
                                          {"business", "sector", "bakery"},
                                          {"user_profile", "city", "Lyon"},
                                          {"business", "staff", "4"}};
  EXPECT_EQ(format_facts_block(facts),
            "=== KNOWN USER & BUSINESS CONTEXT ===\n"
            "(Extracted from prior conversations — treat as ground truth about this user.)\n\n"
            "[BUSINESS]\n  - sector: bakery\n  - staff: 4\n\n"
            "[USER PROFILE]\n  - name: Ada\n  - city: Lyon\n"
            "=== END CONTEXT ===");
}

TEST(PromptAssemblyTest, TheLastMessageTakesTheImageFormOnlyWithAnImage) {
  // The members come out in name order, content before role, although user_message sets role
  // first; the expected texts depend on that order.
  EXPECT_EQ(user_message("q?", std::nullopt).dump(), R"({"content":"q?","role":"user"})");
  EXPECT_EQ(user_message("q?", "data:image/png;base64,AAAA").dump(),
            R"({"content":[{"text":"q?","type":"text"},)"
            R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"})");
}

TEST(PromptAssemblyTest, TheSizeLineCountsCharactersAndJsonBytes) {
  json::Array messages{user_message("hi \"there\"", std::nullopt), user_message("é", std::nullopt)};
  // System: 4 characters in 5 bytes; contents "\"hi \\\"there\\\"\"" (14) and "\"é\"" (4).
  EXPECT_EQ(prompt_size_line("sysé", messages, "ctx…"),
            "[prompt] system 4 + messages 18 chars over 2 message(s) = ~5 tokens              (context 4 of that)");
}

// Each case pairs a tool call with the state of the question, and judge_model_web_search must
// return both the verdict and the exact refusal text.
TEST(PromptAssemblyTest, AModelChosenWebSearchIsAskedOfThePolicyWithTheVaultState) {
  using Verdict = ModelWebSearch::Verdict;
  auto call = [](std::string_view query) {
    json::Value args;
    args.member("query") = std::string(query);
    return tools::ToolCall{"web_search", std::move(args)};
  };
  // refusal is empty for kSend and for kAskConsent: only kRefuse carries a text here.
  struct Case {
    tools::ToolCall call;
    std::string question;
    bool web_switch;
    bool vault_had_passages;
    bool prompt_has_vault_passages;
    Verdict verdict;
    std::string refusal;
  };
  // Neighbouring cases show what decides. With the switch off, the same time-sensitive query that
  // would ask for consent is refused as switched_off, so the switch outranks the consent; with
  // prompt_has_vault_passages false it is sent although vault_had_passages is true. The spaces
  // around the accountant query do not hide it from the private check.
  const Case cases[] = {
      {call("rust release notes"), "question", false, false, false, Verdict::kRefuse,
       "TOOL_BLOCKED: 'web_search' not sent — switched_off"},
      {call("  what did my accountant say about the invoice "), "question", true, false, false, Verdict::kRefuse,
       "TOOL_BLOCKED: 'web_search' not sent — private"},
      // The message counts too: a private question keeps its search at home.
      {call("invoice rules"), "what did my accountant say about the invoice", true, false, false, Verdict::kRefuse,
       "TOOL_BLOCKED: 'web_search' not sent — private"},
      {call("rust release notes"), "question", true, false, false, Verdict::kSend, ""},
      // Vault passages found: only a time-sensitive search may go, and only
      // with the user's consent while the prompt holds them.
      {call("zephyrcode project budget"), "question", true, true, true, Verdict::kRefuse,
       "TOOL_BLOCKED: 'web_search' not sent — vault"},
      {call("zephyrcode latest news today"), "question", true, true, true, Verdict::kAskConsent, ""},
      {call("zephyrcode latest news today"), "question", false, true, true, Verdict::kRefuse,
       "TOOL_BLOCKED: 'web_search' not sent — switched_off"},
      {call("zephyrcode latest news today"), "question", true, true, false, Verdict::kSend, ""},
      // Other tools are not the policy's business.
      {{"vault_search", json::Value()}, "question", false, true, true, Verdict::kSend, ""},
  };
  for (const Case& c : cases) {
    ModelRequest request;
    request.corrected_query = c.question;
    request.web_switch = c.web_switch;
    request.vault_had_passages = c.vault_had_passages;
    request.prompt_has_vault_passages = c.prompt_has_vault_passages;
    const ModelWebSearch judged = judge_model_web_search(c.call, request);
    // The failure text prints the arguments, as the cases have no names.
    EXPECT_EQ(judged.verdict, c.verdict) << c.call.args.dump();
    EXPECT_EQ(judged.refusal, c.refusal) << c.call.args.dump();
  }
}

}  // namespace
}  // namespace kestro::query
