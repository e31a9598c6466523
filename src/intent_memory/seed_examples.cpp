#include "intent_memory/seed_examples.h"

#include <unordered_set>

namespace kestro::intent_memory {

std::vector<const SeedExample*> collect_missing_seed_examples(
    std::span<const SeedExample> seeds, std::span<const std::string> stored_texts) {
  const std::unordered_set<std::string_view> stored(stored_texts.begin(), stored_texts.end());
  std::vector<const SeedExample*> missing;
  for (const auto& seed : seeds) {
    if (!stored.contains(seed.query)) missing.push_back(&seed);
  }
  return missing;
}

}  // namespace kestro::intent_memory
