/*
 * Exercises the three outcomes of taking the lock: held, already taken, and failed.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestro::shell {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndReleasedWithTheHolder) {
  testing::TempDir tmp;
  auto first = InstanceLock::try_acquire(tmp.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(*first, nullptr);
  auto second = InstanceLock::try_acquire(tmp.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);
  // Destroying the first holder closes its descriptor, so the third attempt succeeds on the same
  // file.
  first->reset();
  auto third = InstanceLock::try_acquire(tmp.path());
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, nullptr);
}

TEST(InstanceLock, MissingFolderIsAnError) {
  testing::TempDir tmp;
  // Opening creates the lock file but not its folder.
  EXPECT_FALSE(InstanceLock::try_acquire(tmp / "missing").has_value());
}

}  // namespace
}  // namespace kestro::shell
