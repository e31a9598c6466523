#include "governor/governor.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::governor {
namespace {

// What each feature gets in a given state: "" for allowed, else the refusal.
std::string access(const Governor& g, std::string_view feature) {
  auto checked = check_vault_access(g, feature);
  return checked ? "" : checked.error().message;
}

TEST(GovernorTest, AccessFollowsTheSessionThroughItsStates) {
  const Governor g = build_governor();
  ASSERT_EQ(g.vault_lock, g.access_check);  // one record, two handles
  const std::string auth(kAuthRequired);
  const std::string locked(kVaultLocked);

  struct Step {
    const char* what;
    void (*act)(const Governor&);
    std::string gated;  // what "vault_sync" and any other gated name get
  };
  const Step steps[] = {
      {"start", nullptr, auth},
      {"lock with no session", lock_vault_session, auth},
      {"open", open_vault_session, ""},
      {"open again", open_vault_session, ""},
      {"lock", lock_vault_session, locked},
      {"lock again", lock_vault_session, locked},
      {"reopen", open_vault_session, ""},
  };
  for (const Step& step : steps) {
    if (step.act) step.act(g);
    for (std::string_view feature : {"vault_sync", "python_exec", "vault_search", "some_future_tool", ""}) {
      EXPECT_EQ(access(g, feature), step.gated) << step.what << " / " << feature;
    }
    EXPECT_EQ(access(g, "chat"), "") << step.what;
    EXPECT_EQ(access(g, "web_search"), "") << step.what;
    // Names are exact: case or blanks make another, gated name.
    EXPECT_EQ(access(g, "Chat"), step.gated) << step.what;
    EXPECT_EQ(access(g, "web_search "), step.gated) << step.what;
  }
}

TEST(GovernorTest, EveryBuildStartsWithoutASession) {
  const Governor first = build_governor();
  open_vault_session(first);
  const Governor second = build_governor();
  EXPECT_FALSE(current_vault_session(second));
  EXPECT_EQ(check_vault_access(second, "vault_sync").error().message, kAuthRequired);
  EXPECT_TRUE(current_vault_session(first)->unlocked);
}

}  // namespace
}  // namespace kestro::governor
