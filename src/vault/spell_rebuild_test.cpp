/*
 * Builds spell correctors from a migrated test database in a temporary folder and checks what ends
 * up in the slot, and in two cases also the captured log text. The tests call the blocking
 * functions directly and not their start_ forms, so a result is complete once the call returns or
 * its thread is joined. That is also why the slot's corrector is read here without taking its
 * lock. The threaded cases use latches to make several builds overlap on one slot.
 */
#include "vault/spell_rebuild.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "spell/spell_corrector.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::vault {
namespace {

TEST(RebuildSpellAfterIndex, AnEmptyVaultStillGetsACorrectorAndTheLine) {
  log::CaptureScope capture(log::Level::kInfo);
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  app_state::SpellCorrectorSlot slot;
  rebuild_spell_after_index(*pool, slot, IndexRun::kFolder);
  ASSERT_NE(slot.corrector, nullptr);
  EXPECT_TRUE(slot.corrector->vocabulary().empty());
  EXPECT_TRUE(slot.corrector->vocabulary_by_length().empty());
  EXPECT_TRUE(slot.corrector->whitelist().empty());
  // The second run uses the same slot and capture. Neither expected line contains the other,
  // because "demo" stands between "after" and "vault", so each search can only match its own run.
  rebuild_spell_after_index(*pool, slot, IndexRun::kDemo);
  const std::string text = capture.sink().text();
  EXPECT_NE(text.find("[spell] corrector rebuilt after vault index"), std::string::npos) << text;
  EXPECT_NE(text.find("[spell] corrector rebuilt after demo vault index"), std::string::npos) << text;
}

TEST(RebuildSpellAfterIndex, ADatabaseThatFailsStillReplacesTheCorrector) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  app_state::SpellCorrectorSlot slot;
  // The known word makes a skipped swap visible: if the failed load left the old corrector in
  // place, "wombat" would still be in the vocabulary below.
  slot.corrector = std::make_shared<spell::SpellCorrector>(spell::build_spell_corrector({"wombat"}, {}));
  pool->close();
  rebuild_spell_after_index(*pool, slot, IndexRun::kFolder);
  ASSERT_NE(slot.corrector, nullptr);
  EXPECT_TRUE(slot.corrector->vocabulary().empty());
}

TEST(RebuildSpellAfterIndex, RunsEndingTogetherLeaveExactlyOneCorrector) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->get().execute_batch("INSERT INTO documents (id, source_path, filename) VALUES (1, '/a', 'a');"
                               "INSERT INTO document_chunks (doc_id, content) VALUES (1, 'numbat wombat')"));
  }
  auto slot = std::make_shared<app_state::SpellCorrectorSlot>();
  constexpr int kRuns = 8;
  // No run starts rebuilding until all eight threads have arrived, which makes the loads and swaps
  // likely to overlap.
  std::latch start(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are
    // running. The captured references stay valid because every thread is joined before the test
    // ends.
    runs.emplace_back([&, i] {
      start.arrive_and_wait();
      rebuild_spell_after_index(*pool, *slot, i % 2 == 0 ? IndexRun::kFolder : IndexRun::kDemo);
    });
  }
  for (auto& t : runs) t.join();
  ASSERT_NE(slot->corrector, nullptr);
  // A count of 1 means that the slot is the sole owner: no finished run still holds the corrector
  // that was swapped in.
  EXPECT_EQ(slot->corrector.use_count(), 1);
  // Eight runs over the same chunk still give two words, since each run builds a whole new
  // vocabulary and adds nothing to the previous one.
  EXPECT_EQ(slot->corrector->vocabulary().size(), 2u);
}

TEST(RunSpellInit, PurgesMissingFilesFirstThenBuildsFromTheVault) {
  log::CaptureScope capture(log::Level::kInfo);
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  const auto present = dir / "present.txt";
  testing::write_file(present, "x");
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->get().execute("INSERT INTO documents (id, source_path, filename) VALUES (1, ?1, 'present.txt')",
                                 present.string()));
    // This path is never written to disk, so document 2 is the one the purge must mark, while
    // document 1 has its file.
    ASSERT_TRUE(c->get().execute("INSERT INTO documents (id, source_path, filename) VALUES (2, ?1, 'gone.txt')",
                                 (dir / "gone.txt").string()));
    // The vocabulary read does not look at the deletion mark.
    ASSERT_TRUE(
        c->get().execute_batch("INSERT INTO document_chunks (doc_id, content) VALUES (1, 'numbat'), (2, 'wombat');"
                               "INSERT INTO user_dictionary (word, whitelisted) VALUES ('Kestro', 1), ('other', 0)"));
  }
  app_state::SpellCorrectorSlot slot;
  run_spell_init(*pool, slot);

  auto c = pool->acquire();
  ASSERT_TRUE(c);
  auto deleted = c->get().query_one("SELECT group_concat(id) AS ids FROM documents WHERE is_deleted = TRUE");
  ASSERT_TRUE(deleted && *deleted);
  // The ids are joined into one text, so a wrongly marked document 1 would show up here as well.
  EXPECT_EQ((**deleted).text("ids"), "2");
  ASSERT_NE(slot.corrector, nullptr);
  EXPECT_EQ(slot.corrector->vocabulary(), (spell::SpellCorrector::WordSet{"numbat", "wombat"}));
  // The dictionary row with whitelisted 0 is left out, and the kept word retains its capital
  // letter.
  EXPECT_EQ(slot.corrector->whitelist(), (spell::SpellCorrector::WordSet{"Kestro"}));
  const std::string text = capture.sink().text();
  const auto purged = text.find("[startup] purge_stale removed 1 missing-file documents");
  const auto built = text.find("[spell] corrector initialised from vault vocab");
  ASSERT_NE(purged, std::string::npos) << text;
  ASSERT_NE(built, std::string::npos) << text;
  // Both positions come from the same captured text, so the smaller one was logged first.
  EXPECT_LT(purged, built);

  // A second start finds nothing to purge and says nothing about it.
  log::CaptureScope again(log::Level::kInfo);
  run_spell_init(*pool, slot);
  EXPECT_EQ(again.sink().text().find("purge_stale"), std::string::npos) << again.sink().text();
  EXPECT_NE(again.sink().text().find("[spell] corrector initialised from vault vocab"), std::string::npos);
}

TEST(RunSpellInit, RacingARebuildLeavesExactlyOneCorrector) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  auto slot = std::make_shared<app_state::SpellCorrectorSlot>();
  // The slot is kept between rounds, so from the second round on both threads replace an existing
  // corrector. The latch is made anew each time because it can only count down once.
  for (int round = 0; round < 20; ++round) {
    std::latch start(2);
    std::thread init([&] {
      start.arrive_and_wait();
      run_spell_init(*pool, *slot);
    });
    std::thread rebuild([&] {
      start.arrive_and_wait();
      rebuild_spell_after_index(*pool, *slot, IndexRun::kFolder);
    });
    init.join();
    rebuild.join();
    ASSERT_NE(slot->corrector, nullptr);
    EXPECT_EQ(slot->corrector.use_count(), 1);
  }
}

}  // namespace
}  // namespace kestro::vault
