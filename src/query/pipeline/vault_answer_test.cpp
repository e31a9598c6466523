// A question answered from a document of the vault, end to end in one
// process on the manual clock: a real indexing run over a two-page text PDF,
// the scheduler embedding its chunks through the program's executor with
// the fixture sentence model, the PIN set through its command, then
// submit_query through the dispatcher with a scripted llama-server and a
// fake Brave Search, its citation in the payload, the stored row and
// get_pending_response; a question about the current state adds the web's
// results and query; locked again, the vault is not searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/scheduler.h"
#include "app_state/app_state.h"
#include "base/log.h"
#include "core/vault-engine/onnx_embed.h"
#include "peer_sync/node_id.h"
#include "platform/cpu_features.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/idle_time.h"
#include "query/orchestrator/orchestrator.h"
#include "query/pipeline/pipeline.h"
#include "query/session/pending_answer.h"
#include "shell/dispatch.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_brave.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"
#include "vault/embed_now.h"
#include "vault/index_run.h"
#include "vault_session/identity_commands.h"

namespace kestro::query {
namespace {

namespace fs = std::filesystem;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;

// Serves for the servers this test gives no fake, so that the outcome does not hang on one that
// happens to run on the machine.
std::string closed_port_url() { return testing::refused_url(); }

// The three questions use the sessions "v", "web" and "locked", so each query for a stored answer
// finds just one assistant row, and no question has an earlier turn to draw on.
TEST(VaultAnswer, AnIndexedContractIsCitedWithItsPageAndNodeAndNotWhenLocked) {
  if (!platform::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2: the in-process embedder refuses";
  FakeHttpServer llama;
  // Every chat call gets this same one-piece event stream, closed by [DONE]. The answer text
  // therefore tells nothing about which sources were used; the citations and the vault_locked
  // member do.
  FakeResponse answer = FakeResponse::text(
      "data: {\"choices\":[{\"delta\":{\"content\":\"Ninety days' notice.\"}}]}\n\ndata: [DONE]\n\n");
  answer.headers = {{"Content-Type", "text/event-stream"}};
  llama.route("POST", "/v1/chat/completions", answer);
  FakeHttpServer brave;
  // In the expected citation the title of this result comes back as the filename and its URL as
  // the source_path.
  brave.route("GET", std::string(testing::kBraveSearchPath),
              FakeResponse::json(testing::brave_reply(
                  {{.title = "Notice periods",
                    .url = "https://law.example/notice",
                    .snippet = "A notice period in a contract is often thirty to ninety days."}})));
  // The variables are set before the runtime and the state exist, so nothing built below can pick
  // up the machine's own values first.
  ScopedEnv model{"KESTRO_MODEL_DIR", (fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model").string()};
  ScopedEnv ollama{"OLLAMA_HOST", closed_port_url()};
  ScopedEnv rewrite{"LLAMA_SERVER_HOST", closed_port_url()};
  ScopedEnv chat{"LLAMA_SERVER_URL", llama.url()};

  log::CaptureScope log;
  testing::TempDir dir;
  // The lock, the list and the clock are declared before the runtime and so destroyed after it:
  // the scheduler's callback holds references to the first two, and the runtime a pointer to the
  // clock.
  std::mutex mu;
  std::vector<Duration> sleeps;
  ManualClock clock;
  // With the manual clock as its scheduler, the runtime's timed sleeps end when the test advances
  // the clock, not when real time passes.
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 6, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  auto events = std::make_shared<testing::EventLines>();
  app.set_headless_sink(events);
  testing::IndexDb db;
  auto pool = std::make_shared<db::DbPool>(db.pool());
  auto state = std::make_shared<app_state::AppState>();
  // The search client points at the fake server, and the sensor path names a folder that is never
  // created, so the machine's temperature plays no part.
  state->orchestrator->orchestrator =
      std::make_shared<QueryOrchestrator>(std::nullopt, testing::keyed_brave_client(brave.url(), clock),
                                          default_intent_rules(), platform::ThermalSensors(dir / "no-sensors"));
  auto spell = std::make_shared<app_state::SpellCorrectorSlot>();
  app.state().manage(pool);
  app.state().manage(state);
  app.state().manage(spell);
  // The cast hands the store over as the interface type; without it the argument would be a
  // pointer to the memory class.
  app.state().manage(
      std::static_pointer_cast<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
  // The reader gives the same pair each time, a last input 61000 - 60000 = 1000 ticks ago,
  // whatever is typed on the machine during the run.
  app.state().manage(std::make_shared<platform::LastInputReader>(platform::LastInputReader{[] {
    return std::optional<platform::LastInput>(platform::LastInput{.now_tick = 61000, .last_input_tick = 60000});
  }}));
  ASSERT_TRUE(register_pipeline_commands(app.commands()));
  ASSERT_TRUE(vault_session::register_identity_commands(app.commands()));
  ASSERT_TRUE(query_session::register_session_commands(app.commands()));
  // Sends a command through the dispatcher and blocks until its reply. The promise is shared
  // because a promise cannot be copied, while the reply callback may have to be. As the test's own
  // thread is the one that advances the clock, a command that waited for clock time would never
  // return here.
  auto call = [&](const std::string& name, json::Value args) -> Result<json::Value> {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(
        app, shell::Invocation{name, std::move(args), [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  };

  // The contract, indexed and embedded by the scheduler's passes.
  const fs::path folder = dir / "contracts";
  fs::create_directories(folder);
  fs::copy_file(fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-text" / "contract.pdf", folder / "contract.pdf");
  ASSERT_TRUE(vault::index_folder(app, folder.string(), *pool, spell));
  vault::vault_embed_now(app, true);
  // The empty executor leaves the program's own one in use. The sleep callback runs off the test's
  // thread, hence the lock around the list.
  agent::run_agent_scheduler(
      app, *pool, agent::SchedulerOptions{.executor = {}, .start_latch = nullptr, .on_sleep = [&](Duration d) {
                                            std::lock_guard lock(mu);
                                            sleeps.push_back(d);
                                          }});
  // Steps the scheduler one sleep at a time: wait for sleep number `passes`, then advance the
  // clock by just that long to start the next pass. With the sleeps a, b and kSleepWithoutWork the
  // loop ends at passes = 2, the clock moved by a + b. A scheduler that never runs out of work
  // reaches 20 and fails the assertion below.
  std::size_t passes = 0;
  for (; passes < 20; ++passes) {
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mu);
      return sleeps.size() > passes;
    }));
    Duration slept;
    {
      // Copied under the lock, since a push_back on the other thread may move the list's storage.
      std::lock_guard lock(mu);
      slept = sleeps[passes];
    }
    // Leaves without advancing the clock, so the scheduler stays in its idle sleep while the
    // questions are asked.
    if (slept == Duration(agent::kSleepWithoutWork)) break;
    clock.advance(slept);
  }
  ASSERT_LT(passes, 20u);
  // The inner join drops chunks without a vector, so a single row proves that the clause was both
  // indexed under page 2 and embedded. Its id is the one the citations must carry.
  const auto chunk =
      testing::column_texts(*pool,
                            "SELECT c.id FROM document_chunks c JOIN vec_embeddings v ON v.document_chunk_id = c.id "
                            "WHERE c.content LIKE '%ninety days%' AND c.page = 2");
  // On failure the message lists each chunk's id, page, length and last 90 characters, which shows
  // whether the text was split or paged differently.
  ASSERT_EQ(chunk.size(), 1u) << testing::column_texts(
      *pool,
      "SELECT group_concat(id || ' ' || COALESCE(page, 'NULL') || ' ' || "
      "length(content) || ' ' || substr(content, -90), ' | ') FROM document_chunks")[0];

  // Setting the PIN also leaves the vault open: the next question gets its passages with no unlock
  // in between.
  json::Value pin;
  pin.member("pin") = "1234";
  ASSERT_TRUE(call("identity_set_pin", pin));

  json::Value question;
  // The wording holds none of the inventory phrases, so the passages are searched rather than the
  // file names listed.
  question.member("text") = "what does the contract say about the notice period?";
  question.member("sessionId") = "v";
  auto reply = call("submit_query", question);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->is_object()) << reply->dump();
  const json::Value* payload = &*reply;
  // The comparison is on dumped text, so each member counts: ocr_language has to be present as
  // null, and chunk_id a number, which is why the id read as text goes through stoll.
  json::Value citation;
  citation.member("chunk_id") = std::stoll(chunk[0]);
  citation.member("filename") = "contract.pdf";
  citation.member("indexed_by_node_id") = peer_sync::ensure_stable_node_id(*pool);
  citation.member("ocr_language") = json::Value();
  citation.member("page") = 2;
  citation.member("source_path") = (folder / "contract.pdf").string();
  const std::string cited = json::Value(json::Array{citation}).dump();
  EXPECT_EQ((*payload)["citations"].dump(), cited);
  EXPECT_EQ((*payload)["response"].dump(), R"("Ninety days' notice.")");
  // The stored row must equal the payload's citations character for character, and so must the
  // pending answer below.
  EXPECT_EQ(testing::column_texts(*pool,
                                  "SELECT citations_json FROM chat_messages WHERE session_id = 'v' AND "
                                  "role = 'assistant'"),
            std::vector<std::string>{cited});
  json::Value session;
  session.member("sessionId") = "v";
  auto pending = call("get_pending_response", session);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ((*pending)["citations"].dump(), cited);

  // The current state: the web's result and the query follow the passage.
  json::Value current;
  current.member("text") = "what is the current notice period in the contract?";
  current.member("sessionId") = "web";
  reply = call("submit_query", current);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->is_object()) << reply->dump();
  payload = &*reply;
  // The same chunk answers this question too, so its citation is reused. The order is the one
  // build_citations gives: passages, web results, then the query that was sent.
  const std::string with_web =
      "[" + citation.dump() +
      R"(,{"chunk_id":-1,"filename":"Notice periods","source_path":"https://law.example/notice"},)"
      R"({"kind":"web_query","query":"what is the current notice period in the contract?"}])";
  EXPECT_EQ((*payload)["citations"].dump(), with_web);
  EXPECT_EQ(testing::column_texts(*pool,
                                  "SELECT citations_json FROM chat_messages WHERE session_id = 'web' AND "
                                  "role = 'assistant'"),
            std::vector<std::string>{with_web});

  // Locked: the same question is answered without the vault, and the
  // answer says so.
  ASSERT_TRUE(call("identity_lock", json::Value(json::Object{})));
  question.member("sessionId") = "locked";
  reply = call("submit_query", question);
  ASSERT_TRUE(reply) << reply.error().message;
  // Searches the whole reply, not just its citations, so the file name cannot slip through under
  // another member.
  EXPECT_EQ(reply->dump().find("contract.pdf"), std::string::npos) << reply->dump();
  EXPECT_TRUE(reply->dump().ends_with(R"(,"response":"Ninety days' notice.","session_id":"locked","vault_locked":true})"))
      << reply->dump();
  // Shows that the access check stopped the search; a search that merely found nothing would not
  // write this line.
  EXPECT_NE(log.sink().text().find("[rag] vault search skipped (locked/unauthorized): "), std::string::npos);
}

}  // namespace
}  // namespace kestro::query
