// The `config` table: text keys and text values. This is the only code that
// runs SQL on the table; the configuration store (sealing, the UI commands)
// and the vector index's settings sit on it.
//
// The one rule kept here for every writer: a key whose name marks a secret
// (see is_secret_config_key) is stored only in the sealed form ("ENC:..."),
// so no module can put a secret in the clear by writing the table directly.
//
// Blocking: each call runs one statement on the given connection (or on a
// connection from the pool for the pool forms); callers may block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace kestro::config {

inline constexpr std::string_view kSealedPrefix = "ENC:";

// Whether the key names a secret: its name, lower-cased with the full
// Unicode mapping, ends in "_token", "_key", "_secret", "_password" or
// "_credential".
bool is_secret_config_key(std::string_view key);
// Whether a stored value is in the sealed form (the exact prefix "ENC:").
bool is_sealed_value(std::string_view value);

struct ConfigRow {
  std::string key;
  std::string value;
};

// The stored value of `key` as it is in the table, nothing when there is no
// row.
Result<std::optional<std::string>> read_config_row(db::Connection& connection, std::string_view key);
Result<std::optional<std::string>> read_config_row(const db::DbPool& pool, std::string_view key);

// A plain setting that holds a positive whole number (a limit); `fallback`
// when the row is missing or cannot be read, or its value is anything else.
std::uint64_t read_config_count(const db::DbPool& pool, std::string_view key, std::uint64_t fallback);

// Inserts or replaces the row, setting updated_at. Refuses a secret key whose
// value is not sealed, writing nothing.
Status write_config_row(db::Connection& connection, std::string_view key, std::string_view stored_value);
Status write_config_row(const db::DbPool& pool, std::string_view key, std::string_view stored_value);

// Stores the value only when the key has no row or an empty value; a
// non-empty stored value is left as it is. Same rule for secret keys.
Status write_config_row_unless_set(const db::DbPool& pool, std::string_view key, std::string_view stored_value);
// Deletes the row of `key`; nothing to do when there is none.
Status delete_config_row(const db::DbPool& pool, std::string_view key);

// Every row as stored, in the table's order.
Result<std::vector<ConfigRow>> list_config_rows(db::Connection& connection);
Result<std::vector<ConfigRow>> list_config_rows(const db::DbPool& pool);

}  // namespace kestro::config
