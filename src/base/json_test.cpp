/*
 * Checks that a small mixed array inside an object survives parsing and dumping with its text
 * unchanged.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace kestro::json {
namespace {

TEST(JsonReader, ReadsValue) {
  auto v = parse(R"({"a":[1,-2,2.5,"x",true,null]})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"a":[1,-2,2.5,"x",true,null]})");
}

}  // namespace
}  // namespace kestro::json
