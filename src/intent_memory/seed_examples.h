// The built-in intent examples that intent memory starts from, and which of
// them a database still lacks. Pure, callable from any thread.
#pragma once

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

// The seed examples whose query text is not byte-for-byte one of the stored
// seed texts (the intent is not compared), in built-in order, as pointers
// into `seeds`.
std::vector<const SeedExample*> collect_missing_seed_examples(
    std::span<const SeedExample> seeds, std::span<const std::string> stored_texts);

}  // namespace kestro::intent_memory
