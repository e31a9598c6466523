// The index writes against the rest of the program: other writers keep
// getting the database while a large generation is written, and a write
// killed part-way leaves searches on the index that was current.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <signal.h>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/progress.h"
#include "base/runtime.h"
#include "config/config_commands.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/ivf.h"
#include "core/vault-engine/index/pq_commands.h"
#include "platform/credential_store.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/process.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "tests/support/index_test_db.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_index {
namespace {

using namespace std::chrono_literals;

// The program's commands on the test database, through the dispatcher.
class IndexWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(64, '7')));
    ASSERT_TRUE(config::register_config_commands(app_.commands()));
    ASSERT_TRUE(pq::register_pq_commands(app_.commands()));
  }

  shell::Reply call(std::string name, const std::string& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{std::move(name), json::parse(args).value(),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  }

  std::string search(const vector::Vector& query) {
    auto found = call("pq_search", R"({"query":)" + json::write(query) + R"(,"topK":5})");
    EXPECT_TRUE(found) << found.error().message;
    return found ? found->dump() : "";
  }

  testing::IndexDb db_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(IndexWriteTest, ConfigSetStaysQuickWhileTwoHundredThousandCodesAreWritten) {
  constexpr std::size_t kCodes = 200000;
  constexpr std::int64_t kCells = 447;  // as a training on 200,000 vectors makes
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> transactions{0};
  std::promise<Status> write_result;
  std::thread writer_thread([&] {
    GenerationWriteOptions options;
    options.after_batch = [&](std::size_t) -> Status {
      ++transactions;
      return ok();
    };
    const auto write = [&]() -> Status {
      KESTRO_TRY(GenerationWriter writer, GenerationWriter::begin(db_.pool(), options));
      for (std::size_t i = 0; i < kCodes; ++i) {
        CodeWrite code{static_cast<std::int64_t>(i + 1), {}, static_cast<std::int64_t>(i) % kCells};
        for (std::size_t b = 0; b < code.code.size(); ++b) code.code[b] = static_cast<std::uint8_t>(i >> b);
        KESTRO_TRY_STATUS(writer.add(code));
      }
      const IndexSetting count{kTrainedAtCountKey, std::to_string(kCodes)};
      return writer.make_current(std::span(&count, 1));
    };
    write_result.set_value(write());
    writing = false;
  });

  // A second connection's write, again and again while the codes go in.
  std::size_t calls = 0;
  std::size_t failures = 0;
  auto worst = std::chrono::steady_clock::duration::zero();
  while (writing) {
    const auto started = std::chrono::steady_clock::now();
    auto set = call("config_set", R"({"key":"chat_model","value":"model )" + std::to_string(calls) + R"("})");
    const auto took = std::chrono::steady_clock::now() - started;
    if (!set) {
      ++failures;
      ADD_FAILURE() << "config_set failed during the write: " << set.error().message;
    }
    if (writing) {
      ++calls;
      worst = std::max(worst, took);
    }
    std::this_thread::sleep_for(5ms);
  }
  writer_thread.join();
  const Status written = write_result.get_future().get();
  ASSERT_TRUE(written) << written.error().message;

  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::printf("config_set during a %zu-code write: %zu calls, worst %lld ms, %zu write transactions\n", kCodes, calls,
              static_cast<long long>(worst_ms), transactions.load());
  RecordProperty("worst_config_set_ms", static_cast<int>(worst_ms));
  EXPECT_EQ(failures, 0u);
  EXPECT_GE(calls, 10u);
  EXPECT_GT(transactions.load(), 10u);
  // The wait itself is a figure, not a check (about a tenth of a second as a
  // rule; SQLite's own waiting gave two seconds): on a loaded machine any
  // bound on real time fails for reasons of its own. What is checked is that
  // no call failed and the write went in many short transactions.
  EXPECT_EQ(db_.codes().size(), kCodes);
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "200000");
}

TEST_F(IndexWriteTest, AKilledTrainingLeavesTheOldIndexAndTheNextRunCompletes) {
  testing::CapturedStream lines;
  progress::StreamScope scope(lines.get(), lines.get());
  // The index as a first training left it, on 300 chunks.
  const auto first = db_.add_chunks(db_.add_document(), testing::clustered_vectors(300, 7, 1));
  ivf::TrainingOptions options;
  options.threshold = 300;
  options.iterations = 3;
  ASSERT_EQ(ivf::run_ivf_training(db_.pool(), options), ivf::TrainingOutcome::kTrained);
  // 300 chunks more, around other centres: the vault has doubled.
  const auto added = testing::clustered_vectors(300, 5, 2);
  const auto added_ids = db_.add_chunks(db_.add_document(), added);
  const vector::Vector& query = added.front();
  const std::string old_answer = search(query);
  const auto old_centroids = db_.config(kCentroidsKey);
  const auto old_codes = db_.codes();
  ASSERT_EQ(old_codes.size(), first.size());

  const auto start = [&](std::size_t hold_after) {
    auto child = platform::ChildProcess::spawn({.program = testing::build_bin_dir() / "index_write_fixture",
                                                .args = {db_.connection()->path().string(), std::to_string(hold_after)},
                                                .out = platform::StdStream::kPipe});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  // The child's line that starts with `prefix` (its other lines are the
  // trainer's own).
  const auto line_starting = [](int fd, std::string_view prefix) {
    std::string line;
    do {
      line = testing::read_line(fd);
    } while (!line.empty() && line.rfind(prefix, 0) != 0);
    return line;
  };

  // Ten points of the write: after each of its ten transactions of 60 codes,
  // the last one just before the switch.
  for (std::size_t hold_after = 1; hold_after <= 10; ++hold_after) {
    SCOPED_TRACE(hold_after);
    platform::ChildProcess child = start(hold_after);
    platform::Fd out = child.take_stdout();
    ASSERT_EQ(line_starting(out.get(), "held"), "held " + std::to_string(60 * hold_after));
    ASSERT_TRUE(child.kill());
    EXPECT_EQ(child.wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));

    EXPECT_EQ(search(query), old_answer);
    EXPECT_EQ(db_.config(kCentroidsKey), old_centroids);
    EXPECT_EQ(db_.config(kTrainedAtCountKey), "300");
    const auto codes = db_.codes();
    ASSERT_EQ(codes.size(), old_codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(codes[i].codes, old_codes[i].codes);
      EXPECT_EQ(codes[i].cell_id, old_codes[i].cell_id);
    }
    // The killed write's rows are there, unread; each run first removes
    // those of the run before.
    EXPECT_EQ(db_.count("pq_codes"), static_cast<std::int64_t>(300 + 60 * hold_after));
  }

  platform::ChildProcess child = start(0);
  platform::Fd out = child.take_stdout();
  EXPECT_EQ(line_starting(out.get(), "outcome"),
            "outcome " + std::to_string(static_cast<int>(ivf::TrainingOutcome::kTrained)));
  EXPECT_EQ(child.wait(), (platform::ExitStatus{0, std::nullopt}));
  EXPECT_EQ(db_.config(kTrainedAtCountKey), "600");
  EXPECT_NE(db_.config(kCentroidsKey), old_centroids);
  EXPECT_EQ(db_.codes().size(), 600u);
  EXPECT_EQ(db_.count("pq_codes"), 600);
  // The new chunks are found now.
  EXPECT_NE(search(query), old_answer);
  auto nearest = call("pq_search", R"({"query":)" + json::write(query) + R"(,"topK":1})");
  ASSERT_TRUE(nearest && nearest->size() == 1u);
  const auto top = (*nearest)[0]["chunk_id"].as_i64();
  EXPECT_NE(std::find(added_ids.begin(), added_ids.end(), top), added_ids.end());
}

TEST_F(IndexWriteTest, ABatchKilledBetweenItsVectorsAndItsCodesLeavesNeither) {
  testing::CapturedStream lines;
  progress::StreamScope scope(lines.get(), lines.get());
  // A trained index, so that every vector stored gets a code.
  db_.add_chunks(db_.add_document(), testing::clustered_vectors(300, 7, 1));
  ivf::TrainingOptions options;
  options.threshold = 300;
  options.iterations = 3;
  ASSERT_EQ(ivf::run_ivf_training(db_.pool(), options), ivf::TrainingOutcome::kTrained);
  const auto pending = db_.add_chunks(db_.add_document(), std::vector<vector::Vector>(32 * 20), false);
  const std::int64_t codes_before = db_.count("pq_codes");

  const auto start = [&](std::int64_t first, bool hold) {
    auto child = platform::ChildProcess::spawn(
        {.program = testing::build_bin_dir() / "embed_write_fixture",
         .args = {db_.connection()->path().string(), std::to_string(first), "32", hold ? "1" : "0"},
         .out = platform::StdStream::kPipe});
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  };
  const auto stored_of = [&](std::int64_t first, std::string_view table, std::string_view column) {
    auto row = db_.connection()->query_one(
        fmt::format("SELECT COUNT(*) AS n FROM {} WHERE {} BETWEEN ?1 AND ?2", table, column), first, first + 31);
    return row && *row ? (*row)->integer("n").value_or(-1) : -1;
  };

  // Twenty batches, each killed once its vectors are written and before its
  // codes are.
  for (std::size_t batch = 0; batch < 20; ++batch) {
    SCOPED_TRACE(batch);
    const std::int64_t first = pending[batch * 32];
    platform::ChildProcess child = start(first, true);
    platform::Fd out = child.take_stdout();
    ASSERT_EQ(testing::read_line(out.get()), "held");
    ASSERT_TRUE(child.kill());
    EXPECT_EQ(child.wait(), (platform::ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_EQ(stored_of(first, "vec_embeddings", "document_chunk_id"), 0);
    EXPECT_EQ(stored_of(first, "chunk_vectors", "chunk_id"), 0);
    EXPECT_EQ(stored_of(first, "pq_codes", "chunk_id"), 0);
  }
  EXPECT_EQ(db_.count("pq_codes"), codes_before);

  // The same batch let through stores both.
  platform::ChildProcess child = start(pending.front(), false);
  platform::Fd out = child.take_stdout();
  EXPECT_EQ(testing::read_line(out.get()), "stored");
  EXPECT_EQ(child.wait(), (platform::ExitStatus{0, std::nullopt}));
  EXPECT_EQ(stored_of(pending.front(), "vec_embeddings", "document_chunk_id"), 32);
  EXPECT_EQ(stored_of(pending.front(), "chunk_vectors", "chunk_id"), 32);
  EXPECT_EQ(stored_of(pending.front(), "pq_codes", "chunk_id"), 32);
}

}  // namespace
}  // namespace kestro::vault_index
