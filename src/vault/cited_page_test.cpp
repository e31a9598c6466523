/*
 * Runs the two pure steps behind a citation's page through tables of inputs: the parser of the
 * stored page starts, then the choice of the page that holds most of the matched words. The inputs
 * are literals, so no database is needed, and a failing row prints its stored text or its name.
 */
#include "vault/cited_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro::vault {
namespace {

// Offsets must rise strictly, so an equal pair such as 0, 0 is refused like a falling one. A page
// must fit 32 bits: 4294967295 passes, one more does not. An empty array is a valid empty list,
// not nothing.
TEST(CitedPage, StoredPageStartsReadOnlyInTheirOwnShape) {
  struct Case {
    std::string stored;
    std::optional<std::vector<PageStart>> expected;
  };
  const std::vector<Case> cases = {
      {"[[0,1],[15,2]]", std::vector<PageStart>{{0, 1}, {15, 2}}},
      {"[]", std::vector<PageStart>{}},
      {"[[0,4294967295]]", std::vector<PageStart>{{0, 4294967295u}}},
      {"[[0,4294967296]]", std::nullopt},
      {"[[0,1],[0,2]]", std::nullopt},
      {"[[9,1],[3,2]]", std::nullopt},
      {"[[0,-1]]", std::nullopt},
      {"[[-1,1]]", std::nullopt},
      {"[[0,1.5]]", std::nullopt},
      {"[[0]]", std::nullopt},
      {"[[0,1,2]]", std::nullopt},
      {"{\"0\":1}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_page_starts(c.stored), c.expected) << c.stored;
}

TEST(CitedPage, ThePageHoldingMostOfTheDistinctWordsFirstOfEquals) {
  const std::vector<PageStart> four = {{0, 1}, {100, 2}, {200, 3}, {300, 4}};
  struct Case {
    std::string name;
    std::vector<PageStart> starts;
    std::vector<std::vector<std::size_t>> words;
    std::optional<std::uint32_t> page;
  };
  // In "repeats count once" page 1 has five matches of a single word and scores 1, while page 3
  // has two words and scores 2.
  const std::vector<Case> cases = {
      {"nothing matched", four, {{}, {}}, std::nullopt},
      {"no words", four, {}, std::nullopt},
      {"no page starts", {}, {{5}}, std::nullopt},
      {"one word on page 3", four, {{250}}, 3},
      {"at a page's first byte", four, {{200}}, 3},
      {"a title word on page 1, both on page 3", four, {{3, 210}, {220}}, 3},
      {"repeats count once", four, {{1, 5, 9, 13, 17}, {260}, {270}}, 3},
      {"equal counts: the first page", four, {{150}, {350}}, 2},
      {"before the first start: the first page", {{10, 6}, {40, 7}}, {{2}, {3}, {45}}, 6},
      {"a carried tail's page before the chunk's own", {{0, 2}, {120, 3}}, {{50}}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(page_of_matched_words(c.starts, c.words), c.page) << c.name;
}

}  // namespace
}  // namespace kestro::vault
