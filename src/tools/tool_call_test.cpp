/*
 * Covers reading a single call, scanning a whole reply for blocks, and listing the tools. The
 * reader tests compare full values or the start of the error text, while most block tests only
 * count the calls that survive. The list test depends on the real tool table, so a change to its
 * size or its sensitive entries must be matched here.
 */
#include "tools/tool_call.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestro::tools {
namespace {

// Builds an expected value for the tables; args must be valid JSON, as the parse result is
// dereferenced without a check.
ToolCall call(std::string id, std::string_view args) { return ToolCall{std::move(id), *json::parse(args)}; }

TEST(ToolCallReader, ObjectAndArrayForms) {
  const struct {
    std::string_view text;
    ToolCall expected;
  } cases[] = {
      {R"({"id":"web_search","args":{"q":"x"}})", call("web_search", R"({"q":"x"})")},
      {R"({"args":[1,2],"note":{"a":[true]},"id":"vault_search"})", call("vault_search", "[1,2]")},
      {R"({"id":"system_health","args":null})", call("system_health", "null")},
      {R"(["web_search",{"q":"x"}])", call("web_search", R"({"q":"x"})")},
      {" \n{\"id\":\"vault_lock\",\"args\":{}}\t", call("vault_lock", "{}")},
  };
  for (const auto& c : cases) {
    auto read = deserialize_tool_call(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(ToolCallReader, Refusals) {
  const struct {
    std::string_view text;
    std::string_view error_start;
  } cases[] = {
      {R"({"tool":"web_search","args":{}})", "missing field `id`"},
      {R"({"id":"web_search"})", "missing field `args`"},
      {R"({"id":"a","args":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":5,"args":{}})", "invalid type: integer `5`, expected a string"},
      {R"(["web_search"])", "invalid length 1, expected struct ToolCall with 2 elements"},
      {R"("web_search")", "invalid type: string \"web_search\", expected struct ToolCall"},
      {R"({"id":"a","args":1} {"id":"b","args":2})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_tool_call(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the beginning is compared, so a message may carry more detail after it.
    EXPECT_EQ(read.error().message.substr(0, c.error_start.size()), c.error_start) << c.text;
  }
  // An array with a third element is refused too; its message is left open.
  EXPECT_FALSE(deserialize_tool_call(R"(["a",{},3])").has_value());
}

TEST(ToolBlocks, UnreadableBlocksAreDropped) {
  // The second block closes before args has a value, so its body is not valid JSON and only the
  // first block yields a call.
  const std::string reply =
      "Let me look.\n```tool\n{\"id\":\"web_search\",\"args\":{\"query\":\"weather\"}}\n```\n"
      "and then\n```tool\n{\"id\":\"vault_search\",\"args\":\n```\ndone";
  const auto calls = parse_tool_calls(reply);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], call("web_search", R"({"query":"weather"})"));
}

TEST(ToolBlocks, ScanRules) {
  const struct {
    std::string_view reply;
    std::size_t count;
  } cases[] = {
      {"no blocks at all", 0},
      {"```tool [\"a\",1]``` ```tool\u00a0[\"b\",2]\u2003```", 2},  // Unicode blanks trimmed
      {"```tool json\n[\"a\",1]\n```", 0},                          // text after the mark
      {"```tool [\"a\",1]``` ```tool [\"b\",2]", 1},                // never closed: ignored
      {"```tool [\"a\",\"```\"]``` ```tool [\"b\",2]```", 1},       // the first fence closes
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_calls(c.reply).size(), c.count) << c.reply;
}

TEST(ToolList, ThreeMembersPerTool) {
  const json::Array list = collect_tool_specs(tool_specs());
  ASSERT_EQ(list.size(), 8u);
  std::set<std::string> sensitive;
  for (const auto& entry : list) {
    ASSERT_EQ(entry.size(), 3u);
    // The flag is dereferenced directly, so every entry must hold a real boolean.
    if (*entry["sensitive"].as_bool()) sensitive.insert(std::string(*entry["id"].as_str()));
  }
  EXPECT_EQ(sensitive, (std::set<std::string>{"fs_read", "fs_write", "vault_lock"}));

  ToolSpecTable one;
  // A table with one entry fixes the exact JSON text. Members come out in name order although id
  // is set first, and the other parts of the spec do not appear.
  one.emplace("vault_lock", ToolSpec{"vault_lock", "Lock the knowledge vault.", {}, 0, true});
  EXPECT_EQ(json::Value(collect_tool_specs(one)).dump(),
            R"([{"description":"Lock the knowledge vault.","id":"vault_lock","sensitive":true}])");
}

}  // namespace
}  // namespace kestro::tools
