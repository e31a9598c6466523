// Answers about the assistant itself and about what the vault holds, without
// a model: the vault's inventory (its counts from the vault module) for
// questions that ask what it contains, else the product-knowledge entries
// cached in the settings, else the built-in product text. Blocking (the
// database); never fails: a failing statement counts as its empty result.
#pragma once

#include <string>
#include <string_view>

#include "db/pool.h"

namespace kestro::query {

// The model label of both stored rows.
inline constexpr std::string_view kGroundTruthLabel = "GROUND_TRUTH";
inline constexpr std::string_view kEmptyVaultAnswer =
    "Your vault is currently empty. Add documents via the Vault panel to get started.";

// The answer to a ground-truth question: `lowered_query` is the corrected
// query lower-cased.
std::string answer_ground_truth(const db::DbPool& pool, std::string_view lowered_query);

// The vault's inventory: live documents, one line per indexed folder and per
// connector source, then the chunk and embedding totals. When the vault's
// counters cannot be read it answers as for an empty vault.
std::string vault_inventory_answer(const db::DbPool& pool);

// A folder's name in the inventory: its last component as stored (either
// separator, trailing separators ignored); the whole path when it has none
// (a drive root, a path ending in "..").
std::string folder_display_name(std::string_view path);

// The built-in product text: its sections, then one line break.
std::string builtin_product_text();

}  // namespace kestro::query
