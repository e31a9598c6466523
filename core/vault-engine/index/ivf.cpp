/*
 * Trains the cells of an inverted file over stored embeddings and keeps the stored index in step
 * with them. run_ivf_training first finishes a half-done switch, then passes two gates on the live
 * chunk count, and hands its connection to train_and_store, which reads the vectors, computes a
 * TrainedIndex in memory and writes it as a new generation through write_index. Computing comes
 * before writing, so the codebook text seen at the start is compared again before the generation
 * becomes current. IvfTrainer runs this on one worker thread, with mu_ guarding its flags and a
 * cancel token reaching into the run.
 */
#include "core/vault-engine/index/ivf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/json/record.h"
#include "base/progress.h"
#include "base/runtime.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/pq.h"
#include "db/sqlite.h"
#include "shell/app_handle.h"
#include "shell/managed_state.h"

namespace kestro::ivf {
namespace {

using vector::kEmbeddingDim;

// The product, held at the nearest end of the range when it overflows. The retrain gate multiplies
// a stored count by the growth factor: a count of 9223372036854775807 times 2 stays at that
// maximum instead of wrapping to a negative bound that would let every run through.
std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

constexpr std::string_view kLogTarget = "kestro_desktop::ivf";

using TrainingSet = vault_index::StoredVectors;

// Rows lie end to end in set.flat, kEmbeddingDim floats each, in the order of set.ids; write_index
// relies on this when it pairs ids[i] with codes[i].
pq::RowMatrix rows_of(const TrainingSet& set) { return {set.flat.data(), set.size(), kEmbeddingDim, kEmbeddingDim}; }

// The stored text of a setting; nothing when the query fails or there is no
// row.
std::optional<std::string> read_setting_text(db::Connection& connection, std::string_view key) {
  auto value = vault_index::read_setting(connection, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// What a run computed before it writes anything.
struct TrainedIndex {
  // A cell's id is its position in this list, so the order has to stay the same from training to
  // the stored text.
  std::vector<Vector> centroids;
  std::string centroids_json;
  pq::PQCodebook codebook;
  // The codebook text that was stored when the run loaded it (nothing when
  // none was), and the document of a codebook the run trained itself.
  std::optional<std::string> codebook_seen;
  // Empty when the stored codebook was used; write_index then leaves the codebook setting out of
  // what it writes.
  std::optional<std::string> new_codebook_json;
  // Parallel to the training set: entry i here and in cell_ids belongs to set.ids[i].
  std::vector<pq::PqCode> codes;
  std::vector<std::uint32_t> cell_ids;
};

// Does the whole computation without touching the database: centroids first, then the codebook
// (the stored one if it can be read, else a new one), then a code and a cell for each training
// row. A failure or cancellation here leaves nothing to undo.
Result<TrainedIndex> train_index(const TrainingSet& set, std::optional<std::string> stored_codebook,
                                 const TrainingOptions& options, const CancelToken& cancel) {
  const pq::KMeansControl control{options.threads, &cancel};
  const pq::RowMatrix rows = rows_of(set);
  TrainedIndex out;
  KESTRO_TRY(out.centroids, pq::lloyd_kmeans(rows, pq::strided_start_rows(rows, cell_count_for(set.size())),
                                             options.iterations, control));
  out.centroids_json = json::write(out.centroids);

  std::optional<pq::PQCodebook> codebook;
  // Text that cannot be read as a codebook counts as no codebook and a new one is trained.
  // codebook_seen still keeps that text, so the later comparison is with what was really stored.
  if (stored_codebook) codebook = pq::read_pq_codebook(*stored_codebook);
  // Moved only after the parse above, because the move empties the parameter's text.
  out.codebook_seen = std::move(stored_codebook);
  if (!codebook) {
    // This minimum applies only when a codebook has to be trained; with a readable stored one a
    // smaller set passes.
    if (set.size() < pq::kPqCentroids) {
      return fail(fmt::format("a PQ codebook needs at least {} vectors, have {}", pq::kPqCentroids, set.size()));
    }
    KESTRO_TRY(pq::PQCodebook trained, pq::train_pq_codebook(rows, options.iterations, control));
    out.new_codebook_json = pq::write_pq_codebook(trained);
    codebook = std::move(trained);
  }
  out.codebook = std::move(*codebook);

  KESTRO_TRY(const pq::PqEncoder encoder, pq::PqEncoder::create(out.codebook));
  out.codes.resize(set.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    // Encoding is a plain loop on this thread, so it looks at the token itself, at row 0 and then
    // once in 4096 rows.
    if (i % 4096 == 0 && cancel.cancelled()) return fail(kCancelled);
    out.codes[i] = encoder.encode(rows.row(i));
  }
  const pq::PackedCentroids cells(out.centroids, kEmbeddingDim);
  // The k-means gave back centroids only, so the cells are worked out here against the final ones.
  KESTRO_TRY(out.cell_ids, pq::assign_rows(rows, cells, control));
  return out;
}

constexpr std::string_view kCodebookReplacedText = "the PQ codebook was replaced during training";

// The codes are made with the codebook seen before training; if another
// writer replaced it since, they would not belong to it.
Status check_codebook_unchanged(db::Connection& connection, const TrainedIndex& index) {
  KESTRO_TRY(const std::optional<std::string> codebook_now, pq::stored_codebook_text(connection));
  // Compares the stored text, not the parsed codebook. Two absent values are equal; a codebook
  // that appeared where none was seen counts as replaced.
  if (codebook_now != index.codebook_seen) return fail(std::string(kCodebookReplacedText));
  return ok();
}

// Each vector's code under `encoder` in its nearest cell.
vault_index::CodeOf code_in_cells(const pq::PqEncoder& encoder, const pq::PackedCentroids& cells) {
  // The returned function refers to both arguments and must not outlive them.
  return [&encoder, &cells](std::int64_t chunk_id, std::span<const float> v) {
    return std::optional<vault_index::CodeWrite>(
        {chunk_id, encoder.encode(v.data()), static_cast<std::int64_t>(cells.nearest(v.data()))});
  };
}

// Writes the run's generation and makes it current; gives the number of
// codes written for stored vectors beyond the ones trained on.
Result<std::size_t> write_index(const db::DbPool& pool, const TrainingSet& set, const TrainedIndex& index,
                                const TrainingOptions& options, const CancelToken& cancel) {
  // A copy, because the caller's options are const and the run's own cancel token has to be put
  // in.
  vault_index::GenerationWriteOptions write = options.write;
  write.cancel = &cancel;
  KESTRO_TRY(vault_index::GenerationWriter writer, vault_index::GenerationWriter::begin(pool, write));
  // Checked again as the generation becomes current; checked here too so
  // that a replaced codebook stops the run before its writes. Only a holder
  // of the write turn replaces it, and this run holds it now.
  {
    // Acquired in a block of its own, so the connection is given back before the codes are
    // written.
    KESTRO_TRY(db::PooledConnection connection, pool.acquire());
    KESTRO_TRY_STATUS(check_codebook_unchanged(connection.get(), index));
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    KESTRO_TRY_STATUS(writer.add({set.ids[i], index.codes[i], index.cell_ids[i]}));
  }
  // Stored vectors the training did not read (beyond its row limit, stored
  // since, or of a removed document, which may come back) go into the new
  // cells too, so that no chunk drops out of the index when this generation
  // becomes current.
  KESTRO_TRY(const pq::PqEncoder encoder, pq::PqEncoder::create(index.codebook));
  // Built from the same centroids as in train_index, so these cell ids mean the same as
  // index.cell_ids.
  const pq::PackedCentroids cells(index.centroids, kEmbeddingDim);
  KESTRO_TRY(
      const std::size_t further,
      pq::add_unread_codes(
          pool, vault_index::VectorSource::kAllStored, set, encoder,
          [&](const float* v) { return std::optional<std::int64_t>(static_cast<std::int64_t>(cells.nearest(v))); },
          writer));

  std::vector<vault_index::IndexSetting> settings;
  settings.push_back({kCentroidsKey, index.centroids_json});
  if (index.new_codebook_json) settings.push_back({pq::kCodebookKey, *index.new_codebook_json});
  // Counts the vectors trained on, not the further ones encoded above: with 300 trained and 20
  // added the setting is "300", and the next run is due from 600 live chunks at a growth of 2.
  settings.push_back({kTrainedAtCountKey, std::to_string(set.size())});
  KESTRO_TRY_STATUS(writer.make_current(
      settings, [&](db::Connection& connection) { return check_codebook_unchanged(connection, index); },
      code_in_cells(encoder, cells)));
  return further;
}

// A switch left half-done by a stopped process is finished with the stored
// codebook and centroids, which are the current generation's.
Status complete_interrupted_switch(const db::DbPool& pool, const TrainingOptions& options, const CancelToken& cancel) {
  vault_index::GenerationWriteOptions write = options.write;
  write.cancel = &cancel;
  return vault_index::GenerationWriter::complete_switch(pool, write, [&pool]() -> Result<vault_index::CodeOf> {
    // Loaded inside the callback, so the settings are read when complete_switch asks for them and
    // not before.
    const std::optional<pq::PQCodebook> codebook = pq::load_pq_codebook(pool);
    // No readable codebook gives an empty function as a success, not an error.
    if (!codebook) return vault_index::CodeOf();
    KESTRO_TRY(pq::PqEncoder encoder, pq::PqEncoder::create(*codebook));
    std::optional<pq::PackedCentroids> cells;
    // Without readable centroids the codes are still made, but with no cell.
    if (const auto centroids = load_ivf_centroids(pool)) cells.emplace(*centroids, kEmbeddingDim);
    // Owns its encoder and cells, since the callback's locals are gone once it returns;
    // code_in_cells can use references because its caller keeps them alive.
    return vault_index::CodeOf(
        [encoder = std::move(encoder), cells = std::move(cells)](std::int64_t chunk_id, std::span<const float> v) {
          std::optional<std::int64_t> cell;
          if (cells) cell = static_cast<std::int64_t>(cells->nearest(v.data()));
          return std::optional<vault_index::CodeWrite>({chunk_id, encoder.encode(v.data()), cell});
        });
  });
}

struct RunMessage {
  std::string text;
  std::size_t further = 0;
};

// Everything after the gates: gives the closing message, or the failure.
// The connection goes back to the pool while the k-means runs.
Result<RunMessage> train_and_store(const db::DbPool& pool, db::PooledConnection connection,
                                   const TrainingOptions& options, const CancelToken& cancel,
                                   TrainingOutcome& outcome) {
  KESTRO_TRY(const TrainingSet set,
             vault_index::read_vectors(connection.get(), vault_index::VectorSource::kLiveChunks, kTrainingRowLimit));
  const std::size_t n = set.size();
  // The gate in run_ivf_training counted chunks, while this counts the vectors read. With 300 live
  // chunks of which one has no vector, the gate lets the run in and it ends here with 299.
  if (static_cast<std::int64_t>(n) < options.threshold) {
    outcome = TrainingOutcome::kSkipped;
    return RunMessage{fmt::format("IVF_SKIP: {} chunks < {} threshold", n, options.threshold)};
  }
  std::optional<std::string> stored_codebook;
  // A failed query counts as no codebook here. If one is stored after all,
  // check_codebook_unchanged ends the run before its codes are written.
  if (auto text = pq::stored_codebook_text(connection.get()); text) stored_codebook = std::move(*text);
  connection.release();
  KESTRO_TRY(const TrainedIndex index, train_index(set, std::move(stored_codebook), options, cancel));
  if (options.before_write) options.before_write();
  KESTRO_TRY(const std::size_t further, write_index(pool, set, index, options, cancel));
  // Set only once the write has succeeded; on an earlier failure the caller's kFailed stands.
  outcome = TrainingOutcome::kTrained;
  return RunMessage{fmt::format("IVF_TRAINED: {} chunks, {} cells", n, cell_count_for(n)), further};
}

}  // namespace

// The cast drops the fraction before the clamp: 300 gives 17, raised to 64; 100000 gives 316;
// 20000000 gives 4472, lowered to 4096.
std::size_t cell_count_for(std::size_t n) {
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  return std::clamp(root, kMinCells, kMaxCells);
}

Result<std::vector<Vector>> train_ivf_centroids(std::span<const Vector> vectors, std::size_t k, std::size_t iterations,
                                                const pq::KMeansControl& control) {
  if (vectors.empty()) return fail("inverted-file training needs at least one vector");
  const std::size_t dim = vectors.front().size();
  std::vector<float> flat;
  flat.reserve(vectors.size() * dim);
  // Copies the vectors into one buffer for the k-means; a vector of another length would shift
  // every row after it, so it is refused.
  for (const Vector& v : vectors) {
    if (v.size() != dim) return fail("inverted-file training needs vectors of one length");
    flat.insert(flat.end(), v.begin(), v.end());
  }
  KESTRO_TRY(std::vector<Vector> starts, vector::pick_ivf_initial_centroids(vectors, k));
  const pq::RowMatrix rows{flat.data(), vectors.size(), dim, dim};
  return pq::lloyd_kmeans(rows, std::move(starts), iterations, control);
}

std::vector<std::int64_t> nearest_cells(std::span<const Vector> centroids, std::span<const float> query,
                                        std::size_t probes) {
  std::vector<float> distances;
  distances.reserve(centroids.size());
  // Squared distances are enough here, since leaving out the root does not change the order.
  for (const Vector& centroid : centroids) distances.push_back(vector::squared_l2_prefix(query, centroid));
  return nearest_cells_of(distances, probes);
}

std::vector<std::int64_t> nearest_cells_of(std::span<const float> distances, std::size_t probes) {
  std::vector<std::pair<std::int64_t, float>> scored;
  scored.reserve(distances.size());
  for (std::size_t j = 0; j < distances.size(); ++j) scored.emplace_back(static_cast<std::int64_t>(j), distances[j]);
  // The NaN tests keep the ordering valid for the sort: a plain `<` would make NaN equal to every
  // number. Distances 25, 1, 1, NaN give cells 1, 2, 0, 3; the stable sort keeps 1 before 2.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.second);
    const bool b_nan = std::isnan(b.second);
    if (a_nan != b_nan) return b_nan;
    return a.second < b.second;
  });
  std::vector<std::int64_t> out;
  const std::size_t keep = std::min(probes, scored.size());
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(scored[i].first);
  return out;
}

// One bad centroid refuses the whole list. Leaving it out would move the later ones to other
// positions, and stored cell ids would then point at the wrong cells.
std::optional<std::vector<Vector>> read_ivf_centroids(std::string_view text) {
  auto centroids = json::read<std::vector<Vector>>(text);
  if (!centroids || centroids->empty()) return std::nullopt;
  for (const Vector& c : *centroids) {
    if (c.size() != kEmbeddingDim) return std::nullopt;
    if (!std::all_of(c.begin(), c.end(), [](float f) { return std::isfinite(f); })) return std::nullopt;
  }
  return std::move(*centroids);
}

std::optional<std::vector<Vector>> load_ivf_centroids(db::Connection& connection) {
  const std::optional<std::string> text = read_setting_text(connection, kCentroidsKey);
  if (!text) return std::nullopt;
  return read_ivf_centroids(*text);
}

std::optional<std::vector<Vector>> load_ivf_centroids(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  return load_ivf_centroids(connection->get());
}

std::int64_t parse_trained_count(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading '+'. The digit
  // check below then also refuses a second sign, as in "+-5".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_digit(c); })) {
    return 0;
  }
  // Parsed with the sign so that the most negative value still fits.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return 0;
  return value;
}

// The order matters: the unfinished switch comes before the gates, so it is completed even when no
// training is due. A failure there ends the run as kFailed; a connection or count that cannot be
// had ends it quietly as kNotDue.
TrainingOutcome run_ivf_training(const db::DbPool& pool, const TrainingOptions& options, const CancelToken& cancel) {
  if (auto completed = complete_interrupted_switch(pool, options, cancel); !completed) {
    progress::problem(
        kLogTarget, fmt::format("[IVF] could not finish the last switch of the index: {}", completed.error().message));
    return TrainingOutcome::kFailed;
  }
  auto connection = pool.acquire();
  if (!connection) return TrainingOutcome::kNotDue;
  const auto live = vault_index::count_live_chunks(connection->get());
  if (!live || *live < options.threshold) return TrainingOutcome::kNotDue;
  if (const auto stored = read_setting_text(connection->get(), kTrainedAtCountKey)) {
    const std::int64_t last = parse_trained_count(*stored);
    // A missing, malformed or zero count means no earlier training, so the run goes on. With 200
    // stored and a growth of 2, 300 live chunks are not due and 400 are. A negative count gives a
    // negative bound, which no live count is below.
    if (last != 0 && *live < saturating_multiply(last, options.growth)) return TrainingOutcome::kNotDue;
  }

  TrainingOutcome outcome = TrainingOutcome::kFailed;
  // The connection is moved in so that train_and_store can give it back to the pool during the
  // k-means.
  auto message = train_and_store(pool, std::move(*connection), options, cancel, outcome);
  if (!message) {
    progress::problem(kLogTarget, fmt::format("[IVF] retrain failed: {}", message.error().message));
    return TrainingOutcome::kFailed;
  }
  progress::line(kLogTarget, fmt::format("[IVF] {}", message->text));
  if (message->further > 0) {
    progress::line(kLogTarget,
                   fmt::format("[IVF] {} more stored vectors encoded into the new cells.", message->further));
  }
  return outcome;
}

// worker_ is declared last in the class, so the mutex, the flags and the options exist before the
// thread enters loop().
IvfTrainer::IvfTrainer(db::DbPool pool, TrainingOptions options)
    : pool_(std::move(pool)), options_(std::move(options)), worker_([this] { loop(); }) {}

// stopping_ is set under the lock so that the worker cannot miss it between testing its condition
// and going to sleep. The token then ends a run in progress, the notify wakes an idle worker, and
// the join waits before any member is destroyed.
IvfTrainer::~IvfTrainer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_.cancel();
  cv_.notify_all();
  worker_.join();
}

bool IvfTrainer::train_ivf_pq() {
  {
    std::lock_guard lock(mu_);
    // pending_ covers the time between a trigger and the worker picking it up, so two quick
    // triggers give one run.
    if (stopping_ || pending_ || running_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

std::optional<TrainingOutcome> IvfTrainer::wait_idle() {
  std::unique_lock lock(mu_);
  // Waiting on pending_ too means that a caller who has just triggered a run waits for that run.
  // The result is empty while no run has finished yet.
  cv_.wait(lock, [this] { return !pending_ && !running_; });
  return last_;
}

// Holds the lock except during the training itself, so triggers and wait_idle can look at the
// flags while a run goes on.
void IvfTrainer::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    // Tested before pending_, so a trigger not yet started is dropped at shutdown; clearing it and
    // notifying lets a waiting wait_idle return.
    if (stopping_) {
      pending_ = false;
      cv_.notify_all();
      return;
    }
    // Both flags change under one hold of the lock, so wait_idle never sees the gap between them
    // as idle.
    pending_ = false;
    running_ = true;
    lock.unlock();
    const TrainingOutcome outcome = run_ivf_training(pool_, options_, cancel_);
    lock.lock();
    running_ = false;
    last_ = outcome;
    cv_.notify_all();
  }
}

void start_index_training(const shell::AppHandle& app) {
  auto pool = app.state().get<db::DbPool>();
  if (!pool) return;
  // Registered before the request, which looks the trainer up in the managed state. The damage
  // check is in the request, so the trainer is registered either way.
  app.state().manage(std::make_shared<IvfTrainer>(*pool));
  request_index_training(app);
}

void request_index_training(const shell::AppHandle& app) {
  // Training writes the index: none on a damaged file.
  auto pool = app.state().get<db::DbPool>();
  if (pool && !pool->damage().background_writes_allowed()) return;
  if (auto trainer = app.state().get<IvfTrainer>()) trainer->train_ivf_pq();
}

}  // namespace kestro::ivf
