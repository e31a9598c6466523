/*
 * Drives the provider chain, the single-provider searches, the quota rule and the text helpers
 * against servers on the loopback interface. Searches report through a callback, which `run` and
 * `wait` turn into a blocking call by way of a promise. `FakeHttpServer` plays providers that
 * answer and records what reached them; `SilentServer` plays providers that hang, so that a test
 * can see a connection opened and dropped. Client quotas read a `ManualClock`, so a test that
 * searches twice with one client must first advance it past the interval.
 */
#include "core/web-search/web_search_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/web-search/duckduckgo.h"
#include "core/web-search/rate_quota.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"

namespace kestro::web_search {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;

// SearXNG and Lite requests must carry exactly this text, while the Brave request must carry no
// User-Agent at all.
constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// A server that takes one request and never answers, and tells when the
// client closes the connection.
class SilentServer {
 public:
  SilentServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    // The address was bound with port 0, so the kernel chose a free port; it has to be read back
    // before `url()` can name it.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, once the socket listens: the mutex, condition variable
    // and flags are declared after `thread_`, so an initialiser-list start could use them before
    // they exist.
    thread_ = std::thread([this] {
      // Blocks until a client connects or the destructor shuts the socket down. In the second case
      // the call fails and the thread ends with both flags still false.
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        connected_ = true;
      }
      cv_.notify_all();
      char buf[4096];
      // Discards the request without answering. An orderly close returns 0 and a reset returns -1;
      // both end the loop and count as closed.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    });
  }
  // The shutdown wakes a thread still blocked in `accept` on Linux, so a server nobody contacted
  // can be destroyed too.
  ~SilentServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once a client has connected, the thread sits in `recv` on that connection, which the
    // shutdown above does not touch; the join then lasts until the client closes.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void wait_connected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connected_; });
  }
  // Waits until the client has connected and then closed the connection.
  void wait_closed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by `mu_` and go from false to true once, so a wait that starts after
  // the event returns at once.
  bool connected_ = false;
  bool closed_ = false;
};

// Builds a SearXNG reply with `count` results numbered from 0. The prefix changes only the titles,
// which lets a test tell which server a result came from: "fallback" gives "fallback0",
// "fallback1".
std::string searx_reply(int count, std::string_view prefix = "r") {
  std::string out = R"({"results":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Doubled braces are fmt's escape for a single one, needed for the JSON object around the
    // placeholders.
    out += fmt::format(R"({{"title":"{}{}","url":"https://example.com/{}","content":"snippet {}"}})", prefix, i, i, i);
  }
  return out + "]}";
}

// Blocks until the chain has answered and its leftover requests have ended. A refusal by the quota
// calls back on this very thread before `search_web_providers` returns; the promise already holds
// the value then, so `get` does not block.
Result<std::vector<WebSearchResult>> run(const WebSearchClient& client, const std::string& query) {
  // Taken before the search starts, so that it counts just the owners that exist without it; the
  // wait below ends when the count is back at this level.
  const long idle = client.http_client.use_count();
  std::promise<Result<std::vector<WebSearchResult>>> answer;
  search_web_providers(client, query, CancelToken(),
                       [&](Result<std::vector<WebSearchResult>> r) { answer.set_value(std::move(r)); });
  auto result = answer.get_future().get();
  // The requests the answer stopped end on the client's thread afterwards,
  // each cancelling its timers on the test's clock: the clock must outlive
  // them, so wait until their callbacks (which hold the client) are gone.
  EXPECT_TRUE(kestro::testing::eventually([&] { return client.http_client.use_count() <= idle; }));
  return result;
}

TEST(WebSearchProviders, KeylessTakesTheFirstNonEmptyAnswerAndClosesEveryOtherRequest) {
  std::vector<std::unique_ptr<SilentServer>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<SilentServer>());
  FakeHttpServer answering;
  // It answers once every other provider has its request.
  answering.route("GET", "/search", [&](const kestro::testing::RecordedRequest&) {
    // Holding the answer back until all ten others are connected makes sure there is a running
    // request to stop at each of them. Were the providers asked one after another, this would
    // never return.
    for (auto& s : silent) s->wait_connected();
    return FakeResponse::json(searx_reply(12));
  });
  SearchEndpoints endpoints;
  for (int i = 0; i < 9; ++i) endpoints.searxng_instances.push_back(silent[i]->url());
  // The instances become silent 0 to 3, the answering one, then silent 4 to 8. The default stays
  // silent 0, so the winner is neither the default nor the first asked.
  endpoints.searxng_instances.insert(endpoints.searxng_instances.begin() + 4, answering.url());
  endpoints.duckduckgo_lite = silent[9]->url();
  ManualClock clock;
  const WebSearchClient client = new_web_search_client(std::nullopt, endpoints, clock);
  ASSERT_FALSE(client.keyed());
  EXPECT_EQ(client.default_instance, silent[0]->url());

  auto found = run(client, "rust lang é&x");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 5u);  // twelve in the reply
  EXPECT_EQ((*found)[0], (WebSearchResult{"r0", "https://example.com/0", "snippet 0"}));
  EXPECT_EQ((*found)[4].title, "r4");
  const auto seen = answering.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query's own "&" must arrive as %26, or it would start a new parameter; "é" travels as its
  // two UTF-8 bytes.
  EXPECT_EQ(seen[0].target, "/search?q=rust+lang+%C3%A9%26x&format=json&categories=general");
  EXPECT_EQ(seen[0].header("user-agent"), kBrowserAgent);
  // Returns only when each losing connection has been dropped, which is the second half of what
  // this test claims.
  for (auto& s : silent) s->wait_closed();
}

TEST(WebSearchProviders, KeylessFailsWithTheLastErrorOrNoResultsAndKeepsItsQuota) {
  std::vector<std::unique_ptr<FakeHttpServer>> instances;
  SearchEndpoints endpoints;
  for (int i = 0; i < 10; ++i) {
    instances.push_back(std::make_unique<FakeHttpServer>());
    instances.back()->route("GET", "/search", FakeResponse::json(R"({"results":[]})"));
    endpoints.searxng_instances.push_back(instances.back()->url());
  }
  FakeHttpServer lite;
  lite.route("POST", "/lite/", FakeResponse::text("<html><body><table></table></body></html>"));
  endpoints.duckduckgo_lite = lite.url();
  ManualClock clock;
  const WebSearchClient client = new_web_search_client(std::nullopt, endpoints, clock);

  // Empty lists are no errors, yet none of them wins: with eleven empty answers the search fails
  // with the general text.
  auto empty = run(client, "q");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kNoProviderResults);

  // Keyless: one search every 12 s.
  clock.advance(11s);
  auto early = run(client, "q");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, kSearchQuotaExhausted);
  EXPECT_EQ(instances[0]->requests().size(), 1u);
  // The clock now stands at 12 s after the first search. That this one passes shows the refusal at
  // 11 s did not push the next slot back.
  clock.advance(1s);
  // One failing instance among ten empty answers is enough for its error to replace the "no
  // results" text.
  instances[6]->route("GET", "/search", FakeResponse::text("slow down", 429));
  auto limited = run(client, "q");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s.");
}

// The counterpart of `run` for searches that take an HTTP client directly. It blocks until the
// callback has fired, which keeps the locals captured by reference alive for as long as they are
// used.
Result<std::vector<WebSearchResult>> wait(std::function<void(SearchDone)> start) {
  std::promise<Result<std::vector<WebSearchResult>>> answer;
  start([&](Result<std::vector<WebSearchResult>> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

TEST(WebSearchProviders, SearxngAndLiteFailuresAreTheirTexts) {
  FakeHttpServer server;
  server.route("GET", "/search", FakeResponse::text("down", 503));
  FakeHttpServer huge;
  // Spaces between the brackets are valid JSON, so read whole this would be an empty list. It
  // fails because 20 MiB exceeds the 8 MiB reply limit.
  huge.route("GET", "/search", FakeResponse::json(R"({"results":[)" + std::string(20 * 1024 * 1024, ' ') + "]}"));
  FakeHttpServer bad;
  // A title of the wrong type and a missing url: either is enough to refuse the entire reply.
  bad.route("GET", "/search", FakeResponse::json(R"({"results":[{"title":1}]})"));
  bad.route("POST", "/lite/", FakeResponse::text("busy", 429));
  const std::string nowhere = kestro::testing::refused_url();
  net::HttpClient http;
  auto searx = [&](const std::string& instance) {
    return wait([&](SearchDone done) { search_searxng(http, instance, "q", CancelToken(), std::move(done)); });
  };
  struct Case {
    std::string instance;
    std::string error;
  };
  // The status is judged before the body: "down" is no JSON either, but the 503 is what gets
  // reported.
  const Case cases[] = {
      {server.url(), "SearXNG error: HTTP 503 Service Unavailable"},
      {huge.url(), "Malformed SearXNG JSON response"},
      {bad.url(), "Malformed SearXNG JSON response"},
      {nowhere, "Network failure during SearXNG search"},
  };
  for (const Case& c : cases) {
    auto r = searx(c.instance);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Lite reports 429 like any other bad status, without the RATE_LIMIT_ERROR marker that SearXNG's
  // 429 carries.
  auto lite =
      wait([&](SearchDone done) { search_duckduckgo_lite(http, bad.url(), "q", CancelToken(), std::move(done)); });
  ASSERT_FALSE(lite);
  EXPECT_EQ(lite.error().message, "DuckDuckGo Lite error: HTTP 429 Too Many Requests");
  auto gone =
      wait([&](SearchDone done) { search_duckduckgo_lite(http, nowhere, "q", CancelToken(), std::move(done)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Network failure during DuckDuckGo Lite search");
}

TEST(WebSearchProviders, LitePagePairsLinksAndCellsDecodedByItsCharset) {
  std::string page = "<html><body><table>";
  for (int i = 0; i < 7; ++i) {
    page += fmt::format(
        R"(<tr><td><a class="result-link" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite{}.example%2Fa%20b&rut=x">  Title {} </a></td></tr>)",
        i, i);
    if (i < 6) page += fmt::format(R"(<tr><td class="result-snippet"> Snippet {} </td></tr>)", i);
  }
  page += "</table></body></html>";
  FakeHttpServer server;
  server.route("POST", "/lite/", FakeResponse::text(page));
  FakeHttpServer latin;
  // On their own the bytes E9 and E8 are malformed UTF-8, so the accents survive only if the
  // declared charset is used. A hex escape swallows following hex digits; each one here is
  // followed by a character that is none.
  FakeResponse cafe = FakeResponse::text(
      "<table><tr><td><a class=\"result-link\" href=\"https://caf\xE9.example/\">Caf\xE9</a></td></tr>"
      "<tr><td class=\"result-snippet\">cr\xE8me</td></tr></table>");
  cafe.headers = {{"Content-Type", "text/html; charset=windows-1252"}};
  latin.route("POST", "/lite/", cafe);
  net::HttpClient http;

  auto found = wait(
      [&](SearchDone done) { search_duckduckgo_lite(http, server.url(), "café x", CancelToken(), std::move(done)); });
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0], (WebSearchResult{"Title 0", "https://site0.example/a b", "Snippet 0"}));
  EXPECT_EQ((*found)[4].snippet, "Snippet 4");
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, "q=caf%C3%A9+x&b=");
  EXPECT_EQ(seen.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.header("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(seen.header("user-agent"), kBrowserAgent);

  auto accented =
      wait([&](SearchDone done) { search_duckduckgo_lite(http, latin.url(), "q", CancelToken(), std::move(done)); });
  ASSERT_TRUE(accented) << accented.error().message;
  ASSERT_EQ(accented->size(), 1u);
  EXPECT_EQ((*accented)[0].title, "Café");
  EXPECT_EQ((*accented)[0].snippet, "crème");
}

// A keyed client whose Brave server has no route until the test sets one, beside ten instances
// that would answer if asked. The client keeps the clock's address, so the clock is declared first
// and destroyed after it.
struct BraveWorld {
  FakeHttpServer brave;
  std::vector<std::unique_ptr<FakeHttpServer>> instances;
  FakeHttpServer lite;
  ManualClock clock;
  WebSearchClient client;

  BraveWorld() {
    SearchEndpoints endpoints;
    endpoints.brave_api = brave.url();
    for (int i = 0; i < 10; ++i) {
      instances.push_back(std::make_unique<FakeHttpServer>());
      instances.back()->route("GET", "/search", FakeResponse::json(searx_reply(2, "fallback")));
      endpoints.searxng_instances.push_back(instances.back()->url());
    }
    endpoints.duckduckgo_lite = lite.url();
    client = new_web_search_client("secret-token", endpoints, clock);
  }
  // Counts Lite as well as the instances: 0 means no fallback was tried, 1 that exactly one server
  // was asked once.
  std::size_t fallback_requests() const {
    std::size_t n = lite.requests().size();
    for (const auto& i : instances) n += i->requests().size();
    return n;
  }
};

TEST(WebSearchProviders, BraveSendsItsRequestKeepsItsQuotaAndReadsItsReply) {
  BraveWorld world;
  world.brave.route(
      "GET", "/res/v1/web/search",
      FakeResponse::json(R"({"web":{"results":[{"title":"T","url":"https://t.example","description":"D"},)"
                         R"({"title":"T2","url":"https://t2.example","description":"D2"}]}})"));
  ASSERT_TRUE(world.client.keyed());

  auto found = run(world.client, "a b&c");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1], (WebSearchResult{"T2", "https://t2.example", "D2"}));
  const auto seen = world.brave.requests().at(0);
  EXPECT_EQ(seen.target, "/res/v1/web/search?q=a+b%26c&count=5");
  EXPECT_EQ(seen.header("x-subscription-token"), "secret-token");
  EXPECT_EQ(seen.header("accept"), "application/json");
  EXPECT_FALSE(seen.header("user-agent"));

  // With a key, one search every 3 s.
  world.clock.advance(2s);
  auto early = run(world.client, "q");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, kSearchQuotaExhausted);
  EXPECT_EQ(world.brave.requests().size(), 1u);
  world.clock.advance(1s);

  // A reply without a `web` section is a success with an empty list, whereas keyless mode turns
  // empty answers into an error.
  world.brave.route("GET", "/res/v1/web/search", FakeResponse::json(R"({"query":{}})"));
  auto no_web = run(world.client, "q");
  ASSERT_TRUE(no_web) << no_web.error().message;
  EXPECT_TRUE(no_web->empty());

  world.clock.advance(3s);
  world.brave.route("GET", "/res/v1/web/search", FakeResponse::text("oops", 500));
  auto broken = run(world.client, "q");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Brave Search API error: HTTP 500 Internal Server Error");

  world.clock.advance(3s);
  world.brave.route("GET", "/res/v1/web/search", FakeResponse::json("{\"web\":"));
  auto malformed = run(world.client, "q");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "Malformed Brave Search JSON response");
  // Neither the refusal, the empty reply, the 500 nor the malformed body led to the fallback.
  EXPECT_EQ(world.fallback_requests(), 0u);
}

// A provider that redirects to another server: neither the key nor the
// query reaches it, and the search fails as a network failure.
TEST(WebSearchProviders, ARedirectToAnotherServerCarriesNeitherKeyNorQuery) {
  FakeHttpServer elsewhere;
  // Answers with valid results, so a followed redirect would show both as a successful search and
  // as a recorded request.
  elsewhere.route("*", "/catch", FakeResponse::json(searx_reply(2, "caught")));
  // After a 302 clients commonly turn a POST into a GET; a 307 repeats method and body, which for
  // Lite would hand over the form with the query.
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    FakeResponse moved = FakeResponse::text("", status);
    moved.headers.emplace_back("Location", elsewhere.url("/catch?q=canaryquery"));
    // Brave, with its key.
    BraveWorld world;
    world.brave.route("GET", "/res/v1/web/search", moved);
    auto keyed = run(world.client, "canaryquery");
    ASSERT_FALSE(keyed);
    EXPECT_EQ(keyed.error().message, "Network failure during Brave search");
    // The keyless pair: SearXNG and DuckDuckGo Lite both redirect.
    FakeHttpServer keyless;
    keyless.route("GET", "/search", moved);
    keyless.route("POST", "/lite/", moved);
    SearchEndpoints endpoints;
    // One server plays both providers, told apart by path; two requests in the end mean each was
    // asked once.
    endpoints.searxng_instances.push_back(keyless.url());
    endpoints.duckduckgo_lite = keyless.url();
    ManualClock clock;
    const WebSearchClient client = new_web_search_client(std::nullopt, endpoints, clock);
    auto plain = run(client, "canaryquery");
    ASSERT_FALSE(plain);
    EXPECT_EQ(keyless.requests().size(), 2u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(WebSearchProviders, Brave429AsksTheDefaultInstanceOnceWithAWarning) {
  BraveWorld world;
  world.brave.route("GET", "/res/v1/web/search", FakeResponse::text("slow", 429));
  log::CaptureScope capture;

  auto found = run(world.client, "q");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].title, "fallback0");
  EXPECT_EQ(world.instances[0]->requests().size(), 1u);
  // Together with the line above: the default instance got the only fallback request, and neither
  // Lite nor another instance was tried.
  EXPECT_EQ(world.fallback_requests(), 1u);
  const auto records = capture.sink().records();
  const auto warning = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.level == log::Level::kWarn && r.target == "web_search" &&
           r.message == "[web-search] Brave API rate-limited (server 429) — falling back to SearXNG for this query";
  });
  EXPECT_NE(warning, records.end());
  EXPECT_EQ(capture.sink().text().find("secret-token"), std::string::npos);
}

TEST(WebSearchProviders, AbandonedSearchStopsEveryRequest) {
  std::vector<std::unique_ptr<SilentServer>> silent;
  SearchEndpoints endpoints;
  for (int i = 0; i < 11; ++i) {
    silent.push_back(std::make_unique<SilentServer>());
    if (i < 10) endpoints.searxng_instances.push_back(silent.back()->url());
  }
  endpoints.duckduckgo_lite = silent[10]->url();
  ManualClock clock;
  const WebSearchClient client = new_web_search_client(std::nullopt, endpoints, clock);
  CancelToken cancel;
  std::promise<Result<std::vector<WebSearchResult>>> answer;
  search_web_providers(client, "q", cancel,
                       [&](Result<std::vector<WebSearchResult>> r) { answer.set_value(std::move(r)); });
  // Cancelling before all eleven requests are out would leave some never started, and
  // `wait_closed` would then wait for a connection that never comes.
  for (auto& s : silent) s->wait_connected();
  cancel.cancel();
  for (auto& s : silent) s->wait_closed();
  // Abandoning a search does not drop the callback: it still runs, with an error.
  EXPECT_FALSE(answer.get_future().get());
}

TEST(RateQuota, BurstThenOneEveryInterval) {
  const SteadyTime t0{};
  RateQuota scrape(6s, 2);
  EXPECT_TRUE(scrape.check(t0));
  EXPECT_TRUE(scrape.check(t0));
  // Both burst passes were spent at 0 s and one comes back after 6 s. The refusals at 3 s and 5 s
  // cost nothing, as the pass at 6 s shows.
  EXPECT_FALSE(scrape.check(t0 + 3s));
  EXPECT_FALSE(scrape.check(t0 + 5s));
  EXPECT_TRUE(scrape.check(t0 + 6s));
  EXPECT_FALSE(scrape.check(t0 + 6s));
  EXPECT_TRUE(scrape.check(t0 + 12s));
  // After a long pause the rule lets one more through than at the start:
  // the pass is judged on the old arrival time, the next one on the new.
  EXPECT_TRUE(scrape.check(t0 + 100s));
  EXPECT_TRUE(scrape.check(t0 + 100s));
  EXPECT_TRUE(scrape.check(t0 + 100s));
  EXPECT_FALSE(scrape.check(t0 + 100s));
  // The extra pass is not repeated: one interval after the burst, a single check gets through
  // again.
  EXPECT_TRUE(scrape.check(t0 + 106s));
  EXPECT_FALSE(scrape.check(t0 + 106s));
}

TEST(WebSearchText, FormEncodingCharsetsAndVisibleText) {
  // A literal "+" becomes %2B, which keeps it distinct from an encoded space. "~" is escaped and
  // "*" is not, unlike in ordinary URL percent-encoding.
  EXPECT_EQ(form_encode("a b+c/é*-._~"), "a+b%2Bc%2F%C3%A9*-._%7E");

  net::HttpResponse head;
  EXPECT_EQ(reply_text(head, "plain \xFF"), "plain \xEF\xBF\xBD");
  // The parameter name is matched whatever its case, and quotes around the value are removed.
  head.headers = {{"content-type", "text/html; Charset=\"ISO-8859-1\""}};
  EXPECT_EQ(reply_text(head, "caf\xE9"), "café");
  head.headers = {{"content-type", "text/html; charset=no-such-thing"}};
  EXPECT_EQ(reply_text(head, "café"), "café");

  auto page = HtmlPage::parse(
      "<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body>"
      "<header>Top</header><nav><ul><li><a href='/'>Home</a></li><li><a>About</a></li></ul></nav>"
      "<p>  Hello\n <b>bold</b> world </p><footer>bottom <span>kept</span></footer></body></html>");
  ASSERT_TRUE(page);
  // The title and the nav list stay; script, style and the text directly inside header and footer
  // go, though the span within the footer is kept. Runs of white space shrink to one space.
  EXPECT_EQ(page->visible_text(), "T Home About Hello bold world kept");
  auto hidden = HtmlPage::parse("<script>a()</script><style>b{}</style>");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->visible_text(), "");
}

}  // namespace
}  // namespace kestro::web_search
