/*
 * Pins down the JSON form of a change and shows that values survive the trip between two
 * databases. The first tests call the conversion functions on hand-made values, rows and elements,
 * including malformed ones, and compare exact text or whole structs. The last one follows the path
 * of a real sync: rows are queried from a sender, dumped to text, parsed, and inserted into a
 * receiver, after which both databases are compared. Plain tables take the place of the
 * extension's view, so its merge rules play no part here.
 */
#include "crsql/change_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

namespace kestro::crsql {
namespace {

using std::int64_t;
using std::string;

// The nine columns of cr-sqlite's change view, in a plain table: the forms
// here depend only on the columns' names and stored values.
constexpr std::string_view kCreateChanges =
    "CREATE TABLE changes (\"table\" TEXT, pk BLOB, cid TEXT, val, col_version INTEGER, "
    "db_version INTEGER, site_id BLOB, cl INTEGER, seq INTEGER)";
// The order makes results comparable by index: the round-trip test numbers its rows from 1
// upwards, so row i holds values[i].
constexpr std::string_view kSelectChanges =
    "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq FROM changes "
    "ORDER BY db_version ASC";
// The placeholders follow the column list, and both the sender's setup and the receiver's insert
// bind their nine arguments in this order.
constexpr std::string_view kInsertChange =
    "INSERT INTO changes (\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

TEST(ChangeRow, ValueForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The table covers the edges of each type: both ends of the 64-bit range, the smallest positive
  // double, negative zero, the infinities, and empty text next to an empty blob, which must stay
  // different from NULL and from each other.
  const struct {
    db::Value value;
    std::string_view json;
  } cases[] = {
      {db::Null{}, "null"},
      {string("abc"), R"("abc")"},
      {string(""), R"("")"},
      {int64_t{-7}, R"({"int":-7})"},
      {std::numeric_limits<int64_t>::max(), R"({"int":9223372036854775807})"},
      {std::numeric_limits<int64_t>::min(), R"({"int":-9223372036854775808})"},
      {0.1, R"({"real":0.1})"},
      {2.0, R"({"real":2.0})"},
      {-0.0, R"({"real":-0.0})"},
      {1e300, R"({"real":1e300})"},
      {5e-324, R"({"real":5e-324})"},
      {inf, R"({"real":"inf"})"},
      {-inf, R"({"real":"-inf"})"},
      {db::Blob{0x00, 0xff, 0x10}, R"({"blob":"00ff10"})"},
      {db::Blob{}, R"({"blob":""})"},
      {string("a\xC3("), R"({"text_hex":"61c328"})"},
  };
  for (const auto& c : cases) {
    const json::Value written = change_value_to_json(c.value);
    // The exact text matters because it is what a peer receives; 2.0 has to keep its fraction and
    // 0.1 must appear in its short form.
    EXPECT_EQ(written.dump(), c.json);
    // Read back from the text, as the peer does.
    const db::Value read = change_value_from_json(*json::parse(written.dump()));
    // The comparison covers the type held as well as the content, so an integer that came back as
    // a real would fail.
    EXPECT_EQ(read, c.value) << c.json;
    // Negative zero compares equal to positive zero, so the equality above would miss a lost sign;
    // the sign bit is checked separately.
    if (const double* d = std::get_if<double>(&read)) {
      EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(c.value))) << c.json;
    }
  }
}

TEST(ChangeRow, ValuesOfOtherFormsBindAsNull) {
  // The list mixes bare JSON of other types, objects with no tag, two tags or an unknown tag, and
  // known tags with content they do not accept. 18446744073709551615 is beyond the signed range,
  // "abc" has an odd number of digits and "zz" is not hex.
  for (std::string_view val :
       {"null", "5", "true", "[1]", R"({})", R"({"int":1,"real":2.0})", R"({"int":1.5})", R"({"int":"1"})",
        R"({"int":18446744073709551615})", R"({"real":"nan"})", R"({"real":null})", R"({"blob":"abc"})",
        R"({"blob":"zz"})", R"({"blob":1})", R"({"text":"x"})"}) {
    EXPECT_EQ(change_value_from_json(*json::parse(val)), db::Value(db::Null{})) << val;
  }
  // An integer given where a real is tagged is still that number.
  EXPECT_EQ(change_value_from_json(*json::parse(R"({"real":3})")), db::Value(3.0));
}

TEST(ChangeRow, FromARowWithItsFallbacks) {
  // The site_id is given as text on purpose: its bytes 61 62 are written as hex just like those of
  // a blob.
  const db::Row row = {{"table", string("notes")}, {"pk", db::Blob{0x01, 0x0a}}, {"cid", string("title")},
                       {"val", string("abc")},     {"col_version", int64_t{3}},  {"db_version", int64_t{12}},
                       {"site_id", string("ab")},  {"cl", int64_t{1}},           {"seq", int64_t{-1}}};
  EXPECT_EQ(crsql_change_from_row(row).dump(),
            R"({"cid":"title","cl":1,"col_version":3,"db_version":12,"pk":"010a","seq":-1,)"
            R"("site_id":"6162","table":"notes","val":"abc"})");

  // Each column holds a type its member does not take, or NULL, or an empty blob, and seq is left
  // out entirely. The result must still have all nine members, so a peer finds every key.
  const db::Row odd = {{"table", int64_t{1}}, {"pk", db::Null{}},          {"cid", db::Blob{0x61}}, {"val", db::Null{}},
                       {"col_version", 1.5},  {"db_version", string("7")}, {"site_id", db::Blob{}}, {"cl", db::Null{}}};
  EXPECT_EQ(crsql_change_from_row(odd).dump(), R"({"cid":"","cl":0,"col_version":0,"db_version":0,"pk":"","seq":0,)"
                                               R"("site_id":"","table":"","val":null})");
  // An integer has no bytes to write as hex, so it gives an empty string and not its digits.
  EXPECT_EQ(crsql_change_from_row(db::Row{{"pk", int64_t{5}}})["pk"], json::Value(""));
}

TEST(ChangeRow, ReceivingSideReadsMembersLeniently) {
  // Good and bad members are mixed so that one fallback is seen not to disturb its neighbours: the
  // hex in mixed case, the string val and the negative cl survive, while the fraction, the
  // oversized number, the odd-length hex and the quoted seq fall back. The unknown member is
  // ignored.
  auto element = json::parse(R"({"table":"notes","pk":"0A0b","cid":"title","val":"5","col_version":1.5,)"
                             R"("db_version":18446744073709551615,"site_id":"abc","cl":-7,"seq":"2","extra":[1]})");
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(crsql_change_from_json(*element),
            (CrsqlChange{"notes", db::Blob{0x0a, 0x0b}, "title", string("5"), 0, 0, db::Blob{}, -7, 0}));
  // A default-constructed change stands for "nothing usable": empty texts and blobs, zeros and a
  // NULL value. An array or a bare number as the element must lead to the same result.
  EXPECT_EQ(crsql_change_from_json(*json::parse(R"({"pk":"zz","val":null})")), CrsqlChange{});
  EXPECT_EQ(crsql_change_from_json(*json::parse(R"(["notes","01"])")), CrsqlChange{});
  EXPECT_EQ(crsql_change_from_json(json::Value(3)), CrsqlChange{});
}

TEST(ChangeRow, ValuesCrossBetweenTwoDatabasesWithTypeAndBytes) {
  testing::TestDb sender;
  testing::TestDb receiver;
  // The val column is declared without a type, so SQLite applies no conversion when storing and
  // 2.0 stays a REAL. With a declared type the databases could change the values themselves and
  // hide a fault in the JSON form.
  ASSERT_TRUE(sender->execute_batch(kCreateChanges).has_value());
  ASSERT_TRUE(receiver->execute_batch(kCreateChanges).has_value());
  const std::vector<db::Value> values = {db::Null{},
                                         string("text é"),
                                         int64_t{42},
                                         int64_t{-1},
                                         std::numeric_limits<int64_t>::min(),
                                         0.1,
                                         2.0,
                                         1e300,
                                         -std::numeric_limits<double>::infinity(),
                                         db::Blob{0x00, 0x01, 0xfe, 0xff},
                                         db::Blob{},
                                         string("a\xC3(")};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Versions start at 1 and differ for each row, which gives the queries a definite order; the
    // second pk byte carries the index as well.
    const auto version = static_cast<int64_t>(i + 1);
    ASSERT_TRUE(sender
                    ->execute(kInsertChange, "notes", db::Blob{0x01, static_cast<std::uint8_t>(i)}, "body", values[i],
                              int64_t{1}, version, db::Blob{0xaa, 0xbb}, int64_t{1}, int64_t{0})
                    .has_value());
  }

  // Sender: rows to the request's "changes" text.
  auto rows = sender->query(kSelectChanges);
  ASSERT_TRUE(rows.has_value());
  json::Value changes = json::Array();
  for (const auto& row : *rows) changes.push_back(crsql_change_from_row(row));
  // The changes cross as one text, so nothing of the sender's in-memory types can reach the
  // receiver except through the JSON.
  const string wire = changes.dump();

  // Receiver: text back to bound values.
  auto parsed = json::parse(wire);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  for (const auto& element : *parsed->if_array()) {
    const CrsqlChange c = crsql_change_from_json(element);
    ASSERT_TRUE(
        receiver
            ->execute(kInsertChange, c.table, c.pk, c.cid, c.val, c.col_version, c.db_version, c.site_id, c.cl, c.seq)
            .has_value());
  }

  // The type and the hex are asked of SQLite itself, so the check does not depend on how the row
  // reader presents a value. The type tells NULL, an empty text and an empty blob apart, whose hex
  // is the same empty string.
  constexpr std::string_view kStored =
      "SELECT typeof(val) AS type, hex(val) AS bytes, val, db_version FROM changes "
      "ORDER BY db_version ASC";
  auto sent = sender->query(kStored);
  auto received = receiver->query(kStored);
  ASSERT_TRUE(sent.has_value() && received.has_value());
  // The count is asserted first because the loop below indexes the received rows by the position
  // of the original value.
  ASSERT_EQ(received->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*received)[i].text("type").value(), (*sent)[i].text("type").value()) << i;
    EXPECT_EQ((*received)[i].text("bytes").value(), (*sent)[i].text("bytes").value()) << i;
    EXPECT_EQ((*received)[i].value("val").value(), values[i]) << i;
  }
  // Every member arrives: the receiver's rows give the same change text.
  auto stored = receiver->query(kSelectChanges);
  ASSERT_TRUE(stored.has_value());
  json::Value again = json::Array();
  for (const auto& row : *stored) again.push_back(crsql_change_from_row(row));
  // Comparing the whole text again covers the other eight columns, which the loop above does not
  // look at.
  EXPECT_EQ(again.dump(), wire);
}

}  // namespace
}  // namespace kestro::crsql
