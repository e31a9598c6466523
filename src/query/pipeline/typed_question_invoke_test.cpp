// The user's own words through the built program: the spelling corrector
// (built at start-up from the vault's words, beside the English dictionary)
// leaves correct English alone, repairs a typing error for the search and the
// model, and the stored history and titles keep what was typed, also after a
// restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "tests/support/chat_invoke_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::ServedProgram;

// Two English documents whose words lie one letter from words of the
// questions below (write/wrote, renews/renew, house/mouse, where/were, ...).
const std::vector<std::pair<std::string, std::string>> kDocuments = {
    {"notes.txt",
     "Write down the mythical month. The home insurance policy renews with water damages and an excess. The "
     "contract notice period is ninety days and needs a house tenant report. Every invoice was paid where the "
     "salary rises over the years to cover leave and bills for the signer."},
    {"books.txt", "Frederick Brooks wrote The Mythical Man-Month about software projects."},
};

std::string last_user_text(const json::Value& request) {
  const json::Array* messages = request["messages"].if_array();
  if (messages == nullptr || messages->empty()) return "";
  const std::string* text = messages->back()["content"].if_string();
  return text != nullptr ? *text : "";
}

TEST(TypedQuestionInvokeTest, CorrectEnglishGoesOutAsTypedAndTheHistoryKeepsTheTypedText) {
  FakeHttpServer llama;
  llama.route("POST", std::string(kChatPath), streamed({"Noted."}));
  const testing::ServeOptions options{.env = {{"LLAMA_SERVER_URL", llama.url()}}, .home = nullptr};
  std::shared_ptr<testing::TempDir> home;
  {
    ServedProgram first(options);
    ASSERT_TRUE(first.serving());
    home = first.home();
    auto pool = first.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    for (const auto& [name, text] : kDocuments) {
      const std::string path = (home->path() / name).string();
      testing::write_file(path, text);
      ASSERT_TRUE((*connection)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, ?2)", path, name));
      ASSERT_TRUE((*connection)
                      ->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, 0, ?2)",
                                (*connection)->last_insert_rowid(), text));
    }
  }

  // Started again: the corrector knows the documents' words.
  struct Case {
    std::string typed;
    std::string to_model;
  };
  const std::vector<Case> cases = {
      {"Who wrote The Mythical Man-Month?", "Who wrote The Mythical Man-Month?"},
      {"When does my home insurance policy renew?", "When does my home insurance policy renew?"},
      {"When does my policy renew?", "When does my policy renew?"},
      {"What is the excess for water damage?", "What is the excess for water damage?"},
      {"How many days notice does the contract need?", "How many days notice does the contract need?"},
      {"Which mouse did the tenant report?", "Which mouse did the tenant report?"},
      {"Were the invoices paid on time?", "Were the invoices paid on time?"},
      {"Does my salary rise next year?", "Does my salary rise next year?"},
      {"Who covers the house repairs?", "Who covers the house repairs?"},
      {"Where is the lease kept?", "Where is the lease kept?"},
      {"When were the bills paid?", "When were the bills paid?"},
      {"Who signed the lease in London?", "Who signed the lease in London?"},
      // A typing error is repaired for the search and the model.
      {"Who wrot The Mythical Man-Month?", "Who wrote The Mythical Man-Month?"},
  };
  {
    ServedProgram second({.env = options.env, .home = home});
    ASSERT_TRUE(second.serving());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].typed);
      json::Value args;
      args.member("text") = cases[i].typed;
      args.member("sessionId") = "typed-" + std::to_string(i);
      auto answer = second.invoke("submit_query", args.dump());
      ASSERT_EQ(answer.exit_code, 0) << answer.out;
      const auto requests = chat_requests(llama);
      ASSERT_FALSE(requests.empty());
      const std::string sent = last_user_text(requests.back());
      // The question, after its context blocks when there are any (a
      // private question has none: no web, and the vault is not open).
      EXPECT_TRUE(sent == cases[i].to_model || sent.ends_with("\n\n" + cases[i].to_model)) << sent;
    }
  }

  // After another restart the history and the titles hold the typed words.
  ServedProgram third({.env = options.env, .home = home});
  ASSERT_TRUE(third.serving());
  auto sessions = json::parse(third.invoke("get_chat_sessions", "{}").out);
  ASSERT_TRUE(sessions && sessions->is_array());
  std::vector<std::string> titles;
  for (const json::Value& s : *sessions->if_array()) titles.emplace_back(s["title"].as_str().value_or("?"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].typed);
    EXPECT_NE(std::find(titles.begin(), titles.end(), cases[i].typed), titles.end());
    json::Value args;
    args.member("sessionId") = "typed-" + std::to_string(i);
    auto loaded = json::parse(third.invoke("load_session", args.dump()).out);
    ASSERT_TRUE(loaded && loaded->is_array() && !loaded->if_array()->empty());
    EXPECT_EQ((*loaded)[0]["role"].as_str(), std::optional<std::string_view>("user"));
    EXPECT_EQ((*loaded)[0]["content"].as_str(), std::optional<std::string_view>(cases[i].typed));
  }
}

}  // namespace
}  // namespace kestro::query
