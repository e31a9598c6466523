/*
 * Translates a change between a database row, its JSON object and the nine values of an insert. On
 * the way out the columns are read by name and the value is wrapped according to its stored type;
 * on the way in the same members are read back and the wrapping is undone. The tags shared by both
 * directions are what keep an integer, a real, a blob and broken text apart, so a change to one
 * side must be matched on the other. Nothing here reports an error: unusable input turns into an
 * empty, zero or NULL value.
 */
#include "crsql/change_row.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace kestro::crsql {
namespace {

constexpr std::string_view kIntTag = "int";
constexpr std::string_view kRealTag = "real";
constexpr std::string_view kBlobTag = "blob";
constexpr std::string_view kTextHexTag = "text_hex";
constexpr std::string_view kInfinity = "inf";
constexpr std::string_view kNegativeInfinity = "-inf";

// Builds the one-member object that change_value_from_json() insists on; a second member would
// make the peer read the value as NULL.
json::Value tagged(std::string_view tag, json::Value content) {
  json::Value out;
  out.member(tag) = std::move(content);
  return out;
}

// A blob and a text both yield their raw bytes, so the text "ab" becomes "6162". A missing column
// or a number gives an empty string.
std::string hex_of_column(const db::Row& row, std::string_view column) {
  auto bytes = row.bytes(column);
  return bytes ? json::to_hex(*bytes) : std::string();
}

std::string string_member(const json::Value& element, std::string_view key) {
  const std::string* s = element[key].if_string();
  return s != nullptr ? *s : std::string();
}

// Hex digits of either case are taken, so "0A0b" gives the bytes 0a 0b. Bad hex such as "abc" or
// "zz" gives an empty blob, the same result as a missing member.
db::Blob hex_member(const json::Value& element, std::string_view key) {
  const std::string* s = element[key].if_string();
  if (s == nullptr) return {};
  auto bytes = json::from_hex(*s);
  return bytes ? std::move(*bytes) : db::Blob();
}

// A number that is not exactly a signed 64-bit integer counts as 0 and is not rounded or clamped:
// 1.5 and 18446744073709551615 both give 0.
std::int64_t integer_member(const json::Value& element, std::string_view key) {
  return element[key].as_i64().value_or(0);
}

db::Value real_from_json(const json::Value& content) {
  // Integers are accepted as well, since a writer may drop the fraction: {"real":3} still binds as
  // the real 3.0.
  if (const json::Number* n = content.if_number()) return n->as_f64();
  if (const std::string* s = content.if_string()) {
    if (*s == kInfinity) return std::numeric_limits<double>::infinity();
    if (*s == kNegativeInfinity) return -std::numeric_limits<double>::infinity();
  }
  return db::Null{};
}

}  // namespace

json::Value change_value_to_json(const db::Value& value) {
  struct Visit {
    json::Value operator()(db::Null) const { return {}; }
    json::Value operator()(std::int64_t v) const { return tagged(kIntTag, v); }
    json::Value operator()(double v) const {
      // SQLite keeps no NaN (it stores NULL instead); the infinities it does
      // keep have no JSON number.
      if (std::isnan(v)) return {};
      if (std::isinf(v)) return tagged(kRealTag, v > 0 ? kInfinity : kNegativeInfinity);
      return tagged(kRealTag, v);
    }
    json::Value operator()(const std::string& v) const {
      // Valid text goes out bare, which is why a string needs no tag on the way back. The bytes 61
      // C3 28 are not valid, as C3 must be followed by a continuation byte, so they travel as
      // "61c328".
      if (db::is_valid_utf8(v)) return v;
      return tagged(kTextHexTag, json::to_hex(v));
    }
    json::Value operator()(const db::Blob& v) const { return tagged(kBlobTag, json::to_hex(v)); }
  };
  return std::visit(Visit{}, value);
}

db::Value change_value_from_json(const json::Value& val) {
  // A bare string stays text whatever it looks like: "5" binds as TEXT and not as the number 5.
  if (const std::string* text = val.if_string()) return *text;
  const json::Object* object = val.if_object();
  // The size test also makes the access to the first member below valid. An object with two tags,
  // such as {"int":1,"real":2.0}, is ambiguous and binds as NULL.
  if (object == nullptr || object->size() != 1) return db::Null{};
  const auto& [tag, content] = *object->begin();
  if (tag == kIntTag) {
    auto v = content.as_i64();
    if (v) return *v;
    return db::Null{};
  }
  if (tag == kRealTag) return real_from_json(content);
  // Both tags carry hex and differ in the type that is bound: "61c328" becomes three blob bytes or
  // a three-byte string. Empty hex is valid and gives an empty blob or text, not NULL.
  if (tag == kBlobTag || tag == kTextHexTag) {
    const std::string* hex = content.if_string();
    auto bytes = hex != nullptr ? json::from_hex(*hex) : std::nullopt;
    if (!bytes) return db::Null{};
    if (tag == kBlobTag) return std::move(*bytes);
    return std::string(bytes->begin(), bytes->end());
  }
  return db::Null{};
}

json::Value crsql_change_from_row(const db::Row& row) {
  json::Value out;
  out.member("table") = row.text("table").value_or(std::string());
  out.member("pk") = hex_of_column(row, "pk");
  out.member("cid") = row.text("cid").value_or(std::string());
  // A column that is absent and one that holds NULL both end up as null, so the receiver cannot
  // tell them apart.
  auto val = row.value("val");
  out.member("val") = val ? change_value_to_json(*val) : json::Value();
  // The integer columns are not converted from other types: a stored 1.5 or the text "7" is sent
  // as 0.
  out.member("col_version") = row.integer("col_version").value_or(0);
  out.member("db_version") = row.integer("db_version").value_or(0);
  out.member("site_id") = hex_of_column(row, "site_id");
  out.member("cl") = row.integer("cl").value_or(0);
  out.member("seq") = row.integer("seq").value_or(0);
  return out;
}

CrsqlChange crsql_change_from_json(const json::Value& element) {
  CrsqlChange out;
  out.table = string_member(element, "table");
  out.pk = hex_member(element, "pk");
  out.cid = string_member(element, "cid");
  out.val = change_value_from_json(element["val"]);
  out.col_version = integer_member(element, "col_version");
  out.db_version = integer_member(element, "db_version");
  out.site_id = hex_member(element, "site_id");
  out.cl = integer_member(element, "cl");
  out.seq = integer_member(element, "seq");
  return out;
}

}  // namespace kestro::crsql
