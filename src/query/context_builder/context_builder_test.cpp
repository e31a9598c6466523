#include "query/context_builder/context_builder.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace kestro::query {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string piece(std::string_view name, std::string_view text) {
  return "\n### " + std::string(name) + "\n" + std::string(text) + "\n";
}

std::vector<log::Record> records_at(const log::CaptureSink& sink, log::Level level) {
  std::vector<log::Record> out;
  for (log::Record& r : sink.records()) {
    if (r.level == level) out.push_back(std::move(r));
  }
  return out;
}

// The allowance each segment got, read from its "truncated" record.
std::vector<std::size_t> truncation_allowances(const log::CaptureSink& sink) {
  std::vector<std::size_t> out;
  for (const log::Record& r : records_at(sink, log::Level::kInfo)) {
    const auto at = r.message.find("(budget ~");
    out.push_back(std::stoul(r.message.substr(at + 9)));
  }
  return out;
}

TEST(BuildContext, WorkedSharesTable) {
  struct Case {
    std::vector<std::uint8_t> priorities;
    std::size_t budget;
    std::vector<std::size_t> allowances;
  };
  const Case cases[] = {
      {{1}, 2596, {2198}},
      {{1}, 6692, {5680}},
      {{1, 2, 3}, 2596, {1095, 543, 543}},
      {{1, 2, 3}, 6692, {2836, 1414, 1414}},
      {{1, 2}, 2596, {1463, 727}},
      {{1, 2}, 6692, {3784, 1888}},
  };
  for (const Case& c : cases) {
    // Content without white space is cut at the limit and marked, one token
    // over the allowance, so no carry reaches the next segment.
    std::vector<ContextSegment> segments;
    for (const std::uint8_t p : c.priorities) {
      segments.push_back({"S" + std::to_string(p), repeat("x", 100000), p});
    }
    log::CaptureScope capture;
    const std::string context = build_context(c.budget, std::move(segments));
    EXPECT_EQ(truncation_allowances(capture.sink()), c.allowances) << c.budget;
    std::string expected;
    std::size_t used = 0;
    for (std::size_t i = 0; i < c.priorities.size(); ++i) {
      expected += piece("S" + std::to_string(c.priorities[i]), repeat("x", c.allowances[i] * 4) + "…");
      used += c.allowances[i] + 1 + 8;
    }
    EXPECT_EQ(context, expected);
    const auto debug = records_at(capture.sink(), log::Level::kDebug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].message, "[ContextBuilder] Assembled " + std::to_string(c.priorities.size()) + " segment(s), ~" +
                                    std::to_string(used) + " tokens / " + std::to_string(c.budget) + " budget");
  }
}

TEST(BuildContext, LongVaultContextIsCutAtTheLastWhiteSpace) {
  std::string content = repeat("a", 10000);
  content[5000] = ' ';
  content[8790] = '\n';
  content[8792] = ' ';  // just past the 8792-byte limit
  log::CaptureScope capture;
  const std::string context = build_context(kCpuContextBudget, {{std::string(kVaultContext), content, 1}});
  const std::string kept = content.substr(0, 8790) + "…";
  EXPECT_EQ(context, piece(kVaultContext, kept));
  EXPECT_EQ(capture.sink().text(),
            "[ContextBuilder] 'VAULT_CONTEXT' truncated 10000 → 8793 chars (budget ~2198 tokens)\n"
            "[ContextBuilder] Assembled 1 segment(s), ~2207 tokens / 2596 budget\n");
}

TEST(BuildContext, OrderAndCarry) {
  // Sorted by priority; equal priorities keep the order they were added in.
  std::vector<ContextSegment> segments = {
      {"PAST_SESSIONS", "three", 3},
      {"VAULT_CONTEXT", "one", 1},
      {"WEB_RESULTS", "two", 2},
      {"SYSTEM_AND_COMMUNICATION_CONTEXT", "one again", 1},
  };
  EXPECT_EQ(build_context(kCpuContextBudget, std::move(segments)),
            piece("VAULT_CONTEXT", "one") + piece("SYSTEM_AND_COMMUNICATION_CONTEXT", "one again") +
                piece("WEB_RESULTS", "two") + piece("PAST_SESSIONS", "three"));

  // A 100-byte priority-1 block uses 25 of its 1463 tokens; the rest goes to
  // the priority-2 block: 727 + 1438.
  log::CaptureScope capture;
  const std::string context = build_context(
      kCpuContextBudget, {{"WEB_RESULTS", repeat("y", 100000), 2}, {"VAULT_CONTEXT", repeat("v", 100), 1}});
  EXPECT_EQ(truncation_allowances(capture.sink()), std::vector<std::size_t>{2165});
  EXPECT_EQ(context, piece("VAULT_CONTEXT", repeat("v", 100)) + piece("WEB_RESULTS", repeat("y", 2165 * 4) + "…"));
}

TEST(BuildContext, WhatNoLongerFitsIsCutOrSkipped) {
  // Priority 0 takes the whole budget (100 - 8 = 92 tokens) for each block;
  // the first uses `first_tokens` + 8 of it.
  const std::string words = repeat("word ", 100);  // 500 bytes
  struct Case {
    std::size_t first_tokens;
    std::string expected_second;  // empty: skipped
  };
  const Case cases[] = {
      {73, ""},                             // 19 left: skipped
      {72, repeat("word ", 15) + "word…"},  // 20 left: cut to 80 bytes
  };
  for (const Case& c : cases) {
    const std::string first = repeat("f", c.first_tokens * 4);
    log::CaptureScope capture;
    const std::string context =
        build_context(100, {{"FIRST", first, 0}, {"SECOND", words, 0}, {"THIRD", "never read", 0}});
    std::string expected = piece("FIRST", first);
    if (!c.expected_second.empty()) expected += piece("SECOND", c.expected_second);
    EXPECT_EQ(context, expected);
    const auto warnings = records_at(capture.sink(), log::Level::kWarn);
    if (c.expected_second.empty()) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message,
                "[ContextBuilder] Skipping segment 'SECOND' — context window full (81/100 tokens used)");
      EXPECT_EQ(warnings[0].target, "kestro_desktop::context_builder");
    } else {
      EXPECT_TRUE(warnings.empty());
      EXPECT_THAT(capture.sink().text(), HasSubstr("Assembled 2 segment(s), ~109 tokens / 100 budget"));
    }
    EXPECT_THAT(capture.sink().text(), ::testing::Not(HasSubstr("THIRD")));
  }
}

TEST(BuildContext, EmptyAndZeroAllowance) {
  log::CaptureScope capture;
  EXPECT_EQ(build_context(kCpuContextBudget, {}), "");
  EXPECT_EQ(capture.sink().text(), "[ContextBuilder] Assembled 0 segment(s), ~0 tokens / 2596 budget\n");
  // A minimal share below the 8-token overhead leaves an allowance of 0.
  EXPECT_EQ(build_context(9, {{"TINY", "some text", 7}}), piece("TINY", "…"));
}

TEST(TruncateToTokens, Table) {
  struct Case {
    std::string text;
    std::size_t tokens;
    std::string expected;
  };
  const Case cases[] = {
      {"abcdefgh", 2, "abcdefgh"},     // exactly tokens × 4 bytes: whole, no mark
      {"abcdefghi", 2, "abcdefgh…"},   // no white space: cut at the limit
      {"abc defghi", 2, "abc…"},       // the white space itself goes
      {"abcdefg hij", 2, "abcdefg…"},  // white space right at the cut
      {"aéé", 1, "aé…"},               // a character is never split
      {"ab\u00A0cdef", 1, "ab…"},      // Unicode white space counts
      {" abcdefgh", 1, "…"},           // white space at the start
      {"abc", 0, "…"},                 // a limit of 0
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_to_tokens(c.text, c.tokens), c.expected) << c.text << " / " << c.tokens;
  }
}

}  // namespace
}  // namespace kestro::query
