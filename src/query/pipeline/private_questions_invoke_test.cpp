// Which questions leave the machine, through the built program: `serve` with
// an open vault of three documents (indexed, not embedded yet, so their
// passages come from the full-text search alone), a fake llama-server, and a
// fake of every search provider (Brave with a key, SearXNG, DuckDuckGo) on
// loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ServedProgram;

const std::string kInsurance = "The home insurance policy excess for water damage is 250 euros per claim.";
const std::string kSalary = "Salary review: the salary rises by three percent in April for every employee.";
const std::string kContract = "Employment contract: overtime is paid at time and a half after forty hours.";

// The three search providers, each a fake that records what reaches it.
struct SearchFakes {
  FakeHttpServer brave;
  FakeHttpServer searxng;
  FakeHttpServer duckduckgo;
  SearchFakes() {
    // A snippet this long is not crawled for more text.
    const std::string snippet(450, 'o');
    brave.route(
        "GET", "/res/v1/web/search",
        FakeResponse::json(R"({"web":{"results":[{"title":"Result","url":"https://r.example/","description":")" +
                           snippet + R"("}]}})"));
  }
  std::size_t reached() const {
    return brave.requests().size() + searxng.requests().size() + duckduckgo.requests().size();
  }
};

// The ids of the vault citations of a payload, in order, and whether it
// cites a web query.
struct Cited {
  std::vector<std::int64_t> chunks;
  bool web_query = false;
};

Cited cited_in(const json::Value& payload) {
  Cited out;
  const json::Array* citations = payload["citations"].if_array();
  if (citations == nullptr) return out;
  for (const json::Value& c : *citations) {
    if (c["kind"].as_str() == std::optional<std::string_view>("web_query")) out.web_query = true;
    if (auto id = c["chunk_id"].as_i64(); id && *id >= 0) out.chunks.push_back(*id);
  }
  return out;
}

class PrivateQuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llama_.route("POST", std::string(kChatPath), streamed({"An answer."}));
    program_ = std::make_unique<ServedProgram>(testing::ServeOptions{
        .env = {{"LLAMA_SERVER_URL", llama_.url()},
                {"KESTRO_MODEL_DIR", (std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model").string()},
                {"BRAVE_API_KEY", "test-key"},
                {"KESTRO_BRAVE_SEARCH_URL", search_.brave.url()},
                {"KESTRO_SEARXNG_INSTANCES", search_.searxng.url()},
                {"KESTRO_DUCKDUCKGO_LITE_URL", search_.duckduckgo.url()},
                // The search quota (one search in 3 s) shortened, so each
                // question that may go out does.
                {"KESTRO_TEST_CLOCK_SCALE", "100"}},
        .home = nullptr});
    ASSERT_TRUE(program_->serving());
    ASSERT_EQ(program_->invoke("identity_set_pin", R"({"pin":"1234"})").exit_code, 0);
    auto pool = program_->pool();
    ASSERT_TRUE(pool) << pool.error().message;
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    for (const auto& [name, text] : {std::pair{"insurance.txt", &kInsurance}, std::pair{"salary.txt", &kSalary},
                                     std::pair{"contract.txt", &kContract}}) {
      // The file is there, so no sweep takes the document for gone.
      const std::string path = (program_->home()->path() / name).string();
      testing::write_file(path, *text);
      ASSERT_TRUE((*connection)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, ?2)", path, name));
      const std::int64_t doc = (*connection)->last_insert_rowid();
      ASSERT_TRUE(
          (*connection)
              ->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, 0, ?2)", doc, *text));
      chunk_ids_.push_back((*connection)->last_insert_rowid());
    }
  }

  // The payload of `question` asked in `session`; an error answer fails
  // the test and gives null.
  json::Value ask(const std::string& question, const std::string& session) {
    json::Value args;
    args.member("text") = question;
    args.member("sessionId") = session;
    auto answer = program_->invoke("submit_query", args.dump());
    EXPECT_EQ(answer.exit_code, 0) << answer.out;
    auto payload = json::parse(answer.out);
    EXPECT_TRUE(payload && payload->is_object()) << answer.out;
    return answer.exit_code == 0 && payload ? std::move(*payload) : json::Value();
  }

  FakeHttpServer llama_;
  SearchFakes search_;
  std::unique_ptr<ServedProgram> program_;
  std::vector<std::int64_t> chunk_ids_;  // insurance, salary, contract
};

// Questions about the user's own affairs reach no search provider, with or
// without vault passages; a general question goes out unless the vault
// answers it and it is not about something that changes.
TEST_F(PrivateQuestionsTest, PersonalQuestionsNeverReachASearchProvider) {
  enum Passage { kNone = -1, kInsuranceDoc = 0, kSalaryDoc = 1, kContractDoc = 2 };
  struct Case {
    std::string question;
    Passage passage;
    bool web;
    // A word of the question that only its own search would carry.
    std::string word;
  };
  const std::vector<Case> cases = {
      // The user's own affairs.
      {"What is the excess for water damage in my home insurance policy?", kInsuranceDoc, false, "policy"},
      {"When does my car insurance renew?", kNone, false, "renew"},
      {"How much will my salary rise next year?", kNone, false, "salary"},
      {"What does my employment contract say about overtime?", kContractDoc, false, "overtime"},
      {"Is my health insurance claim covered?", kInsuranceDoc, false, "claim"},
      {"When is my tax return due?", kNone, false, "return"},
      {"What is the balance of my savings account?", kNone, false, "savings"},
      // General: to the web without vault passages.
      {"Who won the chess olympiad?", kNone, true, "olympiad"},
      {"How tall is the Eiffel tower?", kNone, true, "eiffel"},
      // General with vault passages: kept home unless time-sensitive.
      {"How is the excess for water damage calculated?", kInsuranceDoc, false, "calculated"},
      {"latest news on water damage excess", kInsuranceDoc, true, "news"},
      {"Who is the current president of Brazil?", kNone, true, "brazil"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.question);
    const json::Value payload = ask(c.question, "q" + std::to_string(i));
    const Cited cited = cited_in(payload);
    EXPECT_EQ(cited.chunks,
              c.passage == kNone ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{chunk_ids_[c.passage]});
    EXPECT_EQ(cited.web_query, c.web) << payload.dump();
  }
  // What reached a provider names only the general questions. Requests are
  // told apart by their words rather than counted per question: on a busy
  // machine a provider the search gave up on may still see its request after
  // the next question has begun.
  std::vector<std::string> targets;
  for (const FakeHttpServer* provider : {&search_.brave, &search_.searxng, &search_.duckduckgo}) {
    for (const auto& request : provider->requests()) targets.push_back(text::to_lower(request.target));
  }
  for (const Case& c : cases) {
    const bool sent = std::any_of(targets.begin(), targets.end(),
                                  [&](const std::string& target) { return target.find(c.word) != std::string::npos; });
    EXPECT_EQ(sent, c.web) << c.question;
  }
  for (const auto& target : targets) {
    for (const char* personal : {"insurance", "salary", "contract", "tax", "savings", "health"}) {
      EXPECT_EQ(target.find(personal), std::string::npos) << target;
    }
  }
}

// A general question sharing one word with a passage gets no vault passage
// and no vault citation; a question sharing most of its words with one still
// cites it.
TEST_F(PrivateQuestionsTest, OneSharedWordDoesNotBringAPassage) {
  struct Case {
    std::string question;
    std::vector<std::int64_t> cited;
  };
  const std::vector<Case> cases = {
      {"What is the capital of France?", {}},
      {"Which percent does the salary review give in April?", {chunk_ids_[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const std::size_t asked_before = chat_requests(llama_).size();
    EXPECT_EQ(cited_in(ask(c.question, "floor-" + std::to_string(asked_before))).chunks, c.cited);
    const auto requests = chat_requests(llama_);
    ASSERT_EQ(requests.size(), asked_before + 1);
    const std::string* prompt = requests.back()["messages"].if_array()->back()["content"].if_string();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->find("VAULT_CONTEXT") != std::string::npos, !c.cited.empty()) << *prompt;
  }
}

// Locked with the PIN set, a Search question is answered without the
// documents and the answer says so; once unlocked the documents are back
// and the answer says nothing of a lock.
TEST_F(PrivateQuestionsTest, ALockedVaultsAnswerSaysItWentWithoutTheDocuments) {
  const std::string question = "How is the excess for water damage calculated?";
  ASSERT_EQ(program_->invoke("identity_lock", "{}").exit_code, 0);
  json::Value payload = ask(question, "lock");
  EXPECT_TRUE(cited_in(payload).chunks.empty());
  EXPECT_EQ(payload["vault_locked"].dump(), "true");
  EXPECT_TRUE(program_->wait_for_err(R"("vault_locked":true)"));  // "chat-complete" carries it too

  ASSERT_EQ(program_->invoke("identity_unlock", R"({"pin":"1234"})").exit_code, 0);
  payload = ask(question, "unlocked");
  EXPECT_EQ(cited_in(payload).chunks, std::vector<std::int64_t>{chunk_ids_[0]});
  EXPECT_EQ(payload.find("vault_locked"), nullptr) << payload.dump();
}

}  // namespace
}  // namespace kestro::query
