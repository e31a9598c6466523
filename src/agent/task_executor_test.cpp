/*
 * Tests the embedding attempt from payload to stored rows inside EmbedWorld, which brings the
 * database, a fake Ollama, a clock, the recorded events and a count of trainings. A typical test
 * sets the server's reply, adds a document, runs the task, and compares the returned text with the
 * rows and requests left behind. The reply handler also serves as the hook for what has to happen
 * in the middle of a batch, such as moving the clock or cancelling. Later tests store a codebook
 * to check the index codes, and the last one interleaves embedding with a training of the index.
 */
#include "agent/task_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/progress.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq.h"
#include "core/vault-engine/index/vectors.h"
#include "tests/support/embed_test_world.h"

namespace kestro::agent {
namespace {

using namespace std::chrono_literals;
using testing::EmbedWorld;
using testing::FakeResponse;
using testing::RecordedRequest;

// Fits only a run that embeds all 70 chunks in one attempt; a resumed or interrupted run reports
// other counts.
const std::string kDone70 = "EMBEDDED: 70 chunk(s) from doc 12 using all-minilm:v2 (384d)";
const std::string kUnavailable = "EMBED: all backends unavailable for doc 12 (tried Ollama, llama-server, ONNX)";

// Folds success and failure into one string, so a single comparison checks both the text and the
// kind of outcome.
std::string executor_outcome(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }

// Also used to bring a failing server back: the route set last for a path is the one that answers.
void healthy_ollama(EmbedWorld& world) {
  world.ollama.route("POST", "/api/embed", [](const RecordedRequest& r) { return testing::ollama_reply(r, 384); });
}

// Recomputes what the fake server returns for the text "text N", with N counted from 0 as the
// document's chunks are. The cast to float matches the single precision in which vectors are
// stored.
std::vector<float> expected_vector(std::int64_t chunk_index) {
  std::vector<float> out;
  for (std::size_t j = 0; j < 384; ++j) {
    out.push_back(static_cast<float>(testing::fake_value("text " + std::to_string(chunk_index), j)));
  }
  return out;
}

// The 70 chunks make three batches, so step 2 is announced once and step 4 three times.
TEST(EmbedDocumentTask, SeventyChunksGoInBatchesOf32With4StepsAndOneTraining) {
  EmbedWorld world;
  healthy_ollama(world);
  const auto ids = world.add_document(12, 70);
  const TaskRun task = world.task("12");
  // Has to exist before the run, or the log line checked below would be missed.
  log::CaptureScope capture(log::Level::kInfo);

  EXPECT_EQ(executor_outcome(world.run(task)), kDone70);
  EXPECT_EQ(world.ollama_batches(), (std::vector<std::size_t>{32, 32, 6}));
  auto progress = [](int step) {
    // Doubled braces are how fmt writes a literal brace; only the single pair takes the step.
    return fmt::format(R"(task-progress {{"maxSteps":10,"step":{},"taskId":"task-1"}})", step);
  };
  EXPECT_EQ(world.events->lines(), (std::vector<std::string>{progress(2), progress(4), progress(4), progress(4)}));
  EXPECT_EQ(world.count("SELECT step_index FROM task_queue WHERE id = 'task-1'"), 4);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 70);
  // Compares the values exactly, which also shows that no vector went to another chunk. The first
  // mismatch ends the test instead of repeating for up to 70 chunks.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(world.stored_vector(ids[i]), expected_vector(static_cast<std::int64_t>(i))) << "chunk " << i;
  }
  EXPECT_EQ(world.trainings.load(), 1);
  // The world's clock moves only when a test advances it, hence exactly 0 ms.
  EXPECT_NE(capture.sink().text().find("[embed] doc 12: 70 of 70 chunk(s) in 0 ms"), std::string::npos)
      << capture.sink().text();
  // No codebook is stored: the index's codes are untouched.
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM pq_codes"), 0);
  // Just the task's own row: a finished document queues no continuation.
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM task_queue"), 1);
}

TEST(EmbedDocumentTask, NothingToEmbedAndBadPayloadsGiveTheirTexts) {
  // A leading plus is accepted, while spaces, a second sign, a fraction and a number beyond 64
  // bits are not. Document 404 was never added and gives the same text as one that is fully
  // embedded.
  struct Case {
    std::optional<std::string> payload;
    std::string expected;
    bool step;  // step 2 recorded and announced
  } cases[] = {
      {"12", "EMBED_SKIP: doc 12 has no chunks left to embed", true},  // every chunk has a vector
      {"13", "EMBED_SKIP: doc 13 has no chunks left to embed", true},  // soft-deleted
      {"+12", "EMBED_SKIP: doc 12 has no chunks left to embed", true},
      {"404", "EMBED_SKIP: doc 404 has no chunks left to embed", true},
      {" 12", "ERR: EMBED_DOCUMENT: invalid doc_id ' 12'", false},
      {"12 ", "ERR: EMBED_DOCUMENT: invalid doc_id '12 '", false},
      {"+-12", "ERR: EMBED_DOCUMENT: invalid doc_id '+-12'", false},
      {"1.5", "ERR: EMBED_DOCUMENT: invalid doc_id '1.5'", false},
      {"99999999999999999999", "ERR: EMBED_DOCUMENT: invalid doc_id '99999999999999999999'", false},
      {"", "ERR: EMBED_DOCUMENT: empty payload", false},
      {std::nullopt, "ERR: EMBED_DOCUMENT: empty payload", false},
  };
  EmbedWorld world;
  healthy_ollama(world);
  // Puts vectors of 384 four-byte floats straight into the database. Their values do not matter,
  // because the loader only asks whether a chunk has one.
  for (std::int64_t id : world.add_document(12, 3)) world.db.put_vector_bytes(id, std::string(384 * 4, '\0'));
  world.add_document(13, 3, /*deleted=*/true);
  for (const auto& c : cases) {
    const TaskRun task = world.task(c.payload);
    EXPECT_EQ(executor_outcome(world.run(task)), c.expected) << c.payload.value_or("(none)");
    // Taking the events also empties the list, so each case counts only its own. A payload that
    // parses gives one event, step 2, even though nothing is embedded.
    EXPECT_EQ(world.events->take().size(), c.step ? 1u : 0u) << c.payload.value_or("(none)");
  }
  // Every case returns before the first batch, so no text is sent and no training is requested.
  EXPECT_TRUE(world.ollama.requests().empty());
  EXPECT_EQ(world.trainings.load(), 0);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 3);
}

TEST(EmbedDocumentTask, LaterBatchesWaitForTheUserToBeAwayOrEmbedNowAndStopAfter44Seconds) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> idle_ms;  // nothing: the read fails
    bool embed_now;
    std::chrono::milliseconds during_first_batch;  // the clock moves on this much
    std::size_t embedded;
  } cases[] = {
      {"present", 5000, false, 0ms, 32},
      {"present with embed-now", 5000, true, 0ms, 70},
      {"away exactly two minutes", 120000, false, 0ms, 70},
      {"input 119999 ms ago", 119999, false, 0ms, 32},
      {"unreadable last input", std::nullopt, false, 0ms, 70},
      {"44.9 s after the start", 600000, false, 44900ms, 70},
      {"45.0 s after the start", 600000, false, 45000ms, 32},
      {"45.0 s with embed-now", 600000, true, 45000ms, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, since the clock, the stored vectors and the queued tasks would
    // carry over.
    EmbedWorld world;
    world.set_idle_ms(c.idle_ms);
    world.set_embed_now(c.embed_now);
    int calls = 0;
    world.ollama.route("POST", "/api/embed", [&](const RecordedRequest& r) {
      // The clock moves during the first request only, after the attempt has taken its start time.
      // The checks before the second and third batches therefore see the same elapsed time.
      if (++calls == 1) world.clock.advance(c.during_first_batch);
      return testing::ollama_reply(r, 384);
    });
    world.add_document(12, 70);
    const Result<std::string> result = world.run(world.task("12"));
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), static_cast<std::int64_t>(c.embedded));
    // One request in either outcome: stopping early still leaves new vectors for the index.
    EXPECT_EQ(world.trainings.load(), 1);
    if (c.embedded == 70) {
      EXPECT_EQ(executor_outcome(result), kDone70);
      EXPECT_EQ(world.count("SELECT COUNT(*) FROM task_queue"), 1);
      continue;
    }
    EXPECT_EQ(executor_outcome(result), "EMBEDDED: 32 chunk(s) from doc 12; 38 left, continued in a new task");
    // The continuation has the same document as its payload and a fresh id of 36 characters, the
    // length of a UUID in text form. Leaving out task-1 keeps the task that just ran from being
    // counted.
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT' AND payload = '12' "
                          "AND status = 'PENDING' AND id != 'task-1' AND length(id) = 36 AND retry_count = 0"),
              1);
  }
}

TEST(EmbedDocumentTask, AFailedBatchKeepsTheEarlierOnesAndTheNextAttemptLoadsOnlyTheRest) {
  EmbedWorld world;
  // The first batch is answered; from then on every connection is dropped.
  int calls = 0;
  world.ollama.route("POST", "/api/embed", [&calls](const RecordedRequest& r) {
    if (++calls == 1) return testing::ollama_reply(r, 384);
    FakeResponse dropped;
    dropped.drop = FakeResponse::Drop::kBeforeReply;
    return dropped;
  });
  world.add_document(12, 70);
  // The second batch finds no backend, which fails the whole attempt even though the first batch
  // was committed.
  EXPECT_EQ(executor_outcome(world.run(world.task("12"))), "ERR: " + kUnavailable);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 32);
  // Training is requested only at the end of the loop, which a failed attempt does not reach.
  EXPECT_EQ(world.trainings.load(), 0);

  healthy_ollama(world);
  // The recorded requests cover the world's whole life, so those of the first attempt, dropped
  // ones included, are cut off by their number. This relies on one batch entry per request.
  const std::size_t before = world.ollama.requests().size();
  EXPECT_EQ(executor_outcome(world.run(world.task("12"))),
            "EMBEDDED: 38 chunk(s) from doc 12 using all-minilm:v2 (384d)");
  const auto batches = world.ollama_batches();
  // The 38 chunks still without a vector go as 32 and 6; none of the first 32 is sent again.
  EXPECT_EQ(std::vector<std::size_t>(batches.begin() + static_cast<std::ptrdiff_t>(before), batches.end()),
            (std::vector<std::size_t>{32, 6}));
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 70);
}

TEST(EmbedDocumentTask, AValueBeyondSinglePrecisionFailsTheAttemptAndStoresNothingOfItsBatch) {
  EmbedWorld world;
  // 1e39 is a JSON number, but beyond single precision: infinity.
  world.ollama.route("POST", "/api/embed", [](const RecordedRequest& r) {
    // Only the first of the 384 values is out of range, so the check has to look at each value and
    // not just at the length.
    std::string vector = "[1e39";
    for (int j = 1; j < 384; ++j) vector += ",0.5";
    vector += "]";
    std::string body = R"({"embeddings":[)";
    // One vector per text keeps the reply complete, so that the attempt gets as far as the check
    // for finite values.
    for (std::size_t i = 0; i < testing::input_count(r); ++i) body += (i ? "," : "") + vector;
    return FakeResponse::json(body + "]}");
  });
  const auto ids = world.add_document(12, 3);
  // All three vectors are bad, but the check stops at the first, so the text names the first
  // chunk.
  EXPECT_EQ(executor_outcome(world.run(world.task("12"))),
            fmt::format("ERR: EMBED: vector of chunk {} holds a value that is not a finite number", ids[0]));
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 0);
}

TEST(EmbedDocumentTask, AnAttemptCancelledWhileItWaitsWritesNothingMore) {
  EmbedWorld world;
  CancelToken cancel;
  int calls = 0;
  // The caller gives up while the second batch is being computed.
  world.ollama.route("POST", "/api/embed", [&](const RecordedRequest& r) {
    // The reply is still sent in full, so this is a cancellation and not a backend failure. The
    // attempt looks at the token before it looks at the vectors, which is why the text is
    // "cancelled" and not the one about unavailable backends.
    if (++calls == 2) cancel.cancel();
    return testing::ollama_reply(r, 384);
  });
  world.add_document(12, 70);
  EXPECT_EQ(executor_outcome(world.run(world.task("12"), cancel)), "ERR: cancelled");
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 32);
  // A cancelled attempt queues no continuation either; the 38 chunks left simply stay without a
  // vector.
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM task_queue"), 1);
  EXPECT_EQ(world.trainings.load(), 0);
}

// A codebook of 16 x 256 centroids of 24 values.
vector::PQCodebook make_codebook() {
  vector::PQCodebook codebook;
  // A fixed start value gives the same codebook on every run; the unsigned arithmetic below wraps
  // at 32 bits by definition.
  std::uint32_t state = 7;
  codebook.centroids.resize(16);
  for (auto& subspace : codebook.centroids) {
    subspace.resize(256);
    for (auto& centroid : subspace) {
      for (int j = 0; j < 24; ++j) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Divided by 2^24 they lie from 0
        // up to but not including 1, and after the subtraction from -0.25 up to 0.75.
        centroid.push_back(static_cast<float>(state >> 8) / 16777216.0f - 0.25f);
      }
    }
  }
  return codebook;
}

// Writes the centroids as JSON text, one row of 384 equal values per argument: {50.0f, 0.4f} gives
// two rows. Equal values make it easy to tell by hand which row is nearest.
std::string constant_centroids(std::initializer_list<float> values) {
  std::string out = "[";
  for (float v : values) {
    // The opening bracket alone has size 1, so the comma is left out before the first row only.
    if (out.size() > 1) out += ",";
    out += "[";
    for (int j = 0; j < 384; ++j) out += (j ? "," : "") + json::format_f32(v);
    out += "]";
  }
  return out + "]";
}

// Codes depend on the codebook and cells on the centroids, so the cases store both, then each
// alone. With centroids alone no code is written, and the one row counted is the one planted
// beforehand.
TEST(EmbedDocumentTask, WithACodebookEachChunkGetsItsCodeAndTheNearestCell) {
  const vector::PQCodebook codebook = make_codebook();
  struct Case {
    std::string name;
    bool codebook;
    std::optional<std::string> centroids;
    std::int64_t code_rows;
    std::optional<std::int64_t> cell;  // of every chunk but the first
  } cases[] = {
      // The fake values lie between -0.25 and 1.25: 0.4 is nearest, and of
      // two equal centroids the lower index wins.
      {"codebook and centroids", true, constant_centroids({50.0f, 0.4f, 0.4f, -20.0f}), 5, 1},
      {"codebook alone", true, std::nullopt, 5, std::nullopt},
      {"centroids alone", false, constant_centroids({0.4f}), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedWorld world;
    healthy_ollama(world);
    if (c.codebook) world.db.set_config(pq::kCodebookKey, pq::write_pq_codebook(codebook));
    if (c.centroids) world.db.set_config(ivf::kCentroidsKey, *c.centroids);
    const auto ids = world.add_document(12, 5);
    {
      // A code left from an earlier run for the first chunk, in cell 7.
      auto conn = world.db.connection();
      // The planted row shows what happens to an old code: with a codebook it has to be replaced,
      // without one it has to stay as it is.
      ASSERT_TRUE(
          conn->execute("INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, zeroblob(16), 7)", ids[0]));
    }
    EXPECT_EQ(executor_outcome(world.run(world.task("12"))),
              "EMBEDDED: 5 chunk(s) from doc 12 using all-minilm:v2 (384d)");
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM pq_codes"), c.code_rows);
    const auto rows = world.db.codes();
    for (const auto& row : rows) {
      // The ids of one document's chunks are taken to be consecutive, so the distance from the
      // first id is the chunk's index.
      const std::size_t i = static_cast<std::size_t>(row.chunk_id - ids[0]);
      // Without a codebook the planted row is the only one, and it keeps its 16 zero bytes and
      // cell 7.
      if (!c.codebook) {
        EXPECT_EQ(row.codes, std::vector<std::uint8_t>(16, 0));
        EXPECT_EQ(row.cell_id, 7);
        continue;
      }
      auto code = pq::pq_encode(expected_vector(static_cast<std::int64_t>(i)), codebook);
      ASSERT_TRUE(code);
      EXPECT_EQ(row.codes, std::vector<std::uint8_t>(code->begin(), code->end())) << "chunk " << i;
      // With no centroids to choose a cell, the first chunk gets a new code but keeps cell 7 from
      // the planted row, and the other chunks have no cell. With centroids the first chunk moves
      // to cell 1 like the rest.
      const std::optional<std::int64_t> cell = i == 0 && !c.centroids ? std::optional<std::int64_t>(7) : c.cell;
      EXPECT_EQ(row.cell_id, cell) << "chunk " << i;
    }
  }
}

TEST(EmbedDocumentTask, AFailedCodeWriteFailsTheAttemptAndStoresNoVectorOfItsBatch) {
  EmbedWorld world;
  healthy_ollama(world);
  world.db.set_config(pq::kCodebookKey, pq::write_pq_codebook(make_codebook()));
  // Batches of 32 and 8, so index 34 is the third chunk of the second batch: the write fails
  // inside a batch, not at its edge.
  const auto ids = world.add_document(12, 40);
  {
    // The code of the 35th chunk cannot be written.
    auto conn = world.db.connection();
    // The trigger refuses the code of that one chunk only, and its message comes back in the
    // attempt's failure text.
    ASSERT_TRUE(
        conn->execute_batch(fmt::format("CREATE TRIGGER refuse_code BEFORE INSERT ON pq_codes WHEN NEW.chunk_id = {}"
                                        " BEGIN SELECT RAISE(ABORT, 'no room for this code'); END",
                                        ids[34])));
  }
  EXPECT_EQ(executor_outcome(world.run(world.task("12"))),
            fmt::format("ERR: EMBED: failed to store the index code of chunk {}: no room for this code", ids[34]));
  // The first batch is stored whole; of the second, neither vectors nor codes.
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 32);
  // Both vector tables are counted, because a rollback that missed one of them would leave the two
  // out of step.
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM chunk_vectors"), 32);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM pq_codes"), 32);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM task_queue"), 1);

  // The next attempt embeds the rest once the code can be written.
  ASSERT_TRUE(world.db.connection()->execute_batch("DROP TRIGGER refuse_code"));
  // Only the 8 chunks that were rolled back are loaded; had the failed batch left vectors behind,
  // the count would be lower.
  EXPECT_EQ(executor_outcome(world.run(world.task("12"))),
            "EMBEDDED: 8 chunk(s) from doc 12 using all-minilm:v2 (384d)");
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM chunk_vectors"), 40);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM pq_codes"), 40);
}

// An Ollama whose vector of each text is a random unit vector of its own
// (the shared fake's vectors repeat after a thousand texts).
void distinct_vectors_ollama(EmbedWorld& world) {
  world.ollama.route("POST", "/api/embed", [](const RecordedRequest& r) {
    std::string body = R"({"embeddings":[)";
    bool first_text = true;
    for (const std::string& text : testing::input_texts(r)) {
      // Seeding from the text gives the same vector each time that text is embedded. The hash may
      // differ between standard libraries, so no test may expect particular values.
      std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(text)));
      std::normal_distribution<float> normal;
      std::vector<float> v(384);
      float norm = 0.0f;
      for (float& x : v) {
        x = normal(random);
        norm += x * x;
      }
      body += first_text ? "[" : ",[";
      first_text = false;
      // Dividing by the root of the summed squares brings the vector to length 1, up to rounding.
      for (std::size_t j = 0; j < v.size(); ++j) body += (j ? "," : "") + json::format_f32(v[j] / std::sqrt(norm));
      body += "]";
    }
    return FakeResponse::json(body + "]}");
  });
}

// A training of the index runs while the executor embeds 2,000 more chunks:
// the training is held at each of its steps in turn (everything computed,
// each transaction of codes, the switch, each transaction of the codes that
// were missing after it, the end of that catch-up) while 100 chunks are
// embedded. Afterwards every chunk with a vector has the code of the index
// that is current, in its nearest cell, and a search for its own vector
// finds it first through the cells.
TEST(EmbedDocumentTask, ChunksEmbeddedAtEveryStepOfATrainingAllGetCodesOfTheNewIndex) {
  struct Case {
    std::string name;
    bool trained_before;
  } cases[] = {
      {"the first training, without a codebook before it", false},
      {"a training after the vault doubled, over an index", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmbedWorld world;
    distinct_vectors_ollama(world);
    kestro::testing::CapturedStream lines;
    progress::StreamScope scope(lines.get(), lines.get());
    std::int64_t next_doc = 1;
    // Each call adds a document of its own and puts its number into the texts. No two chunks then
    // share a text or a vector, which the search for a chunk's own vector at the end depends on.
    const auto embed = [&](std::size_t n) {
      const std::int64_t doc = next_doc++;
      world.add_document(doc, n, false, fmt::format("doc {} text", doc));
      EXPECT_EQ(executor_outcome(world.run(world.task(std::to_string(doc)))),
                fmt::format("EMBEDDED: {} chunk(s) from doc {} using all-minilm:v2 (384d)", n, doc));
    };
    ivf::TrainingOptions options;
    // The 300 chunks embedded next are just enough for a first training. In the second case that
    // training runs at once, and the following 300 double the vault before the training under
    // test.
    options.threshold = 300;
    options.iterations = 3;
    embed(300);
    if (c.trained_before) {
      ASSERT_EQ(ivf::run_ivf_training(world.db.pool(), options), ivf::TrainingOutcome::kTrained);
    }
    embed(300);

    std::size_t during = 0;
    std::vector<std::string> held_at;
    const auto hold = [&](std::string step) {
      // Noted before the limit is applied, so a step reached after the 2,000 chunks are used up
      // still counts as reached.
      held_at.push_back(std::move(step));
      // Embeds 100 chunks at each stop until 2,000 are done, which takes 20 stops; later stops
      // embed nothing. The upper bound keeps the final count at a known number.
      const std::size_t n = std::min<std::size_t>(100, 2000 - during);
      if (n > 0) embed(n);
      during += n;
    };
    // Small batches make the training stop often, so that embedding falls between many of its
    // transactions.
    options.write.batch_rows = 100;
    options.write.batch_time = std::chrono::minutes(1);
    options.write.pause = std::chrono::milliseconds(0);
    options.before_write = [&] { hold("computed"); };
    // Returning ok lets the training go on to its next batch.
    options.write.after_batch = [&](std::size_t) {
      hold("codes");
      return ok();
    };
    // Only these three steps hold the training; it passes the others without a stop.
    options.write.after_step = [&](vault_index::WriteStep step) {
      if (step == vault_index::WriteStep::kSwitched) hold("switched");
      if (step == vault_index::WriteStep::kMissingCodes) hold("missing codes");
      if (step == vault_index::WriteStep::kCaughtUp) hold("caught up");
    };
    ASSERT_EQ(ivf::run_ivf_training(world.db.pool(), options), ivf::TrainingOutcome::kTrained) << lines.text();
    // Fewer than 20 stops would leave this below 2,000, and the message then lists the steps that
    // were reached.
    ASSERT_EQ(during, 2000u) << fmt::format("{}", fmt::join(held_at, ", "));
    for (const char* step : {"computed", "codes", "switched", "missing codes", "caught up"}) {
      EXPECT_NE(std::find(held_at.begin(), held_at.end(), step), held_at.end()) << step;
    }

    // 300 and 300 from before the training and 2,000 from during it.
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM chunk_vectors"), 2600);
    // No code of an earlier index may remain, whether it was written before the switch or by an
    // embedding that ran beside it.
    EXPECT_EQ(world.count("SELECT COUNT(*) FROM pq_codes WHERE generation <>"
                          " (SELECT current_generation FROM pq_index_state WHERE id = 1)"),
              0);
    const auto codebook = pq::load_pq_codebook(world.db.pool());
    const auto centroids = ivf::load_ivf_centroids(world.db.pool());
    ASSERT_TRUE(codebook && centroids);
    std::map<std::int64_t, kestro::testing::IndexDb::CodeRow> codes;
    for (auto& row : world.db.codes()) codes.emplace(row.chunk_id, std::move(row));
    std::vector<db::Row> vectors;
    {
      auto connection = world.db.connection();
      auto rows = connection->query("SELECT chunk_id, embedding FROM chunk_vectors ORDER BY chunk_id");
      ASSERT_TRUE(rows);
      vectors = std::move(*rows);
    }
    // Ids are collected by kind of fault instead of failing at the first, so that one run shows
    // how many chunks are affected and in what way.
    std::vector<std::int64_t> without_code, wrong_code, wrong_cell, not_found_first;
    for (const db::Row& row : vectors) {
      const std::int64_t id = row.integer("chunk_id").value();
      const vector::Vector v = vector::decode_embedding_blob(row.bytes("embedding").value());
      const auto code = codes.find(id);
      if (code == codes.end()) {
        without_code.push_back(id);
        continue;
      }
      // Encoding the stored vector again with the codebook that is current now exposes a code made
      // with an earlier one.
      const auto expected = pq::pq_encode(v, *codebook);
      if (code->second.codes != std::vector<std::uint8_t>(expected->begin(), expected->end())) wrong_code.push_back(id);
      if (code->second.cell_id != ivf::nearest_cells(*centroids, v, 1).front()) wrong_cell.push_back(id);
      // Starts as the exact tier, so the search itself has to report the cells. A correct hit from
      // an exact scan would hide a chunk that is missing from the index.
      search::VectorTier tier = search::VectorTier::kExact;
      const search::ChunkHits hits = search::vector_chunk_search_blocking(world.db.pool(), v, 1, &tier);
      if (hits.empty() || hits.front().id != id || tier != search::VectorTier::kCells) not_found_first.push_back(id);
    }
    // The empty lists below prove something only if the loop really went over all 2,600 vectors.
    EXPECT_EQ(vectors.size(), 2600u);
    EXPECT_EQ(without_code, std::vector<std::int64_t>());
    EXPECT_EQ(wrong_code, std::vector<std::int64_t>());
    EXPECT_EQ(wrong_cell, std::vector<std::int64_t>());
    EXPECT_EQ(not_found_first, std::vector<std::int64_t>());
  }
}

}  // namespace
}  // namespace kestro::agent
