/*
 * Checks the inverted file in two layers: the pure functions against small tables of values, and
 * whole training runs against a test database with the threshold lowered to 300 chunks. The
 * fixture remembers the live vectors it stored, so that after a run each code and cell can be
 * worked out again from the stored codebook and centroids. Hooks in the write options stop, hold
 * or race a run at a chosen point, and snapshots of the stored index show whether it changed.
 * Printed lines are captured and compared word for word.
 */
#include "core/vault-engine/index/ivf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "base/json/record.h"
#include "base/progress.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/pq_commands.h"
#include "tests/support/index_test_db.h"

namespace kestro::ivf {
namespace {

using vector::kEmbeddingDim;

// The cases sit on both sides of each limit: 4095 and 4096 both give 64, 4225 is 65 squared and
// the first step above it shown, and 16777216 is 4096 squared, after which the count stays the
// same.
TEST(IvfTest, CellCountIsTheClampedSquareRoot) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 64},      {300, 64},     {4095, 64},      {4096, 64},       {4225, 65},
      {99999, 316}, {100000, 316}, {2000000, 1414}, {16777216, 4096}, {20000000, 4096},
  };
  for (const auto& [n, k] : cases) EXPECT_EQ(cell_count_for(n), k) << n;
}

// Both ends of the 64-bit range parse, and one step beyond either gives 0. The most negative value
// has a magnitude that does not fit as a positive number, so it passes only when parsed together
// with its sign.
TEST(IvfTest, TrainedCountParsesSignedDecimalsOnly) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"150000", 150000},
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"12a", 0},
      {" 12", 0},
      {"1.5", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_trained_count(text), want) << text;
}

// The squared distances from the origin are 25, 1, 1, 1, 162 and NaN: cells 1, 2 and 3 tie and
// keep their id order, then come 0 and 4, with the NaN one last.
TEST(IvfTest, NearestCellsAreStableByDistance) {
  const std::vector<Vector> centroids = {{5, 0}, {1, 0}, {0, 1}, {-1, 0}, {9, 9}, {std::nanf(""), 0}};
  const Vector query = {0, 0};
  EXPECT_EQ(nearest_cells(centroids, query, 3), (std::vector<std::int64_t>{1, 2, 3}));
  // More probes than centroids gives all six, not an error.
  EXPECT_EQ(nearest_cells(centroids, query, 99), (std::vector<std::int64_t>{1, 2, 3, 0, 4, 5}));
  EXPECT_TRUE(nearest_cells(centroids, query, 0).empty());
  EXPECT_TRUE(nearest_cells({}, query, 4).empty());
}

TEST(IvfTest, CentroidTrainingStartsFromStridedVectors) {
  // With 4 vectors and 2 cells the step is 2, so the starts are (0,0) and (10,0). Vector (1,0)
  // joins the first and (11,0) the second, and the means settle at 0.5 and 10.5.
  auto got = train_ivf_centroids(std::vector<Vector>{{0, 0}, {1, 0}, {10, 0}, {11, 0}}, 2, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Vector>{{0.5f, 0}, {10.5f, 0}}));
  // A vector equally far from centroids 3 and 7 goes to 3.
  const std::vector<Vector> starts = {{50}, {60}, {70}, {1}, {80}, {90}, {95}, {-1}};
  const pq::PackedCentroids packed(starts, 1);
  const float zero = 0.0f;
  EXPECT_EQ(packed.nearest(&zero), 3u);
  EXPECT_FALSE(train_ivf_centroids({}, 4, 20));
}

TEST(IvfTest, CentroidLoaderRefusesMalformedLists) {
  const std::string row(kEmbeddingDim * 2 - 1, ',');
  // Builds well-formed JSON with a chosen count and length, so a refused list differs from the
  // accepted one only in what the case names.
  auto list_of = [](std::size_t count, std::size_t length) {
    return json::write(std::vector<Vector>(count, Vector(length, 0.25f)));
  };
  EXPECT_TRUE(read_ivf_centroids(list_of(3, kEmbeddingDim)));
  EXPECT_EQ(read_ivf_centroids(list_of(3, kEmbeddingDim))->size(), 3u);
  const std::pair<const char*, std::string> bad[] = {
      {"empty list", "[]"},
      {"short centroid", list_of(2, kEmbeddingDim - 1)},
      {"long centroid", list_of(2, kEmbeddingDim + 1)},
      {"object", "{\"centroids\":[]}"},
      {"null inside", "[[null]]"},
      {"truncated", list_of(2, kEmbeddingDim).substr(0, 100)},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(read_ivf_centroids(text)) << name;
}

// Training runs on a small vault: the threshold is lowered to 300 chunks.
class IvfTrainingTest : public ::testing::Test {
 protected:
  // Also enough vectors for a run to train a codebook of its own, which tests that start without
  // one depend on.
  static constexpr std::int64_t kThreshold = 300;

  // Only live chunks with vectors are remembered in ids_ and vectors_, as these are the ones
  // expect_consistent_index works out again. Those of a removed document have to be passed to it
  // as `others`.
  void add_chunks(std::size_t n, std::uint32_t seed, bool with_vectors = true, bool deleted = false) {
    const auto doc = db_.add_document(deleted);
    auto vectors = testing::clustered_vectors(n, 7, seed);
    const auto ids = db_.add_chunks(doc, vectors, with_vectors);
    if (!with_vectors || deleted) return;
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    vectors_.insert(vectors_.end(), vectors.begin(), vectors.end());
  }

  TrainingOptions options() {
    TrainingOptions o;
    o.threshold = kThreshold;
    return o;
  }

  TrainingOutcome run(const TrainingOptions& o) { return run_ivf_training(db_.pool(), o); }
  TrainingOutcome run() { return run(options()); }

  // The stored index as one value, to compare before and after.
  struct Snapshot {
    // A default Snapshot has no settings and no codes, so comparing with Snapshot{} asserts that
    // nothing was stored.
    std::optional<std::string> centroids, codebook, count;
    std::vector<testing::IndexDb::CodeRow> codes;
    bool operator==(const Snapshot& o) const {
      if (centroids != o.centroids || codebook != o.codebook || count != o.count) return false;
      if (codes.size() != o.codes.size()) return false;
      // Compares row by row in the order db_.codes() gives them, so a different order counts as a
      // difference.
      for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].chunk_id != o.codes[i].chunk_id || codes[i].codes != o.codes[i].codes ||
            codes[i].cell_id != o.codes[i].cell_id) {
          return false;
        }
      }
      return true;
    }
  };
  Snapshot snapshot() {
    return {db_.config(kCentroidsKey), db_.config(pq::kCodebookKey), db_.config(kTrainedAtCountKey), db_.codes()};
  }

  // Every vector read has the stored codebook's code and the nearest stored
  // centroid's cell; `others` more codes are those of chunks of removed
  // documents.
  void expect_consistent_index(std::size_t others = 0) {
    // Reads the codebook and centroids back from the database, so the check covers what was stored
    // and not what the run held in memory.
    const auto codebook = pq::load_pq_codebook(db_.pool());
    const auto centroids = load_ivf_centroids(db_.pool());
    ASSERT_TRUE(codebook && centroids);
    auto rows = db_.codes();
    // The total is checked before other rows are dropped, so a missing or doubled code of a
    // removed document's chunk shows too.
    ASSERT_EQ(rows.size(), ids_.size() + others);
    std::erase_if(rows,
                  [&](const auto& row) { return std::find(ids_.begin(), ids_.end(), row.chunk_id) == ids_.end(); });
    ASSERT_EQ(rows.size(), ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      ASSERT_EQ(rows[i].chunk_id, ids_[i]);
      ASSERT_EQ(rows[i].codes.size(), 16u);
      const auto code = pq::pq_encode(vectors_[i], *codebook);
      EXPECT_EQ(rows[i].codes, std::vector<std::uint8_t>(code->begin(), code->end()));
      ASSERT_TRUE(rows[i].cell_id);
      // Takes another path than the training, which used PackedCentroids: here the distances are
      // sorted and the first cell is taken, so both must settle ties alike.
      EXPECT_EQ(*rows[i].cell_id, nearest_cells(*centroids, vectors_[i], 1)[0]);
      EXPECT_LT(*rows[i].cell_id, static_cast<std::int64_t>(centroids->size()));
    }
  }

  testing::IndexDb db_;
  testing::CapturedStream out_, err_;
  // Declared after the two streams because its initialiser uses them.
  progress::StreamScope lines_{out_.get(), err_.get()};
  std::vector<std::int64_t> ids_;
  std::vector<Vector> vectors_;
};

// First 299 live chunks stay below the gate. One more chunk without a vector makes 300 chunks but
// still 299 vectors, so the run passes the gate and ends at the second check, which prints the
// skip line.
TEST_F(IvfTrainingTest, NothingBelowTheThresholdAndASkipWhenVectorsAreMissing) {
  add_chunks(299, 1);
  add_chunks(5, 2, true, /*deleted=*/true);  // chunks of deleted documents do not count
  EXPECT_EQ(run(), TrainingOutcome::kNotDue);
  EXPECT_EQ(out_.text(), "");

  add_chunks(1, 3, /*with_vectors=*/false);
  EXPECT_EQ(run(), TrainingOutcome::kSkipped);
  EXPECT_EQ(out_.text(), "[IVF] IVF_SKIP: 299 chunks < 300 threshold\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(snapshot(), Snapshot{});
}

// The root of 300 is 17, so the run uses the minimum of 64 cells. The stored count is 300 and not
// 320, since the removed document's 20 vectors are encoded but not trained on.
TEST_F(IvfTrainingTest, AtTheThresholdEveryVectorGetsItsCodeAndCellOnce) {
  add_chunks(300, 4);
  add_chunks(20, 5, true, /*deleted=*/true);
  EXPECT_EQ(run(), TrainingOutcome::kTrained);
  // The removed documents' vectors are not trained on, but they keep a code
  // (the document may come back), counted in a line of their own.
  const std::string trained =
      "[IVF] IVF_TRAINED: 300 chunks, 64 cells\n[IVF] 20 more stored vectors encoded into the new cells.\n";
  EXPECT_EQ(out_.text(), trained);
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "300");
  EXPECT_EQ(load_ivf_centroids(db_.pool())->size(), 64u);
  expect_consistent_index(20);

  // The vault has not doubled: a second trigger prints nothing.
  const Snapshot trained_index = snapshot();
  EXPECT_EQ(run(), TrainingOutcome::kNotDue);
  EXPECT_EQ(out_.text(), trained);
  EXPECT_EQ(snapshot(), trained_index);
}

TEST_F(IvfTrainingTest, RetrainsWhenTheVaultDoublesAndKeepsAStoredCodebook) {
  add_chunks(300, 6);
  testing::CapturedStream pq_out;
  {
    // Sends pq_train's lines to a stream of their own, apart from those of the training run.
    progress::StreamScope pq_lines(pq_out.get(), pq_out.get());
    ASSERT_TRUE(pq::pq_train(db_.pool()));
  }
  const auto codebook = db_.config(pq::kCodebookKey);

  db_.set_config(kTrainedAtCountKey, "200");
  EXPECT_EQ(run(), TrainingOutcome::kNotDue);  // 300 < 2 * 200
  // Brings the vault to exactly 2 * 200 chunks: the gate opens on reaching the bound, not only
  // beyond it.
  add_chunks(100, 7);
  EXPECT_EQ(run(), TrainingOutcome::kTrained);
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "400");
  EXPECT_EQ(db_.config(pq::kCodebookKey), codebook);
  expect_consistent_index();

  // "0" and "abc" both parse to 0, which stands for no earlier training; "-5" gives a bound of
  // -10, which 400 live chunks are above. So each of them trains again, and the codebook stays the
  // stored one.
  for (const char* stored : {"0", "-5", "abc"}) {
    db_.set_config(kTrainedAtCountKey, stored);
    EXPECT_EQ(run(), TrainingOutcome::kTrained) << stored;
  }
  EXPECT_EQ(db_.config(pq::kCodebookKey), codebook);
}

// The second run has 600 vectors to write in batches of 100 and fails after the third. Settings
// and current codes must be as before, though the table itself holds the 300 old rows and the 300
// of the stopped run.
TEST_F(IvfTrainingTest, ARunStoppedHalfWayLeavesTheIndexAsItWas) {
  add_chunks(300, 8);
  ASSERT_EQ(run(), TrainingOutcome::kTrained);
  const Snapshot before = snapshot();

  add_chunks(300, 9);
  TrainingOptions stopping = options();
  stopping.write.batch_rows = 100;
  stopping.write.batch_time = std::chrono::minutes(1);
  std::vector<std::size_t> batches;
  stopping.write.after_batch = [&](std::size_t written) -> Status {
    batches.push_back(written);
    if (written == 300) return fail("stopped by the test");
    return ok();
  };
  EXPECT_EQ(run(stopping), TrainingOutcome::kFailed);
  EXPECT_EQ(err_.text(), "[IVF] retrain failed: stopped by the test\n");
  // Each batch was its own transaction; what they wrote is not read.
  EXPECT_EQ(batches, (std::vector<std::size_t>{100, 200, 300}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(db_.count("pq_codes"), 300 + 300);

  // The count was not raised, so the next trigger trains again, fully, and
  // the stopped run's rows are gone.
  EXPECT_EQ(run(), TrainingOutcome::kTrained);
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "600");
  expect_consistent_index();
  EXPECT_EQ(db_.count("pq_codes"), 600);
}

// Two promises fix the order of the threads: the hook signals `writing` after the first batch and
// then holds the run until the test sets `resume`. The second trigger therefore surely meets a run
// in progress.
TEST_F(IvfTrainingTest, ATriggerWhileTrainingIsDroppedAndTheWorkerTrainsOnce) {
  add_chunks(300, 10);
  std::promise<void> writing;
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  TrainingOptions blocking = options();
  // A promise can be set only once, so just the first batch signals. write_index works on a copy
  // of the options, which means `first` would be true again in another run; here the gate ends the
  // second run before it writes.
  blocking.write.after_batch = [&, first = true](std::size_t) mutable -> Status {
    if (first) {
      first = false;
      writing.set_value();
      resumed.wait();
    }
    return ok();
  };
  {
    IvfTrainer trainer(db_.pool(), blocking);
    ASSERT_TRUE(trainer.train_ivf_pq());
    writing.get_future().wait();
    EXPECT_FALSE(trainer.train_ivf_pq());
    // Between its transactions the run leaves the database to other writers.
    db_.set_config("chat_model", "written while the index is");
    resume.set_value();
    EXPECT_EQ(trainer.wait_idle(), TrainingOutcome::kTrained);
    // Idle again: a trigger runs, and the gate ends it.
    EXPECT_TRUE(trainer.train_ivf_pq());
    // The count is now 300 and the bound 600, so 300 live chunks are not due.
    EXPECT_EQ(trainer.wait_idle(), TrainingOutcome::kNotDue);
  }
  EXPECT_EQ(out_.text(), "[IVF] IVF_TRAINED: 300 chunks, 64 cells\n");
  expect_consistent_index();
}

// The hook signals but does not hold the run, so the worker may finish before the destructor
// cancels it. Both endings are allowed, but nothing in between: a complete index or none.
TEST_F(IvfTrainingTest, DestroyingTheTrainerStopsARunningTrainingWithoutWrites) {
  add_chunks(300, 11);
  std::promise<void> writing;
  TrainingOptions o = options();
  o.write.after_batch = [&, first = true](std::size_t) mutable -> Status {
    if (first) {
      first = false;
      writing.set_value();
    }
    return ok();
  };
  {
    IvfTrainer trainer(db_.pool(), o);
    ASSERT_TRUE(trainer.train_ivf_pq());
    writing.get_future().wait();
  }
  // Either the run was cancelled before it committed, or it had finished.
  const Snapshot after = snapshot();
  // The count is written as the generation becomes current, so its presence tells that the run got
  // that far.
  if (after.count) {
    expect_consistent_index();
  } else {
    EXPECT_EQ(after, Snapshot{});
  }
}

TEST_F(IvfTrainingTest, ACodebookReplacedDuringTrainingFailsTheRunWithoutWrites) {
  add_chunks(300, 13);
  testing::CapturedStream pq_out;
  TrainingOptions racing = options();
  // Runs between the computation and the first write. The run saw no codebook at its start, and
  // pq_train stores one here, so the comparison of an absent text with a present one fails.
  racing.before_write = [&] {
    progress::StreamScope pq_lines(pq_out.get(), pq_out.get());
    ASSERT_TRUE(pq::pq_train(db_.pool()));
  };
  EXPECT_EQ(run(racing), TrainingOutcome::kFailed);
  EXPECT_EQ(err_.text(), "[IVF] retrain failed: the PQ codebook was replaced during training\n");
  EXPECT_FALSE(db_.config(kCentroidsKey));
  EXPECT_FALSE(db_.config(kTrainedAtCountKey));
  // The codes are pq_train's, made with the codebook it stored.
  const auto codebook = pq::load_pq_codebook(db_.pool());
  ASSERT_TRUE(codebook);
  const auto rows = db_.codes();
  ASSERT_EQ(rows.size(), ids_.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto code = pq::pq_encode(vectors_[i], *codebook);
    EXPECT_EQ(rows[i].codes, std::vector<std::uint8_t>(code->begin(), code->end()));
    // No centroids were stored when pq_train wrote these codes, so they have no cell.
    EXPECT_EQ(rows[i].cell_id, std::nullopt);
  }
}

// The SQL trigger aborts each insert into pq_codes. Its message must come through to the printed
// line unchanged, and the codebook the run had trained must not be stored either, which the empty
// snapshot covers.
TEST_F(IvfTrainingTest, AFailedWriteIsReportedAndWritesNothing) {
  add_chunks(300, 12);
  ASSERT_TRUE(db_.connection()->execute_batch(
      "CREATE TRIGGER refuse_codes BEFORE INSERT ON pq_codes BEGIN SELECT RAISE(ABORT, 'codes refused'); END"));
  EXPECT_EQ(run(), TrainingOutcome::kFailed);
  EXPECT_EQ(err_.text(), "[IVF] retrain failed: codes refused\n");
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(snapshot(), Snapshot{});
}

// Covers the time between the switch and the step that gives late vectors their codes. The run
// reports kFailed although its generation is already current, and the next run has to supply the
// 40 missing codes without training.
TEST_F(IvfTrainingTest, ARunStoppedAfterItsSwitchIsFinishedByTheNextOne) {
  add_chunks(300, 1);
  ASSERT_EQ(run(), TrainingOutcome::kTrained);
  add_chunks(300, 2);
  // Vectors stored after the run read the stored ones, before its switch:
  // they get codes of the old index only. The run is stopped right after
  // its switch, before it gives them codes of the new one.
  CancelToken cancel;
  TrainingOptions stopped = options();
  stopped.write.after_batch = [&, first = true](std::size_t) mutable -> Status {
    if (!first) return ok();
    // Adds the late vectors after the first batch only; later batches pass straight through.
    first = false;
    const auto doc = db_.add_document();
    const auto late = testing::clustered_vectors(40, 3, 9);
    // The chunks are added without vectors and get them through store_chunk_vector below, so that
    // call is what stores their codes.
    const auto late_ids = db_.add_chunks(doc, late, false);
    auto connection = db_.connection();
    for (std::size_t i = 0; i < late.size(); ++i) {
      KESTRO_TRY_STATUS(vault_index::store_chunk_vector(connection.get(), late_ids[i], late[i]));
    }
    ids_.insert(ids_.end(), late_ids.begin(), late_ids.end());
    vectors_.insert(vectors_.end(), late.begin(), late.end());
    return ok();
  };
  stopped.write.after_step = [&](vault_index::WriteStep step) {
    if (step == vault_index::WriteStep::kSwitched) cancel.cancel();
  };
  ASSERT_EQ(run_ivf_training(db_.pool(), stopped, cancel), TrainingOutcome::kFailed);
  // The switch did happen: the new count is stored, while the 40 late vectors have no code in the
  // current generation yet.
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "600");
  EXPECT_EQ(db_.codes().size(), 600u);
  // The old generation (300 codes and the 40 late ones) is still there.
  EXPECT_EQ(db_.count("pq_codes"), 600 + 340);

  // The next run is not due to train; it finishes the switch.
  EXPECT_EQ(run(), TrainingOutcome::kNotDue);
  expect_consistent_index();
  // 600 trained codes and 40 late ones; the old generation's 340 rows are gone.
  EXPECT_EQ(db_.count("pq_codes"), 640);
}

}  // namespace
}  // namespace kestro::ivf
