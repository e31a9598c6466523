// The inverted file over the vault's chunk embeddings: the coarse centroids
// (cells) stored as JSON under "ivf_centroids", their training, the nearest
// cells of a query, and the background training run `train_ivf_pq` that
// trains the cells (and the product-quantisation codebook when none is
// stored) and writes every chunk's code and cell.
//
// A training run starts once the vault holds `threshold` live chunks
// (100,000) and again each time the live count reaches `growth` (2) times the
// vector count of the last training. It writes a new generation of the index
// (codes and cells in short transactions, then the centroids, a new codebook
// and the vector count as the generation becomes current): a run that fails
// or is stopped part-way leaves the stored index as it was. Vectors stored
// while it wrote get their codes in the new generation once it is current;
// every run first finishes that step when a stopped process left it undone
// (GenerationWriter::complete_switch).
//
// Runs happen on the IvfTrainer's own thread, one at a time; the pure
// functions may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/kmeans.h"
#include "core/vault-engine/index/vectors.h"
#include "db/pool.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::ivf {

using vector::Vector;

inline constexpr std::int64_t kTrainThreshold = 100000;
inline constexpr std::int64_t kRetrainGrowth = 2;
inline constexpr std::size_t kTrainingRowLimit = 2000000;
inline constexpr std::size_t kMinCells = 64;
inline constexpr std::size_t kMaxCells = 4096;
inline constexpr std::size_t kTrainIterations = 20;

using vault_index::kCentroidsKey;
using vault_index::kTrainedAtCountKey;

// k for n training vectors: floor(sqrt(n)) clamped to [64, 4096].
std::size_t cell_count_for(std::size_t n);

// Lloyd's k-means of the vectors into min(n, k) centroids (at least one):
// start j is vector min(j * s, n - 1) with s = n / c when c < n, else 1; the
// dimension is the first vector's length and every vector must have it.
// Fails for an empty list.
Result<std::vector<Vector>> train_ivf_centroids(std::span<const Vector> vectors, std::size_t k, std::size_t iterations,
                                                const pq::KMeansControl& control = {});

// The ids of the min(p, k) centroids nearest to the query, nearest first;
// equal distances keep ascending id order and a distance that is not a
// number comes last.
std::vector<std::int64_t> nearest_cells(std::span<const Vector> centroids, std::span<const float> query,
                                        std::size_t probes);
// The same from the distances to every centroid, in id order.
std::vector<std::int64_t> nearest_cells_of(std::span<const float> distances, std::size_t probes);

// The stored centroid list, or nothing when the query fails, there is no
// row, or the value is not a non-empty array of arrays of 384 finite
// numbers. Never fails.
std::optional<std::vector<Vector>> load_ivf_centroids(const db::DbPool& pool);
std::optional<std::vector<Vector>> load_ivf_centroids(db::Connection& connection);
std::optional<std::vector<Vector>> read_ivf_centroids(std::string_view text);

// Parses the stored training count: optional sign then decimal digits; any
// other text, and overflow, give 0.
std::int64_t parse_trained_count(std::string_view text);

struct TrainingOptions {
  std::int64_t threshold = kTrainThreshold;
  std::int64_t growth = kRetrainGrowth;
  std::size_t iterations = kTrainIterations;
  // Threads for the k-means assignment steps.
  std::size_t threads = 1;
  // How the codes are written (batches, the pause between them, the hook
  // after each batch that tests use to stop or hold a run); the run's
  // cancellation is added to it.
  vault_index::GenerationWriteOptions write;
  // Called once the index is computed, before anything is written.
  std::function<void()> before_write;
};

enum class TrainingOutcome {
  kNotDue,   // below the threshold, not doubled yet, or the count failed
  kSkipped,  // too few vectors: "IVF_SKIP: ..." printed
  kTrained,  // "IVF_TRAINED: ..." printed
  kFailed,   // "[IVF] retrain failed: ..." printed
};

// One training run on the calling thread, start to end.
TrainingOutcome run_ivf_training(const db::DbPool& pool, const TrainingOptions& options,
                                 const CancelToken& cancel = CancelToken());

// The training worker: one thread of its own that runs at most one training
// at a time. Owned by the managed state; any thread may trigger it.
class IvfTrainer {
 public:
  explicit IvfTrainer(db::DbPool pool, TrainingOptions options = {});
  // Stops a running training (nothing of it is kept) and joins the thread.
  ~IvfTrainer();
  IvfTrainer(const IvfTrainer&) = delete;
  IvfTrainer& operator=(const IvfTrainer&) = delete;

  // Starts a training run and returns at once. While a run is in progress
  // the trigger is dropped (false): the running one already reads every
  // vector stored when it began, and a later trigger retrains as needed.
  bool train_ivf_pq();

  // Blocks until no run is in progress; gives the outcome of the last one.
  std::optional<TrainingOutcome> wait_idle();

 private:
  void loop();

  db::DbPool pool_;
  TrainingOptions options_;
  CancelToken cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::optional<TrainingOutcome> last_;
  std::thread worker_;
};

// The start-up step: registers the process's IvfTrainer in the managed
// state (on the managed DbPool, which must be there) and triggers a first
// run, which trains only when the vault has reached the threshold or doubled
// since the last training.
void start_index_training(const shell::AppHandle& app);
// Triggers the managed trainer when there is one (after pq_train); a
// trigger while a run is in progress is dropped.
void request_index_training(const shell::AppHandle& app);

}  // namespace kestro::ivf
