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
  setup::SpellCorrectorSlot slot;
  rebuild_spell_after_index(*pool, slot, IndexRun::kFolder);
  ASSERT_NE(slot.corrector, nullptr);
  EXPECT_TRUE(slot.corrector->vocabulary().empty());
  EXPECT_TRUE(slot.corrector->vocabulary_by_length().empty());
  EXPECT_TRUE(slot.corrector->whitelist().empty());
  rebuild_spell_after_index(*pool, slot, IndexRun::kDemo);
  const std::string text = capture.sink().text();
  EXPECT_NE(text.find("[spell] corrector rebuilt after vault index"), std::string::npos) << text;
  EXPECT_NE(text.find("[spell] corrector rebuilt after demo vault index"), std::string::npos) << text;
}

TEST(RebuildSpellAfterIndex, ADatabaseThatFailsStillReplacesTheCorrector) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir / "vault.db");
  ASSERT_TRUE(pool);
  setup::SpellCorrectorSlot slot;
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
    ASSERT_TRUE(c->get().execute_batch(
        "INSERT INTO documents (id, source_path, filename) VALUES (1, '/a', 'a');"
        "INSERT INTO document_chunks (doc_id, content) VALUES (1, 'numbat wombat')"));
  }
  auto slot = std::make_shared<setup::SpellCorrectorSlot>();
  constexpr int kRuns = 8;
  std::latch start(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      start.arrive_and_wait();
      rebuild_spell_after_index(*pool, *slot, i % 2 == 0 ? IndexRun::kFolder : IndexRun::kDemo);
    });
  }
  for (auto& t : runs) t.join();
  ASSERT_NE(slot->corrector, nullptr);
  EXPECT_EQ(slot->corrector.use_count(), 1);
  EXPECT_EQ(slot->corrector->vocabulary().size(), 2u);
}

}  // namespace
}  // namespace kestro::vault
