// One question through submit_query, in one process on the manual clock,
// counting what it asks of others: the fake Ollama's embedding requests,
// the texts the in-process embedder (the fixture sentence model) embeds, and
// the statements that read the session's latest messages. A question that
// is not rewritten asks each of them once for its one text: the vote and
// the semantic cache share Ollama's vector, the vault search and the past
// sessions the in-process one, the routing and the prompt one read of the
// history; a rewritten one has its vectors once per text. What it stores,
// traces, sends and answers is written out in full.
//
// The tasks after the answer (audit, trace completion, memory job) wait at
// the post-answer gate until the counts are taken: the memory job reads the
// session's messages too.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "base/blake3.h"
#include "base/json/record.h"
#include "base/log.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "platform/cpu_features.h"
#include "platform/fake/memory_credential_store.h"
#include "query/orchestrator/orchestrator.h"
#include "query/pipeline/pipeline.h"
#include "query/pipeline/post_answer.h"
#include "query/pipeline/web_context.h"
#include "shell/dispatch.h"
#include "tests/support/command_harness.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/index_test_db.h"
#include "tests/support/statement_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeOllama;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;

const std::filesystem::path kFixtureModelDir = std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";
const std::string kNotice = "Either party may end this contract by giving a notice period of ninety days.";
const std::string kUnrelated = "The garden hose reel needs a new washer before the summer.";
// What reads a session's latest messages, newest first.
constexpr std::string_view kLatestMessagesRead = "ORDER BY created_at DESC, id DESC";

FakeResponse streamed(std::string_view piece) {
  FakeResponse response = FakeResponse::text(R"(data: {"choices":[{"delta":{"content":)" + json::Value(piece).dump() +
                                             "}}]}\n\ndata: [DONE]\n\n");
  response.headers = {{"Content-Type", "text/event-stream"}};
  return response;
}

// A program of one question: its database (statements traced), the fake
// servers, the embedder, the state the command reads.
struct World {
  World() {
    llama.route("POST", "/v1/chat/completions", streamed("Ninety days."));
    model = std::make_shared<onnx_embed::EmbeddingModel>(runtime);
    app.state().manage(model);
    app.state().manage(pool);
    app.state().manage(state);
    app.state().manage(spell);
    app.state().manage(
        std::static_pointer_cast<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
    app.set_headless_sink(events);
    state->orchestrator->orchestrator = std::make_shared<QueryOrchestrator>(
        std::nullopt, nullptr, default_intent_rules(), platform::ThermalSensors(dir / "no-sensors"));
    governor::open_vault_session(state->governor);
    state->context_token_budget = 2596;
    db.set_config("web_search", "false");
    EXPECT_TRUE(register_pipeline_commands(app.commands()));
    set_post_answer_gate([gate = gate] { gate->wait(); });
  }
  ~World() {
    gate->release();
    set_post_answer_gate(nullptr);
  }

  // A document of the vault with two chunks, each with its vector from a
  // sentence model of its own (the program's embedder counts only the
  // question's texts).
  void add_contract() {
    auto c = db.connection();
    ASSERT_TRUE(
        c->execute("INSERT INTO documents (source_path, filename) VALUES ('/home/u/contract.txt', 'contract.txt')"));
    const std::int64_t doc = c->last_insert_rowid();
    onnx_embed::EmbeddingModel indexer(runtime);
    int index = 0;
    for (const std::string& text : {kNotice, kUnrelated}) {
      ASSERT_TRUE(c->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, ?2, ?3)", doc,
                             index++, text));
      const std::int64_t chunk = c->last_insert_rowid();
      auto vector = indexer.run_onnx_embedding(kFixtureModelDir, text);
      ASSERT_TRUE(vector) << vector.error().message;
      db.put_vector_bytes(chunk, vector::encode_embedding_blob(*vector));
    }
  }
  // Two remembered questions that mean `text` and were Chat.
  void remember_as_chat(const std::string& text) {
    const std::string bytes = vector::encode_embedding_blob(FakeOllama::embedding_of(text));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          db.connection()->execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence) "
                                   "VALUES (?1, ?2, 'Chat', 'feedback', 1.0)",
                                   text, db::Blob(bytes.begin(), bytes.end())));
    }
  }

  // `n` earlier messages of `session`, "earlier 1" first, user and
  // assistant in turn.
  void add_messages(const std::string& session, int n) {
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(db.connection()->execute("INSERT INTO chat_messages (session_id, role, content) VALUES (?1, ?2, ?3)",
                                           session, i % 2 == 1 ? "user" : "assistant", "earlier " + std::to_string(i)));
    }
  }

  // The command's answer: the payload's JSON text, or "ERR: " and the error.
  std::string ask(const std::string& text, const std::string& session) {
    json::Value args;
    args.member("text") = text;
    args.member("sessionId") = session;
    return testing::object_answer(testing::deliver_and_wait(app, "submit_query", std::move(args)));
  }
  std::vector<std::string> column(const std::string& sql) const { return testing::column_texts(db.pool(), sql); }
  // The question path's log lines, in order; the prompt's size line
  // without the figures the date in the system prompt moves.
  std::vector<std::string> pipeline_lines() {
    std::vector<std::string> lines;
    for (const log::Record& r : log.sink().records()) {
      if (r.target != kPipelineLogTarget) continue;
      lines.push_back(r.message.starts_with("[prompt] system ")
                          ? "[prompt] system …" + r.message.substr(r.message.find(" + messages "))
                          : r.message);
    }
    for (std::string& line : lines) {
      if (const auto tokens = line.find("= ~"); line.starts_with("[prompt]") && tokens != std::string::npos) {
        line.replace(tokens, line.find(" tokens") - tokens, "= ~…");
      }
    }
    return lines;
  }
  // The bodies of the chat requests, the dated system prompt left out.
  std::vector<std::string> chat_requests() const {
    std::vector<std::string> out;
    for (const auto& request : llama.requests()) {
      auto body = json::parse(request.body);
      if (!body) {
        out.push_back("not JSON: " + request.body);
        continue;
      }
      if (json::Array* messages = body->member("messages").if_array(); messages && !messages->empty()) {
        (*messages)[0].member("content") = "…";
      }
      out.push_back(body->dump());
    }
    return out;
  }

  ScopedEnv model_dir{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  log::CaptureScope log;
  FakeOllama ollama;
  FakeHttpServer llama;
  ScopedEnv ollama_host{"OLLAMA_HOST", ollama.host()};
  ScopedEnv chat_url{"LLAMA_SERVER_URL", llama.url()};
  ScopedEnv rewrite_host{"LLAMA_SERVER_HOST", testing::refused_url()};
  testing::TempDir dir;
  testing::StatementLog statements;
  testing::IndexDb db{[this](db::Connection& c) { return statements.trace(c); }};
  std::shared_ptr<db::DbPool> pool = std::make_shared<db::DbPool>(db.pool());
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 6, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  std::shared_ptr<onnx_embed::EmbeddingModel> model;
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>();
  std::shared_ptr<app_state::SpellCorrectorSlot> spell = std::make_shared<app_state::SpellCorrectorSlot>();
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
  std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
};

TEST(QuestionOnce, WhatAQuestionAsksOfTheEmbeddersAndTheDatabase) {
  if (!platform::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2: the in-process embedder refuses";
  struct Case {
    std::string name;
    std::string question;
    std::function<void(World&)> setup;
    // What the question asked of others: Ollama's inputs, the texts the
    // in-process embedder ran, the reads of the session's latest messages.
    std::vector<std::string> ollama_inputs;
    std::size_t local_embeddings;
    std::size_t history_reads;
    // What it answered, stored and traced.
    std::string payload;
    std::vector<std::string> rows;
    std::string trace;
    std::vector<std::string> hops;
    std::vector<std::string> cached;
    std::vector<std::string> log_lines;
    std::vector<std::string> requests;
  };
  const std::string model = "gemma4:e4b";
  const auto hop = [](int seq, const std::string& payload) { return std::to_string(seq) + " " + payload; };
  const std::string model_call = R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"llm_generate","args_schema_hash":")" +
                                 blake3_hex(model) + R"(","requires_confirmation":false})";
  const std::string completed = R"({"hop_type":"COMPLETED","total_ms":0,"output_tokens":3,"budget_status":"NORMAL"})";
  const std::string contract_citation =
      R"([{"chunk_id":1,"filename":"contract.txt","indexed_by_node_id":null,"ocr_language":null,"page":null,)"
      R"("source_path":"/home/u/contract.txt"}])";
  // The hops of a Search question that found the contract's passage and
  // asked live data in vain, with the web off: the hashes are of the
  // corrected query.
  const auto contract_hops = [&](const std::string& corrected) {
    return std::vector<std::string>{
        hop(0, R"({"hop_type":"INTENT_CLASSIFIED","intent":"SEARCH","confidence":0.5,"classifier":"default",)"
               R"("elapsed_ms":0})"),
        hop(1, R"({"hop_type":"RAG_QUERY_ISSUED","query_hash":")" + blake3_hex(corrected) +
                   R"(","top_k":5,"threshold":0.7})"),
        hop(2, R"({"hop_type":"RAG_RESULT_RECEIVED","chunk_ids":[1],"scores":[],"elapsed_ms":0})"),
        hop(3, R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"live_data","args_schema_hash":")" + blake3_hex(corrected) +
                   R"(","requires_confirmation":false})"),
        hop(4, R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"live_data","success":false,"output_bytes":0,)"
               R"("elapsed_ms":0})"),
        hop(5, model_call),
        hop(6, completed)};
  };
  const auto chat_hops = [&] {
    return std::vector<std::string>{
        hop(0, R"({"hop_type":"INTENT_CLASSIFIED","intent":"CHAT","confidence":0.85,"classifier":"knn",)"
               R"("elapsed_ms":0})"),
        hop(1, model_call), hop(2, completed)};
  };
  const auto payload = [&](const std::string& citations, const std::string& session) {
    return R"({"citations":)" + citations + R"(,"model":")" + model + R"(","response":"Ninety days.","session_id":")" +
           session + R"("})";
  };
  const auto rows = [&](const std::string& question, const std::string& citations) {
    return std::vector<std::string>{"user|" + question + "|" + model + "|NULL",
                                    "assistant|Ninety days.|" + model + "|" + citations};
  };
  const auto request = [](int max_tokens, const std::string& messages) {
    return R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":)" +
           std::to_string(max_tokens) + R"(,"messages":[{"content":"…","role":"system"},)" + messages +
           R"(],"stream":true})";
  };
  const auto user_message = [](const std::string& content) {
    json::Value message;
    message.member("content") = content;
    message.member("role") = "user";
    return message.dump();
  };
  // The last message of a question that found the contract, the web off.
  const auto with_contract = [&](const std::string& question) {
    return user_message("\n### VAULT_CONTEXT\n[[1]] " + kNotice + "\n\n### WEB_SEARCH_STATUS\n" +
                        std::string(kWebSwitchedOffText) + "\n\n\n" + question);
  };
  // Earlier messages `from` to `to` as the prompt carries them.
  const auto earlier_turns = [](int from, int to) {
    std::string turns;
    for (int i = from; i <= to; ++i) {
      if (!turns.empty()) turns += ",";
      turns += R"({"content":"earlier )" + std::to_string(i) + R"(","role":")" + (i % 2 == 1 ? "user" : "assistant") +
               R"("})";
    }
    return turns;
  };
  const auto prompt_line = [](int message_chars, int messages, int context_chars) {
    return "[prompt] system … + messages " + std::to_string(message_chars) + " chars over " + std::to_string(messages) +
           " message(s) = ~… tokens              (context " + std::to_string(context_chars) + " of that)";
  };
  const std::string search = "contract notice period";
  const std::string chat = "my favourite colour";
  const std::string with_history = "my favourite colour for the study";
  const std::string rewritten = "notice period then";
  const std::vector<Case> cases =
      {// No rule claims it and intent memory has nothing near: a Search
       // question by default, read as a follow-up (three words) in a session
       // without history, so nothing is rewritten; the vault is searched, the
       // web is switched off.
       {.name = "search",
        .question = search,
        .setup = [](World& w) { w.add_contract(); },
        .ollama_inputs = {search},
        .local_embeddings = 1,
        .history_reads = 1,
        .payload = payload(contract_citation, "search"),
        .rows = rows(search, contract_citation),
        .trace = "SEARCH|" + model + "|COMPLETED",
        .hops = contract_hops(search),
        .cached = {},
        .log_lines = {"[web_search] not sent — switched_off", prompt_line(453, 1, 415)},
        .requests = {request(512, with_contract(search))}},
       // Intent memory remembers it as Chat: the semantic cache is asked and
       // misses, and the answer is cached under the question's vector.
       {.name = "chat",
        .question = chat,
        .setup = [&chat](World& w) { w.remember_as_chat(chat); },
        .ollama_inputs = {chat},
        .local_embeddings = 1,
        .history_reads = 1,
        .payload = payload("[]", "chat"),
        .rows = rows(chat, "NULL"),
        .trace = "CHAT|" + model + "|COMPLETED",
        .hops = chat_hops(),
        .cached = {chat + "|Ninety days.|" + model + "|1"},
        .log_lines = {"[intent/knn] hit score=1.000 → Chat", prompt_line(21, 1, 0)},
        .requests = {request(384, user_message(chat))}},
       // The same in a session with fourteen messages: not a follow-up, so
       // nothing is rewritten; the prompt carries the latest twelve.
       {.name = "history",
        .question = with_history,
        .setup =
            [&with_history](World& w) {
              w.remember_as_chat(with_history);
              w.add_messages("history", 14);
            },
        .ollama_inputs = {with_history},
        .local_embeddings = 1,
        .history_reads = 1,
        .payload = payload("[]", "history"),
        .rows = rows(with_history, "NULL"),
        .trace = "CHAT|" + model + "|COMPLETED",
        .hops = chat_hops(),
        .cached = {with_history + "|Ninety days.|" + model + "|1"},
        .log_lines = {"[intent/knn] hit score=1.000 → Chat", prompt_line(172, 13, 0)},
        .requests = {request(384, earlier_turns(3, 14) + "," + user_message(with_history))}},
       // A follow-up (three words) in a session with history: the rewrite
       // fails (nothing listens) and its fallback, the earlier question and
       // this one, is the effective query. Each text has its own vectors: the
       // vote and the vault search embed the rewrite, the past sessions the
       // corrected query.
       {.name = "rewrite",
        .question = rewritten,
        .setup =
            [](World& w) {
              w.add_contract();
              w.add_messages("rewrite", 2);
            },
        .ollama_inputs = {"earlier 1 " + rewritten},
        .local_embeddings = 2,
        .history_reads = 1,
        .payload = payload(contract_citation, "rewrite"),
        .rows = rows(rewritten, contract_citation),
        .trace = "SEARCH|" + model + "|COMPLETED",
        .hops = contract_hops(rewritten),
        .cached = {},
        .log_lines = {"[contextualize] 18 → 28", "[web_search] not sent — switched_off", prompt_line(471, 3, 415)},
        .requests = {request(512, earlier_turns(1, 2) + "," + with_contract(rewritten))}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    w.statements.clear();
    const std::size_t embedded_before = w.model->embedded_texts();

    const std::string answered = w.ask(c.question, c.name);
    EXPECT_EQ(w.ollama.embed_inputs(), c.ollama_inputs);
    EXPECT_EQ(w.model->embedded_texts() - embedded_before, c.local_embeddings);
    EXPECT_EQ(w.statements.count_containing(kLatestMessagesRead), c.history_reads);
    EXPECT_EQ(w.chat_requests(), c.requests);

    // The trace's completion, its audit and its hops are written by tasks
    // nobody waits for.
    w.gate->release();
    ASSERT_TRUE(testing::eventually([&] {
      return w.column("SELECT status FROM traces") == std::vector<std::string>{"COMPLETED"} &&
             w.column("SELECT COUNT(*) FROM prompt_audit") == std::vector<std::string>{"2"} &&
             w.column("SELECT COUNT(*) FROM trace_hops") == std::vector<std::string>{std::to_string(c.hops.size())};
    }));
    EXPECT_EQ(answered, c.payload);
    EXPECT_EQ(w.column("SELECT role || '|' || content || '|' || model_used || '|' || COALESCE(citations_json, 'NULL') "
                       "FROM chat_messages WHERE content NOT LIKE 'earlier %' ORDER BY id"),
              c.rows);
    EXPECT_EQ(w.column("SELECT intent || '|' || model_id || '|' || status FROM traces"),
              std::vector<std::string>{c.trace});
    EXPECT_EQ(w.column("SELECT hop_seq || ' ' || payload FROM trace_hops ORDER BY hop_seq"), c.hops);
    const std::string vector_json = json::write(FakeOllama::embedding_of(c.question));
    ASSERT_TRUE(testing::eventually([&] {
      return w.column("SELECT COUNT(*) FROM semantic_cache") ==
             std::vector<std::string>{std::to_string(c.cached.size())};
    }));
    EXPECT_EQ(w.column("SELECT query_text || '|' || response || '|' || model_used || '|' || (query_embedding = '" +
                       vector_json + "') FROM semantic_cache"),
              c.cached);
    EXPECT_EQ(w.pipeline_lines(), c.log_lines);
  }
}

}  // namespace
}  // namespace kestro::query
