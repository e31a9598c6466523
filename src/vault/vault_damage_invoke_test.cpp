// A damaged vault file through the built program, as a failing disk would
// damage it: a vault of a few hundred chunks is seeded through serve, then
// single bytes are flipped in copies of its file, and for each copy a new
// serve starts on it (its start checks and migrates the file), is unlocked
// with its PIN, and answers vault_search, vault_get_stats and one
// submit_query, each a `kestro_desktop invoke`. Each answer is the one the
// intact file gives or says the vault is damaged; none is a shorter or empty
// list passed off as a result. A flip in a page the start itself must read
// (the schema, a table the migrations or the setup read) stops the start,
// which then says the vault is damaged.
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
#include "db/open_db.h"
#include "db/sqlite.h"
#include "platform/credential_store.h"
#include "shell/app_handle.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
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
    R"({"text":"what does the manual say about the boiler pressure valve?","sessionId":"flip"})";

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

// Puts `db` (and the intact snapshot) in the program's folder with no log
// beside it.
void install(const testing::TempDir& home, const std::string& db, const std::string& snapshot) {
  const fs::path dir = app_dir_of(home);
  for (const char* companion : {"kestro.db-wal", "kestro.db-shm"}) fs::remove(dir / companion);
  write_bytes(dir / "kestro.db", db);
  write_bytes(dir / "kestro.db.bak", snapshot);
}

struct CommandRun {
  int exit_code = -1;
  std::string out;
};

struct Answers {
  CommandRun search;
  CommandRun stats;
  CommandRun chat;
  std::string events;  // all of serve's event lines
  // What serve wrote when it ended before serving (it read a damaged page
  // it cannot start without); empty when it served.
  std::optional<std::string> start_refused;
};

// A start stopped by a damaged page says so; anything else is reported.
std::string refusal_outcome(const std::string& err) {
  if (err.find("DB init failed: " + std::string(db::kVaultDamaged)) != std::string::npos) return "start refused";
  return "OTHER(start): " + err.substr(err.size() > 300 ? err.size() - 300 : 0);
}

// A serve started on the file (its start checks the file and migrates it),
// the vault unlocked with its PIN (a question reads the vault only in an
// unlocked session), then the three commands, each a `kestro_desktop invoke`.
Answers answers_of(const std::shared_ptr<testing::TempDir>& home, const std::string& llama_url) {
  testing::ServedProgram program(
      {.env = {{"KESTRO_MODEL_DIR", kDamageFixtureModelDir.string()}, {"LLAMA_SERVER_URL", llama_url}},
       .home = home,
       .start_may_end = true});
  Answers answers;
  if (!program.serving()) {
    answers.start_refused = program.err();
    return answers;
  }
  (void)program.invoke("identity_unlock", R"({"pin":"8181"})");
  const auto run = [&program](const std::string& command, const std::string& args) {
    testing::InvokeAnswer answer = program.invoke(command, args);
    return CommandRun{answer.exit_code, std::move(answer.out)};
  };
  answers.search = run("vault_search", kSearchArgs);
  answers.stats = run("vault_get_stats", "{}");
  answers.chat = run("submit_query", kQuestionArgs);
  answers.events = program.err();
  return answers;
}

// "same", "damage", or what else came.
std::string outcome(const CommandRun& got, const CommandRun& intact) {
  if (got.exit_code == intact.exit_code && got.out == intact.out) return "same";
  if (got.exit_code == 1 && got.out == db::kVaultDamaged) return "damage";
  return "OTHER(" + std::to_string(got.exit_code) + "): " + got.out.substr(0, 200);
}

// The chat answers without the vault and says so: the intact answer's text,
// no passage cited, flagged "vault_damaged" (with no passages the web is
// asked instead, so its query may be cited).
std::string chat_outcome(const CommandRun& got, const CommandRun& intact) {
  const std::string plain = outcome(got, intact);
  auto payload = json::parse(got.out);
  auto expected = json::parse(intact.out);
  if (plain == "same" || plain == "damage" || !payload || !expected || got.exit_code != 0) return plain;
  if ((*payload)["vault_damaged"].dump() != "true") return plain;
  for (const char* key : {"model", "response", "session_id"}) {
    if ((*payload)[key].dump() != (*expected)[key].dump()) return plain;
  }
  for (const json::Value& citation : *(*payload)["citations"].if_array()) {
    if (!citation["chunk_id"].is_null()) return plain;
  }
  return "without vault";
}

TEST(DamagedVaultInvoke, FlippedBytesAnswerAsBeforeOrSayTheVaultIsDamaged) {
  ASSERT_TRUE(db::register_sqlite_vec(testing::build_bin_dir()));
  testing::FakeHttpServer llama;
  llama.route("POST", std::string(query::kChatPath), query::streamed({"The valve", " is in section two."}));
  std::shared_ptr<testing::TempDir> home;
  {
    testing::ServedProgram program({.env = {{"KESTRO_MODEL_DIR", kDamageFixtureModelDir.string()}}, .home = nullptr});
    ASSERT_TRUE(program.serving());
    seed_vault(program);
    if (HasFatalFailure()) return;
    ASSERT_EQ(program.invoke("identity_set_pin", R"({"pin":"8181"})").exit_code, 0);
    home = program.home();
  }
  const fs::path app_dir = app_dir_of(*home);
  const std::string pristine = read_bytes(app_dir / "kestro.db");
  ASSERT_FALSE(fs::exists(app_dir / "kestro.db-wal") && fs::file_size(app_dir / "kestro.db-wal") > 0);
  ASSERT_GT(pristine.size(), 40 * kDamagePageSize);

  install(*home, pristine, pristine);
  const Answers intact = answers_of(home, llama.url());
  ASSERT_EQ(intact.search.exit_code, 0) << intact.search.out;
  ASSERT_NE(intact.search.out, "[]");
  ASSERT_EQ(intact.stats.exit_code, 0) << intact.stats.out;
  EXPECT_NE(intact.stats.out.find(R"("indexed_count":300,"vec_available":true)"), std::string::npos)
      << intact.stats.out;
  ASSERT_EQ(intact.chat.exit_code, 0) << intact.chat.out;
  ASSERT_NE(intact.chat.out.find(R"("chunk_id":)"), std::string::npos) << intact.chat.out;

  // 50 offsets past the first page, the same every run.
  std::mt19937 random(81);
  std::uniform_int_distribution<std::size_t> offsets(kDamagePageSize, pristine.size() - 1);
  std::map<std::string, int> tally;
  std::string table = "offset   page  vault_search  vault_get_stats  submit_query\n";
  for (int flip = 0; flip < 50; ++flip) {
    const std::size_t offset = offsets(random);
    std::string damaged = pristine;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    install(*home, damaged, pristine);
    const Answers got = answers_of(home, llama.url());
    const bool refused = got.start_refused.has_value();
    const std::string search = refused ? refusal_outcome(*got.start_refused) : outcome(got.search, intact.search);
    const std::string stats = refused ? search : outcome(got.stats, intact.stats);
    const std::string chat = refused ? search : chat_outcome(got.chat, intact.chat);
    char line[160];
    std::snprintf(line, sizeof line, "%-8zu %-5zu %-13s %-16s %s\n", offset, offset / kDamagePageSize + 1,
                  search.substr(0, 13).c_str(), stats.substr(0, 16).c_str(), chat.substr(0, 20).c_str());
    table += line;
    std::printf("%s", line);
    std::fflush(stdout);
    for (const std::string* o : {&search, &stats, &chat}) ++tally[o->substr(0, std::min<std::size_t>(o->size(), 6))];
    if (refused) {
      EXPECT_EQ(search, "start refused") << "offset " << offset;
      continue;
    }
    EXPECT_TRUE(search == "same" || search == "damage") << "offset " << offset << ": " << search;
    EXPECT_TRUE(stats == "same" || stats == "damage") << "offset " << offset << ": " << stats;
    EXPECT_TRUE(chat == "same" || chat == "damage" || chat == "without vault") << "offset " << offset << ": " << chat;
    // A serve whose reads met the damage told its window (here: its
    // standard error) once.
    const bool met = search == "damage" || stats == "damage" || chat == "damage" || chat == "without vault";
    const std::size_t told = testing::occurrences(got.events, R"("event":"vault-damaged")");
    EXPECT_TRUE(met ? told == 1 : told <= 1) << "offset " << offset << ": told " << told;
  }
  std::printf("%s", table.c_str());
  for (const auto& [kind, n] : tally) std::printf("%s: %d\n", kind.c_str(), n);
  std::fflush(stdout);
  EXPECT_EQ(tally.count("OTHER("), 0u);

  // The file ends in the pages of the dropped table, which the free list
  // holds and no table reads: a flip there changes no answer and raises
  // nothing (no damage text, no event).
  std::string free_page = pristine;
  const std::size_t last = pristine.size() - kDamagePageSize + 700;
  free_page[last] = static_cast<char>(free_page[last] ^ 0x01);
  install(*home, free_page, pristine);
  const Answers unchanged = answers_of(home, llama.url());
  EXPECT_EQ(outcome(unchanged.search, intact.search), "same");
  EXPECT_EQ(outcome(unchanged.stats, intact.stats), "same");
  EXPECT_EQ(outcome(unchanged.chat, intact.chat), "same");
  EXPECT_EQ(unchanged.events.find("vault-damaged"), std::string::npos) << unchanged.events;
}

}  // namespace
}  // namespace kestro::vault
