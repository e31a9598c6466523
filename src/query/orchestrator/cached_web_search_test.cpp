/*
 * Runs whole searches against a fake Brave endpoint and loopback page servers, then checks the
 * answer, the requests the fakes received, the cache row and the captured log. A test sets the
 * provider's reply with World::answer, calls World::search and reads the stored row back with
 * World::cell. The manual clock moves only when a test advances it: 3 s frees the next provider
 * call, 12 s also frees the next crawl. Row expiry is written with SQL's datetime('now'), which
 * that clock does not move, so tests expire a row by updating it.
 */
#include "query/orchestrator/cached_web_search.h"

#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/log.h"
#include "tests/support/fake_brave.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::query {
namespace {

using namespace std::chrono_literals;
using kestro::testing::brave_reply;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using web_search::WebSearchResult;

// Counts matches that do not overlap, because the search resumes behind each match: "aa" occurs
// twice in "aaaa". `what` must not be empty, or the loop would find the same place forever.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string page(std::string_view body) { return fmt::format("<html><body>{}</body></html>", body); }

// A keyed client on a fake Brave, pages on loopback fakes the crawl may
// reach, a migrated vault database and a manual clock.
struct World {
  // The order of the members matters. The directory is declared first so that it outlives the pool
  // whose database lies in it, and the clock comes before the runtime that keeps a pointer to it.
  kestro::testing::TempDir dir;
  std::shared_ptr<db::DbPool> pool = kestro::testing::migrated_test_pool(dir / "vault.db");
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .scheduler = &clock}};
  FakeHttpServer brave;
  FakeHttpServer pages;
  // Initialised from pages.port(), so it must stay below `pages`. A server whose port is not in
  // the set is refused even though it listens on the same loopback address.
  std::set<int> admitted{pages.port()};
  std::shared_ptr<web_search::SharedWebSearchClient> client;

  // The client is built from the URL of `brave` and from `clock`, so both have to be declared
  // above it.
  World() : client(kestro::testing::keyed_brave_client(brave.url(), clock)) {}

  // Replaces the reply for the searches that follow, so a test can call it again between two
  // searches.
  void answer(const std::vector<WebSearchResult>& results) {
    brave.route("GET", "/res/v1/web/search", FakeResponse::json(brave_reply(results)));
  }

  CrawlSeam seam() const {
    return {[ports = admitted](std::string_view address, int port) {
              return address == "127.0.0.1" && ports.count(port) > 0;
            },
            {"intranet.test:80:10.0.0.1"}};
  }

  Result<std::string> search(const std::string& query) {
    return cached_web_search_blocking(runtime, *pool, client, query, CancelToken(), seam());
  }

  // The row is found by the BLAKE3 hash of the exact query text. No row, or a failed statement,
  // gives nullopt, while a cell without text gives "", so a test can tell a missing row from an
  // empty value. `column` becomes part of the SQL text and must be a plain column name.
  std::optional<std::string> cell(std::string_view column, const std::string& query) {
    auto connection = pool->acquire();
    auto row = connection->get().query_one(
        fmt::format("SELECT {} AS v FROM web_search_cache WHERE query_hash = ?1", column), blake3_hex(query));
    if (!row || !*row) return std::nullopt;
    return (*row)->text("v").value_or("");
  }

  void exec(std::string_view sql, const std::string& a, const std::string& b) {
    auto connection = pool->acquire();
    // A fatal assertion leaves only this helper; the calling test carries on after the failure is
    // recorded.
    ASSERT_TRUE(connection->get().execute(sql, a, b));
  }
};

// Unreadable JSON is recorded as a failure and gives an empty list, so callers check the size or
// use at() before they look at an element.
std::vector<WebSearchResult> read_results(const std::string& json) {
  auto read = json::read<std::vector<WebSearchResult>>(json);
  EXPECT_TRUE(read) << json;
  return read ? *read : std::vector<WebSearchResult>{};
}

TEST(CachedWebSearch, RepeatIsServedFromTheCacheByteForByteAndLogsNoQuery) {
  World world;
  // Two snippets of 450 bytes make 900, more than the 800 at which the threshold test below sees
  // no crawl.
  const std::string long_snippet(450, 's');
  world.answer({{"Ä title", "https://a.example/", long_snippet}, {"B", "https://b.example/", long_snippet}});
  log::CaptureScope capture;
  const std::string query = "canary-zebra-42 weather";

  auto first = world.search(query);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->starts_with("[{\"title\":\"Ä title\",\"url\":\"https://a.example/\",\"snippet\":\"sss")) << *first;
  // The row holds the query as typed, and the JSON in it is the very string the caller got. That
  // is what lets a hit be answered byte for byte.
  EXPECT_EQ(world.cell("query_text", query), query);
  EXPECT_EQ(world.cell("results_json", query), *first);
  // Long snippets: no page was fetched.
  EXPECT_TRUE(world.pages.requests().empty());

  auto again = world.search(query);  // within the search quota's 3 s: no provider could answer
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(world.brave.requests().size(), 1u);
  // The log line carries the query's length instead of its text, here "cache hit: 23".
  EXPECT_NE(capture.sink().text().find(fmt::format("[web_search] cache hit: {}", query.size())), std::string::npos);
  EXPECT_EQ(capture.sink().text().find("canary-zebra"), std::string::npos);

  // Case and surrounding spaces make another query.
  world.clock.advance(3s);
  // The added space changes the hashed text, so this is a miss and needs the provider; the 3 s
  // step before it keeps the search quota from refusing it.
  auto spaced = world.search(" " + query);
  ASSERT_TRUE(spaced) << spaced.error().message;
  EXPECT_EQ(world.brave.requests().size(), 2u);
}

TEST(CachedWebSearch, StoredEmptyListOrExpiredRowIsAMissAndTheRewriteKeepsTheFirstQueryText) {
  World world;
  world.answer({{"T", "https://t.example/", std::string(500, 'x')}});
  const std::string query = "q1";
  // This row has not expired, so only its empty list can make it a miss. The creation time in 2000
  // and the foreign query text show which columns the rewrite touches: created_at changes,
  // query_text stays.
  world.exec(
      "INSERT INTO web_search_cache (query_hash, query_text, results_json, created_at, expires_at) "
      "VALUES (?1, ?2, '[]', '2000-01-01 00:00:00', datetime('now', '+1 hour'))",
      blake3_hex(query), "the first text");
  auto fresh = world.search(query);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(world.brave.requests().size(), 1u);
  EXPECT_EQ(world.cell("query_text", query), "the first text");
  EXPECT_NE(world.cell("created_at", query), "2000-01-01 00:00:00");
  EXPECT_EQ(world.cell("results_json", query), *fresh);

  // A row whose expiry is now is a miss too.
  world.clock.advance(3s);
  // The stored result differs from what Brave still answers, so a stale row served by mistake
  // would show up in the comparison with `fresh`.
  world.exec("UPDATE web_search_cache SET expires_at = datetime('now'), results_json = ?2 WHERE query_hash = ?1",
             blake3_hex(query), R"([{"title":"old","url":"","snippet":"old"}])");
  auto renewed = world.search(query);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(*renewed, *fresh);
  EXPECT_EQ(world.brave.requests().size(), 2u);

  // No results: an error and no row.
  world.clock.advance(3s);
  world.answer({});
  auto none = world.search("q2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "WEB_SEARCH_ERR: all providers returned no results");
  EXPECT_FALSE(world.cell("query_text", "q2"));
  // Provider failures: the rate-limit texts pass unchanged, others are marked.
  world.answer({{"T", "https://t.example/", "s"}});
  // The clock has not moved since "q2", so this search runs into the quota. After the next 3 s
  // step the same query gets as far as the provider's HTTP 500, whose text does receive the
  // WEB_SEARCH_ERR prefix.
  auto limited = world.search("q3");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, web_search::kSearchQuotaExhausted);
  world.clock.advance(3s);
  world.brave.route("GET", "/res/v1/web/search", FakeResponse::text("x", 500));
  auto broken = world.search("q3");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "WEB_SEARCH_ERR: Brave Search API error: HTTP 500 Internal Server Error");
}

TEST(CachedWebSearch, ShortSnippetsAreReplacedByThePagesVisibleText) {
  // 1999 ASCII bytes then two-byte letters: byte 2000 falls inside one.
  std::string long_text(1999, 'a');
  // 1500 two-byte letters bring the text to 4999 bytes, well over the 2000 the crawl keeps.
  for (int i = 0; i < 1500; ++i) long_text += "é";
  World world;
  world.pages.route("GET", "/long", FakeResponse::text(page("<p>" + long_text + "</p>")));
  world.pages.route("GET", "/menu",
                    FakeResponse::text(page("<script>secret()</script><nav><a href='/'>Home</a> <a>Docs</a></nav>"
                                            "<p>Body</p>")));
  world.pages.route("GET", "/missing", FakeResponse::text(page("<h1>Not here</h1>"), 404));
  const std::string url_long = world.pages.url("/long");
  const std::string url_menu = world.pages.url("/menu");

  struct Case {
    std::size_t first;
    std::size_t second;
    bool crawled;
  };
  // The two lengths count together: 300 + 498 = 798 bytes still lead to a crawl, 300 + 500 = 800
  // do not.
  const Case cases[] = {{300, 498, true}, {300, 500, false}};
  int n = 0;
  for (const Case& c : cases) {
    // Twelve seconds free both the search and the scrape quota. With less, the second case could
    // skip its crawl because of the quota and pass for the wrong reason.
    world.clock.advance(12s);
    const std::size_t before = world.pages.requests().size();
    world.answer({{"L", url_long, std::string(c.first, 'x')}, {"M", url_menu, std::string(c.second, 'y')}});
    // Each case needs its own query text, otherwise the second would be answered from the first
    // one's cache row.
    auto found = world.search("threshold " + std::to_string(n++));
    ASSERT_TRUE(found) << found.error().message;
    const auto results = read_results(*found);
    ASSERT_EQ(results.size(), 2u);
    if (c.crawled) {
      EXPECT_EQ(world.pages.requests().size(), before + 2);
      // Byte 2000 is the first half of an "é", so the cut steps back to the 1999 ASCII bytes.
      EXPECT_EQ(results[0].snippet, long_text.substr(0, 1999));
      // The script's source is left out, the menu's link texts are kept, and the pieces are joined
      // by single spaces.
      EXPECT_EQ(results[1].snippet, "Home Docs Body");
      const auto seen = world.pages.requests().back();
      EXPECT_EQ(seen.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) KESTRO/1.0");
    } else {
      EXPECT_EQ(world.pages.requests().size(), before);
      EXPECT_EQ(results[0].snippet, std::string(300, 'x'));
    }
  }
  // A 404 page's text is a page text like any other; only the first two
  // pages are crawled.
  world.clock.advance(12s);
  world.answer({{"N", world.pages.url("/missing"), "short"}, {"M", url_menu, "m"}, {"L", url_long, "third"}});
  auto missing = world.search("missing page");
  ASSERT_TRUE(missing) << missing.error().message;
  const auto three = read_results(*missing);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].snippet, "Not here");
  EXPECT_EQ(three[1].snippet, "Home Docs Body");
  EXPECT_EQ(three[2].snippet, "third");

  EXPECT_EQ(cut_on_char_boundary("abc", 3), "abc");
  // The three-byte limit splits the two-byte letter, so the cut backs up one byte. In the next
  // line it has to back up two, because the first two bytes of a three-byte character fit.
  EXPECT_EQ(cut_on_char_boundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_on_char_boundary("a\xE2\x82\xAC", 3), "a");
}

// When the provider uses up the time, the search still succeeds with the provider's own snippets.
// It writes no row, since a cached one would keep serving the short snippets until it expired.
TEST(CachedWebSearch, SlowProvidersLeaveTheCrawlAbandonedAndNothingCached) {
  World world;
  auto gate = std::make_shared<kestro::testing::Gate>();
  FakeResponse held = FakeResponse::json(
      brave_reply({{"A", world.pages.url("/a"), "short a"}, {"B", world.pages.url("/b"), "short b"}}));
  // Brave's reply stays held until the gate is released, so the clock can be moved while the
  // search is waiting for it.
  held.hold = gate;
  world.brave.route("GET", "/res/v1/web/search", held);
  world.pages.route("GET", "/a", FakeResponse::text(page("page a")));
  log::CaptureScope capture;

  std::promise<Result<std::string>> answer;
  // The form with a callback is needed here: the test thread has to advance the clock and open the
  // gate while the search runs.
  cached_web_search(
      world.runtime, *world.pool, world.client, "slow", CancelToken(),
      [&](Result<std::string> r) { answer.set_value(std::move(r)); }, world.seam());
  // Wait until Brave has the request before moving the clock; otherwise the 7 s could pass before
  // the search had begun its wait.
  world.brave.wait_for_requests(1);
  world.clock.advance(7s);
  gate->release();
  auto found = answer.get_future().get();
  ASSERT_TRUE(found) << found.error().message;
  const auto results = read_results(*found);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].snippet, "short a");
  EXPECT_EQ(results[1].snippet, "short b");
  EXPECT_TRUE(world.pages.requests().empty());
  EXPECT_FALSE(world.cell("query_text", "slow"));
  // One line for each of the two pages.
  EXPECT_EQ(occurrences(capture.sink().text(), "[web_search] crawl abandoned at the deadline after"), 2u);
}

// Unlike a missed deadline, a crawl skipped for the quota does not keep the answer out of the
// cache.
TEST(CachedWebSearch, ASearchSoonAfterAnotherSkipsTheCrawlOnTheScrapeQuotaAndIsCached) {
  World world;
  world.pages.route("GET", "/p", FakeResponse::text(page("page text")));
  world.answer({{"A", world.pages.url("/p"), "a"}, {"B", world.pages.url("/p"), "b"}});
  ASSERT_TRUE(world.search("first"));
  // Both results name the same page and it is fetched twice, once for each result.
  EXPECT_EQ(world.pages.requests().size(), 2u);

  // Three seconds are enough for the search quota but not for the scrape quota, so the provider
  // answers and the crawl is skipped.
  world.clock.advance(3s);
  log::CaptureScope capture;
  auto second = world.search("second");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(world.pages.requests().size(), 2u);
  EXPECT_EQ(read_results(*second).at(0).snippet, "a");
  EXPECT_EQ(occurrences(capture.sink().text(), std::string(kScrapeQuotaExhausted)), 2u);
  EXPECT_EQ(world.cell("results_json", "second"), *second);
}

TEST(CachedWebSearch, TheCrawlReachesOnlyPublicWebAddresses) {
  World world;
  FakeHttpServer outside;  // listening on loopback, not opened for the crawl
  outside.route("GET", "/", FakeResponse::text(page("inside")));
  FakeHttpServer target;
  target.route("GET", "/", FakeResponse::text(page("redirected")));
  FakeResponse moved = FakeResponse::text("", 302);
  // The page itself is on the admitted port but its redirect leads to a port that is not, so
  // following it needs a second address check.
  moved.headers.emplace_back("Location", target.url("/"));
  world.pages.route("GET", "/moved", moved);
  world.pages.route("GET", "/huge", FakeResponse::text(page(std::string(100 * 1024 * 1024, 'h'))));
  log::CaptureScope capture;

  // Only two pages are crawled per search, so the six addresses are spread over three searches.
  const std::vector<std::pair<std::string, std::string>> pairs[] = {
      {{"file:///etc/passwd", "s1"}, {"http://169.254.169.254/latest/meta-data/", "s2"}},
      {{outside.url("/"), "s3"}, {"http://intranet.test/", "s4"}},
      {{world.pages.url("/moved"), "s5"}, {world.pages.url("/huge"), "s6"}},
  };
  std::vector<WebSearchResult> last;
  int n = 0;
  for (const auto& pair : pairs) {
    world.clock.advance(12s);
    world.answer({{"one", pair[0].first, pair[0].second}, {"two", pair[1].first, pair[1].second}});
    auto found = world.search("refused " + std::to_string(n++));
    ASSERT_TRUE(found) << found.error().message;
    last = read_results(*found);
    // `n` was already raised above, so it is 1 and 2 in the first two rounds and 3 in the last.
    // The last round is checked after the loop, because its huge page does replace the snippet.
    if (n < 3) {
      EXPECT_EQ(last.at(0).snippet, pair[0].second);
      EXPECT_EQ(last.at(1).snippet, pair[1].second);
    }
  }
  // The servers' own records show that no request arrived, which an unchanged snippet alone would
  // not prove.
  EXPECT_TRUE(outside.requests().empty());
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(last.at(0).snippet, "s5");
  // The huge page is read up to the limit; its text starts the snippet.
  EXPECT_EQ(last.at(1).snippet, std::string(kCrawlTextBytes, 'h'));
  const std::string logged = capture.sink().text();
  for (const char* text :
       {"crawl refused: only http and https pages are fetched",
        "crawl refused: 169.254.169.254 is not a public address", "crawl refused: 127.0.0.1 is not a public address",
        "crawl refused: 10.0.0.1 is not a public address"}) {
    EXPECT_NE(logged.find(text), std::string::npos) << text;
  }
}

TEST(CachedWebSearch, PublicAddresses) {
  // Public addresses, also inside the IPv6 forms that carry one.
  for (const char* address :
       {"93.184.216.34", "8.8.8.8", "1.1.1.1", "172.32.0.1", "100.63.255.255", "100.128.0.1", "192.0.1.1",
        "198.17.255.255", "198.20.0.1", "223.255.255.254", "2606:4700::1111", "2a00:1450:4001::200e",
        "::ffff:93.184.216.34", "64:ff9b::808:808", "2002:5db8:d822::1", "2001:200::1"}) {
    EXPECT_TRUE(is_public_address(address)) << address;
  }
  // One address of every block of the special-purpose registries, and the
  // private ones inside every IPv6 form that carries an IPv4 address.
  for (const char* address :
       {"0.0.0.0", "0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.254", "127.0.0.1", "127.8.9.1", "169.254.169.254",
        "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.0.170", "192.0.2.1", "192.31.196.1", "192.52.193.1",
        "192.88.99.1", "192.168.1.1", "192.175.48.1", "198.18.0.1", "198.19.255.255", "198.51.100.7", "203.0.113.9",
        "224.0.0.1", "239.1.1.1", "240.0.0.1", "255.255.255.255",
        // IPv6 blocks
        "::", "::1", "::7f00:1", "::808:808", "64:ff9b:1::a00:1", "100::1", "2001::1", "2001:0:4136:e378::1",
        "2001:2::1", "2001:db8::1", "2620:4f:8000::1", "3fff::1", "5f00::1", "fc00::1", "fd12::1", "fec0::1", "fe80::1",
        "ff02::1", "4000::1",
        // IPv4 inside IPv6
        "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:100.64.0.1", "::ffff:198.51.100.1", "64:ff9b::7f00:1",
        "64:ff9b::a9fe:a9fe", "64:ff9b::c000:201", "2002:7f00:1::1", "2002:c0a8:101::1",
        "2002:a00:1::", "2002:cb00:7101::1",
        // not an address
        "not an address", "", "1.2.3", "::ffff:1.2.3.4.5"}) {
    EXPECT_FALSE(is_public_address(address)) << address;
  }
}

TEST(CachedWebSearch, TheSearchHoldsTheClientLockToTheEnd) {
  World world;
  world.answer({{"T", "https://t.example/", std::string(500, 'x')}});
  // The test holds the lock first, so that the search and then the probe below line up behind it
  // in a known order.
  auto lease = world.client->lock_blocking(world.runtime);
  ASSERT_TRUE(lease);
  std::promise<Result<std::string>> answer;
  cached_web_search(
      world.runtime, *world.pool, world.client, "locked", CancelToken(),
      [&](Result<std::string> r) { answer.set_value(std::move(r)); }, world.seam());
  auto future = answer.get_future();
  // The next in line gets the lock only once the search has answered.
  std::promise<bool> answered_first;
  // Must be queued after the search. It receives the lock when the search lets go, and records
  // whether the answer was already there at that moment.
  world.client->lock(world.runtime, [&](web_search::SharedWebSearchClient::Lease) {
    answered_first.set_value(future.wait_for(0s) == std::future_status::ready);
  });
  // While the test holds the lock, the search has neither answered nor asked the provider.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(world.brave.requests().empty());
  lease.reset();
  EXPECT_TRUE(answered_first.get_future().get());
  ASSERT_TRUE(future.get());

  // An abandoned search answers and writes nothing.
  world.clock.advance(3s);
  CancelToken cancel;
  // Cancelled before the call, so the search has to notice a token that is already set.
  cancel.cancel();
  auto abandoned =
      cached_web_search_blocking(world.runtime, *world.pool, world.client, "dropped", cancel, world.seam());
  EXPECT_FALSE(abandoned);
  EXPECT_FALSE(world.cell("query_text", "dropped"));
}

}  // namespace
}  // namespace kestro::query
