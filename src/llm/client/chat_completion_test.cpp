/*
 * Tests the chat completion client from its pure helpers up to whole exchanges. The address, body
 * and reply tests run through tables of literal inputs. The PostChatCompletion fixture starts the
 * blocking call on a second thread, against one fake server for each address setting, while the
 * test thread advances a manual clock or cancels.
 */
#include "llm/client/chat_completion.h"

#include <gtest/gtest.h>

#include <future>

#include "net/http_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::llm_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::ScopedEnv;

// Each setting is its own variable with its own default; an unreadable
// value counts as unset, an empty one is kept.
TEST(LlamaServerAddress, EachSettingReadsItsOwnVariable) {
  struct Case {
    LlamaAddress setting;
    std::optional<std::string> url_var;
    std::optional<std::string> host_var;
    std::string address;
  };
  // The first two cases set just the other variable and still expect the default, so neither
  // setting falls back on the other. The byte \xff cannot occur in UTF-8, which makes those values
  // unreadable.
  const Case cases[] = {
      {LlamaAddress::kServerUrl, std::nullopt, "http://host:1", "http://127.0.0.1:8080"},
      {LlamaAddress::kServerHost, "http://url:1", std::nullopt, "http://localhost:8080"},
      {LlamaAddress::kServerUrl, "http://url:1", "http://host:1", "http://url:1"},
      {LlamaAddress::kServerHost, "http://url:1", "http://host:1", "http://host:1"},
      {LlamaAddress::kServerUrl, "http://u\xff", std::nullopt, "http://127.0.0.1:8080"},
      {LlamaAddress::kServerHost, std::nullopt, "http://h\xff", "http://localhost:8080"},
      {LlamaAddress::kServerUrl, "", std::nullopt, ""},
      {LlamaAddress::kServerHost, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Both variables are controlled in each case, the irrelevant one included, so the surrounding
    // environment does not decide the result.
    ScopedEnv url("LLAMA_SERVER_URL", c.url_var);
    ScopedEnv host("LLAMA_SERVER_HOST", c.host_var);
    EXPECT_EQ(llama_server_address(c.setting), c.address) << c.url_var.value_or("-") << " " << c.host_var.value_or("-");
  }
}

TEST(ChatCompletionBody, SendsOnlyTheFieldsAskedForAndNeverThinks) {
  const json::Array messages = {chat_message("system", "be \"brief\""), chat_message("user", "hi")};
  // The expected text has its keys in alphabetical order, as dump() writes them: "content" comes
  // before "role" although chat_message sets the role first. A new body field has to be placed by
  // the same order.
  const std::string kMessages =
      R"("messages":[{"content":"be \"brief\"","role":"system"},{"content":"hi","role":"user"}])";
  const std::string kNoThinking = R"("chat_template_kwargs":{"enable_thinking":false})";
  struct Case {
    CompletionOptions options;
    std::string body;
  };
  // An unset option leaves no key behind, and cache_prompt is absent rather than false. A
  // max_tokens of 0 is still written, and the temperatures 0 and 0.0 stay distinct.
  const Case cases[] = {
      {{}, "{" + kNoThinking + "," + kMessages + R"(,"stream":false})"},
      {{.stream = true, .max_tokens = 1024, .cache_prompt = true},
       R"({"cache_prompt":true,)" + kNoThinking + R"(,"max_tokens":1024,)" + kMessages + R"(,"stream":true})"},
      // The temperature keeps the form it was given in.
      {{.temperature = json::Value(0)}, "{" + kNoThinking + "," + kMessages + R"(,"stream":false,"temperature":0})"},
      {{.temperature = json::Value(0.0)},
       "{" + kNoThinking + "," + kMessages + R"(,"stream":false,"temperature":0.0})"},
      {{.temperature = json::Value(0.3), .max_tokens = 0},
       "{" + kNoThinking + R"(,"max_tokens":0,)" + kMessages + R"(,"stream":false,"temperature":0.3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_completion_body(messages, c.options).dump(), c.body);
}

TEST(CompletionContent, ReadsTheFirstChoicesMessage) {
  struct Case {
    std::string body;
    std::optional<std::string> content;
  };
  // Blanks and line breaks in the content survive, and an empty string is an answer while null is
  // not. An object with the key "0" does not pass for an array with a first element.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"  two\nlines "}},{"message":{"content":"x"}}]})", "  two\nlines "},
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":7}}]})", std::nullopt},
      {R"({"choices":[{"message":{}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{"0":{"message":{"content":"x"}}}})", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto content = completion_content(c.body);
    // Two layers are checked: the Result says that the body was JSON, the optional inside it
    // whether there was any text.
    ASSERT_TRUE(content) << c.body;
    EXPECT_EQ(*content, c.content) << c.body;
  }
  // The third body is a complete object followed by a stray x, which must fail as a whole. The
  // message has to be the parser's own, passed on unchanged.
  for (const std::string bad : {"", "{not json", R"({"choices":[]} x)"}) {
    auto content = completion_content(bad);
    ASSERT_FALSE(content) << bad;
    EXPECT_EQ(content.error().message, json::parse(bad).error().message);
  }
}

// post_chat_completion against a fake llama-server, its limit on a manual
// clock.
class PostChatCompletion : public ::testing::Test {
 protected:
  // The async policy is needed because a deferred call would not start until get(), leaving the
  // waits for a request below without one. The setting and the token are captured by value, since
  // post() returns while the thread may still be reading them.
  std::future<Result<net::HttpResponse>> post(LlamaAddress setting, CancelToken cancel = {}) {
    return std::async(std::launch::async, [this, setting, cancel] {
      return post_chat_completion(clock_, setting, R"({"messages":[]})", 12s, cancel);
    });
  }

  // The servers come before the ScopedEnv members, whose initializers read their URLs. Having two
  // of them makes a request sent to the wrong address visible.
  testing::FakeHttpServer url_server_;
  testing::FakeHttpServer host_server_;
  ScopedEnv url_{"LLAMA_SERVER_URL", url_server_.url()};
  ScopedEnv host_{"LLAMA_SERVER_HOST", host_server_.url()};
  ManualClock clock_;
};

TEST_F(PostChatCompletion, PostsToTheSettingsServerAndHandsBackAnyStatus) {
  url_server_.route("POST", "/v1/chat/completions", FakeResponse::text("busy", 503));
  host_server_.route("POST", "/v1/chat/completions", FakeResponse::json(R"({"choices":[]})"));

  auto busy = post(LlamaAddress::kServerUrl).get();
  // A 503 still counts as success at this level, because the transport did deliver a reply.
  ASSERT_TRUE(busy) << busy.error().message;
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  auto answered = post(LlamaAddress::kServerHost).get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, R"({"choices":[]})");

  // One request on each server shows that neither call went to the other's address.
  for (const auto* server : {&url_server_, &host_server_}) {
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"messages":[]})");
  }
}

TEST_F(PostChatCompletion, EndsAtItsLimitOrWhenCancelled) {
  FakeResponse held = FakeResponse::json("{}");
  // The gate holds the reply back, so the call can end just by its limit or by cancellation. It is
  // shared by pointer, so the release at the end acts on the same gate the route was given.
  held.hold = std::make_shared<testing::Gate>();
  url_server_.route("POST", "/v1/chat/completions", held);

  auto timed = post(LlamaAddress::kServerUrl);
  url_server_.wait_for_requests(1);
  // Of the 12 s that post() allows, 11 leave the call pending and the twelfth ends it, which tests
  // the limit from both sides.
  clock_.advance(11s);
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  auto timed_out = timed.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(net::failure_kind(timed_out.error()), net::FailureKind::kTimedOut);

  CancelToken cancel;
  auto abandoned = post(LlamaAddress::kServerUrl, cancel);
  // The count is 2 because the timed-out request was the first. Waiting for it means that the
  // cancellation meets an exchange already under way.
  url_server_.wait_for_requests(2);
  cancel.cancel();
  auto cancelled = abandoned.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message.starts_with(net::kRequestCancelled)) << cancelled.error().message;
  held.hold->release();
}

}  // namespace
}  // namespace kestro::llm_client
