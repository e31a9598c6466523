// A damaged vault file through the built program, as a failing disk would
// damage it: a vault of a few hundred chunks is seeded through serve, then
// single bytes are flipped in copies of its file and each copy answers
// `kestro_desktop invoke` (no serve, so every command opens the damaged
// file itself): vault_search, vault_get_stats and one submit_query. Each
// answer is the one the intact file gives or the damage text; none is a
// shorter or empty list passed off as a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/sqlite.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;

const fs::path kDamageFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";
constexpr std::size_t kDamagePageSize = 4096;
constexpr int kDocuments = 30;
constexpr int kChunksPerDocument = 10;
constexpr const char* kSearchArgs = R"({"query":"boiler pressure valve"})";
constexpr const char* kQuestionArgs =
    R"({"text":"What do my documents say about the boiler pressure valve?","sessionId":"flip"})";

// The app folder of a served program's home.
fs::path app_dir_of(const testing::TempDir& home) { return home / "data" / "com.kestro.desktop"; }

// A few hundred chunks with the fixture model's vectors in documents that
// exist on disk; then a table filled and dropped, so the file ends in free
// pages.
void seed_vault(const testing::ServedProgram& program) {
  testing::ScopedEnv model_dir{"KESTRO_MODEL_DIR", kDamageFixtureModelDir.string()};
  Runtime runtime;
  shell::AppHandle app(runtime);
  auto model = onnx_embed::model_of(app);
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  const char* topics[] = {"boiler pressure valve", "lease renewal notice", "invoice payment terms", "fire exit signage",
                          "roof drainage gutters"};
  for (int d = 0; d < kDocuments; ++d) {
    const fs::path file = program.home()->path() / ("manual-" + std::to_string(d) + ".txt");
    std::ofstream(file) << "manual " << d;
    ASSERT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename, size_bytes) VALUES (?1, ?2, ?3)",
                              file.string(), file.filename().string(), 1000 + d));
    const std::int64_t doc = (*c)->last_insert_rowid();
    for (int i = 0; i < kChunksPerDocument; ++i) {
      const std::string text = "Manual " + std::to_string(d) + " section " + std::to_string(i) + " covers the " +
                               topics[(d + i) % 5] + " in building " + std::to_string(d * 7 + i) + ".";
      ASSERT_TRUE(
          (*c)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content, page) VALUES (?1, ?2, ?3, ?4)", doc,
                        i, text, i + 1));
      const std::int64_t chunk = (*c)->last_insert_rowid();
      auto e = model->run_onnx_embedding(kDamageFixtureModelDir, text);
      ASSERT_TRUE(e) << e.error().message;
      const std::string bytes = vector::encode_embedding_blob(*e);
      ASSERT_TRUE((*c)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", chunk,
                                std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    }
  }
  ASSERT_TRUE((*c)->execute_batch("CREATE TABLE scratch(x BLOB)"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE((*c)->execute("INSERT INTO scratch VALUES (?1)", std::vector<std::uint8_t>(3000, 0x42)));
  }
  ASSERT_TRUE((*c)->execute_batch("DROP TABLE scratch"));
  ASSERT_TRUE((*c)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class DamagedVaultInvoke {
 public:
  DamagedVaultInvoke(std::shared_ptr<testing::TempDir> home, std::string llama_url) : home_(std::move(home)) {
    const std::string nowhere = "http://127.0.0.1:9";
    env_ = {{"HOME", home_->path().string()},
            {"XDG_DATA_HOME", (*home_ / "data").string()},
            {"XDG_CACHE_HOME", (*home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (*home_ / "run").string()},
            {std::string(platform::kCredentialStoreVariable), std::string(platform::kCredentialStoreFileChoice)},
            {"http_proxy", nowhere},
            {"https_proxy", nowhere},
            {"HTTPS_PROXY", nowhere},
            {"ALL_PROXY", nowhere},
            {"OLLAMA_HOST", nowhere},
            {"LLAMA_SERVER_HOST", nowhere},
            {"BACKEND_URL", nowhere},
            {"LLAMA_SERVER_URL", std::move(llama_url)},
            {"KESTRO_MODEL_DIR", kDamageFixtureModelDir.string()}};
  }

  // Puts `db` (and the intact snapshot) in place with no log beside it.
  void install(const std::string& db, const std::string& snapshot) const {
    const fs::path dir = app_dir_of(*home_);
    for (const char* companion : {"kestro.db-wal", "kestro.db-shm"}) fs::remove(dir / companion);
    write_bytes(dir / "kestro.db", db);
    write_bytes(dir / "kestro.db.bak", snapshot);
  }

  testing::ProgramRun invoke(const std::string& command, const std::string& args) const {
    testing::ProgramRun run = testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env_);
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run;
  }

 private:
  std::shared_ptr<testing::TempDir> home_;
  std::map<std::string, std::optional<std::string>> env_;
};

struct Answers {
  testing::ProgramRun search;
  testing::ProgramRun stats;
  testing::ProgramRun chat;
};

Answers answers_of(const DamagedVaultInvoke& program) {
  return {program.invoke("vault_search", kSearchArgs), program.invoke("vault_get_stats", "{}"),
          program.invoke("submit_query", kQuestionArgs)};
}

// "same", "damage", or what else came.
std::string outcome(const testing::ProgramRun& got, const testing::ProgramRun& intact) {
  if (got.exit_code == intact.exit_code && got.out == intact.out) return "same";
  if (got.exit_code == 1 && got.out == db::kVaultDamaged) return "damage";
  return "OTHER(" + std::to_string(got.exit_code) + "): " + got.out.substr(0, 200);
}

// The chat answers without the vault and says so: the intact answer without
// its vault citations, flagged "vault_damaged".
std::string chat_outcome(const testing::ProgramRun& got, const testing::ProgramRun& intact) {
  const std::string plain = outcome(got, intact);
  if (plain != "OTHER(" + std::to_string(got.exit_code) + "): " + got.out.substr(0, 200)) return plain;
  auto payload = json::parse(got.out);
  auto expected = json::parse(intact.out);
  if (!payload || !expected || got.exit_code != 0) return plain;
  json::Array kept;
  for (const json::Value& citation : *(*expected)["citations"].if_array()) {
    const std::string* kind = citation["kind"].if_string();
    if (kind == nullptr || *kind != "vault") kept.push_back(citation);
  }
  json::Value without = *expected;
  without.member("citations") = json::Value(kept);
  without.member("vault_damaged") = true;
  return payload->dump() == without.dump() ? "without vault" : plain;
}

TEST(DamagedVaultInvoke, FlippedBytesAnswerAsBeforeOrSayTheVaultIsDamaged) {
  testing::FakeHttpServer llama;
  llama.route("POST", std::string(query::kChatPath), query::streamed({"The valve", " is in section two."}));
  std::shared_ptr<testing::TempDir> home;
  {
    testing::ServedProgram program({.env = {{"KESTRO_MODEL_DIR", kDamageFixtureModelDir.string()}}, .home = nullptr});
    ASSERT_TRUE(program.serving());
    seed_vault(program);
    if (HasFatalFailure()) return;
    home = program.home();
  }
  const fs::path app_dir = app_dir_of(*home);
  const std::string pristine = read_bytes(app_dir / "kestro.db");
  ASSERT_FALSE(fs::exists(app_dir / "kestro.db-wal") && fs::file_size(app_dir / "kestro.db-wal") > 0);
  ASSERT_GT(pristine.size(), 40 * kDamagePageSize);

  DamagedVaultInvoke program(home, llama.url());
  program.install(pristine, pristine);
  const Answers intact = answers_of(program);
  ASSERT_EQ(intact.search.exit_code, 0) << intact.search.out;
  ASSERT_NE(intact.search.out, "[]");
  ASSERT_EQ(intact.stats.exit_code, 0) << intact.stats.out;
  EXPECT_NE(intact.stats.out.find(R"("indexed_count":300,"vec_available":true)"), std::string::npos)
      << intact.stats.out;
  ASSERT_EQ(intact.chat.exit_code, 0) << intact.chat.out << intact.chat.err;
  ASSERT_NE(intact.chat.out.find(R"("kind":"vault")"), std::string::npos) << intact.chat.out;

  // 50 offsets past the first page, the same every run.
  std::mt19937 random(81);
  std::uniform_int_distribution<std::size_t> offsets(kDamagePageSize, pristine.size() - 1);
  std::map<std::string, int> tally;
  std::string table = "offset   page  vault_search  vault_get_stats  submit_query\n";
  for (int flip = 0; flip < 50; ++flip) {
    const std::size_t offset = offsets(random);
    std::string damaged = pristine;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    program.install(damaged, pristine);
    const Answers got = answers_of(program);
    const std::string search = outcome(got.search, intact.search);
    const std::string stats = outcome(got.stats, intact.stats);
    const std::string chat = chat_outcome(got.chat, intact.chat);
    char line[160];
    std::snprintf(line, sizeof line, "%-8zu %-5zu %-13s %-16s %s\n", offset, offset / kDamagePageSize + 1,
                  search.substr(0, 13).c_str(), stats.substr(0, 16).c_str(), chat.substr(0, 20).c_str());
    table += line;
    for (const std::string* o : {&search, &stats, &chat}) ++tally[o->substr(0, std::min<std::size_t>(o->size(), 6))];
    EXPECT_TRUE(search == "same" || search == "damage") << "offset " << offset << ": " << search;
    EXPECT_TRUE(stats == "same" || stats == "damage") << "offset " << offset << ": " << stats;
    EXPECT_TRUE(chat == "same" || chat == "damage" || chat == "without vault") << "offset " << offset << ": " << chat;
    // A process that met the damage told its window (here: its standard
    // error) once.
    for (const auto& [run, seen] : {std::pair{&got.search, search}, {&got.stats, stats}, {&got.chat, chat}}) {
      if (seen == "damage" || seen == "without vault") {
        EXPECT_EQ(testing::occurrences(run->err, R"("event":"vault-damaged")"), 1u) << "offset " << offset;
      }
    }
  }
  std::printf("%s", table.c_str());
  for (const auto& [kind, n] : tally) std::printf("%s: %d\n", kind.c_str(), n);
  EXPECT_EQ(tally.count("OTHER("), 0u);

  // The file ends in the pages of the dropped table, which the free list
  // holds and no table reads: a flip there changes no answer and raises
  // nothing (no damage text, no event).
  std::string free_page = pristine;
  const std::size_t last = pristine.size() - kDamagePageSize + 700;
  free_page[last] = static_cast<char>(free_page[last] ^ 0x01);
  program.install(free_page, pristine);
  const Answers unchanged = answers_of(program);
  EXPECT_EQ(outcome(unchanged.search, intact.search), "same");
  EXPECT_EQ(outcome(unchanged.stats, intact.stats), "same");
  EXPECT_EQ(outcome(unchanged.chat, intact.chat), "same");
  for (const testing::ProgramRun* run : {&unchanged.search, &unchanged.stats, &unchanged.chat}) {
    EXPECT_EQ(run->err.find("vault-damaged"), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace kestro::vault
