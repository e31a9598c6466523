/*
 * Checks the registry from both sides: plain registration and lookup on one thread, then creation
 * on first use by sixteen threads at once. The last test pins the exact failure text.
 */
#include "shell/managed_state.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

struct Pool {
  int id = 0;
};
struct Flags {
  std::atomic<bool> embed_now{false};
};

TEST(ManagedState, RegistersOnceAndFindsByType) {
  ManagedState state;
  EXPECT_EQ(state.get<Pool>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<Pool>(Pool{1})));
  // The second Pool is refused, so the id read below is still 1.
  EXPECT_FALSE(state.manage(std::make_shared<Pool>(Pool{2})));
  ASSERT_NE(state.get<Pool>(), nullptr);
  EXPECT_EQ(state.get<Pool>()->id, 1);
  EXPECT_EQ(state.get<Flags>(), nullptr);
}

TEST(ManagedState, ProcessValuesAreCreatedOnceUnderContention) {
  ManagedState state;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. Raw pointers stay valid because
  // the registry holds the value until the test ends.
  std::vector<Flags*> seen(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = state
                    .get_or_create<Flags>([&] {
                      ++made;
                      return std::make_shared<Flags>();
                    })
                    .get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(state.get<Flags>().get(), seen[0]);
}

TEST(ManagedState, NotManagedText) {
  EXPECT_EQ(state_not_managed_text("pool", "vault_search"),
            "state not managed for field `pool` on command `vault_search`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace kestro::shell
