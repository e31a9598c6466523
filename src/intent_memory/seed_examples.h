// The built-in intent examples that intent memory starts from, and which of
// them a database still lacks. Pure, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::intent_memory {

// One built-in example: a query and the intent it stands for.
struct SeedExample {
  std::string_view query;
  std::string_view intent;
  friend bool operator==(const SeedExample&, const SeedExample&) = default;
};

inline constexpr std::string_view kChat = "Chat";
inline constexpr std::string_view kSearch = "Search";

// The built-in examples, in the order seeding inserts them: 48 "Chat", then
// 20 "Search".
inline constexpr std::size_t kSeedExampleCount = 68;
extern const std::array<SeedExample, kSeedExampleCount> SEED_EXAMPLES;

// The seed examples whose query text is not byte-for-byte one of the stored
// seed texts (the intent is not compared), in built-in order, as pointers
// into `seeds`.
std::vector<const SeedExample*> collect_missing_seed_examples(std::span<const SeedExample> seeds,
                                                              std::span<const std::string> stored_texts);

}  // namespace kestro::intent_memory
