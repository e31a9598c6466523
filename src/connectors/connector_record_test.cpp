/*
 * Checks the conversions around the connector record: rows to records, records to JSON, and JSON
 * to creation parameters and share credentials. All but one of the row tests build their rows by
 * hand, so they can hold value types a normal insert would not produce; the remaining one reads
 * through the migrated schema. Results are mostly compared as whole texts, which pins key order,
 * escaping and error wording. The tests share no state and can run in any order.
 */
#include "connectors/connector_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::connectors {
namespace {

using std::int64_t;
using std::string;

// Takes a result of any value type. A success yields a fixed text, so a case that expected an
// error fails with a readable difference and error() is not called on a result that holds a value.
string error_of(const auto& result) { return result.has_value() ? string("(no error)") : result.error().message; }

// The serializer appends, so it is given an empty string to get the record alone.
string written(const ConnectorRecord& record) {
  string out;
  serialize_connector_record(record, out);
  return out;
}

// NULL ends up in two ways, depending on the member: plain text members become "" while optional
// ones become null. The count becomes 0 and the status PENDING.
TEST(ConnectorRecord, RowWithNullsGivesAllTwelveKeysInOrder) {
  const db::Row nulls = {{"id", db::Null{}},
                         {"connector_type", db::Null{}},
                         {"display_name", db::Null{}},
                         {"credentials_json", db::Null{}},
                         {"root_path", db::Null{}},
                         {"sync_status", db::Null{}},
                         {"last_full_sync_at", db::Null{}},
                         {"last_sync_error", db::Null{}},
                         {"retry_count", db::Null{}},
                         {"next_retry_at", db::Null{}},
                         {"created_at", db::Null{}},
                         {"updated_at", db::Null{}}};
  const string expected = R"({"id":"","connector_type":"","display_name":"","credentials_json":null,"root_path":"",)"
                          R"("sync_status":"PENDING","last_full_sync_at":null,"last_sync_error":null,"retry_count":0,)"
                          R"("next_retry_at":null,"created_at":"","updated_at":""})";
  EXPECT_EQ(written(connector_record_from_row(nulls)), expected);
  // A row without any of the columns reads the same.
  EXPECT_EQ(written(connector_record_from_row(db::Row{})), expected);
}

// The empty row in the middle must neither be dropped nor move its neighbours: it gives a record
// with an empty id, and "a" stays third.
TEST(ConnectorRecord, OneRecordPerRowInOrder) {
  const std::vector<db::Row> rows = {{{"id", string("b")}, {"sync_status", string("FAILED")}},
                                     db::Row{},
                                     {{"id", string("a")}, {"retry_count", std::int64_t{2}}}};
  const auto records = collect_connector_records(rows);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, "b");
  EXPECT_EQ(records[0].sync_status, ConnectorSyncStatus::kFailed);
  EXPECT_EQ(records[1].id, "");
  EXPECT_EQ(records[2].id, "a");
  EXPECT_EQ(records[2].retry_count, 2);
}

// The first five cases return to their own text; the last five all fall back to PENDING. The
// integer 2 is among them to show that a number is not taken as an enumerator's position, although
// kComplete has the value 2.
TEST(ConnectorRecord, StatusTextsMatchExactly) {
  const struct {
    db::Value stored;
    string written;
  } cases[] = {
      {string("PENDING"), "PENDING"},   {string("SYNCING"), "SYNCING"},
      {string("COMPLETE"), "COMPLETE"}, {string("INCOMPLETE"), "INCOMPLETE"},
      {string("FAILED"), "FAILED"},     {string("complete"), "PENDING"},
      {string(" FAILED"), "PENDING"},   {string(""), "PENDING"},
      {db::Null{}, "PENDING"},          {int64_t{2}, "PENDING"},
  };
  for (const auto& c : cases) {
    // The row holds only the status column, which is enough because the other members take their
    // defaults.
    const ConnectorRecord record = connector_record_from_row(db::Row{{"sync_status", c.stored}});
    EXPECT_EQ(sync_status_text(record.sync_status), c.written) << c.written;
  }
}

// Puts values of the wrong type next to good ones to show that each column falls back on its own.
TEST(ConnectorRecord, ValuesOfOtherTypesTakeDefaultsAndTextIsEscaped) {
  // The blob's single byte is the letter A in ASCII, yet root_path must come out empty: bytes are
  // not read as text. The integer in last_full_sync_at and the real number in updated_at are not
  // turned into text either.
  const db::Row row = {{"id", string("c1")},
                       {"connector_type", string("nas_smb")},
                       {"display_name", string("Share \x1f \"Q\" \\ \x7f caf\xC3\xA9\n")},
                       {"credentials_json", string(R"({"host":"nas"})")},
                       {"root_path", db::Blob{0x41}},
                       {"sync_status", string("FAILED")},
                       {"last_full_sync_at", int64_t{5}},
                       {"last_sync_error", string("timed out\t")},
                       {"retry_count", int64_t{-2}},
                       {"next_retry_at", string("2026-01-01 00:10:00")},
                       {"created_at", string("2026-01-01 00:00:00")},
                       {"updated_at", 3.5}};
  EXPECT_EQ(written(connector_record_from_row(row)),
            "{\"id\":\"c1\",\"connector_type\":\"nas_smb\","
            "\"display_name\":\"Share \\u001f \\\"Q\\\" \\\\ \x7f caf\xC3\xA9\\n\","
            "\"credentials_json\":\"{\\\"host\\\":\\\"nas\\\"}\",\"root_path\":\"\","
            "\"sync_status\":\"FAILED\",\"last_full_sync_at\":null,\"last_sync_error\":\"timed out\\t\","
            "\"retry_count\":-2,\"next_retry_at\":\"2026-01-01 00:10:00\","
            "\"created_at\":\"2026-01-01 00:00:00\",\"updated_at\":\"\"}");
  // Text that looks like a number still gives the default.
  EXPECT_EQ(connector_record_from_row(db::Row{{"retry_count", string("3")}}).retry_count, 0);
}

// Ties the column names used by the row reader to the real schema: a renamed column would
// otherwise go unnoticed, since a missing one silently reads as a default.
TEST(ConnectorRecord, ReadBackFromTheTable) {
  testing::TestDb db;
  ASSERT_TRUE(db::run_schema_migrations(db.connection()).has_value());
  // Leaves out the credentials and the sync columns, so the expected record below also pins the
  // table's defaults: PENDING, a count of 0 and NULL for the rest.
  ASSERT_TRUE(db->execute("INSERT INTO connectors (id, connector_type, display_name, root_path, "
                          "created_at, updated_at) VALUES (?1, 'gdrive', 'Drive', 'folder-1', "
                          "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                          "id-1")
                  .has_value());
  auto row = db->query_one(
      "SELECT id, connector_type, display_name, credentials_json, root_path, "
      "sync_status, last_full_sync_at, last_sync_error, retry_count, "
      "next_retry_at, created_at, updated_at FROM connectors WHERE id = ?1",
      "id-1");
  // Two layers again: the outer one says the query ran, the inner one that a row was found. Both
  // must hold before the double dereference below.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(written(connector_record_from_row(**row)),
            R"({"id":"id-1","connector_type":"gdrive","display_name":"Drive","credentials_json":null,)"
            R"("root_path":"folder-1","sync_status":"PENDING","last_full_sync_at":null,)"
            R"("last_sync_error":null,"retry_count":0,"next_retry_at":null,)"
            R"("created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:00"})");
  // The three shapes of the commands.
  EXPECT_EQ(json::write(std::optional<ConnectorRecord>()), "null");
  EXPECT_EQ(json::write(std::vector<ConnectorRecord>()), "[]");
  // Nine characters reach just past the empty id of the first record, enough to show that the list
  // opens with a bracket and then a record.
  EXPECT_EQ(json::write(std::vector<ConnectorRecord>(2)).substr(0, 9), R"([{"id":"")");
}

// The quote inside the id shows that the reply is escaped and not just pasted together.
TEST(ConnectorRecord, ResetReplyHasTwoMembers) {
  EXPECT_EQ(serialize_connector_sync_status("c\"1", "PENDING"), R"({"id":"c\"1","sync_status":"PENDING"})");
}

// Covers both accepted forms, the object and the array of five. In an object credentials_json may
// be missing, but in an array its place must be filled, if only with null.
TEST(ConnectorRecord, CreateParamsFromTheParsedArgument) {
  // Several cases carry two faults and so pin which one is reported. An object lacking several
  // fields names the first in field order, `id`. The array with 7 in fifth place and a sixth
  // element fails on the 7, because elements are read before the surplus is noticed.
  const struct {
    std::string_view params;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"id":"a","connector_type":"gdrive","display_name":"D","root_path":"r"})", ""},
      {R"({"id":"a","connector_type":"gdrive","display_name":"D","root_path":"r","credentials_json":null,"port":445})",
       ""},
      {R"(["a","nas_smb","D","{}","r"])", ""},
      {R"(["a","nas_smb","D",null,"r"])", ""},
      {R"({"id":"a","connector_type":"gdrive","display_name":"D","credentials_json":5,"root_path":"r"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","connector_type":"gdrive","display_name":"D","credentials_json":{},"root_path":"r"})",
       "invalid type: map, expected a string"},
      {R"({"id":"a","connector_type":"gdrive","display_name":"D"})", "missing field `root_path`"},
      {R"({"display_name":"D"})", "missing field `id`"},
      {R"({"id":1,"connector_type":"gdrive","display_name":"D","root_path":"r"})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","nas_smb","D",null])", "invalid length 4, expected struct CreateConnectorParams with 5 elements"},
      {R"(["a","nas_smb","D",null,"r",1])", "invalid length 6, expected fewer elements in array"},
      {R"(["a","nas_smb","D",null,7,1])", "invalid type: integer `7`, expected a string"},
      {R"("a")", "invalid type: string \"a\", expected struct CreateConnectorParams"},
      {"null", "invalid type: null, expected struct CreateConnectorParams"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.params);
    // The text itself must parse, so that an error seen below comes from the conversion. Stopping
    // here also keeps the dereference on the next line valid.
    ASSERT_TRUE(value.has_value()) << c.params;
    auto read = deserialize_create_connector_params(*value);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.params << ": " << error_of(read);
    } else {
      EXPECT_EQ(error_of(read), c.error) << c.params;
    }
  }
  // The cases above check only that input is accepted; this one checks that each array place lands
  // in its member and that the credentials stay unparsed text.
  auto with_creds = deserialize_create_connector_params(*json::parse(R"(["a","nas_smb","D","{}","r"])"));
  EXPECT_EQ(*with_creds, (CreateConnectorParams{"a", "nas_smb", "D", string("{}"), "r"}));
}

TEST(ConnectorRecord, NasCredentialsFromTheStoredText) {
  // Blanks around the value are allowed, the unknown `port` is ignored, and the two optional
  // members may be missing.
  auto minimal = deserialize_nas_credentials(
      " {\"host\":\"nas.local\",\"share\":\"docs\",\"username\":\"u\",\"password\":\"p\",\"port\":445}\n");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(*minimal, (NasCredentials{"nas.local", "docs", "u", "p", std::nullopt, std::nullopt}));
  // The array form needs all six places, with null standing for an absent optional.
  auto full = deserialize_nas_credentials(R"(["h","s","u","p","WORK",null])");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->domain, "WORK");
  EXPECT_EQ(full->root_subpath, std::nullopt);

  // Columns count from 1 and point at where the reader noticed the fault. A missing field is
  // noticed at the closing brace, column 39, and a repeated key at its closing quote, column 18. A
  // seventh array element is reported as trailing characters, unlike the length error that the
  // already parsed creation argument gives.
  const struct {
    std::string_view text;
    std::string_view error;
  } refused[] = {
      {R"({"host":"h","share":"s","username":"u"})", "missing field `password` at line 1 column 39"},
      {R"({"host":"h","host":"g","share":"s","username":"u","password":"p"})",
       "duplicate field `host` at line 1 column 18"},
      {R"({"host":"h","share":"s","username":"u","password":"p"} {})", "trailing characters at line 1 column 56"},
      {R"(["h","s","u"])", "invalid length 3, expected struct NasCredentials with 6 elements at line 1 column 13"},
      {R"(["h","s","u","p",null,null,1])", "trailing characters at line 1 column 28"},
      {R"({"host":"h","share":"s","username":"u","password":"p","domain":1})",
       "invalid type: integer `1`, expected a string at line 1 column 64"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(deserialize_nas_credentials(c.text)), c.error) << c.text;
  }
  // Balanced brackets nested 128 deep: the reader has to come back with an error. Only the refusal
  // is checked, not its wording.
  const string deep = string(128, '[') + string(128, ']');
  EXPECT_FALSE(deserialize_nas_credentials(deep).has_value());
}

}  // namespace
}  // namespace kestro::connectors
