/*
 * Runs the SQL for the `config` table and guards its writes. The two write paths test the key's
 * name and the value's prefix before they touch the table, so a refused value never reaches a
 * statement; reads hand back the stored text unopened. The pool forms borrow a connection for one
 * call, and those with a connection form pass the work on to it.
 */
#include "config/config_table.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace kestro::config {
namespace {

// Written in lower case because the key is lower-cased before the comparison. The underscore is
// part of the match: "sync_key" is secret, "apikey" is not.
constexpr std::string_view kSecretSuffixes[] = {"_token", "_key", "_secret", "_password", "_credential"};

constexpr std::string_view kSelectValueSql = "SELECT value FROM config WHERE key = ?1";
// An existing row is updated in place, not deleted and inserted again; updated_at is set on both
// paths.
constexpr std::string_view kUpsertSql =
    "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";
// The WHERE belongs to the update alone. With no row the value is inserted, a stored '' is
// replaced, and a stored "abc" stays while the statement still succeeds.
constexpr std::string_view kInsertUnlessSetSql =
    "INSERT INTO config (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP "
    "WHERE config.value = ''";
// Has no ORDER BY, so a caller that needs an order must sort.
constexpr std::string_view kSelectAllSql = "SELECT key, value FROM config";
constexpr std::string_view kDeleteSql = "DELETE FROM config WHERE key = ?1";

}  // namespace

bool is_secret_config_key(std::string_view key) {
  std::string lower;
  // The root locale keeps the answer the same on every machine: Turkish rules would turn the "I"
  // of "MY_CREDENTIAL" into a dotless one, and the suffix would no longer match.
  icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (std::string_view suffix : kSecretSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  return false;
}

bool is_sealed_value(std::string_view value) { return value.starts_with(kSealedPrefix); }

Result<std::optional<std::string>> read_config_row(db::Connection& connection, std::string_view key) {
  KESTRO_TRY(auto row, connection.query_one(kSelectValueSql, key));
  // A missing row is a success with nothing in it; only a database failure is an error.
  if (!row) return std::optional<std::string>();
  KESTRO_TRY(std::string value, row->text("value"));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> read_config_row(const db::DbPool& pool, std::string_view key) {
  KESTRO_TRY(auto connection, pool.acquire());
  return read_config_row(connection.get(), key);
}

std::uint64_t read_config_count(const db::DbPool& pool, std::string_view key, std::uint64_t fallback) {
  auto stored = read_config_row(pool, key);
  if (!stored || !*stored) return fallback;
  const std::string& text = **stored;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" gives 12, while "12 ", "-3", "0", an empty text and a
  // number too large for 64 bits give the fallback.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

Status write_config_row(db::Connection& connection, std::string_view key, std::string_view stored_value) {
  if (is_secret_config_key(key) && !is_sealed_value(stored_value)) {
    return fail(fmt::format("the setting {} holds a secret and is stored only sealed", key));
  }
  KESTRO_TRY_STATUS(connection.execute(kUpsertSql, key, stored_value));
  return ok();
}

Status write_config_row(const db::DbPool& pool, std::string_view key, std::string_view stored_value) {
  KESTRO_TRY(auto connection, pool.acquire());
  return write_config_row(connection.get(), key, stored_value);
}

Status write_config_row_unless_set(const db::DbPool& pool, std::string_view key, std::string_view stored_value) {
  // Repeats the check of write_config_row because this path runs its own statement and does not go
  // through that function.
  if (is_secret_config_key(key) && !is_sealed_value(stored_value)) {
    return fail(fmt::format("the setting {} holds a secret and is stored only sealed", key));
  }
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kInsertUnlessSetSql, key, stored_value));
  // Success does not tell whether the value was stored or an existing one was kept.
  return ok();
}

Status delete_config_row(const db::DbPool& pool, std::string_view key) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kDeleteSql, key));
  return ok();
}

Result<std::vector<ConfigRow>> list_config_rows(db::Connection& connection) {
  KESTRO_TRY(const std::vector<db::Row> rows, connection.query(kSelectAllSql));
  std::vector<ConfigRow> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    // One row that cannot be read fails the whole listing; no partial list is returned.
    KESTRO_TRY(std::string key, row.text("key"));
    KESTRO_TRY(std::string value, row.text("value"));
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

Result<std::vector<ConfigRow>> list_config_rows(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  return list_config_rows(connection.get());
}

}  // namespace kestro::config
