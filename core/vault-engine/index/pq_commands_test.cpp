/*
 * Runs the search and training commands against a test database, first as plain calls and then
 * through the dispatcher that the front end uses. The fixture remembers the chunks it stored, so a
 * test can recompute their codes from the codebook left in the database and compare byte for byte.
 * Progress lines are captured because their text is part of what is checked. A training run has to
 * come before a search that expects hits, since training writes both the codebook and the codes.
 * One test traces SQL statements to hold a search to a fixed cost.
 */
#include "core/vault-engine/index/pq_commands.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/progress.h"
#include "base/runtime.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "tests/support/index_test_db.h"
#include "tests/support/test_db.h"

namespace kestro::pq {
namespace {

using vector::kEmbeddingDim;

// Keeps ids_[i] and vectors_[i] for the same chunk, in the order of storing. Repeated add_chunks
// calls append to both, so the pairing holds across several batches.
class PqCommandsTest : public ::testing::Test {
 protected:
  // Stores `n` chunks with vectors; gives their ids and vectors.
  void add_chunks(std::size_t n, std::uint32_t seed) {
    const auto doc = db_.add_document();
    auto vectors = testing::clustered_vectors(n, 9, seed);
    const auto ids = db_.add_chunks(doc, vectors);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    vectors_.insert(vectors_.end(), vectors.begin(), vectors.end());
  }

  // Every stored code is the loaded codebook's code of its chunk's vector.
  void expect_codes_match_stored_codebook() {
    const auto codebook = load_pq_codebook(db_.pool());
    ASSERT_TRUE(codebook);
    // Comparing row i with ids_[i] relies on codes() listing the rows in the order the chunks were
    // added. The size check comes first: it catches leftover codes of other chunks and keeps the
    // indexing below within bounds.
    const auto rows = db_.codes();
    ASSERT_EQ(rows.size(), ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      ASSERT_EQ(rows[i].chunk_id, ids_[i]);
      // Encoding the original vector again with the loaded codebook shows that codes and codebook
      // belong together; a code left from an earlier codebook would differ.
      const auto want = pq_encode(vectors_[i], *codebook);
      ASSERT_TRUE(want);
      EXPECT_EQ(rows[i].codes, std::vector<std::uint8_t>(want->begin(), want->end())) << "chunk " << ids_[i];
    }
  }

  Result<std::string> train(testing::CapturedStream& out) {
    // Both progress streams go to the one capture until this scope ends, so the captured text
    // keeps the order in which lines were written.
    progress::StreamScope lines(out.get(), out.get());
    return pq_train(db_.pool());
  }

  testing::IndexDb db_;
  std::vector<std::int64_t> ids_;
  std::vector<Vector> vectors_;
};

TEST_F(PqCommandsTest, TrainNeeds256VectorsAndWritesNothingWithFewer) {
  // One fewer than the 256 centroids of a subspace, the largest count that must still be refused.
  add_chunks(255, 1);

  testing::CapturedStream out;
  auto result = train(out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "PQ_TRAIN: need ≥ 256 embeddings to train 256 centroids, have 255");
  // The count is checked before the first progress line is written, so a refused run prints
  // nothing.
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(db_.config(kCodebookKey));
  EXPECT_EQ(db_.count("pq_codes"), 0);
}

TEST_F(PqCommandsTest, TrainStoresTheCodebookAndReencodesEveryStoredVector) {
  add_chunks(300, 2);
  // A code whose chunk has no vector cannot be re-encoded: it goes.
  ASSERT_TRUE(db_.connection()->execute("INSERT INTO pq_codes (chunk_id, codes) VALUES (99999, ?1)",
                                        std::vector<std::uint8_t>(16, 1)));

  testing::CapturedStream out;
  auto first = train(out);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "PQ_TRAINED: 300 embeddings trained, 300 codes indexed.");
  EXPECT_EQ(out.text(), "[PQ] Training PQ-16 on 300 embeddings…\n[PQ] Codebook trained, 300 codes written.\n");
  expect_codes_match_stored_codebook();
  // Kept to show further down that the second run really replaced the codebook.
  const auto first_codebook = db_.config(kCodebookKey);

  // A second run over more vectors replaces the codebook; every code follows
  // it, and the cells stay as they were. While it writes, searches answer
  // from the first codebook's codes.
  ASSERT_TRUE(db_.connection()->execute("UPDATE pq_codes SET cell_id = 7 WHERE chunk_id = ?1", ids_[0]));
  // These 60 chunks have vectors but no codes until the second run, so the first index cannot
  // return them.
  add_chunks(60, 77);
  // The query is the last of the new vectors. Its own chunk has no code yet, so the answer must
  // change once the second index is current.
  const Vector query = vectors_.back();
  const std::string first_answer = pq_search(db_.pool(), query, 5)->dump();
  testing::CapturedStream again;
  PqTrainOptions options;
  // The 360 codes are written in batches of 100, 100, 100 and 60, the last one by the flush, so
  // the hook below runs four times. The long batch time keeps the clock from closing a batch early
  // and changing that count.
  options.write.batch_rows = 100;
  options.write.batch_time = std::chrono::minutes(1);
  std::vector<std::string> answers_while_writing;
  // Searches between batches, while new codes are stored but not yet current. Any answer that
  // mixed the two generations would differ from first_answer.
  options.write.after_batch = [&](std::size_t) -> Status {
    answers_while_writing.push_back(pq_search(db_.pool(), query, 5)->dump());
    return ok();
  };
  // Starts as a failure so that it can be declared outside the scope that redirects the progress
  // lines and be read after it.
  Result<std::string> second = fail("not run");
  {
    progress::StreamScope lines(again.get(), again.get());
    second = pq_train(db_.pool(), options);
  }
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "PQ_TRAINED: 360 embeddings trained, 360 codes indexed.");
  // One answer for each of the four batches, all equal to the one given before the run began.
  EXPECT_EQ(answers_while_writing, std::vector<std::string>(4, first_answer));
  EXPECT_NE(pq_search(db_.pool(), query, 5)->dump(), first_answer);
  EXPECT_NE(db_.config(kCodebookKey), first_codebook);
  expect_codes_match_stored_codebook();
  // Training passes no cell with its codes, which means the chunk keeps the cell it had: 7 for the
  // first chunk, and none for the second, which was never given one.
  EXPECT_EQ(db_.codes()[0].cell_id, 7);
  EXPECT_EQ(db_.codes()[1].cell_id, std::nullopt);
}

TEST_F(PqCommandsTest, VectorsBeyondTheTrainingReadAreEncodedToo) {
  add_chunks(300, 4);
  testing::CapturedStream out;
  progress::StreamScope lines(out.get(), out.get());
  PqTrainOptions options;
  // Of 300 stored vectors 280 are read for training; the other 20 get their codes in the later
  // pass over unread vectors.
  options.training_rows = 280;
  auto result = pq_train(db_.pool(), options);
  ASSERT_TRUE(result) << result.error().message;
  // The answer counts the codes of the vectors read; the others have a line
  // of their own.
  EXPECT_EQ(*result, "PQ_TRAINED: 280 embeddings trained, 280 codes indexed.");
  EXPECT_EQ(out.text(),
            "[PQ] Training PQ-16 on 280 embeddings…\n[PQ] Codebook trained, 280 codes written.\n"
            "[PQ] 20 more stored vectors re-encoded with the new codebook.\n");
  // Covers all 300 chunks, so the 20 outside the training read are checked against the new
  // codebook as well.
  expect_codes_match_stored_codebook();
}

TEST_F(PqCommandsTest, SearchChecksItsQueryAndCodebookThenRanksTheCodes) {
  // No codebook is stored at this point, yet the error is about the length: the query is checked
  // before the database is touched.
  const Vector short_query(383, 0.0f);
  auto wrong = pq_search(db_.pool(), short_query, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "PQ_SEARCH: expected 384-dim query, got 383");

  const Vector query = testing::clustered_vectors(1, 1, 404)[0];
  auto missing = pq_search(db_.pool(), query, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "PQ_SEARCH: codebook not found — run pq_train first");

  add_chunks(280, 3);
  testing::CapturedStream out;
  ASSERT_TRUE(train(out));

  // With a limit of 0 the scan gives no scores, and the answer is an empty array rather than an
  // error.
  auto none = pq_search(db_.pool(), query, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");

  // The scan's own ranking serves as the reference. Its second hit is then deleted, which must
  // neither shift the others nor shorten the answer.
  auto ranked = scan_pq_codes(db_.pool(), std::nullopt, query, *load_pq_codebook(db_.pool()), 4);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 4u);
  db_.delete_chunk((*ranked)[1].chunk_id);
  auto found = pq_search(db_.pool(), query, 4);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& item = (*found)[i];
    EXPECT_EQ(item["chunk_id"].as_i64(), (*ranked)[i].chunk_id);
    // Exact equality is right here: both sides are the same float widened to double, which loses
    // nothing.
    EXPECT_EQ(item["distance"].as_f64(), static_cast<double>((*ranked)[i].distance));
    if (i == 1) {
      EXPECT_TRUE(item["content"].is_null());
    } else {
      EXPECT_EQ(item["content"].as_str().value_or("").rfind("chunk ", 0), 0u);
    }
  }
  EXPECT_EQ((*found)[0].dump().rfind("{\"chunk_id\":", 0), 0u);
}

// Every statement that starts on the connections of a pool, with the
// connection it ran on.
struct StatementTrace {
  // Guards the list, which the SQLite callback fills on whichever thread runs the statement.
  std::mutex mu;
  std::vector<std::pair<sqlite3*, std::string>> statements;

  // For SQLITE_TRACE_STMT, SQLite passes the prepared statement as the third argument. sqlite3_sql
  // gives its text with the placeholders unexpanded, so the same statement reads alike whatever
  // values are bound.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* trace = static_cast<StatementTrace*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    std::lock_guard lock(trace->mu);
    trace->statements.emplace_back(sqlite3_db_handle(stmt), sqlite3_sql(stmt));
    return 0;
  }
  // Hands over the statements and leaves the list empty, so that the next search is counted from
  // zero.
  std::vector<std::pair<sqlite3*, std::string>> take() {
    std::lock_guard lock(mu);
    return std::exchange(statements, {});
  }
};

TEST_F(PqCommandsTest, SearchRunsAFixedNumberOfStatementsOnOneConnectionWhateverTopK) {
  add_chunks(300, 8);
  testing::CapturedStream out;
  ASSERT_TRUE(train(out));
  // Shared with the connection hook, which holds its own reference; SQLite itself gets a bare
  // pointer, so the trace must outlive the connections.
  auto trace = std::make_shared<StatementTrace>();
  db::DbPoolOptions options;
  options.connection = testing::test_db_options(db_.connection()->path());
  options.after_connect = [trace](db::Connection& c) -> Status {
    if (sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &StatementTrace::on_statement, trace.get()) != SQLITE_OK) {
      return fail("trace");
    }
    return ok();
  };
  // A second pool on the same database file, since the hook has to be in place when a connection
  // is opened.
  auto pool = db::DbPool::create(options);
  ASSERT_TRUE(pool);
  const Vector query = testing::clustered_vectors(1, 1, 77)[0];

  // Set by the first round, with topK 1, and then required of the rounds with 10 and 300. A
  // content read for each hit would make the larger rounds run more statements.
  std::optional<std::size_t> statements;
  for (const std::uint64_t top_k : {1u, 10u, 300u}) {
    (void)trace->take();
    auto found = pq_search(*pool, query, top_k);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->size(), std::min<std::uint64_t>(top_k, 300));
    const auto ran = trace->take();
    std::set<sqlite3*> connections;
    std::size_t content_reads = 0;
    std::size_t acquires = 0;  // the pool pings an idle connection as it hands it out
    for (const auto& [connection, sql] : ran) {
      connections.insert(connection);
      if (sql.find("FROM document_chunks") != std::string::npos) ++content_reads;
      if (sql == "SELECT 1") ++acquires;
    }
    EXPECT_EQ(connections.size(), 1u) << "topK " << top_k;
    EXPECT_EQ(acquires, 1u) << "topK " << top_k;
    EXPECT_EQ(content_reads, 1u) << "topK " << top_k;
    if (!statements) statements = ran.size();
    EXPECT_EQ(ran.size(), *statements) << "topK " << top_k;
  }
}

TEST_F(PqCommandsTest, CommandsAnswerThroughTheDispatcher) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  shell::AppHandle app{runtime};
  ASSERT_TRUE(register_pq_commands(app.commands()));
  app.state().manage(std::make_shared<db::DbPool>(db_.pool()));

  // Turns the callback reply into a blocking call. The promise is shared because the callback may
  // still be inside set_value when the waiting side wakes and returns.
  auto call = [&](std::string name, std::string_view payload) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    deliver_command(app, shell::Invocation{std::move(name), *json::parse(payload),
                                           [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  };
  std::string numbers = "[0";
  // The leading 0 and 382 further numbers make 383, one short of the expected width.
  for (int i = 1; i < 383; ++i) numbers += ",0.5";
  numbers += "]";

  auto short_query = call("pq_search", R"({"query":)" + numbers + R"(,"topK":3})");
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().message, "PQ_SEARCH: expected 384-dim query, got 383");

  // The query is too short here as well, but the error names topK: arguments are checked before
  // the handler's own query test.
  auto negative = call("pq_search", R"({"query":)" + numbers + R"(,"topK":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message.rfind("invalid args `topK` for command `pq_search`: ", 0), 0u);

  // Replaces the closing bracket with one more number, giving 384, so the call gets past the
  // length check to the missing codebook.
  auto full = call("pq_search", R"({"query":)" + numbers.substr(0, numbers.size() - 1) + R"(,1],"topK":3})");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "PQ_SEARCH: codebook not found — run pq_train first");

  auto trained = call("pq_train", "{}");
  ASSERT_FALSE(trained);
  EXPECT_EQ(trained.error().message, "PQ_TRAIN: need ≥ 256 embeddings to train 256 centroids, have 0");
}

TEST_F(PqCommandsTest, TheStartUpMakesTheIndexTrainerAndPqTrainTriggersIt) {
  // Enough for pq_train, which needs 256, but too few for the inverted file to be due.
  add_chunks(300, 12);
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  shell::AppHandle app{runtime};
  ASSERT_TRUE(register_pq_commands(app.commands()));
  app.state().manage(std::make_shared<db::DbPool>(db_.pool()));

  ivf::start_index_training(app);
  const auto trainer = app.state().get<ivf::IvfTrainer>();
  ASSERT_TRUE(trainer);
  // The start-up trigger ran: 300 chunks are below the training threshold.
  EXPECT_EQ(trainer->wait_idle(), ivf::TrainingOutcome::kNotDue);

  // Captured by reference below, which is sound because the test waits for the reply before
  // leaving this scope.
  std::promise<shell::Reply> answer;
  testing::CapturedStream out;
  progress::StreamScope lines(out.get(), out.get());
  deliver_command(app, shell::Invocation{"pq_train", json::Value(json::Object{}),
                                         [&](shell::Reply r) { answer.set_value(std::move(r)); }});
  ASSERT_TRUE(answer.get_future().get());
  // The handler requests index training before it replies, so the request has already been made
  // when this wait begins.
  EXPECT_EQ(trainer->wait_idle(), ivf::TrainingOutcome::kNotDue);
}

}  // namespace
}  // namespace kestro::pq
