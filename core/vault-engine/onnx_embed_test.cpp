/*
 * Exercises the embedding service end to end: on-demand embedding, warm-up, time-outs, lock
 * poisoning and the command layer above it. Most cases build a Service, which joins a fake model
 * hub, a temporary model folder and a manual clock, so downloads can be held and time moved by
 * hand. Calls go through embed(), which turns the service's callback into a future that the test
 * thread waits on. Checks then compare error texts, captured log lines, request counts and job
 * counters. Order matters in the time-out cases: a test waits until the work is known to be stuck
 * before it advances the clock.
 */
#include "core/vault-engine/onnx_embed.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/vault-engine/embed_document.h"
#include "platform/cpu_features.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "shell/headless.h"
#include "tests/support/digest.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::onnx_embed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::Gate;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;
using vault_engine::kModelFileName;
using vault_engine::kModelHubPath;
using vault_engine::kTokenizerFileName;
using vault_engine::kTokenizerHubPath;

const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";
// Compared as a whole string, so any change in the service's wording breaks the tests that use it.
const std::string kTimedOut = "ONNX embed timed out after 15s";

using testing::sha256_hex;

// Euclidean length; {3, 4} gives 5. The sum is kept in double so that rounding over hundreds of
// float squares stays well below the 1e-5 the tests allow.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Polls a condition that another thread makes true; no clock is involved.
template <class Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

// Bridges the callback to a future. The promise is shared because the callback may run after this
// function has returned and must still find it alive. A promise takes one value only, so this also
// relies on the service answering each call once.
std::future<Result<Embedding>> embed(EmbeddingModel& model, std::string text) {
  auto promise = std::make_shared<std::promise<Result<Embedding>>>();
  auto future = promise->get_future();
  model.embed_text_onnx(text, [promise](Result<Embedding> r) { promise->set_value(std::move(r)); });
  return future;
}

// A success maps to a fixed text instead of reading an error that is not there, so an unexpected
// embedding shows up as a readable mismatch.
std::string error_of(Result<Embedding> r) { return r ? "(an embedding)" : r.error().message; }

// A service on a manual clock with the model folder (KESTRO_MODEL_DIR) empty
// and a model hub that serves the fixture files, the model reply held until
// the test releases `model_gate` when `hold_model` is set.
struct Service {
  // The member initialisers have run by the time this body starts, so the hub has its URL and
  // KESTRO_MODEL_DIR is set before the model is built. The digest passed in the options is
  // computed from the very bytes the hub serves, so the two agree for whatever fixture is in
  // place.
  explicit Service(bool hold_model = false, EmbeddingModelOptions options = {}) {
    const std::string model_bytes = testing::read_file(kFixtureModelDir / kModelFileName);
    FakeResponse model_reply = FakeResponse::text(model_bytes);
    // Only the model reply is held; the tokenizer's is served without waiting. The gate is shared
    // between the reply and the test that releases it.
    if (hold_model) model_reply.hold = model_gate;
    hub.route("GET", kModelHubPath, model_reply);
    hub.route("GET", kTokenizerHubPath, FakeResponse::text(testing::read_file(kFixtureModelDir / kTokenizerFileName)));
    options.source = {hub.url(), sha256_hex(model_bytes)};
    // Stubbed only when the test brought no check of its own, so the outcome does not depend on
    // the processor running the tests.
    if (!options.has_avx2) options.has_avx2 = [] { return true; };
    model = std::make_shared<EmbeddingModel>(runtime, std::move(options));
  }

  // Counts requests by exact path, whatever the reply was, so a download answered with 404 counts
  // as well.
  std::size_t fetches(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // The runtime keeps a pointer to this clock, so it is declared first and destroyed last.
  ManualClock clock;
  TempDir dir;
  // Only a path: nothing here creates the folder, which lets a test prove that the service left it
  // alone.
  fs::path model_dir = dir / "models";
  ScopedEnv env{"KESTRO_MODEL_DIR", model_dir.string()};
  Runtime runtime{RuntimeOptions{0, 16, &clock}};
  std::shared_ptr<Gate> model_gate = std::make_shared<Gate>();
  // Declared after the runtime: closing the hub releases any held reply
  // before the runtime waits for its running jobs.
  FakeHttpServer hub;
  // Declared last, so this reference is dropped first, while the hub and the runtime still exist.
  std::shared_ptr<EmbeddingModel> model;
};

// Sends one command and blocks for its reply. The callback refers to a local promise, which holds
// up because the function does not return before the reply is set. The arguments must be valid
// JSON, since the parse result is dereferenced directly.
shell::Reply call_embed_document(const shell::AppHandle& app, const std::string& args) {
  std::promise<shell::Reply> answered;
  shell::deliver_command(app, {std::string(kEmbedDocumentCommand), *json::parse(args),
                               [&](shell::Reply r) { answered.set_value(std::move(r)); }});
  return answered.get_future().get();
}

TEST(EmbedDocument, AnswersAUnitVectorOf384Numbers) {
  Service s;
  shell::AppHandle app(s.runtime);
  ASSERT_TRUE(app.state().manage(s.model));
  ASSERT_TRUE(register_commands(app.commands()).has_value());

  // An empty text is a valid argument and must also give a full vector of length 1, not an error.
  for (const std::string args : {R"({"text":"hello world"})", R"({"text":""})"}) {
    shell::Reply reply = call_embed_document(app, args);
    ASSERT_TRUE(reply.has_value()) << args << ": " << reply.error().message;
    auto values = json::from_value<std::vector<float>>(*reply);
    ASSERT_TRUE(values.has_value()) << args;
    EXPECT_EQ(values->size(), 384u) << args;
    EXPECT_NEAR(norm(*values), 1.0, 1e-5) << args;
  }
  // The dispatcher refuses a missing or non-text argument before the body runs.
  for (const std::string args : {R"({})", R"({"text":5})"}) {
    shell::Reply reply = call_embed_document(app, args);
    ASSERT_FALSE(reply.has_value()) << args;
    EXPECT_THAT(reply.error().message, ::testing::StartsWith("invalid args `text` for command `embed_document`: "));
  }
  // The first call downloaded both files; the second reused the loaded model.
  EXPECT_EQ(s.fetches(kModelHubPath), 1u);
  // Still one fetch of each file after all four calls, the two refused ones included.
  EXPECT_EQ(s.fetches(kTokenizerHubPath), 1u);
}

// The headless channel's one-command mode, in this process, with the
// program's own start-up for the embedding service and the fixture model in
// the model folder.
TEST(EmbedDocument, InvokeAnswersTheEmbeddingAsJson) {
  // The processor check is not stubbed here, unlike in Service, so the test depends on the real
  // machine.
  if (!platform::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2: the service refuses";
  TempDir home;
  ::chmod(home.path().c_str(), 0700);
  // The XDG rules require the runtime folder to be accessible to its owner alone, hence the mode
  // set on it just before.
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().string());
  ScopedEnv data_dir("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv model_dir("KESTRO_MODEL_DIR", kFixtureModelDir.string());

  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool requested = false;
  };
  auto stop = std::make_shared<Stop>();
  // The first function blocks until the second has been called, then gives 0. The flag is tested
  // under the mutex, so a stop requested before the wait begins is not lost. Both lambdas hold the
  // shared state, which therefore lives as long as either of them.
  shell::StopWaiter waiter{[stop] {
                             std::unique_lock lock(stop->mu);
                             stop->cv.wait(lock, [&] { return stop->requested; });
                             return 0;
                           },
                           [stop] {
                             std::lock_guard lock(stop->mu);
                             stop->requested = true;
                             stop->cv.notify_all();
                           }};
  shell::HeadlessHooks hooks;
  // A failed ASSERT leaves only this lambda, not the test; the run then goes on to the exit code
  // check below.
  hooks.register_commands = [](shell::CommandRegistry& registry) { ASSERT_TRUE(register_commands(registry)); };
  hooks.startup = [](const shell::AppHandle& app, std::string_view command) {
    if (command.empty()) start_local_embedder(app);
    return ok();
  };

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = 0;
  {
    // The inner block ends the runtime before the captured output is read back.
    Runtime runtime;
    code = shell::run_invoke({"embed_document", R"({"text":"hello world"})"}, runtime, waiter, hooks, {out, err});
  }
  // The stream was written to, so it has to be repositioned before it may be read.
  std::rewind(out);
  std::string printed;
  // Kept as an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) printed.push_back(static_cast<char>(c));
  std::fclose(out);
  std::fclose(err);

  ASSERT_EQ(code, shell::kExitOk) << printed;
  auto parsed = json::parse(printed);
  ASSERT_TRUE(parsed.has_value()) << printed;
  auto values = json::from_value<std::vector<float>>(*parsed);
  ASSERT_TRUE(values.has_value()) << printed;
  EXPECT_EQ(values->size(), 384u);
  EXPECT_NEAR(norm(*values), 1.0, 1e-5);
}

TEST(EmbedTextOnnx, FirstCallTimesOutBehindASlowDownloadAndALaterOneSucceeds) {
  Service s(/*hold_model=*/true);
  log::CaptureScope logs;
  auto first = embed(*s.model, "hello world");
  s.hub.wait_for_requests(1);  // the download has begun and is held
  // Moving the manual clock by the whole limit brings on the time-out without real waiting, while
  // the load is still blocked on the held reply.
  s.clock.advance(kEmbedTimeout);
  EXPECT_EQ(error_of(first.get()), kTimedOut);
  EXPECT_THAT(logs.sink().text(), HasSubstr("[ONNX] embed timed out after 15s — model load or inference is stuck"));

  // The held download goes on after the time-out and fills the slot; the
  // next call waits behind it on the lock and embeds with that model.
  auto second = embed(*s.model, "hello world");
  // Released only after the second call was made, so that call meets a load still in progress. The
  // clock is not moved again, so the second call cannot time out.
  s.model_gate->release();
  Result<Embedding> embedding = second.get();
  ASSERT_TRUE(embedding.has_value()) << embedding.error().message;
  EXPECT_EQ(embedding->size(), 384u);
  EXPECT_TRUE(s.model->loaded());
  // A single fetch shows that the second call used the first one's download instead of starting
  // its own.
  EXPECT_EQ(s.fetches(kModelHubPath), 1u);
  EXPECT_EQ(s.fetches(kTokenizerHubPath), 1u);
}

TEST(EmbedTextOnnx, CallersThatGaveUpBehindAStuckJobLeaveNoQueuedWork) {
  Service s(/*hold_model=*/true);
  auto stuck = embed(*s.model, "first");
  s.hub.wait_for_requests(1);
  std::vector<std::future<Result<Embedding>>> behind;
  for (int i = 0; i < 10; ++i) behind.push_back(embed(*s.model, "caller " + std::to_string(i)));
  // All ten must be counted as waiting before the clock moves; otherwise some might not be queued
  // yet and the dropped count below could come out lower than 10.
  eventually([&] { return s.model->waiting_jobs() == 10; });

  s.clock.advance(kEmbedTimeout);
  EXPECT_EQ(error_of(stuck.get()), kTimedOut);
  for (auto& f : behind) EXPECT_EQ(error_of(f.get()), kTimedOut);
  // They leave the lock's queue as their callers give up, before the
  // stuck job ends, and none of them runs afterwards.
  eventually([&] { return s.model->waiting_jobs() == 0; });
  EXPECT_EQ(s.model->dropped_jobs(), 10u);

  s.model_gate->release();
  Result<Embedding> after = embed(*s.model, "after").get();
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(s.model->waiting_jobs(), 0u);
  // Still 10: the call that succeeded was not counted as dropped.
  EXPECT_EQ(s.model->dropped_jobs(), 10u);
  EXPECT_EQ(s.fetches(kModelHubPath), 1u);
  // Neither the answered call nor the timed-out ones may leave a timer behind on the clock.
  EXPECT_EQ(s.clock.pending_timers(), 0u);
}

TEST(EmbedTextOnnx, WithoutAvx2RefusesAtOnceAndNeverTouchesTheModelFolder) {
  EmbeddingModelOptions options;
  options.has_avx2 = [] { return false; };
  Service s(false, std::move(options));
  log::CaptureScope logs;
  // Answered without the clock moving: nothing was started to wait for.
  EXPECT_EQ(error_of(embed(*s.model, "hello").get()), "ONNX unavailable: CPU lacks AVX2");

  // The callback fires even when the warm-up is skipped; waiting for it ensures the log line is
  // there before it is checked.
  std::promise<void> started;
  s.model->init_local_embedder([&] { started.set_value(); });
  started.get_future().get();
  EXPECT_THAT(logs.sink().text(), HasSubstr("[ONNX] CPU lacks AVX2 — skipping local ONNX embeddings "
                                            "(using Ollama/llama-server fallback)."));
  EXPECT_FALSE(fs::exists(s.model_dir));
  EXPECT_TRUE(s.hub.requests().empty());
  EXPECT_FALSE(s.model->loaded());
}

TEST(WarmEmbeddingModel, AFailedWarmUpIsRetriedOnDemand) {
  Service s;
  // Takes the place of the good model reply set up by Service; the tokenizer route keeps working,
  // so the model download is the only failure.
  s.hub.route("GET", kModelHubPath, FakeResponse::text("", 404));
  log::CaptureScope logs;
  std::promise<void> warmed;
  s.model->init_local_embedder([&] { warmed.set_value(); });
  warmed.get_future().get();
  EXPECT_THAT(logs.sink().text(),
              HasSubstr("[ONNX] Embedding model warmup failed (will retry on demand): Failed to download ONNX model"));
  EXPECT_FALSE(s.model->loaded());

  // The same cause on the on-demand path, where the caller gets it as an error instead of a log
  // line.
  EXPECT_EQ(error_of(embed(*s.model, "hello").get()), "ONNX model load: Failed to download ONNX model");

  // Once the hub answers, the next warm-up loads the model, and a second one
  // finds it loaded and logs nothing more.
  s.hub.route("GET", kModelHubPath, FakeResponse::text(testing::read_file(kFixtureModelDir / kModelFileName)));
  s.model->warm_embedding_model(embedding_model_dir());
  s.model->warm_embedding_model(embedding_model_dir());
  EXPECT_TRUE(s.model->loaded());
  const std::string text = logs.sink().text();
  const std::string ready = "[ONNX] Embedding model loaded — ready for local inference.";
  // Equal first and last positions mean the line occurs at most once. Both would also be equal if
  // it were absent, which the next check rules out.
  EXPECT_EQ(text.find(ready), text.rfind(ready));
  EXPECT_NE(text.find(ready), std::string::npos);
  // One failed fetch came from the warm-up and one from the embed call; the first direct warm-up
  // made the third, and the second made none.
  EXPECT_EQ(s.fetches(kModelHubPath), 3u);  // two failed, one whole
}

TEST(RunOnnxEmbedding, ReportsEmbedderFailuresWithTheirOutermostMessage) {
  Service s;
  // A tokenizer file whose truncation leaves no room for the special tokens
  // loads, but fails on every text.
  fs::create_directories(s.model_dir);
  // With both files already in the folder there is nothing to download, which the empty request
  // list at the end confirms.
  fs::copy_file(kFixtureModelDir / kModelFileName, s.model_dir / kModelFileName);
  std::string tokenizer = testing::read_file(fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "tokenizer-short.json");
  const auto at = tokenizer.find("\"max_length\": 8");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of the text searched for, and the replacement is equally long. The check
  // above matters because replacing at npos would throw.
  tokenizer.replace(at, 15, "\"max_length\": 1");
  testing::write_file(s.model_dir / kTokenizerFileName, tokenizer);

  Result<Embedding> r = s.model->run_onnx_embedding(s.model_dir, "hello");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("ONNX embed: Tokenization failed: "));
  EXPECT_TRUE(s.hub.requests().empty());
}

TEST(RunOnnxEmbedding, TheFirstLoadedFolderStaysForTheLifeOfTheProcess) {
  Service s;
  ASSERT_TRUE(s.model->run_onnx_embedding(kFixtureModelDir, "hello").has_value());
  TempDir other;
  ScopedEnv moved("KESTRO_MODEL_DIR", (other / "elsewhere").string());
  // The variable now names a folder that does not exist. The call succeeds without creating it or
  // asking the hub, so it must have used the model loaded from the fixture folder.
  Result<Embedding> r = embed(*s.model, "hello world").get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(fs::exists(other / "elsewhere"));
  EXPECT_TRUE(s.hub.requests().empty());
}

TEST(RunOnnxEmbedding, AnExceptionUnderTheLockPoisonsItForGood) {
  int loads = 0;
  EmbeddingModelOptions options;
  // Counts its calls and then throws instead of returning an error. The counter is declared before
  // the service, so it outlives the reference captured here.
  options.create = [&loads](const fs::path&) -> Result<std::unique_ptr<vault_engine::SentenceEmbedder>> {
    ++loads;
    throw std::runtime_error("model file vanished mid-read");
  };
  Service s(false, std::move(options));
  log::CaptureScope logs;

  EXPECT_EQ(error_of(embed(*s.model, "hello").get()),
            "spawn_blocking error: the blocking job threw: model file vanished mid-read");
  // The first caller got the exception's own text; from here on, callers are refused because of
  // the lock, on the direct path as well.
  EXPECT_EQ(error_of(embed(*s.model, "hello").get()), "ONNX model lock poisoned");
  EXPECT_EQ(error_of(s.model->run_onnx_embedding(kFixtureModelDir, "hello")), "ONNX model lock poisoned");
  s.model->warm_embedding_model(kFixtureModelDir);
  // The warm-up returns nothing to check, so its effect is read from the counter, which shows no
  // second load, and from the log, which must hold no tagged line.
  EXPECT_EQ(loads, 1);
  EXPECT_THAT(logs.sink().text(), ::testing::Not(HasSubstr("[ONNX]")));
}

}  // namespace
}  // namespace kestro::onnx_embed
