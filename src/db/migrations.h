// The schema of the application database: a fixed, built-in list of numbered
// forward migrations and the run that applies the ones a file lacks.
//
// Each applied migration is recorded in the bookkeeping table with the
// SHA-384 digest of its script. A run refuses, before applying anything
// later, a recorded migration that failed half-way, a recorded version this
// build does not know (a file from a newer build) and a recorded migration
// whose script has changed since. Each migration commits together with its
// bookkeeping row, so it is never recorded without its effect.
//
// The run is meant for one connection at start-up, before anything else uses
// the file; it takes no lock beyond its transactions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::db {

struct Migration {
  std::int64_t version = 0;
  std::string_view description;
  // One or more statements separated by ";", run in order.
  std::string_view script;
};

inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// Versions 1 to 28 in ascending order.
std::span<const Migration> schema_migrations();

// SHA-384 of the script's exact bytes (48 bytes).
std::vector<std::uint8_t> migration_checksum(std::string_view script);

// Applies every migration of the built-in list not yet recorded.
Status run_schema_migrations(Connection& connection);

// The same run over any ascending list (tests stop at a version by passing a
// prefix of schema_migrations()).
Status run_migrations(Connection& connection, std::span<const Migration> migrations);

}  // namespace kestro::db
