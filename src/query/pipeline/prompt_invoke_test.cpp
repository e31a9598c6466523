// What the model is sent for a question, and its one tool pass, through the
// built program (`serve`, each question a `kestro_desktop invoke
// submit_query`) against a scripted llama-server that records every body,
// and a fake SearXNG for the searches the model asks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/json/record.h"
#include "llm/prompts/prompts.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ServedProgram;

Status run_sql(const db::DbPool& pool, const std::string& sql) { return pool.execute_batch(sql); }

// A non-zero exit is recorded without stopping the test, and the raw output is handed back for the
// callers that parse it. A question expected to fail has to call invoke itself.
std::string submit(const ServedProgram& program, const std::string& args) {
  auto answer = program.invoke("submit_query", args);
  EXPECT_EQ(answer.exit_code, 0) << args << " -> " << answer.out;
  return answer.out;
}

// Flattens a recorded body to "role: content" lines, so a whole conversation can be compared at
// once. It needs a body whose messages are an array with a string role in each.
std::vector<std::string> contents_of(const json::Value& request) {
  std::vector<std::string> out;
  for (const auto& message : *request["messages"].if_array()) {
    const auto* text = message["content"].if_string();
    out.push_back(std::string(*message["role"].if_string()) + ": " + (text ? *text : message["content"].dump()));
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx: "é" is
// C3 A9, C3 counts and A9 does not, which gives 1. It is separate from the program's own counting,
// so the size line is checked against a second method.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Sends eight questions to one running program and then reads the recorded bodies by position, so
// the order of the submits decides what each index means. The plan session also grows as it goes:
// every question and its answer become history for the later ones.
TEST(PromptInvokeTest, FactsHistoryPersonaAndImageReachTheModel) {
  FakeHttpServer llama;
  // Every call gets the same plain answer without a tool block, so each question makes exactly one
  // request, and "Noted." turns up again as history.
  llama.route("POST", std::string(kChatPath), streamed({"Noted."}));
  ServedProgram program({.env = {{"LLAMA_SERVER_URL", llama.url()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;

  // Two facts, and four messages of one second (with a system note that is
  // never sent): their ids keep the order they were written in.
  ASSERT_TRUE(run_sql(*pool,
                      "INSERT INTO agent_facts (category, key, value) VALUES ('user_profile', 'name', 'Ada'), "
                      "('business', 'sector', 'bakery');"
                      "INSERT INTO chat_messages (role, content, session_id, created_at) VALUES "
                      "('user', 'first question', 'plan', '2026-03-01 10:00:00'), "
                      "('assistant', 'first answer', 'plan', '2026-03-01 10:00:00'), "
                      "('system', 'a system note', 'plan', '2026-03-01 10:00:00'), "
                      "('user', 'second question', 'plan', '2026-03-01 10:00:00'), "
                      "('assistant', 'second answer', 'plan', '2026-03-01 10:00:00');"));
  const std::string facts =
      "user: === KNOWN USER & BUSINESS CONTEXT ===\n"
      "(Extracted from prior conversations — treat as ground truth about this user.)\n\n"
      "[BUSINESS]\n  - sector: bakery\n\n[USER PROFILE]\n  - name: Ada\n=== END CONTEXT ===";
  const std::string acknowledged =
      "assistant: Understood. I have noted the context above and will apply it to all my responses.";

  submit(program, R"({"text":"What should we do next?","sessionId":"plan","sessionType":"planning"})");
  // The session already holds more messages now, the first question and its answer included; the
  // session type alone must keep them out.
  submit(program, R"({"text":"What should we do next?","sessionId":"plan","sessionType":"knowledge"})");
  // A Search question of a chat session: no history, then as a follow-up
  // the last four messages (two questions with their answers, each pair
  // stored within one second). These may go to the web, which does not
  // answer here: its note comes in front of the question.
  submit(program, R"({"text":"Bread rising inside a hot oven","sessionId":"plan"})");
  // By now the last four messages are the knowledge question, its answer, the bread question and
  // its answer; the planning exchange before them falls outside the window of 4.
  submit(program, R"({"text":"and the second one","sessionId":"plan"})");
  // A new session id, so there is no history whatever the window, and the question goes out with
  // just the facts pair before it.
  submit(program,
         R"({"text":"Describe this picture please","sessionId":"img","imageData":"data:image/png;base64,iVBO"})");

  auto requests = chat_requests(llama);
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> sent = contents_of(requests[0]);
  ASSERT_EQ(sent.size(), 8u);  // the system prompt, then the seven messages
  EXPECT_TRUE(sent[0].starts_with("system: Current date: ")) << sent[0];
  EXPECT_TRUE(
      sent[0].ends_with(std::string(llm::kDefaultPersonaPrompt) + std::string(llm::session_mode_text("planning"))));
  // Seven messages: 2 for the facts, 4 stored ones within the window of 50, and the question. The
  // system note is missing from between them.
  EXPECT_EQ(
      std::vector<std::string>(sent.begin() + 1, sent.end()),
      (std::vector<std::string>{facts, acknowledged, "user: first question", "assistant: first answer",
                                "user: second question", "assistant: second answer", "user: What should we do next?"}));

  sent = contents_of(requests[1]);
  EXPECT_TRUE(sent[0].ends_with(llm::session_mode_text("knowledge"))) << sent[0];
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{facts, acknowledged, "user: What should we do next?"}));

  sent = contents_of(requests[2]);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{facts, acknowledged,
                                      "user: " + with_context(web_failed_block(), "Bread rising inside a hot oven")}));
  sent = contents_of(requests[3]);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{facts, acknowledged, "user: What should we do next?", "assistant: Noted.",
                                      "user: Bread rising inside a hot oven", "assistant: Noted.",
                                      "user: " + with_context(web_failed_block(), "and the second one")}));

  const json::Array& with_image = *requests[4]["messages"].if_array();
  EXPECT_EQ(
      with_image.back().dump(),
      R"({"content":[{"text":)" + json::Value(with_context(web_failed_block(), "Describe this picture please")).dump() +
          R"(,"type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"})");
  // The size line of that question, from what was sent.
  std::size_t message_bytes = 0;
  // Starts at 1 because the first recorded message is the system prompt, which the size line
  // counts apart and in characters.
  for (std::size_t i = 1; i < with_image.size(); ++i) message_bytes += with_image[i]["content"].dump().size();
  const std::size_t system_chars = characters(*with_image[0]["content"].if_string());
  // Three messages: the facts, their acknowledgement and the question. The line is waited for
  // because the log is written by another process.
  EXPECT_TRUE(program.wait_for_log(
      "[prompt] system " + std::to_string(system_chars) + " + messages " + std::to_string(message_bytes) +
      " chars over 3 message(s) = ~" + std::to_string((system_chars + message_bytes) / 4) +
      " tokens              (context " + std::to_string(characters(web_failed_block())) + " of that)"))
      << program.log_text();
  EXPECT_EQ(program.log_text().find("bakery"), std::string::npos);

  // An active persona with an empty prompt: the date line and an empty line
  // only, and its temperature; one without a temperature sends none.
  ASSERT_EQ(program.invoke("overlay_create", R"({"id":"blank","name":"Blank","systemPrompt":"x","temperature":0.7})")
                .exit_code,
            0);
  // Empties the prompt chosen at creation. An empty prompt is still a prompt: the built-in text
  // must not take its place.
  ASSERT_EQ(program.invoke("overlay_update", R"({"id":"blank","systemPrompt":""})").exit_code, 0);
  ASSERT_EQ(program.invoke("overlay_activate", R"({"id":"blank"})").exit_code, 0);
  // The three persona questions have the same text but a session each, so only the persona changes
  // between them.
  submit(program, R"({"text":"Bread rising inside a hot oven","sessionId":"p1"})");
  ASSERT_EQ(program.invoke("overlay_create", R"({"id":"cold","name":"Cold","systemPrompt":"Be brief."})").exit_code, 0);
  ASSERT_EQ(program.invoke("overlay_activate", R"({"id":"cold"})").exit_code, 0);
  submit(program, R"({"text":"Bread rising inside a hot oven","sessionId":"p2"})");
  // The persona cannot be read: the built-in one.
  ASSERT_TRUE(run_sql(*pool, "ALTER TABLE overlays RENAME TO overlays_away"));
  // "cold" is still the active persona in the renamed table, so getting the built-in prompt here
  // shows that the failed read is answered with the default and not with an error.
  submit(program, R"({"text":"Bread rising inside a hot oven","sessionId":"p3"})");
  ASSERT_TRUE(run_sql(*pool, "ALTER TABLE overlays_away RENAME TO overlays"));

  requests = chat_requests(llama);
  ASSERT_EQ(requests.size(), 8u);
  const std::string dated = system_prompt_of(requests[5]);
  EXPECT_TRUE(dated.starts_with("Current date: ")) << dated;
  EXPECT_TRUE(dated.ends_with(".\n\n")) << dated;
  // The first newline is the second last character, so the prompt is one line followed by an empty
  // one, with nothing else after the date.
  EXPECT_EQ(dated.find('\n'), dated.size() - 2) << dated;
  EXPECT_EQ(requests[5]["temperature"].dump(), "0.7");
  EXPECT_TRUE(system_prompt_of(requests[6]).ends_with("\n\nBe brief."));
  // find gives nullptr when the member is absent, so temperature is left out of the body
  // altogether; the 0.7 of the persona before has not stayed behind.
  EXPECT_EQ(requests[6].find("temperature"), nullptr);
  EXPECT_TRUE(system_prompt_of(requests[7]).ends_with("\n\n" + std::string(llm::kDefaultPersonaPrompt)));
  EXPECT_EQ(requests[7].find("temperature"), nullptr);
}

// The first answers the scripted model gives, by the question they answer;
// the answer after tool results ends with a block that stays text.
const std::map<std::string, std::string> kFirstAnswers = {
    {"Run the two tools now",
     "Checking.\n```tool\n{\"id\":\"vault_stats\",\"args\":{}}\n```\n"
     "```tool\n{\"id\":\"fs_read\",\"args\":{\"path\":\"/tmp/notes.txt\"}}\n```"},
    {"Count the vault twice please",
     "```tool\n{\"id\":\"vault_stats\",\"args\":{}}\n```\n```tool\n{\"id\":\"vault_stats\",\"args\":{}}\n```"},
    {"Use the teleport tool now", "```tool\n{\"id\":\"teleport\",\"args\":{}}\n```"},
    {"Count under the persona", "```tool\n{\"id\":\"vault_stats\",\"args\":{}}\n```"},
    {"Search the locked vault", "```tool\n{\"id\":\"vault_search\",\"args\":{\"query\":\"notes\"}}\n```"},
    {"write me a poem about the release",
     "```tool\n{\"id\":\"web_search\",\"args\":{\"query\":\"rust release notes\"}}\n```"},
    {"Ask the web about my accountant",
     "```tool\n{\"id\":\"web_search\",\"args\":{\"query\":\" what did my accountant say about the invoice \"}}\n```"},
    {"write me a poem about tools", "Tools, tools."},
    {"This answer comes back empty", ""},
    // A search that would carry a word of a vault passage out.
    {"what does the contract say about the notice period?",
     "```tool\n{\"id\":\"web_search\",\"args\":{\"query\":\"zephyrquill latest news today\"}}\n```"},
};
// Given to every second call. Its tool block would start a third call if the pass were repeated.
constexpr std::string_view kSecondAnswer = "All done.\n```tool\n{\"id\":\"vault_stats\",\"args\":{}}\n```";

// Plays the model for both calls of a question. The second call is told by its max_tokens of 768
// and gets the fixed answer; a first call is looked up by its question in kFirstAnswers.
FakeResponse scripted_model(const testing::RecordedRequest& request) {
  auto body = json::parse(request.body);
  if (!body) return FakeResponse::text("bad body", 400);
  // This has to come before the lookup: in a second call the last message is a tool result and no
  // longer the question.
  if ((*body)["max_tokens"].dump() == "768") return streamed({std::string(kSecondAnswer)});
  const std::string* question = (*body)["messages"].if_array()->back()["content"].if_string();
  for (const auto& [asked, answer] : kFirstAnswers) {
    // ends_with rather than equality, as a context may stand in front of the question. The pointer
    // is null when the content is not a string, as with an image.
    if (question != nullptr && question->ends_with(asked)) {
      // An empty script entry streams no piece at all, which the program reports as an empty
      // answer.
      return answer.empty() ? streamed({}) : streamed({answer});
    }
  }
  return streamed({"Unscripted."});
}

// Gives each test its own program, scripted model and search server. A test submits a question,
// then looks at what the model was sent (second_call_of), what was traced (tool_hops) and what
// reached the search server. Settings, personas and the vault lock last for the whole test, so the
// order of its steps matters.
class ToolPassInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llama_.route("POST", std::string(kChatPath), scripted_model);
    search_.route("GET", "/search",
                  FakeResponse::json(R"({"results":[{"title":"Rust 1.99 released","url":)"
                                     R"("https://example.com/rust","content":")" +
                                     std::string(450, 'r') + R"("}]})"));
    // Both servers must exist before this, as their addresses go into the program's environment.
    // The two search services share one server and are told apart by the request path.
    program_ =
        std::make_unique<ServedProgram>(testing::ServeOptions{.env = {{"LLAMA_SERVER_URL", llama_.url()},
                                                                      {"KESTRO_SEARXNG_INSTANCES", search_.url()},
                                                                      {"KESTRO_DUCKDUCKGO_LITE_URL", search_.url()}},
                                                              .home = nullptr});
    ASSERT_TRUE(program_->serving());
    auto pool = program_->pool();
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = std::make_unique<db::DbPool>(std::move(*pool));
    ASSERT_EQ(program_->invoke("identity_set_pin", R"({"pin":"1234"})").exit_code, 0);
  }

  // The messages the model got with the tool results, as "role: content".
  // The latest such call, for a question asked more than once.
  std::vector<std::string> second_call_of(const std::string& question) {
    // Each match overwrites the one before, so the latest remains; it stays empty when the
    // question never led to a second call.
    std::vector<std::string> latest;
    for (const auto& request : chat_requests(llama_)) {
      // 768 marks the call that carries tool results; first calls have 512 or 384.
      if (request["max_tokens"].dump() != "768") continue;
      const auto sent = contents_of(request);
      for (const auto& line : sent) {
        if (line.starts_with("user: ") && line.ends_with(question)) latest = sent;
      }
    }
    return latest;
  }

  std::string trace_of(const std::string& session) {
    const auto ids = testing::column_texts(*pool_, "SELECT trace_id FROM traces WHERE session_id = '" + session + "'");
    return ids.size() == 1 ? ids[0] : "";
  }

  // The tool hops of a session's question (not those of its own live-data
  // and web steps), once its last hop is written.
  std::vector<std::string> tool_hops(const std::string& session) {
    // Tool hops are read only after COMPLETED is there, so an empty result means that no such tool
    // ran and not that the trace was read too early.
    EXPECT_TRUE(testing::eventually([&] {
      return !testing::column_texts(*pool_,
                                    "SELECT h.hop_seq FROM trace_hops h JOIN traces t ON t.trace_id = h.trace_id "
                                    "WHERE t.session_id = '" +
                                        session + "' AND h.hop_type = 'COMPLETED'")
                  .empty();
    }));
    return testing::column_texts(*pool_,
                                 "SELECT h.payload FROM trace_hops h JOIN traces t ON t.trace_id = h.trace_id "
                                 "WHERE t.session_id = '" +
                                     session +
                                     "' AND h.hop_type = "
                                     "'TOOL_RESULT_RECEIVED' AND json_extract(h.payload, '$.tool_id') NOT IN "
                                     "('live_data', 'web_search') ORDER BY h.hop_seq");
  }

  // Members are destroyed in reverse order: the pool first, then the program, then the servers, so
  // the program is gone before the servers it calls.
  FakeHttpServer llama_;
  FakeHttpServer search_;
  std::unique_ptr<ServedProgram> program_;
  std::unique_ptr<db::DbPool> pool_;
};

// The sessions t1 to t7 keep the traces apart. Persona and lock changes come last, because they
// would alter what the earlier questions may run.
TEST_F(ToolPassInvokeTest, ToolBlocksAreCheckedRunAndAnsweredOnce) {
  const std::string out = submit(*program_, R"({"text":"Run the two tools now","sessionId":"t1"})");
  auto payload = json::parse(payload_text(out));
  ASSERT_TRUE(payload) << out;
  // The second answer's block stays text: there is no third call.
  EXPECT_EQ((*payload)["response"].as_str(), std::optional<std::string_view>(kSecondAnswer));
  auto requests = chat_requests(llama_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["max_tokens"].dump(), "512");
  EXPECT_EQ(requests[1]["max_tokens"].dump(), "768");
  const auto first = contents_of(requests[0]);
  const auto second = contents_of(requests[1]);
  // Three more messages than the first call: the model's answer with its tool blocks, then one
  // result for each of the two tools, in the order they were asked for.
  ASSERT_EQ(second.size(), first.size() + 3);
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + first.size()), first);
  EXPECT_EQ(second[first.size()], "assistant: " + kFirstAnswers.at("Run the two tools now"));
  EXPECT_TRUE(second[first.size() + 1].starts_with("tool: TOOL_RESULT[vault_stats]:\n{")) << second[first.size() + 1];
  EXPECT_EQ(second[first.size() + 2], "tool: TOOL_ERROR[fs_read]: TOOL_BLOCKED: 'fs_read' requires user confirmation.");
  // Cuts off the role and the label, leaving the tool's bare output, whose size in bytes the trace
  // hop must report.
  const std::string stats = second[first.size() + 1].substr(std::string("tool: TOOL_RESULT[vault_stats]:\n").size());

  const std::string trace = trace_of("t1");
  // Stops here when trace_of found no single trace, before the id is put into the expected event.
  ASSERT_EQ(trace.size(), 36u);
  EXPECT_TRUE(program_->wait_for_err(event_line(
      "tool-confirm-required",
      R"({"args":{"path":"/tmp/notes.txt"},"description":"Read a file from the vault-sandboxed filesystem.",)"
      R"("sessionId":"t1","toolId":"fs_read","traceId":")" +
          trace + R"("})")));
  EXPECT_EQ(testing::occurrences(program_->err(), R"({"event":"tool-confirm-required")"), 1u);
  // The blocked fs_read leaves no hop, so vault_stats is the only entry.
  EXPECT_TRUE(testing::eventually([&] {
    return tool_hops("t1") == std::vector<std::string>{R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"vault_stats",)"
                                                       R"("success":true,"output_bytes":)" +
                                                       std::to_string(stats.size()) + R"(,"elapsed_ms":0})"};
  }));

  // The same tool twice runs twice; an unknown one is refused unrun.
  submit(*program_, R"({"text":"Count the vault twice please","sessionId":"t2"})");
  const auto twice = second_call_of("Count the vault twice please");
  ASSERT_GE(twice.size(), 2u);
  EXPECT_TRUE(twice[twice.size() - 2].starts_with("tool: TOOL_RESULT[vault_stats]:\n{"));
  EXPECT_TRUE(twice.back().starts_with("tool: TOOL_RESULT[vault_stats]:\n{"));
  // Two hops for two equal calls: the second is not answered from the first.
  EXPECT_TRUE(testing::eventually([&] { return tool_hops("t2").size() == 2; }));
  submit(*program_, R"({"text":"Use the teleport tool now","sessionId":"t3"})");
  EXPECT_EQ(second_call_of("Use the teleport tool now").back(),
            "tool: TOOL_ERROR[teleport]: TOOL_UNKNOWN: 'teleport' is not a registered tool.");
  // A refused tool is answered to the model but leaves no hop.
  EXPECT_TRUE(tool_hops("t3").empty());

  // A Chat question's first call has 384 tokens; a failing first call is the
  // question's error.
  submit(*program_, R"({"text":"write me a poem about tools","sessionId":"t4"})");
  EXPECT_EQ(chat_requests(llama_).back()["max_tokens"].dump(), "384");
  auto failed = program_->invoke("submit_query", R"({"text":"This answer comes back empty","sessionId":"t5"})");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "OLLAMA_EMPTY: No content in response.");

  // A persona that permits no tool; one that permits the vault search while
  // the vault is locked (the lock is asked first).
  ASSERT_EQ(
      program_->invoke("overlay_create", R"({"id":"none","name":"None","systemPrompt":"Plain.","allowedTools":"[]"})")
          .exit_code,
      0);
  // An empty list permits nothing: vault_stats, which ran for t1 without a persona, is refused
  // below.
  ASSERT_EQ(program_->invoke("overlay_activate", R"({"id":"none"})").exit_code, 0);
  submit(*program_, R"({"text":"Count under the persona","sessionId":"t6"})");
  EXPECT_EQ(second_call_of("Count under the persona").back(),
            "tool: TOOL_ERROR[vault_stats]: TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'vault_stats'.");
  ASSERT_EQ(
      program_
          ->invoke("overlay_create",
                   R"({"id":"finder","name":"Finder","systemPrompt":"Find.","allowedTools":"[\"vault_search\"]"})")
          .exit_code,
      0);
  // Activating this persona takes over from "none", and it does permit vault_search, so the
  // refusal that follows can come only from the lock.
  ASSERT_EQ(program_->invoke("overlay_activate", R"({"id":"finder"})").exit_code, 0);
  ASSERT_EQ(program_->invoke("identity_lock", "{}").exit_code, 0);
  submit(*program_, R"({"text":"Search the locked vault","sessionId":"t7"})");
  EXPECT_EQ(second_call_of("Search the locked vault").back(),
            "tool: TOOL_ERROR[vault_search]: VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
  EXPECT_TRUE(tool_hops("t7").empty());
}

TEST_F(ToolPassInvokeTest, AModelChosenWebSearchObeysTheSwitchAndStaysOffPrivateText) {
  // Asked from a Chat question, which has no web step of its own: only the
  // model's search reaches the search service.
  ASSERT_EQ(program_->invoke("config_set", R"({"key":"web_search","value":"off"})").exit_code, 0);
  // This query is sent later with the switch on, so here the switch alone is what stops it.
  submit(*program_, R"({"text":"write me a poem about the release","sessionId":"w1"})");
  EXPECT_EQ(second_call_of("write me a poem about the release").back(),
            "tool: TOOL_ERROR[web_search]: TOOL_BLOCKED: 'web_search' not sent — switched_off");

  ASSERT_EQ(program_->invoke("config_set", R"({"key":"web_search","value":"on"})").exit_code, 0);
  // The switch is on again, so the refusal now rests on the text.
  submit(*program_, R"({"text":"Ask the web about my accountant","sessionId":"w2"})");
  EXPECT_EQ(second_call_of("Ask the web about my accountant").back(),
            "tool: TOOL_ERROR[web_search]: TOOL_BLOCKED: 'web_search' not sent — private");
  // Covers both refused searches, and has to come before the next question, which does reach the
  // search server.
  EXPECT_TRUE(search_.requests().empty());

  // A neutral search goes out through the cached web search.
  submit(*program_, R"({"text":"write me a poem about the release","sessionId":"w3"})");
  // The question was asked before with the switch off; second_call_of returns the newer call.
  const auto sent = second_call_of("write me a poem about the release");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().starts_with("tool: TOOL_RESULT[web_search]:\n[")) << sent.back();
  EXPECT_NE(sent.back().find("Rust 1.99 released"), std::string::npos) << sent.back();
  // The query the model wrote, trimmed (DuckDuckGo is asked beside SearXNG).
  std::vector<std::string> searched;
  for (const auto& request : search_.requests()) {
    if (request.path == "/search") searched.push_back(request.target);
  }
  // One such request in the whole test, with the spaces written as plus signs: the refused
  // searches left nothing at the search server.
  EXPECT_EQ(searched, std::vector<std::string>{"/search?q=rust+release+notes&format=json&categories=general"});
}

// A question whose prompt holds a vault passage: the model's search with
// the passage's codeword reaches no search service, Brave or keyless; the
// window is asked for consent and the model told the search did not run.
TEST(ToolPassVaultInvokeTest, AModelChosenWebSearchAfterVaultPassagesWaitsForConsent) {
  // The codeword stands in the stored passage and in the model's scripted query but not in the
  // question, so a search that holds it can only have come from the model's query or the passage.
  // Both texts must match their entry in kFirstAnswers.
  const std::string codeword = "zephyrquill";
  const std::string asked = "what does the contract say about the notice period?";
  // Runs once for each kind of search service, with new servers and a new program, so nothing
  // carries over.
  for (const bool brave : {true, false}) {
    SCOPED_TRACE(brave ? "Brave" : "keyless");
    FakeHttpServer llama;
    llama.route("POST", std::string(kChatPath), scripted_model);
    FakeHttpServer search;
    search.route("*", "/search", FakeResponse::json(R"({"results":[]})"));
    search.route("*", "/res/v1/web/search", FakeResponse::json(R"({"web":{"results":[]}})"));
    search.route("*", "/lite/", FakeResponse::text("<html></html>"));
    std::map<std::string, std::string> env = {
        {"LLAMA_SERVER_URL", llama.url()},
        {"KESTRO_MODEL_DIR", (std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model").string()}};
    if (brave) {
      env.emplace("BRAVE_API_KEY", "brave-test-key");
      env.emplace("KESTRO_BRAVE_SEARCH_URL", search.url());
    } else {
      env.emplace("KESTRO_SEARXNG_INSTANCES", search.url());
      env.emplace("KESTRO_DUCKDUCKGO_LITE_URL", search.url());
    }
    ServedProgram program({.env = env, .home = nullptr});
    ASSERT_TRUE(program.serving());
    auto pool = program.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_EQ(program.invoke("identity_set_pin", R"({"pin":"1234"})").exit_code, 0);
    const std::string path = (program.home()->path() / "contract.txt").string();
    // The file's text differs from the passage: what the model sees comes from the rows inserted
    // below, not from here.
    testing::write_file(path, "notes");
    {
      auto connection = pool->acquire();
      ASSERT_TRUE(connection);
      ASSERT_TRUE(
          (*connection)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'contract.txt')", path));
      // last_insert_rowid belongs to the connection, so this must run on the same one right after
      // the document's insert; its value is read before this insert runs and ties the chunk to its
      // document.
      ASSERT_TRUE((*connection)
                      ->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, 0, ?2)",
                                (*connection)->last_insert_rowid(),
                                "Either party may end this contract by giving a notice period of ninety days. "
                                "The project's codeword is " +
                                    codeword + "."));
    }

    const std::string out =
        submit(program, R"({"text":")" + asked + R"(","sessionId":"vw","sessionType":"knowledge"})");
    ASSERT_FALSE(out.empty());
    // The passage was in the prompt; the model's search was held back.
    const auto requests = chat_requests(llama);
    ASSERT_EQ(requests.size(), 2u);
    const auto first = contents_of(requests[0]);
    // Shows that the passage really was in the prompt, which is what turns the search into a
    // question of consent.
    EXPECT_NE(first.back().find(codeword), std::string::npos) << first.back();
    EXPECT_EQ(contents_of(requests[1]).back(),
              "tool: TOOL_ERROR[web_search]: TOOL_BLOCKED: 'web_search' requires user confirmation.");
    EXPECT_TRUE(program.wait_for_err(R"("toolId":"web_search")")) << program.err();
    EXPECT_NE(program.err().find(R"({"event":"tool-confirm-required")"), std::string::npos);
    for (const auto& request : search.requests()) {
      // The query may travel in the address or in the body, so both are searched; requests without
      // the codeword are allowed.
      EXPECT_EQ(request.target.find(codeword), std::string::npos) << request.target;
      EXPECT_EQ(request.body.find(codeword), std::string::npos) << request.body;
    }
  }
}

}  // namespace
}  // namespace kestro::query
