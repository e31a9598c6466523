// One row of cr-sqlite's change view `crsql_changes` as it travels between
// workstations (a `ChangeRow` JSON object), built on the sending side from a
// query row and read back on the receiving side into the nine values it
// binds to one insert into `crsql_changes`. The form of the "val" member is
// described in docs/sync-change-rows.md. Pure; any thread may call these.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "db/sqlite.h"

namespace kestro::crsql {

// The sender's row, read by the column names table, pk, cid, val,
// col_version, db_version, site_id, cl and seq. Never fails: a column that is
// missing or holds a value of a type its member does not take gives "" or 0
// (pk and site_id take a blob or a text, written as lower-case hex). The
// object's members are written in ascending byte order of their names, so
// its text begins with "cid" and ends with "val".
json::Value crsql_change_from_row(const db::Row& row);

// The "val" member of a change: a TEXT value as a JSON string, NULL as null,
// and every other value as a one-member object that keeps its type and
// content: {"int":-7}, {"real":0.1} ({"real":"inf"} or {"real":"-inf"} for
// the infinities), {"blob":"00ff"}, and {"text_hex":"c328"} for a TEXT value
// that is not valid UTF-8 (JSON strings cannot carry its bytes).
json::Value change_value_to_json(const db::Value& value);

// The receiving side's reading of "val": a string binds as TEXT, the tagged
// objects above as their own type; null, a missing member and anything else
// (an older peer's form included) bind as NULL.
db::Value change_value_from_json(const json::Value& val);

// The nine values of one change as the receiving side binds them, in the
// column order of the insert.
struct CrsqlChange {
  std::string table;
  db::Blob pk;
  std::string cid;
  db::Value val;
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  db::Blob site_id;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
  friend bool operator==(const CrsqlChange&, const CrsqlChange&) = default;
};

// One element of a sync request's "changes", read member by member by exact
// key. Never fails: a missing member or one of another JSON type gives "",
// an empty blob (also for hex of odd length or with a non-hex digit), 0
// (also for a number with a fraction or beyond the signed 64-bit range) or
// NULL; an element that is not an object reads as if every member were
// missing.
CrsqlChange crsql_change_from_json(const json::Value& element);

}  // namespace kestro::crsql
