/*
 * Tests the embedder against a small hub served in the test process and fixture files copied into
 * temporary folders, so the public hub is not contacted. The first part covers the choice of model
 * folder, the scaling, the averaging over positions, concurrent use and the failure texts. The
 * second part drives create() through downloads and compares three things: the error returned, the
 * requests the hub received, and the files left in the folder. Causes that the returned error
 * leaves out are looked for in the captured log.
 */
#include "core/vault-engine/embeddings.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/vault-engine/onnx_session.h"
#include "tests/support/digest.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kFixtures = KESTRO_VAULT_ENGINE_FIXTURES;
const fs::path kFixtureFolder = kFixtures / "model";

// Computed here rather than through l2_normalize(), so the unit-length checks do not depend on the
// code under test.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

using testing::sha256_hex;

// Each word is followed by a space, the last one too, so a different ending can be appended
// directly: two times "hello" gives "hello hello ".
std::string repeat(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out;
}

// A model folder holding the fixture model and the named tokenizer file.
fs::path model_folder(const TempDir& dir, const std::string& tokenizer = "tokenizer-published.json") {
  // The files are copied so that a test can overwrite one of them without changing the shared
  // fixtures. copy_file() throws when the target exists, so each TempDir can take this once.
  fs::path folder = dir / "models";
  fs::create_directories(folder);
  fs::copy_file(kFixtureFolder / kModelFileName, folder / kModelFileName);
  fs::copy_file(kFixtures / tokenizer, folder / kTokenizerFileName);
  return folder;
}

// A hub with nothing on it, for loads that must not download anything.
ModelSource no_hub() {
  // Static, so the server is still there when the returned source is used. The one-digit digest
  // could match no model even if a download were served.
  static FakeHttpServer empty;
  return ModelSource{empty.url(), "0"};
}

std::unique_ptr<SentenceEmbedder> open(const fs::path& folder) {
  auto embedder = SentenceEmbedder::create(folder, no_hub());
  // The message is evaluated only when the check fails, so error() is not called on a success.
  // After a failure the result is null, and callers must assert on it before use.
  EXPECT_TRUE(embedder.has_value()) << embedder.error().message;
  return embedder ? std::move(*embedder) : nullptr;
}

// Keeps the hub's list in its order with repeats, so a test can tell which files were asked for,
// how often and in what sequence.
std::vector<std::string> paths(const FakeHttpServer& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests()) out.push_back(r.path);
  return out;
}

TEST(DefaultModelDir, FromTheEnvironmentElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> model_dir;
    std::optional<std::string> home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/data/models", "/home/ann", "/data/models"},
      {"relative/models", "/home/ann", "relative/models"},  // used as it is
      {std::nullopt, "/home/ann", "/home/ann/.kestro/models"},
      {std::string("/bad/\xff"), "/home/ann", "/home/ann/.kestro/models"},  // not UTF-8: ignored
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each pair of settings lasts for one case only.
    ScopedEnv dir("KESTRO_MODEL_DIR", c.model_dir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_model_dir(), c.expected) << c.model_dir.value_or("(unset)");
  }
}

TEST(L2Normalize, ScalesToUnitLengthUnlessTooSmall) {
  // The norm is 5, and 3/5 and 4/5 round to exactly these floats, so no tolerance is needed.
  EXPECT_THAT(l2_normalize({3.0f, 4.0f}), ElementsAre(0.6f, 0.8f));
  EXPECT_THAT(l2_normalize({0.0f, 0.0f}), ElementsAre(0.0f, 0.0f));
  // The norm 5e-9 is below the 1e-8 limit, so the vector is not scaled up to {1, 0}.
  EXPECT_THAT(l2_normalize({5e-9f, 0.0f}), ElementsAre(5e-9f, 0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN makes the whole norm NaN. Dividing by it would spoil the second value too, so an
  // intact 1.0 shows that no division was done.
  auto with_nan = l2_normalize({nan, 1.0f});
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
}

// A folder that already holds both files is used without asking the hub.
TEST(SentenceEmbedder, FixtureFolderEmbedsWithoutTheHub) {
  FakeHttpServer hub;
  ScopedEnv dir("KESTRO_MODEL_DIR", kFixtureFolder.string());
  // The digest given here is not the fixture model's; it is compared only when a model is
  // downloaded, so the load succeeds.
  auto embedder = SentenceEmbedder::create(default_model_dir(), ModelSource{hub.url(), kDefaultModelSha256});
  ASSERT_TRUE(embedder.has_value()) << embedder.error().message;
  EXPECT_TRUE(hub.requests().empty());

  auto hello = (*embedder)->embed("hello world");
  // The published tokenizer yields positions even for an empty text, so this reaches the model
  // instead of ending in the error for no tokens.
  auto empty = (*embedder)->embed("");
  ASSERT_TRUE(hello.has_value()) << hello.error().message;
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  for (const auto* v : {&*hello, &*empty}) {
    ASSERT_EQ(v->size(), kEmbeddingDim);
    EXPECT_NEAR(norm(*v), 1.0, 1e-5);
  }
  EXPECT_NE(*hello, *empty);
}

// The mean runs over every fed position, padding and special tokens
// included, whatever their attention mask.
TEST(SentenceEmbedder, MeanOfEveryFedPositionScaledToUnitLength) {
  auto embedder = open(kFixtureFolder);
  ASSERT_TRUE(embedder);
  auto encoding = embedder->tokenizer().encode("hello world");
  ASSERT_TRUE(encoding.has_value());
  const ModelInputs inputs = model_inputs(*encoding);
  ASSERT_EQ(inputs.input_ids.size(), 128u);  // the published file pads to 128

  // A second session on the same file gives the raw token vectors, from which the expected result
  // is worked out by hand.
  auto session = OnnxSession::open(kFixtureFolder / kModelFileName);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto output = (*session)->run(inputs);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  ASSERT_THAT(output->shape, ElementsAre(1, 128, 384));
  std::vector<float> mean(kEmbeddingDim, 0.0f);
  for (std::size_t i = 0; i < 128; ++i) {
    // Position i, value j lies at i * 384 + j, so position 2, value 5 is element 773. The
    // attention mask is deliberately not consulted.
    for (std::size_t j = 0; j < kEmbeddingDim; ++j) mean[j] += output->values[i * kEmbeddingDim + j];
  }
  for (float& v : mean) v /= 128.0f;
  const std::vector<float> expected = l2_normalize(mean);

  auto got = embedder->embed("hello world");
  ASSERT_TRUE(got.has_value());
  for (std::size_t j = 0; j < kEmbeddingDim; ++j) EXPECT_NEAR((*got)[j], expected[j], 1e-6) << j;
}

TEST(SentenceEmbedder, TextsAlikeInTheirFirst128PositionsEmbedAlike) {
  // 200 words give more than 128 positions, so whatever follows them is cut off before the model
  // runs.
  const std::string head = repeat("hello", 200);
  for (const std::string tokenizer : {"tokenizer-plain.json", "tokenizer-published.json"}) {
    TempDir dir;
    auto embedder = open(model_folder(dir, tokenizer));
    ASSERT_TRUE(embedder);
    auto a = embedder->embed(head + "world");
    auto b = embedder->embed(head + "the quick brown fox");
    // Differs within the fed positions. Without it, an embedder that gave one vector for every
    // text would pass.
    auto c = embedder->embed(repeat("world", 200));
    ASSERT_TRUE(a && b && c) << tokenizer;
    EXPECT_EQ(*a, *b) << tokenizer;
    EXPECT_NE(*a, *c) << tokenizer;
    EXPECT_NEAR(norm(*a), 1.0, 1e-5);
  }
}

TEST(SentenceEmbedder, EmbedsFromSeveralThreadsAtOnce) {
  auto embedder = open(kFixtureFolder);
  ASSERT_TRUE(embedder);
  const std::vector<std::string> texts = {"hello world", "the quick brown fox", "", "caf\u00e9"};
  std::vector<Embedding> serial;
  // The expected vectors are made one at a time before any thread starts, and the threads must
  // reproduce them exactly, without tolerance.
  for (const auto& t : texts) serial.push_back(*embedder->embed(t));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element. They are read only after
  // every join, which is why no atomics are needed.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    // `k` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, k] {
      // Five rounds of four texts on four threads make 80 calls competing for the session lock.
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto got = embedder->embed(texts[i]);
          if (!got || *got != serial[i]) ++mismatches[static_cast<std::size_t>(k)];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

TEST(SentenceEmbedder, LoadAndEmbedFailures) {
  {
    TempDir dir;
    const fs::path folder = model_folder(dir);
    // The file exists, so nothing is downloaded and the failure comes from opening the model.
    testing::write_file(folder / kModelFileName, "not a model");
    auto e = SentenceEmbedder::create(folder, no_hub());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "Failed to load ONNX model from " + (folder / kModelFileName).string());
  }
  {
    TempDir dir;
    const fs::path folder = model_folder(dir);
    // Valid JSON of the wrong shape, so the error is about a type and not about syntax. Only the
    // start of the text is compared.
    testing::write_file(folder / kTokenizerFileName, "{\"model\": 1}");
    auto e = SentenceEmbedder::create(folder, no_hub());
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error().message, ::testing::StartsWith("Failed to load tokenizer: invalid type: integer `1`"));
  }
  {
    TempDir dir;
    const fs::path folder = model_folder(dir);
    // This model opens without an error, so the fault appears only in embed(). Overwriting must be
    // allowed because model_folder() has already put a model there.
    fs::copy_file(kFixtures / "double-output.onnx", folder / kModelFileName, fs::copy_options::overwrite_existing);
    auto embedder = open(folder);
    ASSERT_TRUE(embedder);
    auto got = embedder->embed("hello");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Failed to extract last_hidden_state from model output");
  }
  {
    auto embedder = open(kFixtureFolder);
    ASSERT_TRUE(embedder);
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but the text ends right after it.
    auto got = embedder->embed("caf\xe9");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Tokenization failed: the text is not valid UTF-8");
  }
  {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so the folder cannot be created,
    // whatever rights the test runs with.
    testing::write_file(dir / "file", "x");
    const fs::path folder = dir / "file" / "models";
    auto e = SentenceEmbedder::create(folder, no_hub());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "Failed to create model directory " + folder.string());
  }
}

// ---- downloads from the model hub ------------------------------------------

struct Hub {
  // The order of these members matters: `source` is initialised from `server` and `model`, so both
  // must be declared before it. Its digest is that of the fixture model, so a served model is
  // accepted unless a test changes the setting.
  FakeHttpServer server;
  std::string model = testing::read_file(kFixtureFolder / kModelFileName);
  std::string tokenizer = testing::read_file(kFixtures / "tokenizer-published.json");
  ModelSource source{server.url(), sha256_hex(model)};

  void serve_model() { server.route("GET", kModelHubPath, FakeResponse{200, {}, model, {}, {}, {}}); }
  // The body is the value of `tokenizer` at the time of the call, so a test that alters it has to
  // do so first.
  void serve_tokenizer() { server.route("GET", kTokenizerHubPath, FakeResponse{200, {}, tokenizer, {}, {}, {}}); }
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Names starting with a dot are listed as well, so an empty result also shows that no temporary
  // download file was left. The order of the iterator is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelDownload, HubAnswering404FailsOnTheModelFirst) {
  Hub hub;
  TempDir dir;
  // Two levels are missing, so this also covers the creation of parent folders. The folder remains
  // although the download fails.
  const fs::path folder = dir / "new" / "models";
  log::CaptureScope capture;
  auto e = SentenceEmbedder::create(folder, hub.source);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Failed to download ONNX model");
  // The tokenizer was not asked for: create() returns at the first file that fails.
  EXPECT_THAT(paths(hub.server), ElementsAre(kModelHubPath));
  EXPECT_THAT(capture.sink().text(),
              HasSubstr("Download failed for " + hub.server.url(kModelHubPath) + ": HTTP 404 Not Found"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(files_in(folder).empty());
}

TEST(ModelDownload, ModelThenTokenizerAndAPresentFileIsNotFetchedAgain) {
  Hub hub;
  // Only the model is served at first, so the first load stores it and then stops at the
  // tokenizer.
  hub.serve_model();
  TempDir dir;
  const fs::path folder = dir / "models";
  {
    // Held in its own block so that this capture has ended before the second one starts.
    log::CaptureScope capture;
    auto e = SentenceEmbedder::create(folder, hub.source);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "Failed to download tokenizer");
    const std::string text = capture.sink().text();
    EXPECT_THAT(text, HasSubstr("Downloading all-minilm-l6-v2 ONNX model (~23MB)..."));
    EXPECT_THAT(text, HasSubstr("Model downloaded to " + (folder / kModelFileName).string()));
    EXPECT_THAT(text, HasSubstr("Downloading tokenizer config..."));
  }
  EXPECT_THAT(paths(hub.server), ElementsAre(kModelHubPath, kTokenizerHubPath));
  EXPECT_THAT(files_in(folder), ElementsAre(kModelFileName));

  hub.serve_tokenizer();
  log::CaptureScope capture;
  auto embedder = SentenceEmbedder::create(folder, hub.source);
  ASSERT_TRUE(embedder.has_value()) << embedder.error().message;
  // The list spans both loads: the model was asked for once, the tokenizer twice.
  EXPECT_THAT(paths(hub.server), ElementsAre(kModelHubPath, kTokenizerHubPath, kTokenizerHubPath));
  EXPECT_THAT(capture.sink().text(), HasSubstr("Tokenizer downloaded to " + (folder / kTokenizerFileName).string()));
  EXPECT_THAT(files_in(folder), ::testing::UnorderedElementsAre(kModelFileName, kTokenizerFileName));
  EXPECT_EQ(testing::read_file(folder / kModelFileName), hub.model);
  auto v = (*embedder)->embed("hello world");
  ASSERT_TRUE(v.has_value());
  EXPECT_NEAR(norm(*v), 1.0, 1e-5);
}

// A download cut off mid-body leaves nothing behind that looks present, so
// the next load fetches the model again.
TEST(ModelDownload, CutOffDownloadIsFetchedAgain) {
  Hub hub;
  FakeResponse cut{200, {}, hub.model, {}, {}, FakeResponse::Drop::kMidBody};
  // The first request gets the cut body and the second the whole one, so success depends on the
  // second load asking again.
  hub.server.route_sequence("GET", kModelHubPath, {cut, FakeResponse{200, {}, hub.model, {}, {}, {}}});
  hub.serve_tokenizer();
  TempDir dir;
  const fs::path folder = dir / "models";

  auto first = SentenceEmbedder::create(folder, hub.source);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "Failed to download ONNX model");
  EXPECT_TRUE(files_in(folder).empty());

  auto second = SentenceEmbedder::create(folder, hub.source);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The tokenizer appears once because the first load gave up before reaching it.
  EXPECT_THAT(paths(hub.server), ElementsAre(kModelHubPath, kModelHubPath, kTokenizerHubPath));
  EXPECT_TRUE((*second)->embed("hello").has_value());
}

TEST(ModelDownload, ModelWithAnotherDigestIsRefusedAndNeverStored) {
  Hub hub;
  hub.serve_model();
  hub.serve_tokenizer();
  hub.source.model_sha256 = kDefaultModelSha256;  // the published model's, not the fixture's
  TempDir dir;
  const fs::path folder = dir / "models";
  log::CaptureScope capture;
  auto e = SentenceEmbedder::create(folder, hub.source);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Failed to download ONNX model");
  EXPECT_THAT(capture.sink().text(), HasSubstr("SHA-256 of " + hub.server.url(kModelHubPath) + " is " +
                                               sha256_hex(hub.model) + ", expected " + kDefaultModelSha256));
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_THAT(paths(hub.server), ElementsAre(kModelHubPath));

  // The digest setting is compared without regard to letter case.
  hub.source.model_sha256 = sha256_hex(hub.model);
  // toupper() is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : hub.source.model_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(SentenceEmbedder::create(folder, hub.source).has_value());
}

TEST(ModelDownload, TokenizerThatDoesNotParseIsNotStored) {
  Hub hub;
  hub.serve_model();
  // Without its last 10 characters the JSON object is never closed. This must come before
  // serve_tokenizer(), which takes the body as it then is.
  hub.tokenizer = hub.tokenizer.substr(0, hub.tokenizer.size() - 10);
  hub.serve_tokenizer();
  TempDir dir;
  const fs::path folder = dir / "models";
  auto e = SentenceEmbedder::create(folder, hub.source);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Failed to download tokenizer");
  // The model fetched just before stays, so a later load would need only the tokenizer.
  EXPECT_THAT(files_in(folder), ElementsAre(kModelFileName));
}

TEST(DownloadFile, ErrorTextsAndReplacement) {
  FakeHttpServer hub;
  hub.route("GET", "/gone", FakeResponse::text("no", 404));
  hub.route("GET", "/broken", FakeResponse::text("oops", 500));
  hub.route("GET", "/ok", FakeResponse::text("fresh body"));
  TempDir dir;
  const std::string closed_url = kestro::testing::refused_url("/x");
  struct Case {
    std::string url;
    fs::path destination;
    std::string error;
  };
  const std::vector<Case> cases = {
      {hub.url("/gone"), dir / "a", "Download failed for " + hub.url("/gone") + ": HTTP 404 Not Found"},
      {hub.url("/broken"), dir / "a", "Download failed for " + hub.url("/broken") + ": HTTP 500 Internal Server Error"},
      {closed_url, dir / "a", "GET request failed: " + closed_url},
      {hub.url("/ok"), dir / "missing" / "a", "Failed to write file to " + (dir / "missing" / "a").string()},
  };
  // The last case receives its body but cannot store it: download_file() does not create the
  // destination's folder.
  for (const auto& c : cases) {
    Status st = download_file(c.url, c.destination);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_EQ(st.error().message, c.error);
  }
  // None of the failures left a file behind, whether under the final name or a temporary one.
  EXPECT_TRUE(files_in(dir.path()).empty());

  // The old text has 23 characters and the new one 10, so writing over the file without replacing
  // it would leave a visible tail.
  testing::write_file(dir / "a", "old body that is longer");
  ASSERT_TRUE(download_file(hub.url("/ok"), dir / "a").has_value());
  EXPECT_EQ(testing::read_file(dir / "a"), "fresh body");
  EXPECT_THAT(files_in(dir.path()), ElementsAre("a"));
}

}  // namespace
}  // namespace kestro::vault_engine
