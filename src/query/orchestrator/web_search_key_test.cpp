/*
 * Drives the key command and the start-up step against a migrated temporary database and fake
 * search servers, then checks the stored row, the client's mode and the token header that the
 * Brave fake received. The fixture and the app state's orchestrator share client_, so a swap made
 * by the command shows in the fixture's next lease or search. A restart is played by building a
 * second shared client and applying the stored key to it.
 */
#include "query/orchestrator/web_search_key.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "base/log.h"
#include "config/config_store.h"
#include "platform/fake/memory_credential_store.h"
#include "query/orchestrator/cached_web_search.h"
#include "query/orchestrator/orchestrator.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::query {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;

// The command through the dispatcher, on an app state whose orchestrator
// holds a keyless client, a vault key in a memory store and a fake Brave.
class WebSearchKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_);
    brave_.route("GET", "/res/v1/web/search",
                 FakeResponse::json(R"({"web":{"results":[{"title":"T","url":"","description":")" +
                                    std::string(500, 'd') + R"("}]}})"));
    searx_.route(
        "GET", "/search",
        FakeResponse::json(R"({"results":[{"title":"S","url":"","content":")" + std::string(500, 'c') + R"("}]})"));
    endpoints_.brave_api = brave_.url();
    endpoints_.searxng_instances = {searx_.url()};
    // Both keyless addresses lead to the one fake, so a keyless search through either is recorded
    // in searx_.
    endpoints_.duckduckgo_lite = searx_.url();
    client_ = std::make_shared<web_search::SharedWebSearchClient>(
        web_search::new_web_search_client(std::nullopt, endpoints_, clock_));
    auto state = std::make_shared<app_state::AppState>();
    state->orchestrator->orchestrator = std::make_shared<QueryOrchestrator>(std::nullopt, client_);
    app_.state().manage(state);
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    // Sealing depends on this entry: once the last test deletes it, the command is refused.
    ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(64, '7')));
    ASSERT_TRUE(register_web_search_commands(app_.commands()));
  }

  // Returns without waiting, so a test can look at the state while the command is still blocked.
  // The promise is shared with the reply callback because that callback outlives this call.
  std::future<shell::Reply> send(const std::string& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{"set_brave_api_key", json::parse(args).value(),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future;
  }
  shell::Reply call(const std::string& args) { return send(args).get(); }

  // Gives the row as it lies in the table, still sealed, so tests can check its form. A failed
  // read and a missing row both come back as nullopt.
  std::optional<std::string> stored() {
    auto row = config::read_config_row(*pool_, kBraveApiKeySetting);
    return row ? *row : std::nullopt;
  }
  // Takes the client's lock itself, so a test that already holds a lease must read through that
  // lease instead; calling this would wait for its own lease.
  bool keyed() {
    auto lease = client_->lock_blocking(runtime_);
    return lease->client().keyed();
  }
  // One search through the cache (a fresh query each time, past the quota).
  Result<std::string> search() {
    clock_.advance(12s);
    return cached_web_search_blocking(runtime_, *pool_, client_, "query " + std::to_string(++searches_));
  }

  // The order of these members matters: the pool opens a file inside dir_, runtime_ keeps a
  // pointer to clock_, and app_ is built on runtime_. Destruction runs the other way round.
  kestro::testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = kestro::testing::migrated_test_pool(dir_ / "vault.db");
  ManualClock clock_;
  // replace_client hands this runtime's scheduler to the new client, so a replaced client follows
  // the same manual clock that search() advances.
  Runtime runtime_{RuntimeOptions{.scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  FakeHttpServer brave_;
  FakeHttpServer searx_;
  web_search::SearchEndpoints endpoints_;
  std::shared_ptr<web_search::SharedWebSearchClient> client_;
  int searches_ = 0;
};

TEST_F(WebSearchKeyTest, TheKeyIsStoredSealedAndTakesEffectAtOnceAndAfterARestart) {
  log::CaptureScope capture;
  auto set = call(R"({"key":"k1"})");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->dump(), "null");
  const auto sealed = stored();
  ASSERT_TRUE(sealed);
  // "ENC:", a 12-byte nonce, 2 bytes of ciphertext and the 16-byte tag.
  EXPECT_TRUE(sealed->starts_with("ENC:")) << *sealed;
  // Each byte is two hex digits: (12 + 2 + 16) * 2 = 60, after the four characters of the prefix.
  EXPECT_EQ(sealed->size(), 4u + 60u);
  EXPECT_EQ(sealed->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_TRUE(keyed());
  ASSERT_TRUE(search());
  EXPECT_EQ(brave_.requests().back().header("x-subscription-token"), "k1");

  // A restart: the client comes from the environment (no key), then the
  // stored key is applied.
  auto restarted = std::make_shared<web_search::SharedWebSearchClient>(
      web_search::new_web_search_client(std::nullopt, endpoints_, clock_));
  // This client was never touched by the command, so a key found in it can only have come from the
  // stored row.
  EXPECT_TRUE(apply_stored_brave_api_key(runtime_, *pool_, *store_, *restarted));
  client_ = restarted;
  // The earlier search sent "k1" too. Requiring exactly one more request makes sure that back() is
  // the restarted client's.
  const std::size_t before = brave_.requests().size();
  ASSERT_TRUE(search());
  ASSERT_EQ(brave_.requests().size(), before + 1);
  EXPECT_EQ(brave_.requests().back().header("x-subscription-token"), "k1");
  EXPECT_EQ(capture.sink().text().find("k1"), std::string::npos) << capture.sink().text();
}

TEST_F(WebSearchKeyTest, AKeyAnOlderBuildStoredPlainIsUsedAsItStands) {
  auto connection = pool_->acquire();
  ASSERT_TRUE(connection->get().execute("INSERT INTO config (key, value) VALUES ('brave_api_key', 'plain-old')"));
  // Handed back before the start-up step reads through the same pool.
  connection->release();
  EXPECT_TRUE(apply_stored_brave_api_key(runtime_, *pool_, *store_, *client_));
  ASSERT_TRUE(search());
  EXPECT_EQ(brave_.requests().back().header("x-subscription-token"), "plain-old");
}

TEST_F(WebSearchKeyTest, TheEmptyKeyGoesKeylessAtOnceAndLeavesTheStartToTheEnvironment) {
  ASSERT_TRUE(call(R"({"key":"k1"})"));
  ASSERT_TRUE(keyed());
  ASSERT_TRUE(call(R"({"key":""})"));
  EXPECT_FALSE(keyed());
  const auto sealed = stored();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 4u + 56u);  // the empty key is sealed too
  ASSERT_TRUE(search());
  // Although "k1" was set for a while, no search ran in that time, so a single request here would
  // mean the key was still in use.
  EXPECT_TRUE(brave_.requests().empty());
  const auto asked = searx_.requests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r.path == "/search"; }));

  // At the next start the empty stored key changes nothing, whatever the
  // environment chose; so do a missing row and a value that does not open.
  auto from_env = std::make_shared<web_search::SharedWebSearchClient>(
      web_search::new_web_search_client("from-env", endpoints_, clock_));
  EXPECT_FALSE(apply_stored_brave_api_key(runtime_, *pool_, *store_, *from_env));
  EXPECT_TRUE(from_env->lock_blocking(runtime_)->client().keyed());
  ASSERT_TRUE(config::delete_config_row(*pool_, kBraveApiKeySetting));
  EXPECT_FALSE(apply_stored_brave_api_key(runtime_, *pool_, *store_, *from_env));
  // Seals "k2" under the fixture's vault key and swaps client_, not from_env. The store below
  // holds a different vault key, so the row exists but does not open.
  ASSERT_TRUE(call(R"({"key":"k2"})"));
  platform::MemoryCredentialStore other;
  ASSERT_TRUE(platform::write_credential(other, {"kestro-ai", "vault-key"}, std::string(64, '8')));
  EXPECT_FALSE(apply_stored_brave_api_key(runtime_, *pool_, other, *from_env));
  EXPECT_TRUE(from_env->lock_blocking(runtime_)->client().keyed());
}

TEST_F(WebSearchKeyTest, TheCommandWaitsForARunningSearch) {
  // This lease plays the running search.
  auto lease = client_->lock_blocking(runtime_);
  ASSERT_TRUE(lease);
  auto answer = send(R"({"key":"k1"})");
  // The key is stored first; the client changes only once the search lets go.
  while (!stored()) std::this_thread::yield();
  // Holds however the threads are scheduled: the command cannot answer before it has the lock, and
  // the lease is still held here.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(lease->client().keyed());
  // Must come before answer.get(), which would otherwise wait for a command that is itself waiting
  // for this lease.
  lease.reset();
  ASSERT_TRUE(answer.get());
  EXPECT_TRUE(keyed());
}

TEST_F(WebSearchKeyTest, WithoutAVaultKeyTheCommandAnswersTheSealingTextAndChangesNothing) {
  ASSERT_TRUE(call(R"({"key":"k1"})"));
  const auto before = stored();
  platform::keychain_delete(*store_, "vault-key");
  auto refused = call(R"({"key":"k2"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, config::kVaultLockedSeal);
  EXPECT_EQ(stored(), before);
  ASSERT_TRUE(search());
  EXPECT_EQ(brave_.requests().back().header("x-subscription-token"), "k1");
  // The empty key has to be sealed as well, so without a vault key the client cannot be made
  // keyless either.
  auto empty = call(R"({"key":""})");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(keyed());
}

}  // namespace
}  // namespace kestro::query
