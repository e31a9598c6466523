// SQL functions of our own that every connection to the application
// database carries. SQLite's built-in lower() folds ASCII letters only, so
// a LIKE comparison between a lower-cased search word and lower(column)
// misses non-ASCII capitals; kestro_lower applies the same full Unicode
// lower-casing as text::to_lower, so both sides of such a comparison fold
// alike.
#pragma once

#include <string_view>

#include "base/result.h"

struct sqlite3;

namespace kestro::text {

// kestro_lower(x): NULL for NULL, otherwise the text of x lower-cased with
// the full Unicode mapping (deterministic, usable in indexes and triggers).
inline constexpr std::string_view kLowerFunctionName = "kestro_lower";

// Registers the functions above on one open connection; the pool calls it
// for every connection it opens. Fails with SQLite's message.
Status register_text_functions(sqlite3* handle);

}  // namespace kestro::text
