/*
 * Drives the update state through a headless app and asks for its values by command, so storing,
 * JSON form and command registration are tested together. Events are collected in a sink and
 * compared as text lines. The pending installer has no command here, so its test calls the free
 * functions directly.
 */
#include "update_bg/update_state.h"

#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "shell/dispatch.h"
#include "tests/support/event_lines.h"

namespace kestro::update_bg {
namespace {

class UpdateStateTest : public ::testing::Test {
 protected:
  // Commands are registered before any UpdateState is managed; each test adds the state itself,
  // which lets the first one also cover an app without it.
  UpdateStateTest() {
    app.set_headless_sink(events);
    EXPECT_TRUE(register_update_state_commands(app.commands()));
  }
  // Delivers the command and blocks on the future until the reply arrives. The promise is captured
  // by reference, which holds because this frame waits for the callback's value. Errors come back
  // as "ERR: ..." text, so a failed command shows up in the comparison.
  std::string answer(const std::string& name) {
    std::promise<shell::Reply> promise;
    shell::deliver_command(
        app, {name, json::Value(json::Object{}), [&promise](shell::Reply r) { promise.set_value(std::move(r)); }});
    auto reply = promise.get_future().get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }

  // Declared before app, which is built from it and must be destroyed first.
  Runtime runtime;
  shell::AppHandle app{runtime};
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
};

TEST_F(UpdateStateTest, StatusIsStoredAndEmittedAlike) {
  // Before the state is registered the event still goes out.
  set_update_status(app, UpdateChecking{});
  auto state = std::make_shared<UpdateState>();
  ASSERT_TRUE(app.state().manage(state));
  // Still idle: the earlier "checking" had no state to be stored in and is not replayed.
  EXPECT_EQ(answer("update_status"), R"({"state":"idle"})");

  set_update_status(app, UpdateDownloading{"1.2.0", 42});
  EXPECT_EQ(answer("update_status"), R"({"state":"downloading","version":"1.2.0","percent":42})");
  set_update_status(app, UpdateFailed{"UPDATE_CHECK_FAILED: offline"});
  EXPECT_EQ(answer("update_status"), R"({"state":"failed","message":"UPDATE_CHECK_FAILED: offline"})");
  EXPECT_EQ(events->take(),
            (std::vector<std::string>{R"(update-status {"state":"checking"})",
                                      R"(update-status {"state":"downloading","version":"1.2.0","percent":42})",
                                      R"(update-status {"state":"failed","message":"UPDATE_CHECK_FAILED: offline"})"}));
}

TEST_F(UpdateStateTest, InstallFailureIsKeptUntilDismissed) {
  auto state = std::make_shared<UpdateState>();
  ASSERT_TRUE(app.state().manage(state));
  EXPECT_EQ(answer("update_install_failure"), "null");
  EXPECT_EQ(answer("dismiss_update_failure"), "null");
  state->set_last_install_failure(1603);
  EXPECT_EQ(answer("update_install_failure"), "1603");
  // Asked twice because reading the code must not clear it.
  EXPECT_EQ(answer("update_install_failure"), "1603");
  EXPECT_EQ(answer("dismiss_update_failure"), "null");
  EXPECT_EQ(answer("update_install_failure"), "null");
  state->set_last_install_failure(-5);
  EXPECT_EQ(answer("update_install_failure"), "-5");
}

TEST_F(UpdateStateTest, PendingUpdateIsReplacedAndClearedHarmlessly) {
  UpdateState state;
  set_pending_update(state, std::nullopt);
  EXPECT_EQ(get_pending_update(state), std::nullopt);
  PendingUpdate one{"1.0.1", "/cache/kestro-1.0.1.pkg", {}};
  // One non-zero byte makes the comparison cover the digest as well as the texts.
  one.sha256[0] = 7;
  set_pending_update(state, one);
  EXPECT_EQ(get_pending_update(state), one);
  set_pending_update(state, std::nullopt);
  set_pending_update(state, std::nullopt);
  EXPECT_EQ(get_pending_update(state), std::nullopt);
}

}  // namespace
}  // namespace kestro::update_bg
