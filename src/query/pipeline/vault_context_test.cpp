// The vault step on a test vault (sqlite-vec, the vector table) with the
// fixture sentence model on a manual clock: chunk vectors are the model's own
// embeddings of their texts, so a chunk's own sentence finds it in both
// rankings.
#include "query/pipeline/vault_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "chat/chat_commands.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/onnx_embed.h"
#include "query/context/prompt_context.h"
#include "query/pipeline/pipeline.h"
#include "query/pipeline/prompt_assembly.h"
#include "shell/app_handle.h"
#include "tests/support/index_test_db.h"
#include "tests/support/statement_log.h"
#include "tests/support/temp_dir.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

namespace fs = std::filesystem;
using observability::RagQueryIssued;
using observability::RagResultReceived;
using observability::ThoughtHop;

const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

const std::string kThermostat = "Calibrate the thermostat by holding the dial for seven seconds until it blinks.";
const std::string kNotice = "Either party may end this contract by giving a notice period of ninety days.";
const std::string kNoticeQuestion = "what does the contract say about the notice period?";
const std::vector<std::string> kUnrelated = {
    "Installation requires a ladder and two brackets mounted on the wall.",
    "Groceries: apples, bread and fresh basil from the market.",
    "The garden hose reel needs a new washer before the summer.",
};

class VaultContextTest : public ::testing::Test {
 protected:
  explicit VaultContextTest(bool avx2 = true) {
    onnx_embed::EmbeddingModelOptions options;
    options.has_avx2 = [avx2] { return avx2; };
    model_ = std::make_shared<onnx_embed::EmbeddingModel>(runtime_, std::move(options));
    app_.state().manage(model_);
    governor::open_vault_session(governor_);  // a PIN is set and the vault open
  }

  std::int64_t add_document(const std::string& path, std::optional<std::string> ocr_status = std::nullopt,
                            std::optional<std::string> ocr_language = std::nullopt, bool deleted = false) {
    auto c = db_.connection();
    EXPECT_TRUE(c->execute(
        "INSERT INTO documents (source_path, filename, indexed_by_node_id, ocr_status, ocr_language, is_deleted) "
        "VALUES (?1, ?2, NULL, ?3, ?4, ?5)",
        path, fs::path(path).filename().string(), ocr_status, ocr_language, deleted));
    return c->last_insert_rowid();
  }
  // A chunk with its vector (the model's embedding of its text) unless told.
  std::int64_t add_chunk(std::int64_t doc, const std::string& text, bool with_vector = true,
                         std::optional<std::int64_t> id = std::nullopt,
                         std::optional<std::int64_t> page = std::nullopt) {
    auto c = db_.connection();
    EXPECT_TRUE(
        c->execute("INSERT INTO document_chunks (id, doc_id, chunk_index, content, page) VALUES (?1, ?2, ?3, ?4, ?5)",
                   id, doc, next_index_++, text, page));
    const std::int64_t chunk = c->last_insert_rowid();
    if (with_vector) {
      auto e = model_->run_onnx_embedding(kFixtureModelDir, text);
      EXPECT_TRUE(e) << e.error().message;
      db_.put_vector_bytes(chunk, vector::encode_embedding_blob(e.value_or(std::vector<float>{})));
    }
    return chunk;
  }

  // The question's forms as the question path makes them.
  VaultPassages retrieve(const std::string& question, const std::string& session_type = "knowledge") {
    hops_.clear();
    const std::string lowered = text::to_lower(question);
    const std::vector<std::string> keywords = collect_query_keywords(lowered);
    return retrieve_vault_passages(app_, governor_, db_.pool(),
                                   {.corrected_query = question,
                                    .effective_query = question,
                                    .session_type = session_type,
                                    .lowered_query = lowered,
                                    .keywords = keywords,
                                    .embedding = [&] { return onnx_embed::wait_for_embedding(app_, question); }},
                                   [this](ThoughtHop hop) { hops_.push_back(std::move(hop)); });
  }
  const RagResultReceived* result_hop() const {
    return hops_.size() == 2 ? std::get_if<RagResultReceived>(&hops_[1]) : nullptr;
  }
  std::string citations(const std::vector<std::int64_t>& ids, const json::Array& web = {},
                        const std::optional<std::string>& web_query = std::nullopt,
                        const std::vector<std::string>& keywords = {}) {
    return json::Value(build_citations(db_.pool(), ids, keywords, web, web_query)).dump();
  }

  testing::ScopedEnv model_dir_{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  testing::StatementLog statements_;
  ManualClock clock_;
  testing::IndexDb db_{[this](db::Connection& c) { return statements_.trace(c); }};
  Runtime runtime_{RuntimeOptions{0, 16, &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<onnx_embed::EmbeddingModel> model_;
  governor::Governor governor_ = governor::build_governor();
  std::vector<ThoughtHop> hops_;
  int next_index_ = 0;
};

class NoAvx2VaultContextTest : public VaultContextTest {
 protected:
  NoAvx2VaultContextTest() : VaultContextTest(false) {}
};

TEST(VaultWordingTest, InventoryQuestionsAndKeywordQueries) {
  struct Case {
    std::string lowered;
    bool inventory;
  };
  for (const Case& c : std::vector<Case>{{"what's in my vault?", true},
                                         {"what is in my files", true},
                                         {"what do i have about taxes", true},
                                         {"tell me about my knowledge base", true},
                                         {"search my knowledge base for invoices", false},
                                         {"please summarize my knowledge base", false},
                                         {"please summarise my knowledge base", false},
                                         {"what is in the news", false}}) {
    EXPECT_EQ(is_inventory_question(c.lowered), c.inventory) << c.lowered;
  }
  // Lowered, stop words and short words out, repeats dropped.
  EXPECT_EQ(fulltext_keyword_query(kNoticeQuestion), "contract OR say OR about OR notice OR period");
  EXPECT_EQ(fulltext_keyword_query("Notice the NOTICE, notice!"), "notice");
  EXPECT_EQ(fulltext_keyword_query("how to do it"), "");
  EXPECT_EQ(fulltext_keyword_query("?!"), "");
}

TEST_F(VaultContextTest, FusedPassagesBecomeTheSegmentWithTheirHops) {
  const std::int64_t manual = add_document("/home/u/Docs/manual.pdf");
  const std::int64_t target = add_chunk(manual, kThermostat);
  for (const auto& text : kUnrelated) add_chunk(manual, text);
  const std::string question = kThermostat;

  const VaultPassages found = retrieve(question);
  ASSERT_FALSE(found.chunk_ids.empty());
  EXPECT_EQ(found.chunk_ids.front(), target);
  EXPECT_LE(found.chunk_ids.size(), 5u);
  EXPECT_TRUE(found.vault_had_passages);
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->name, "VAULT_CONTEXT");
  EXPECT_EQ(found.segment->priority, 1);
  EXPECT_TRUE(found.segment->content.starts_with("[[" + std::to_string(target) + "]] " + kThermostat))
      << found.segment->content;

  ASSERT_EQ(hops_.size(), 2u);
  const auto* issued = std::get_if<RagQueryIssued>(&hops_[0]);
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(issued->query_hash, blake3_hex(question));
  EXPECT_EQ(issued->top_k, 5);
  EXPECT_FLOAT_EQ(issued->threshold, 0.7f);
  ASSERT_NE(result_hop(), nullptr);
  EXPECT_EQ(result_hop()->chunk_ids, found.chunk_ids);
  EXPECT_TRUE(result_hop()->scores.empty());
  EXPECT_EQ(result_hop()->elapsed_ms, 0u);  // the manual clock did not move
}

TEST_F(VaultContextTest, CitationsFollowThePassagesRankWithTheDocumentsDetails) {
  const std::int64_t scan = add_document("/home/u/scan.pdf", "done", "de");
  const std::int64_t pending = add_document("/home/u/pending.pdf", "pending", "fr");
  const std::int64_t gone = add_document("/home/u/gone.txt", std::nullopt, std::nullopt, /*deleted=*/true);
  add_chunk(scan, "forty-two", false, 42, 3);
  add_chunk(pending, "seven", false, 7);
  add_chunk(gone, "nineteen", false, 19);

  // Ranked order 42, 7, 19, cited in that order (not by id); keys in byte
  // order; the language only for a finished recognition; a deleted
  // document still cited.
  const std::string c42 =
      R"({"chunk_id":42,"filename":"scan.pdf","indexed_by_node_id":null,"ocr_language":"de","page":3,)"
      R"("source_path":"/home/u/scan.pdf"})";
  const std::string c7 =
      R"({"chunk_id":7,"filename":"pending.pdf","indexed_by_node_id":null,"ocr_language":null,"page":null,)"
      R"("source_path":"/home/u/pending.pdf"})";
  const std::string c19 =
      R"({"chunk_id":19,"filename":"gone.txt","indexed_by_node_id":null,"ocr_language":null,"page":null,)"
      R"("source_path":"/home/u/gone.txt"})";
  EXPECT_EQ(citations({42, 7, 19}), "[" + c42 + "," + c7 + "," + c19 + "]");
  EXPECT_EQ(citations({19, 42, 7}), "[" + c19 + "," + c42 + "," + c7 + "]");
  // A chunk gone since drops out; the others keep their places.
  EXPECT_EQ(citations({7, 999, 42}), "[" + c7 + "," + c42 + "]");

  // Web citations follow, then the web query's entry; no chunk ids, no
  // statement and no vault citation.
  json::Value web;
  web.member("chunk_id") = -1;
  web.member("filename") = "Result";
  web.member("source_path") = "https://example.org/r";
  statements_.clear();
  EXPECT_EQ(citations({}, {web}, std::string("notice period")),
            R"([{"chunk_id":-1,"filename":"Result","source_path":"https://example.org/r"},)"
            R"({"kind":"web_query","query":"notice period"}])");
  EXPECT_EQ(statements_.count_containing("document_chunks"), 0u);
  EXPECT_EQ(citations({}), "[]");
  EXPECT_EQ(citations({999}), "[]");  // a chunk gone since
}

TEST_F(VaultContextTest, AClosedOrLockedVaultIsNotSearched) {
  add_chunk(add_document("/home/u/a.txt"), kThermostat);
  struct Case {
    bool open;
    std::string_view refusal;
  };
  for (const Case& c : {Case{false, governor::kAuthRequired}, Case{true, governor::kVaultLocked}}) {
    governor_ = governor::build_governor();
    if (c.open) {
      governor::open_vault_session(governor_);
      governor::lock_vault_session(governor_);
    }
    log::CaptureScope log;
    const VaultPassages found = retrieve(kThermostat);
    EXPECT_TRUE(hops_.empty());
    EXPECT_FALSE(found.segment);
    EXPECT_TRUE(found.chunk_ids.empty());
    std::vector<std::string> warnings;
    for (const log::Record& r : log.sink().records()) {
      if (r.level == log::Level::kWarn && r.target == kPipelineLogTarget) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings,
              std::vector<std::string>{"[rag] vault search skipped (locked/unauthorized): " + std::string(c.refusal)});
  }
}

TEST_F(VaultContextTest, TheInventoryListsFileNamesAndAnEmptyVaultSaysSoOutsideChat) {
  // Empty vault: nothing in a chat session, the sentences elsewhere; the
  // hops are written all the same.
  EXPECT_FALSE(retrieve("What's in my vault?", "chat").segment);
  EXPECT_EQ(hops_.size(), 2u);
  EXPECT_EQ(retrieve("What's in my vault?").segment->content, kVaultEmptyText);
  EXPECT_FALSE(retrieve("thermostat dial", "chat").segment);
  EXPECT_EQ(retrieve("thermostat dial").segment->content, kNoVaultContentText);

  add_chunk(add_document("/home/u/b/zeta.txt"), kThermostat);
  add_document("/home/u/a/alpha.pdf");
  add_document("/home/u/c/alpha.pdf");
  add_document("/home/u/old.txt", std::nullopt, std::nullopt, /*deleted=*/true);
  const VaultPassages found = retrieve("What's in my vault?");
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->content, "Indexed documents in the vault:\n- alpha.pdf\n- alpha.pdf\n- zeta.txt");
  EXPECT_TRUE(found.chunk_ids.empty());
  ASSERT_NE(result_hop(), nullptr);
  EXPECT_TRUE(result_hop()->chunk_ids.empty());
  EXPECT_FALSE(found.vault_had_passages);
}

// The full-text ranking asks for the question's keywords, any of them: a
// natural question finds the passage that the every-word query misses.
TEST_F(VaultContextTest, ANaturalQuestionFindsItsPassageThroughItsKeywords) {
  const std::int64_t contract = add_document("/home/u/contract.pdf");
  for (const auto& text : kUnrelated) add_chunk(contract, text);
  const std::int64_t notice = add_chunk(contract, kNotice);

  auto every_word = search::fulltext_chunk_search_blocking(db_.pool(), kNoticeQuestion, 5);
  ASSERT_TRUE(every_word) << every_word.error().message;
  EXPECT_TRUE(every_word->empty());

  const VaultPassages found = retrieve(kNoticeQuestion);
  ASSERT_FALSE(found.chunk_ids.empty());
  EXPECT_EQ(found.chunk_ids.front(), notice);
  EXPECT_NE(found.segment->content.find("[[" + std::to_string(notice) + "]] " + kNotice), std::string::npos);
  EXPECT_NE(
      citations(found.chunk_ids).find(R"({"chunk_id":)" + std::to_string(notice) + R"(,"filename":"contract.pdf")"),
      std::string::npos);

  EXPECT_GT(statements_.count_containing("fts_chunks MATCH"), 0u);
  // A question without a keyword runs no full-text statement.
  statements_.clear();
  retrieve("how to do it");
  EXPECT_EQ(statements_.count_containing("fts_chunks MATCH"), 0u);
}

// A passage over several pages is cited at the page its matched words lie
// on; one stored before page starts were kept, one whose starts do not read,
// or one none of whose words matched, at the page it starts on.
TEST_F(VaultContextTest, APassageOverPagesIsCitedWhereTheQuestionsWordsLie) {
  const std::int64_t doc = add_document("/home/u/policy.pdf");
  const std::string text =
      "Home insurance policy.\nWater damage: the excess is 250 euros.\nThe policy renews in March.";
  const std::string starts =
      "[[0,1],[" + std::to_string(text.find("Water")) + ",3],[" + std::to_string(text.find("The policy")) + ",4]]";
  const std::int64_t spanning = add_chunk(doc, text, false, std::nullopt, 1);
  const std::int64_t legacy = add_chunk(doc, text, false, std::nullopt, 1);
  const std::int64_t unreadable = add_chunk(doc, text, false, std::nullopt, 1);
  auto c = db_.connection();
  ASSERT_TRUE(c->execute("UPDATE document_chunks SET page_starts = ?1 WHERE id = ?2", starts, spanning));
  ASSERT_TRUE(c->execute("UPDATE document_chunks SET page_starts = '[[0,1],[5' WHERE id = ?1", unreadable));
  const auto pages = [&](const std::vector<std::string>& keywords) {
    auto cited = json::parse(citations({spanning, legacy, unreadable}, {}, std::nullopt, keywords));
    std::vector<std::string> out;
    for (const json::Value& citation : *cited->if_array()) out.push_back(citation["page"].dump());
    return out;
  };
  const std::vector<std::string> first_pages = {"1", "1", "1"};
  EXPECT_EQ(pages({"excess", "water", "damages", "water"}), (std::vector<std::string>{"3", "1", "1"}));
  EXPECT_EQ(pages({"policy", "renewing", "march"}), (std::vector<std::string>{"4", "1", "1"}));
  // "policy" on pages 1 and 4, "insurance" on page 1 only.
  EXPECT_EQ(pages({"insurance", "policy"}), first_pages);
  EXPECT_EQ(pages({"basement"}), first_pages);
  EXPECT_EQ(pages({}), first_pages);
}

// A document indexed but not embedded yet: no chunk reaches the fusion's
// floor, and the full-text search alone gives its passages.
TEST_F(VaultContextTest, ChunksWithoutVectorsAreFoundByTheirWords) {
  const std::int64_t doc = add_document("/home/u/new.txt");
  const std::int64_t notice = add_chunk(doc, kNotice, /*with_vector=*/false);
  add_chunk(doc, kUnrelated[0], /*with_vector=*/false);

  log::CaptureScope log;
  const VaultPassages found = retrieve(kNoticeQuestion);
  EXPECT_EQ(found.chunk_ids, std::vector<std::int64_t>{notice});
  EXPECT_TRUE(found.vault_had_passages);
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->content, "[[" + std::to_string(notice) + "]] " + kNotice);
  EXPECT_EQ(log.sink().text().find("no local embedding"), std::string::npos);
}

TEST_F(NoAvx2VaultContextTest, WithoutAnEmbeddingTheFullTextSearchAloneAnswers) {
  const std::int64_t doc = add_document("/home/u/contract.pdf");
  const std::int64_t notice = add_chunk(doc, kNotice, /*with_vector=*/false);
  const std::int64_t other = add_chunk(doc, "The notice board lists the contract period of the summer break.", false);
  add_chunk(doc, kUnrelated[1], false);

  log::CaptureScope log;
  const VaultPassages found = retrieve(kNoticeQuestion);
  EXPECT_NE(log.sink().text().find("[rag] no local embedding — using BM25-only search"), std::string::npos);
  ASSERT_EQ(found.chunk_ids.size(), 2u);
  EXPECT_TRUE(found.vault_had_passages);
  // Entries in hit order, separated by a rule.
  const auto entry = [&](std::int64_t id) {
    return "[[" + std::to_string(id) + "]] " +
           (id == notice ? kNotice : std::string("The notice board lists the contract period of the summer break."));
  };
  ASSERT_TRUE(found.segment);
  EXPECT_EQ(found.segment->content, entry(found.chunk_ids[0]) + "\n\n---\n\n" + entry(found.chunk_ids[1]));
  EXPECT_EQ(std::set<std::int64_t>(found.chunk_ids.begin(), found.chunk_ids.end()),
            (std::set<std::int64_t>{notice, other}));

  // Without an embedding the same floor holds: one shared keyword is not
  // enough.
  EXPECT_TRUE(retrieve("What is the notice in France?").chunk_ids.empty());

  // Punctuation alone: no statement, no passage.
  statements_.clear();
  EXPECT_EQ(retrieve("?!").segment->content, kNoVaultContentText);
  EXPECT_EQ(statements_.count_containing("fts_chunks MATCH"), 0u);
}

TEST(VaultWordingTest, TheFullTextFloorIsHalfTheDistinctKeywordsAndAtLeastTwo) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 2},
                                                                  {4, 2}, {5, 3}, {6, 3}, {7, 4}};
  for (const auto& [distinct, needed] : cases) EXPECT_EQ(fulltext_words_needed(distinct), needed) << distinct;
}

// The full-text search alone ranks every passage sharing one word with the
// question; only those holding enough of its distinct keywords (as the index
// reads words: case and endings folded) reach the prompt, and a question left
// without any has no vault passages at all.
TEST_F(VaultContextTest, TheFullTextSearchAloneKeepsOnlyPassagesHoldingEnoughKeywords) {
  const std::int64_t doc = add_document("/home/u/notes.txt");
  const std::int64_t capital = add_chunk(doc, "Our capital expenditure plan for the warehouse roof.", false);
  const std::int64_t renewal = add_chunk(doc, "The home insurance policy renews every March; excess is 250.", false);
  const std::int64_t notice = add_chunk(doc, kNotice, false);
  struct Case {
    std::string question;
    std::vector<std::int64_t> kept;
  };
  const std::vector<Case> cases = {
      // "capital" alone of {capital, france}: two needed.
      {"What is the capital of France?", {}},
      // One keyword: holding it is enough.
      {"capital?", {capital}},
      // {home, insurance, policy, renew}: all held, case and endings folded.
      {"When does my HOME insurance policy renew?", {renewal}},
      // {contract, say, about, notice, period}: three of five.
      {kNoticeQuestion, {notice}},
      // {notice, weather, forecast, tomorrow, rain}: one of five.
      {"notice the weather forecast tomorrow rain", {}},
  };
  for (const Case& c : cases) {
    const VaultPassages found = retrieve(c.question);
    EXPECT_EQ(found.chunk_ids, c.kept) << c.question;
    EXPECT_EQ(found.vault_had_passages, !c.kept.empty()) << c.question;
    ASSERT_TRUE(found.segment) << c.question;
    if (c.kept.empty()) {
      EXPECT_EQ(found.segment->content, kNoVaultContentText) << c.question;
    }
    ASSERT_NE(result_hop(), nullptr);
    EXPECT_EQ(result_hop()->chunk_ids, c.kept) << c.question;
    // In a chat session a question left without passages has no block.
    EXPECT_EQ(retrieve(c.question, "chat").segment.has_value(), !c.kept.empty()) << c.question;
  }
}

// A question's vector and its prompt are made on a thread of the blocking
// pool. With that thread the pool's only one, the embedding cannot queue
// behind it for good: it gives up when its time is out, and the prompt comes
// with the session's history.
TEST(PromptOnAFullPoolTest, ThePromptComesWhenItsQuestionHoldsThePoolsOnlyThread) {
  testing::ScopedEnv model_dir{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  ManualClock clock;
  testing::IndexDb db;
  {
    auto c = db.connection();
    ASSERT_TRUE(
        c->execute("INSERT INTO chat_messages (session_id, role, content) VALUES "
                   "('s', 'user', 'Earlier question'), ('s', 'assistant', 'Earlier answer')"));
  }
  Runtime runtime{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  auto built = std::make_shared<std::promise<AssembledPrompt>>();
  auto prompt = built->get_future();
  ASSERT_TRUE(runtime.post_blocking([&app, &db, built] {
    const std::vector<db::Row> recent =
        chat::latest_session_messages(db.pool(), "s", 12).value_or(std::vector<db::Row>{});
    built->set_value(build_prompt(db.pool(), {.corrected_query = "And now?",
                                              .session_id = "s",
                                              .session_type = "chat",
                                              .intent = QueryIntent::kChat,
                                              .follow_up = false,
                                              .image_data = std::nullopt,
                                              .segments = {},
                                              .budget = 1000,
                                              .recent_messages = recent,
                                              .question_vector = onnx_embed::wait_for_embedding(app, "And now?")}));
  }));
  for (int step = 0; step < 500 && prompt.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++step) {
    clock.advance(onnx_embed::kEmbedTimeout);
  }
  ASSERT_EQ(prompt.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const AssembledPrompt p = prompt.get();
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.messages[0].dump(), R"({"content":"Earlier question","role":"user"})");
  EXPECT_EQ(p.messages[1].dump(), R"({"content":"Earlier answer","role":"assistant"})");
  EXPECT_EQ(p.messages[2].dump(), R"({"content":"And now?","role":"user"})");
}

}  // namespace
}  // namespace kestro::query
