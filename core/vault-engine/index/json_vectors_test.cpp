/*
 * Exercises the JSON-to-vector conversion at three levels: a flat list of numbers, one step of the
 * cursor, and a whole array of vectors. Inputs are JSON text run through the real parser, so the
 * number kinds it yields are covered too.
 */
#include "core/vault-engine/index/json_vectors.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::vector {
namespace {

// The text must parse to an array: a failed expectation is recorded but does not stop the helper,
// which goes on to dereference the result. Returns a copy, so the array outlives the parsed value.
json::Array parse_array(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return *value->if_array();
}

TEST(JsonFloats, NumbersOfEveryKindConvertAndAnythingElseFails) {
  EXPECT_THAT(*collect_json_floats(parse_array("[1, -2, 0.5]")), ::testing::ElementsAre(1.0f, -2.0f, 0.5f));
  EXPECT_TRUE(collect_json_floats(parse_array("[]"))->empty());
  for (const char* bad : {"[1, \"2\"]", "[null]", "[true]", "[[1]]", "[{}]", "[1, 2, \"x\", 3]"}) {
    EXPECT_FALSE(collect_json_floats(parse_array(bad)).has_value()) << bad;
  }
  // Through a double first: 0.1 rounds twice, and out-of-range values
  // saturate the IEEE way instead of being undefined.
  const auto wide =
      collect_json_floats(parse_array("[0.1, 18446744073709551615, -9223372036854775808, 1e39, -1e39, 3.4028235e38]"));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ((*wide)[0], static_cast<float>(0.1));
  // 2^64 - 1 has no exact double; it rounds to 2^64, which a float holds exactly.
  EXPECT_EQ((*wide)[1], 18446744073709551616.0f);
  EXPECT_EQ((*wide)[2], -9223372036854775808.0f);
  EXPECT_EQ((*wide)[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*wide)[4], -std::numeric_limits<float>::infinity());
  // 3.4028235e38 lies just above the largest float but less than half a step above it, so it comes
  // down to that float and not to infinity.
  EXPECT_EQ((*wide)[5], std::numeric_limits<float>::max());
}

TEST(EmbeddingVectors, AllOrNothing) {
  auto good = collect_embedding_vectors(parse_array("[[1, 2, 3], [0.5, -1, 4]]"), 3);
  ASSERT_TRUE(good.has_value());
  EXPECT_THAT(*good, ::testing::ElementsAre(Vector{1, 2, 3}, Vector{0.5f, -1, 4}));
  EXPECT_TRUE(collect_embedding_vectors(parse_array("[]"), 3)->empty());

  // Lengths 2 and 4 lie on both sides of the expected 3, so neither padding nor cutting a vector
  // would pass.
  for (const char* bad : {"[[1, 2, 3], [1, 2]]", "[[1, 2, 3], [1, 2, 3, 4]]", "[[1, 2, 3], 5]", "[[1, \"2\", 3]]",
                          "[null, [1, 2, 3]]", "[[1, 2, 3], {\"embedding\": [1, 2, 3]}]"}) {
    EXPECT_FALSE(collect_embedding_vectors(parse_array(bad), 3).has_value()) << bad;
  }
}

TEST(EmbeddingVectors, CursorStopsAtTheFirstFailure) {
  // Kept in a named variable because the cursor only holds a span over it. The walk fails on [3],
  // one float where two are expected, so [4, 5] is never handed out.
  const json::Array elements = parse_array("[[1, 2], [3], [4, 5]]");
  EmbeddingVectorCursor cursor{elements, 2};
  EXPECT_THAT(parse_embedding_vector(cursor), ::testing::Optional(Vector{1, 2}));
  EXPECT_FALSE(cursor.failed);
  EXPECT_EQ(parse_embedding_vector(cursor), std::nullopt);
  EXPECT_TRUE(cursor.failed);
  EXPECT_EQ(parse_embedding_vector(cursor), std::nullopt);  // stays ended
}

}  // namespace
}  // namespace kestro::vector
