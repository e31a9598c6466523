/*
 * Checks matching, formatting and keyword splitting on small literal inputs. Tables of cases drive
 * the matching and keyword tests, and each failure prints the input that caused it. The entry
 * tests build JSON values from text, then follow them from matching into formatting, as a caller
 * would chain the two.
 */
#include "query/context/prompt_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::query {
namespace {

using ::testing::ElementsAre;

// Unwraps the parse result without a check of its own, so the texts given here must be valid JSON.
json::Value entry(std::string_view text) { return json::parse(text).value(); }

TEST(KnowledgeEntries, MatchByStoredKeywordOrLowerCasedTitle) {
  struct Case {
    std::string entry;
    std::string query;
    bool matches;
  };
  // The two "backup" cases differ only in the keyword's case, showing that keywords are not
  // lower-cased, while the "Knowledge VAULT" case shows that titles are. The array and the empty
  // object show that an entry without the expected members simply does not match.
  const std::vector<Case> cases = {
      {R"({"title":"Vault","keywords":["backup"]})", "how do i backup?", true},
      {R"({"title":"Vault","keywords":["Backup"]})", "how do i backup?", false},  // keywords as stored
      {R"({"title":"Knowledge VAULT","keywords":[]})", "what is the knowledge vault", true},
      {R"({"title":"Über Uns"})", "über uns bitte", true},
      {R"({"title":"Planning","keywords":[""]})", "anything", true},  // empty keyword
      {R"({"title":"","keywords":["zzz"]})", "anything", true},       // empty title
      {R"({"title":5,"keywords":"vault"})", "vault", false},          // other types
      {R"({"keywords":[3,null,"chat"]})", "open chat", true},
      {R"(["vault"])", "vault", false},
      {R"({})", "vault", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(knowledge_entry_matches(entry(c.entry), c.query), c.matches) << c.entry;
  }
}

TEST(KnowledgeEntries, KeptInOrderAndFormatted) {
  const std::vector<json::Value> entries = {
      entry(R"({"title":"Chat","content":"Ask anything.","keywords":["chat"]})"),
      entry(R"({"content":"Untitled text.","keywords":["vault"]})"),
      entry(R"({"title":"Numbers","content":12,"keywords":["vault"]})"),
      entry(R"({"title":"Vault","content":"Your files."})"),
  };
  // Entries 1 and 2 match by the keyword "vault" and entry 3 by its title. Entry 2 is kept
  // although its content is a number, because matching does not look at the content.
  const auto kept = collect_matching_knowledge_entries(entries, "my vault");
  // Comparing addresses proves that the result points into the vector instead of at copies.
  ASSERT_THAT(kept, ElementsAre(&entries[1], &entries[2], &entries[3]));
  // No title gives the built-in title; a content that is not text is skipped.
  EXPECT_THAT(format_knowledge_entries(kept),
              ElementsAre("**KESTRO Information**\n\nUntitled text.", "**Vault**\n\nYour files."));
  // The vector of values selects the other overload. "Chat" appears this time because formatting
  // does no matching.
  EXPECT_THAT(
      format_knowledge_entries(entries),
      ElementsAre("**Chat**\n\nAsk anything.", "**KESTRO Information**\n\nUntitled text.", "**Vault**\n\nYour files."));
  EXPECT_TRUE(collect_matching_knowledge_entries(entries, "weather").empty());
}

TEST(ListLines, DocumentNamesAndCitedChunks) {
  const std::vector<std::string> names = {"a.pdf", "Ärger.docx"};
  EXPECT_THAT(format_string_items(names), ElementsAre("- a.pdf", "- Ärger.docx"));
  // An unusual id and an empty text still give a block, and its trailing space stays.
  const std::vector<CitedChunk> chunks = {{42, "Revenue rose."}, {-1, ""}};
  EXPECT_THAT(format_cited_chunks(chunks), ElementsAre("[[42]] Revenue rose.", "[[-1]] "));
}

TEST(QueryKeywords, ShortWordsAndStopWordsDropped) {
  struct Case {
    std::string query;
    std::vector<std::string> keywords;
  };
  // In the third case "2024's" splits into "2024" and "s", and "q3_report" into "q3" and "report";
  // "s" and "q3" are too short to keep. In the fifth, "x²" has 3 bytes and "½½" has 4, so both
  // pass, while "ab" has 2 and fails.
  const std::vector<Case> cases = {
      {"what is the capital of france", {"capital", "france"}},
      {"who did what, when, where and which? does this were from with his her how was are for", {}},
      {"vault-backup: 2024's q3_report", {"vault", "backup", "2024", "report"}},
      {"ärger über öl", {"ärger", "über", "öl"}},  // bytes, not letters: "öl" is 3 bytes
      {"x² ½½ ab", {"x²", "½½"}},
      {"vault vault", {"vault", "vault"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_query_keywords(c.query), c.keywords) << c.query;
  }
  // Direct calls reach words that splitting a lower-cased query would not produce, such as "The".
  EXPECT_TRUE(is_query_keyword("capital"));
  EXPECT_FALSE(is_query_keyword("of"));
  EXPECT_FALSE(is_query_keyword("the"));
  EXPECT_TRUE(is_query_keyword("The"));  // stop words compare byte for byte
  EXPECT_FALSE(is_query_keyword(""));
}

}  // namespace
}  // namespace kestro::query
