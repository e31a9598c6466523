/*
 * Checks collect_missing_seed_examples against a three-entry list of its own, so the expectations
 * do not depend on the built-in table.
 */
#include "intent_memory/seed_examples.h"

#include <gtest/gtest.h>

namespace kestro::intent_memory {
namespace {

const SeedExample kSeeds[] = {
    {"what is the weather", "live_data"},
    {"hello", "small_talk"},
    {"find my invoice", "vault_search"},
};

// Reduces the pointers to their texts, so one comparison covers both the content and the order of
// the result.
std::vector<std::string_view> queries(const std::vector<const SeedExample*>& kept) {
  std::vector<std::string_view> out;
  for (const auto* seed : kept) out.push_back(seed->query);
  return out;
}

TEST(MissingSeedExamples, KeepsSeedsWhoseTextIsNotStored) {
  EXPECT_EQ(queries(collect_missing_seed_examples(kSeeds, {})),
            (std::vector<std::string_view>{"what is the weather", "hello", "find my invoice"}));

  // Only the exact text counts: case, blanks and the label play no part.
  const std::vector<std::string> stored = {"hello", "Find my invoice", "what is the weather ", "vault_search"};
  const auto kept = collect_missing_seed_examples(kSeeds, stored);
  EXPECT_EQ(queries(kept), (std::vector<std::string_view>{"what is the weather", "find my invoice"}));
  // Comparing addresses catches a returned copy, which the text comparison above would let
  // through.
  EXPECT_EQ(kept[0], &kSeeds[0]);  // points into the built-in list

  // The stored texts are in another order than the seeds, which must make no difference.
  const std::vector<std::string> all = {"find my invoice", "hello", "what is the weather"};
  EXPECT_TRUE(collect_missing_seed_examples(kSeeds, all).empty());
}

}  // namespace
}  // namespace kestro::intent_memory
