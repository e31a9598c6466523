/*
 * Checks the hand-written AVX2 detection against the compiler's own runtime test, and that
 * repeated calls agree.
 */
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

namespace kestro::platform {
namespace {

TEST(CpuHasAvx2, AgreesWithTheCompilersFeatureTest) {
  __builtin_cpu_init();
  EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu_has_avx2(), cpu_has_avx2());
}

}  // namespace
}  // namespace kestro::platform
