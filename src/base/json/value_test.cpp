// Member order of objects: built and parsed objects in byte order, records
// turned into values in declaration order.
#include <gtest/gtest.h>

#include "base/json/record.h"

namespace kestro::json {
namespace {

struct Zebra {
  int z = 1;
  int a = 2;
  std::optional<std::string> m;
};
constexpr auto json_fields(Tag<Zebra>) {
  return record<Zebra>("Zebra", field("z", &Zebra::z), field("a", &Zebra::a), field("m", &Zebra::m));
}

TEST(JsonObjectOrder, BuiltAndParsedInByteOrderRecordsInDeclarationOrder) {
  Value built;
  built.member("b") = 1;
  built.member("a") = 2;
  built.member("B") = 3;
  EXPECT_EQ(built.dump(), R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(Value(Object{{"y", 1}, {"x", 2}}).dump(), R"({"x":2,"y":1})");

  auto parsed = parse(R"({"z":1,"a":{"q":1,"p":2}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"a":{"p":2,"q":1},"z":1})");

  Value rec = to_value(Zebra{});
  EXPECT_EQ(rec.dump(), R"({"z":1,"a":2,"m":null})");
  // Inside a built object the record keeps its order.
  Value payload;
  payload.member("items").push_back(rec);
  payload.member("count") = 1;
  EXPECT_EQ(payload.dump(), R"({"count":1,"items":[{"z":1,"a":2,"m":null}]})");
  // A member added to a record's value takes its byte-order place among
  // members that are themselves in byte order, and equality ignores order.
  EXPECT_EQ(rec, *parse(R"({"a":2,"m":null,"z":1})"));
  EXPECT_NE(rec, *parse(R"({"a":2,"z":1})"));
}

TEST(JsonObjectOrder, LaterDuplicateKeepsItsValueOnce) {
  Object o;
  o.append("k", 1);
  o.append("j", 2);
  o.append("k", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "k");
  EXPECT_EQ(o.at("k"), Value(3));
  EXPECT_EQ(o.erase("k"), 1u);
  EXPECT_FALSE(o.contains("k"));
}

}  // namespace
}  // namespace kestro::json
