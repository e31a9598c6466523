/*
 * Checks the JSON form of the choices and the exactness of the MiB arithmetic, from zero and
 * rounding cases up to products far beyond 64 bits.
 */
#include "llm/model_manager/context_window_choices.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestro::llm {
namespace {

// 8192 tokens of 131072 bytes are 2^13 * 2^17 = 2^30 bytes, or 1024 MiB. Without a figure the
// sizes are still listed, with null for the memory.
TEST(ContextWindowChoices, MemoryPerOfferedSize) {
  const std::uint32_t sizes[] = {8192, 32768};
  EXPECT_EQ(json::Value(collect_context_window_choices(sizes, 131072)).dump(),
            R"([{"kv_mb":1024,"size":8192},{"kv_mb":4096,"size":32768}])");
  EXPECT_EQ(json::Value(collect_context_window_choices(sizes, std::nullopt)).dump(),
            R"([{"kv_mb":null,"size":8192},{"kv_mb":null,"size":32768}])");
  EXPECT_TRUE(collect_context_window_choices({}, 1).empty());
}

TEST(ContextWindowChoices, FiguresAreExactWithoutWrappingRound) {
  constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  // In the last row 2^60 bytes per token are 2^40 MiB, and 2^32 - 1 times that is nearly 2^72, so
  // the result is held at the maximum.
  const struct {
    std::uint32_t size;
    std::uint64_t per_token;
    std::uint64_t mib;
  } cases[] = {
      {0, 131072, 0},
      {4096, 0, 0},
      {1, 1048575, 0},  // rounds down
      {3, 699051, 2},   // 2097153 bytes
      {kMaxU32, 1048576, kMaxU32},
      // 2^32 - 1 tokens of 2^44 bytes: 2^76 - 2^44 bytes, (2^32 - 1) * 2^24 MiB,
      // which a plain 64-bit product would have wrapped.
      {kMaxU32, std::uint64_t{1} << 44, (std::uint64_t{kMaxU32}) << 24},
      {kMaxU32, kMaxU64, kMaxU64},  // beyond 64 bits: held at the top
      {4097, std::uint64_t{1} << 52, std::uint64_t{4097} << 32},
      {kMaxU32, std::uint64_t{1} << 60, kMaxU64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_cache_mib(c.size, c.per_token), c.mib) << c.size << " x " << c.per_token;
  }
}

}  // namespace
}  // namespace kestro::llm
