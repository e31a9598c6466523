/*
 * Exercises the start-up steps one at a time: the timed focus attempts, the knowledge patch sync,
 * the database error file, the Brave key and the building of the query orchestrator. Steps that
 * run on other threads are made predictable in two ways: a manual clock moves the timers, and
 * promises plus captured log records show how far a background sync has come. Tests build a
 * Runtime and AppHandle of their own where a step needs them, while files go to temporary
 * directories.
 */
#include "app/setup.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "query/orchestrator/intent_router.h"
#include "query/orchestrator/orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kestro::app {
namespace {

using std::chrono::milliseconds;

TEST(SetupSequence, FocusAttemptsFollowEachOtherAt300_1500And3500Ms) {
  ManualClock clock;
  // One task thread: a task posted after an attempt runs after it.
  Runtime runtime({.worker_threads = 1, .scheduler = &clock});
  shell::AppHandle app(runtime);
  std::atomic<int> attempts{0};
  // Blocks until an empty task has run. With the single task thread, an attempt whose timer has
  // just fired is then finished and has set its next timer.
  auto settle = [&] { (void)runtime.block_on([]() -> Status { return ok(); }); };
  focus_main_window_later(app, [&] { ++attempts; });
  // Each pair is a further advance and the total number of attempts expected after it. The delays
  // add up: 299 + 1 gives the first attempt at 300 ms, 1499 + 1 the second at 1800 ms, 3499 + 1
  // the third at 5300 ms. The last minute shows that no fourth follows.
  const std::pair<milliseconds, int> steps[] = {
      {milliseconds(299), 0},  {milliseconds(1), 1}, {milliseconds(1499), 1}, {milliseconds(1), 2},
      {milliseconds(3499), 2}, {milliseconds(1), 3}, {milliseconds(60000), 3}};
  for (const auto& [advance, expected] : steps) {
    clock.advance(advance);
    settle();
    EXPECT_EQ(attempts.load(), expected) << "after " << advance.count() << " ms more";
  }
  // Without a window there is nothing to focus, and nothing fails.
  // Each attempt sets the next one's timer from its own task, so the clock
  // moves on only once that task has run.
  focus_main_window_later(app, nullptr);
  for (const milliseconds advance : {milliseconds(300), milliseconds(1500), milliseconds(3500)}) {
    clock.advance(advance);
    settle();
  }
  // The chain must end after its third attempt and leave no timer behind, also when there is no
  // focus function to call.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(SetupSequence, KnowledgePatchOutcomeIsLoggedAtItsLevel) {
  Runtime runtime;
  shell::AppHandle app(runtime);
  // The capture starts at debug level because the skipped sync is expected at that level.
  log::CaptureScope capture(log::Level::kDebug);
  // Each log line follows its sync on the blocking pool; the second sync
  // starts only once the first line is there, so the two never race.
  const auto wait_for_records = [&](std::size_t n) {
    // Polls at most 1000 times with 5 ms between, so it gives up after about five seconds without
    // failing; the size check further down reports a missing line.
    for (int i = 0; i < 1000 && capture.sink().records().size() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
  };
  std::promise<void> first_done;
  sync_knowledge_patches_at_startup(app, [&]() -> Result<std::uint64_t> {
    first_done.set_value();
    return std::uint64_t{3};
  });
  // The promise is set inside the sync function, before its result exists, so this wait proves
  // only that the sync was entered. The log line comes later and needs the poll that follows.
  first_done.get_future().wait();
  wait_for_records(1);
  std::promise<void> second_done;
  sync_knowledge_patches_at_startup(app, [&]() -> Result<std::uint64_t> {
    second_done.set_value();
    return fail("CLOUD_NOT_SIGNED_IN");
  });
  second_done.get_future().wait();
  wait_for_records(2);
  const auto records = capture.sink().records();
  // This has to be an ASSERT, since the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].message, "[cloud] Knowledge patches synced on startup: 3 patches");
  EXPECT_EQ(records[1].level, log::Level::kDebug);
  EXPECT_EQ(records[1].message, "[cloud] Knowledge patch sync skipped at startup: CLOUD_NOT_SIGNED_IN");
}

TEST(SetupSequence, DatabaseErrorFileIsReplacedPrivateAndNeverFollowsALink) {
  testing::TempDir dir;
  write_db_init_error_file(dir.path(), "old");
  write_db_init_error_file(dir.path(), "file is not a database");
  std::ifstream in(dir / std::string(kDbInitErrorFileName));
  std::stringstream text;
  text << in.rdbuf();
  // Only the second message may be left, which shows that the second write replaces the first and
  // does not append to it.
  EXPECT_EQ(text.str(), "db::init_db failed:\nfile is not a database\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir / std::string(kDbInitErrorFileName)).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 is read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  testing::TempDir other;
  // The link points at a file that does not exist. Writing through it would create that file, so
  // its absence afterwards shows that the link was not followed.
  std::filesystem::create_symlink(other / "target", other / std::string(kDbInitErrorFileName));
  write_db_init_error_file(other.path(), "x");
  EXPECT_FALSE(std::filesystem::exists(other / "target"));
}

TEST(SetupSequence, BraveKeyComesFromTheEnvironmentWhenItIsText) {
  ::unsetenv("BRAVE_API_KEY");
  EXPECT_EQ(brave_api_key_from_env(), std::nullopt);
  ::setenv("BRAVE_API_KEY", "k-123", 1);
  EXPECT_EQ(brave_api_key_from_env(), "k-123");
  ::setenv("BRAVE_API_KEY", "\xff\xfe", 1);
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so a variable that is set this way must
  // count as if it were unset.
  EXPECT_EQ(brave_api_key_from_env(), std::nullopt);
  ::unsetenv("BRAVE_API_KEY");
}

TEST(SetupSequenceDeathTest, AnIntentPatternThatDoesNotCompileStopsTheStart) {
  // This style runs the test binary afresh for the child instead of only forking, which matters in
  // a process that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  query::IntentPatterns broken = query::built_in_intent_patterns();
  // The pattern has 17 characters and its group is never closed, so the error is expected at
  // offset 17, the end of the pattern.
  broken.search = "(?i)\\b(where|find";
  EXPECT_DEATH(
      {
        Runtime runtime;
        shell::AppHandle app(runtime);
        (void)build_query_orchestrator(app, std::nullopt, broken);
      },
      "IntentRouter regex compilation failed: search_regex: missing closing parenthesis at offset 17");
  // The built-in patterns build an orchestrator with its phrase test.
  Runtime runtime;
  shell::AppHandle app(runtime);
  testing::ScopedEnv domain(query::kWebDomainVar, "kestro.example");
  auto orchestrator = build_query_orchestrator(app, std::nullopt, query::built_in_intent_patterns());
  ASSERT_TRUE(orchestrator);
  // With the domain variable set to kestro.example, that host and its subdomain api.kestro.example
  // are ground truth questions, while the same question about example.org stays a search.
  EXPECT_EQ(query::classify_meta_intent(*orchestrator, "is kestro.example down"), query::QueryIntent::kGroundTruth);
  EXPECT_EQ(query::classify_meta_intent(*orchestrator, "is api.kestro.example down"), query::QueryIntent::kGroundTruth);
  EXPECT_EQ(query::classify_meta_intent(*orchestrator, "is example.org down"), query::QueryIntent::kSearch);
}

}  // namespace
}  // namespace kestro::app
