/*
 * Checks the refusal texts, the accepted value and the chat message against literal expectations.
 * The table-driven test feeds JSON text through verdict, which reduces a check to "ok" or the
 * refusal's message. The expectations rely on the rows that tool_specs returns, so a changed
 * limit, description or argument list there has to be followed here.
 */
#include "tools/tool_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::tools {
namespace {

// Arguments that do not parse are reported as a test failure; the check then goes on with a null
// value instead of reading a missing result.
std::string verdict(const std::string& id, const std::string& args) {
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  auto checked = validate_tool_call(ToolCall{id, parsed.value_or(json::Value())});
  return checked ? "ok" : checked.error().message;
}

// Builds the JSON through dump() so that text of any content stays a valid argument object.
std::string query_of(const std::string& text) { return json::Value(json::Object{{"query", text}}).dump(); }

// Where a case breaks two rules at once, the expected text shows which check runs first: fs_write
// with 70000 bytes of content is over its 65536 limit, yet the missing path is what gets reported.
TEST(ValidateToolCall, RefusalsInOrderAndLimitsInBytes) {
  const std::string too_long = "TOOL_ARG_TOO_LONG: arg 'query' for 'web_search' exceeds 500 chars.";
  struct Case {
    std::string id;
    std::string args;
    std::string expected;
  };
  std::string umlauts;
  // Fewer characters than the limit of 500 but more bytes, so this text is refused only if the
  // length is counted in bytes.
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";  // 300 characters, 600 bytes
  const std::vector<Case> cases = {
      {"fs_delete", R"({"path":"/x"})", "TOOL_UNKNOWN: 'fs_delete' is not a registered tool."},
      {"Web_Search", R"({"query":"q"})", "TOOL_UNKNOWN: 'Web_Search' is not a registered tool."},
      {"vault_search", R"("q")", "TOOL_SCHEMA_ERR: tool 'vault_search' requires argument 'query'."},
      {"vault_search", R"({"q":"x"})", "TOOL_SCHEMA_ERR: tool 'vault_search' requires argument 'query'."},
      {"vault_search", R"({"query":null})", "ok"},  // null is present
      {"web_search", query_of(std::string(500, 'a')), "ok"},
      {"web_search", query_of(std::string(501, 'a')), too_long},
      {"web_search", query_of(umlauts), too_long},
      // Every member counts, numbers are not measured, the first name in byte order is reported.
      {"web_search",
       R"({"query":"q","zeta":")" + std::string(501, 'z') + R"(","Alpha":")" + std::string(501, 'a') +
           R"(","n":12345})",
       "TOOL_ARG_TOO_LONG: arg 'Alpha' for 'web_search' exceeds 500 chars."},
      // Required arguments before lengths, in table order.
      {"fs_write", R"({"content":")" + std::string(70000, 'c') + R"("})",
       "TOOL_SCHEMA_ERR: tool 'fs_write' requires argument 'path'."},
      {"fs_write", R"({"path":"a"})", "TOOL_SCHEMA_ERR: tool 'fs_write' requires argument 'content'."},
      {"system_health", "null", "ok"},
      {"vault_stats", R"({"anything":")" + std::string(100000, 'x') + R"("})", "ok"},  // no limit
  };
  // The failure output shows just the first 60 characters of the arguments, as some cases carry up
  // to 100000 bytes.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.id, c.args), c.expected) << c.id << " " << c.args.substr(0, 60);
}

// Compares the whole value, so a field that validate_tool_call forgets to copy from the call or
// the row fails the test.
TEST(ValidateToolCall, AnAcceptedCallCarriesItsRow) {
  const json::Value args = json::Object{{"path", "notes.txt"}, {"content", "hello"}};
  auto checked = validate_tool_call(ToolCall{"fs_write", args});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(*checked,
            (ValidatedToolCall{
                "fs_write", args, "Write content to a file (vault-sandboxed).", {"path", "content"}, 65536, true}));
  // A tool without required arguments accepts null, and the null is handed on unchanged instead of
  // becoming an empty object.
  auto health = validate_tool_call(ToolCall{"system_health", json::Value()});
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->sensitive);
  EXPECT_TRUE(health->args.is_null());
}

TEST(ToolResultMessage, FailedAndSuccessfulResults) {
  ToolResult result = new_tool_result("web_search", "no results");
  EXPECT_EQ(result, (ToolResult{"web_search", "no results", false}));
  // The expected dump has content before role, although tool_result_message names role first, so
  // the text does not follow the order of construction.
  EXPECT_EQ(tool_result_message(result).dump(), R"({"content":"TOOL_ERROR[web_search]: no results","role":"tool"})");
  // Setting ok on a failed result is enough to change the prefix; the output is then placed on a
  // line of its own after the colon.
  result.ok = true;
  const json::Value message = tool_result_message(result);
  EXPECT_EQ(message["role"], json::Value("tool"));
  EXPECT_EQ(message["content"], json::Value("TOOL_RESULT[web_search]:\nno results"));
}

}  // namespace
}  // namespace kestro::tools
