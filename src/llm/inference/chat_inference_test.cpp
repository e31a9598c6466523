/*
 * Runs the chat entry point end to end against fake servers on loopback ports, with a real
 * migrated database and an in-memory credential store. A test writes settings with set(), starts a
 * question with ask(), waits on the future for the answer or an "ERROR " text, and then looks at
 * the events and at what the servers received. The Anthropic address is redirected through an
 * environment variable that must stay set until the answer is in. A separate raw socket server
 * supplies a reply far too long to accept.
 */
#include "llm/inference/chat_inference.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "db/migrations.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/inference_test_support.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::llm {
namespace {

using namespace std::chrono_literals;

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;
using kestro::testing::TempDir;
using testing::chat_token;

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Two turns in a fixed order; the expected request bodies below spell them out, so a change here
// must be made there too.
json::Array conversation() {
  json::Array messages(2);
  messages[0].member("role") = "user";
  messages[0].member("content") = "hello";
  messages[1].member("role") = "assistant";
  messages[1].member("content") = "hi there";
  return messages;
}

// The resident peak of this process (VmHWM) in KiB; with `reset`, the peak
// is first set back to the current size.
long peak_resident_kib(bool reset) {
  // On Linux, writing "5" to clear_refs sets the peak back to the current resident size.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long; stol skips the blanks after it and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A server on a loopback port that answers every connection with a 200 whose
// body announces `length` bytes and sends them 1 MiB at a time for as long as
// the client reads.
class EndlessReplyServer {
 public:
  // The thread starts last because serve() uses the descriptor and the length set before it.
  explicit EndlessReplyServer(std::uint64_t length) : length_(length) {
    const kestro::testing::LoopbackListener listener = kestro::testing::listen_on_loopback(8);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes a blocked accept4 fail, which ends serve(). Joining
  // before that would wait forever.
  ~EndlessReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes the kernel has taken for sending, over all connections. This can exceed what the
  // client read by whatever sits in socket buffers. Atomic, since the test reads it while the
  // server thread may still be adding.
  std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  // Serves one connection at a time until accept4 fails. A client that hangs up ends only its own
  // inner loop, so the next provider's request is served by the same thread.
  void serve() {
    const std::string chunk(1 << 20, 'a');
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The request's head and body are read as far as they come at once.
      char request[65536];
      (void)::recv(client, request, sizeof request, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length_) +
          "\r\n\r\n";
      // MSG_NOSIGNAL matters here: the client is expected to close in mid-reply, and without the
      // flag the resulting SIGPIPE would end the whole test process.
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (std::uint64_t left = length_; open && left > 0;) {
        // The last piece may be shorter than a chunk: 400000000 bytes are 381 full chunks of
        // 1048576 and a rest of 492544.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const ssize_t sent = ::send(client, chunk.data(), n, MSG_NOSIGNAL);
        open = sent > 0;
        if (open) {
          // send may take less than it was offered, so only the bytes actually taken are counted
          // off.
          left -= static_cast<std::uint64_t>(sent);
          sent_ += static_cast<std::uint64_t>(sent);
        }
      }
      ::close(client);
    }
  }

  std::uint64_t length_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Gives each test its own database file, credential store and cloud server. Settings start out
// unset and persist between the questions of one test, so a loop over cases must set whatever
// differs.
class ChatInferenceTest : public testing::InferenceTest {
 protected:
  void SetUp() override {
    kestro::testing::quiet_sqlcipher_log();
    db::DbPoolOptions options;
    options.connection = kestro::testing::test_db_options(dir_ / "app.db");
    auto pool = db::DbPool::create(options);
    ASSERT_TRUE(pool);
    pool_ = std::make_shared<db::DbPool>(std::move(*pool));
    auto c = pool_->acquire();
    // The schema has to exist before set() can write a setting.
    ASSERT_TRUE(db::run_schema_migrations(**c));
    ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(kKeyHex)));
    // The store that set() writes with is also placed in the application's state, because the code
    // under test gets its store through `app` and must be able to open what was sealed here.
    app_.state().manage<platform::CredentialStore>(store_);
  }

  // Writes through the configuration layer, so an API key is sealed as in normal use. A failed
  // assertion leaves only this helper; the test goes on.
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(config::write_config_value(*pool_, *store_, key, value));
  }
  // Reads the column directly, past the configuration layer, to show the stored form rather than
  // the opened value.
  std::string raw(std::string_view key) {
    auto c = pool_->acquire();
    auto row = (*c)->query_one("SELECT value FROM config WHERE key = ?1", key);
    return (*row)->text("value").value();
  }

  // Returns at once with the question still running; the caller must wait on the future before it
  // inspects events or requests. The fixed "s-9" and "caller-model" are what the tests look for in
  // events and bodies.
  Pending ask(std::optional<double> temperature = std::nullopt, std::uint32_t max_tokens = 512) {
    Pending pending;
    run_chat_inference(app_, pool_, "s-9", "caller-model", "be brief", conversation(), temperature, max_tokens,
                       pending.callback());
    return pending;
  }

  TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  FakeHttpServer cloud_;
};

// The base ends in two slashes while the route has none, so the answer arrives only if they are
// trimmed.
TEST_F(ChatInferenceTest, OpenAiCompatibleService) {
  set("chat_provider", "openai_compat");
  set("chat_api_key", "k");
  set("chat_api_base_url", cloud_.url("/v1//"));
  EXPECT_TRUE(raw("chat_api_key").starts_with("ENC:"));
  cloud_.route("POST", "/v1/chat/completions",
               FakeResponse::json(R"({"choices":[{"message":{"role":"assistant","content":" hi\n"}}]})"));

  Pending answer = ask();
  EXPECT_EQ(text_of(answer.future.get()), "hi");
  // Exactly one event, already trimmed: " hi\n" arrives as "hi", the same text the future gives.
  EXPECT_EQ(events_->events(), std::vector<testing::Event>{chat_token("s-9", "hi")});

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  // Comparing the whole body also proves what is absent: no temperature when none is given. The
  // system prompt comes first among the messages.
  EXPECT_EQ(body->dump(), R"({"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"},)"
                          R"({"content":"hi there","role":"assistant"}],"model":"caller-model","stream":false})");

  // The override names the model; a temperature is sent when given.
  set("chat_model_override", "gpt-x");
  Pending again = ask(0.25);
  EXPECT_EQ(text_of(again.future.get()), "hi");
  auto second = json::parse(cloud_.requests().at(1).body);
  EXPECT_EQ((*second)["model"].as_str(), "gpt-x");
  // 0.25 has an exact binary form, so it survives the trip through JSON text and can be compared
  // for equality.
  EXPECT_EQ((*second)["temperature"].as_f64(), 0.25);
  // ask() passes a limit of 512, which must not reach a cloud service.
  EXPECT_EQ(second->find("max_tokens"), nullptr);
}

// The counterpart for the Anthropic shape, with a tab and blanks around the text to be trimmed.
TEST_F(ChatInferenceTest, AnthropicMessagesApi) {
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  set("chat_provider", "claude");
  set("chat_api_key", "k");
  cloud_.route("POST", "/v1/messages", FakeResponse::json(R"({"content":[{"type":"text","text":"\t Bonjour "}]})"));

  // The limit of 512 is given on purpose: the body below still carries 4096.
  Pending answer = ask(std::nullopt, 512);
  EXPECT_EQ(text_of(answer.future.get()), "Bonjour");
  EXPECT_EQ(events_->events(), std::vector<testing::Event>{chat_token("s-9", "Bonjour")});
  auto request = cloud_.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), "k");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  // The key belongs in "x-api-key" alone for this service.
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  auto body = json::parse(request.body);
  ASSERT_TRUE(body);
  // The system prompt is a member of its own, and the messages hold just the two turns.
  EXPECT_EQ(body->dump(),
            R"({"max_tokens":4096,"messages":[{"content":"hello","role":"user"},)"
            R"({"content":"hi there","role":"assistant"}],"model":"claude-sonnet-4-6","system":"be brief"})");
}

// Each row pairs a provider with a reply and the exact error text. The cases cover a bad status,
// JSON without an answer text, and a body that isn't JSON.
TEST_F(ChatInferenceTest, CloudFailures) {
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  set("chat_api_base_url", cloud_.url("/v1"));
  struct Case {
    const char* name;
    const char* provider;
    FakeResponse reply;
    std::string error;
  };
  // An empty body still leaves the colon and blank after the status, as the first row expects.
  const Case cases[] = {
      {"401 without a body", "openai_compat", FakeResponse::text("", 401), "CLOUD_ERROR 401 Unauthorized: "},
      {"500 with a body", "claude", FakeResponse::text("overloaded", 500),
       "CLOUD_ERROR 500 Internal Server Error: overloaded"},
      {"content null", "openai_compat", FakeResponse::json(R"({"choices":[{"message":{"content":null}}]})"),
       std::string(kCloudEmptyText)},
      {"no choices", "openai_compat", FakeResponse::json(R"({"choices":[]})"), std::string(kCloudEmptyText)},
      {"first block without text", "claude", FakeResponse::json(R"({"content":[{"type":"tool_use"}]})"),
       std::string(kCloudEmptyText)},
      {"not JSON", "claude", FakeResponse::text("<html>"), "CLOUD_PARSE: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    set("chat_provider", c.provider);
    // Both paths get the same reply, so the provider setting alone decides which one is asked.
    cloud_.route("POST", "/v1/chat/completions", c.reply);
    cloud_.route("POST", "/v1/messages", c.reply);
    Pending answer = ask();
    EXPECT_EQ(text_of(answer.future.get()), "ERROR " + c.error) << c.name;
  }
  // None of the failures above may have put a token event before the window.
  EXPECT_EQ(events_->size(), 0u);
}

TEST_F(ChatInferenceTest, AnUnreachableServiceCarriesTheClientText) {
  int closed_port = 0;
  {
    // The server object lives until the answer is in, so its port stays its own throughout the
    // request.
    FakeHttpServer closed(FakeHttpServer::Listen::kWhenOpened);
    closed_port = closed.port();
    set("chat_api_base_url", closed.url());
    set("chat_provider", "openai_compat");
    Pending answer = ask();
    const std::string error = text_of(answer.future.get());
    // Only the prefix is fixed here; what follows is the HTTP client's own message.
    EXPECT_TRUE(error.starts_with("ERROR CLOUD_UNREACHABLE: ")) << error;
  }
  EXPECT_NE(closed_port, 0);
}

// Lets the service echo the key in an error reply and in a 200 reply without an answer, for both
// providers, and searches every resulting text and the log for it.
TEST_F(ChatInferenceTest, TheKeyStaysInItsHeader) {
  // A key long enough to be told apart from every other text.
  const std::string key = "sk-test-Zq7Wm4Rt9Lp2";
  set("chat_api_key", key);
  set("chat_api_base_url", cloud_.url("/v1"));
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
  std::vector<std::string> errors;
  for (const char* provider : {"openai_compat", "claude"}) {
    set("chat_provider", provider);
    // The 401 quotes the body in its error, so redaction is needed there. The 200 parses as JSON
    // but has no answer, and gives the fixed "no content" text.
    for (auto reply : {FakeResponse::json(echo, 401), FakeResponse::json(echo, 200)}) {
      cloud_.route("POST", "/v1/chat/completions", reply);
      cloud_.route("POST", "/v1/messages", reply);
      Pending answer = ask();
      errors.push_back(text_of(answer.future.get()));
    }
  }
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(key), std::string::npos) << e;
  }
  // The first error is the OpenAI-compatible 401. Finding the marker shows that the body was
  // quoted and the key replaced, not that the text was merely dropped.
  EXPECT_NE(errors[0].find("[redacted]"), std::string::npos) << errors[0];
  EXPECT_EQ(log_.sink().text().find(key), std::string::npos);
  // Each provider asks twice, so requests 0 and 2 are the first of each; the key must still reach
  // the service unchanged in its header.
  EXPECT_EQ(cloud_.requests().at(0).header("authorization"), "Bearer " + key);
  EXPECT_EQ(cloud_.requests().at(2).header("x-api-key"), key);
}

// The second server shares the host and differs only in port, which is enough to make it another
// origin. It would answer "x" properly, so a followed redirect would show up as a success.
TEST_F(ChatInferenceTest, ARedirectToAnotherServerCarriesNeitherKeyNorPrompt) {
  const std::string key = "sk-test-Redirect-Canary";
  set("chat_api_key", key);
  set("chat_api_base_url", cloud_.url("/v1"));
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  FakeHttpServer elsewhere;
  elsewhere.route("POST", "/v1/chat/completions", FakeResponse::json(R"({"choices":[{"message":{"content":"x"}}]})"));
  elsewhere.route("POST", "/v1/messages", FakeResponse::json(R"({"content":[{"type":"text","text":"x"}]})"));
  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    const char* provider;
    int status;
    std::string error;
  };
  // Both kinds of redirect matter: clients commonly turn a POST into a GET on 302, while 307
  // repeats method and body and would carry the prompt along.
  const Case cases[] = {
      {"openai_compat", 302,
       "ERROR CLOUD_UNREACHABLE: redirect to another server refused: 302 Found to 127.0.0.1:" + port},
      {"openai_compat", 307,
       "ERROR CLOUD_UNREACHABLE: redirect to another server refused: 307 Temporary Redirect to 127.0.0.1:" + port},
      {"claude", 302, "ERROR CLOUD_UNREACHABLE: redirect to another server refused: 302 Found to 127.0.0.1:" + port},
      {"claude", 307,
       "ERROR CLOUD_UNREACHABLE: redirect to another server refused: 307 Temporary Redirect to 127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    set("chat_provider", c.provider);
    for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
      FakeResponse moved = FakeResponse::text("", c.status);
      moved.headers.emplace_back("Location", elsewhere.url(path));
      cloud_.route("POST", path, moved);
    }
    Pending answer = ask();
    EXPECT_EQ(text_of(answer.future.get()), c.error) << c.provider << " " << c.status;
  }
  // Four cases, four requests: a refused redirect is not tried again.
  EXPECT_EQ(cloud_.requests().size(), 4u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A service whose reply never ends (400 MB announced) is cut off at the
// bound: the answer is a clear error and the process's peak resident memory
// grows by little more than the bound.
TEST_F(ChatInferenceTest, AReplyPastTheBoundIsRefusedWithBoundedMemory) {
  // 400000000 bytes are about 381 MiB, far above the bound of 16 MiB, so reading the reply whole
  // would be plain to see in the memory figure.
  EndlessReplyServer endless(400ull * 1000 * 1000);
  set("chat_api_base_url", endless.url() + "/v1");
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", endless.url());
  for (const char* provider : {"openai_compat", "claude"}) {
    set("chat_provider", provider);
    // Reset for each provider, as otherwise the first run's peak would hide the growth of the
    // second.
    const long before = peak_resident_kib(/*reset=*/true);
    Pending answer = ask();
    EXPECT_EQ(text_of(answer.future.get()), "ERROR CLOUD_ERROR: the chat service's reply is longer than 16 MiB")
        << provider;
    const long grown_mib = (peak_resident_kib(false) - before) / 1024;
    std::printf("%s: a 400 MB reply grew the peak resident memory by %ld MiB\n", provider, grown_mib);
    // The limit leaves room for buffers and copies above the 16 MiB, yet lies well below the full
    // reply.
    EXPECT_LT(grown_mib, 100) << provider;
  }
  // The sum over both providers: two replies cut off at 16 MiB come to about 34 million bytes plus
  // what the socket buffers took. This shows that the client stopped reading instead of discarding
  // the rest.
  EXPECT_LT(endless.bytes_sent(), 100ull * 1000 * 1000);
}

// Near misses of the cloud names, such as a capital letter or a trailing blank, must not reach a
// cloud service. The Anthropic address points at the fake cloud, so a wrong choice would be
// counted there.
TEST_F(ChatInferenceTest, EveryOtherProviderTakesTheLocalEngine) {
  FakeHttpServer llama;
  llama.route("POST", "/v1/chat/completions",
              FakeResponse::text("data: {\"choices\":[{\"delta\":{\"content\":\"local\"}}]}\n\ndata: [DONE]\n\n"));
  ScopedEnv url("LLAMA_SERVER_URL", llama.url());
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  std::size_t asked = 0;
  // The unset case has to come first, because set() persists and nothing here removes a setting
  // again.
  for (std::optional<std::string_view> provider :
       {std::optional<std::string_view>(), std::optional<std::string_view>("Claude"),
        std::optional<std::string_view>("openai_compat "), std::optional<std::string_view>("ollama"),
        std::optional<std::string_view>("")}) {
    if (provider) set("chat_provider", *provider);
    Pending answer = ask(std::nullopt, 64);
    EXPECT_EQ(text_of(answer.future.get()), "local") << (provider ? *provider : "(unset)");
    ++asked;
  }
  // One request for each question, so no answer came from anywhere else.
  EXPECT_EQ(llama.requests().size(), asked);
  EXPECT_EQ(cloud_.requests().size(), 0u);
  auto body = json::parse(llama.requests().at(0).body);
  // Here the caller's limit does arrive, unlike with the cloud services.
  EXPECT_EQ((*body)["max_tokens"].as_u64(), 64u);
}

// A missing key is not an error on our side: the request is still sent, and the service decides.
TEST_F(ChatInferenceTest, WithoutAKeyTheHeadersCarryAnEmptyOne) {
  ScopedEnv anthropic("KESTRO_ANTHROPIC_URL", cloud_.url());
  set("chat_api_base_url", cloud_.url("/v1"));
  // One reply that fits both shapes, with different texts: "a" can only come from reading
  // "choices", "b" only from reading "content".
  const FakeResponse reply =
      FakeResponse::json(R"({"choices":[{"message":{"content":"a"}}],"content":[{"text":"b"}]})");
  cloud_.route("POST", "/v1/chat/completions", reply);
  cloud_.route("POST", "/v1/messages", reply);
  set("chat_provider", "openai_compat");
  EXPECT_EQ(text_of(ask().future.get()), "a");
  set("chat_provider", "claude");
  EXPECT_EQ(text_of(ask().future.get()), "b");
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer");  // "Bearer " (the test server trims the blank)
  EXPECT_EQ(requests[1].header("x-api-key"), "");
}

}  // namespace
}  // namespace kestro::llm
