#include "query/orchestrator/cached_web_search.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/blake3.h"
#include "base/json/record.h"
#include "base/log.h"
#include "core/web-search/duckduckgo.h"

namespace kestro::query {
namespace {

using namespace std::chrono_literals;
using web_search::WebSearchResult;
using Results = std::vector<WebSearchResult>;
using Lease = web_search::SharedWebSearchClient::Lease;

constexpr Duration kCrawlDeadline = 6s;
constexpr Duration kPageTimeout = 15s;
constexpr std::size_t kCrawlThreshold = 399;
constexpr std::size_t kCrawlPages = 2;
constexpr std::string_view kCrawlUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) KESTRO/1.0";
constexpr std::string_view kSearchCancelled = "web search cancelled";

constexpr std::string_view kReadCacheSql =
    "SELECT results_json FROM web_search_cache WHERE query_hash = ?1 AND expires_at > datetime('now') "
    "AND length(results_json) > 4";
// A repeated search keeps the query text of the first.
constexpr std::string_view kWriteCacheSql =
    "INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
    "VALUES (?1, ?2, ?3, datetime('now', '+24 hours')) "
    "ON CONFLICT(query_hash) DO UPDATE SET results_json = excluded.results_json, "
    "expires_at = excluded.expires_at, created_at = CURRENT_TIMESTAMP";

Result<std::optional<std::string>> read_cached(const db::DbPool& pool, const std::string& hash) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kReadCacheSql, hash));
  if (!row) return std::optional<std::string>();
  KESTRO_TRY(std::string json, row->text("results_json"));
  return std::optional<std::string>(std::move(json));
}

Status write_cached(const db::DbPool& pool, const std::string& hash, const std::string& query,
                    const std::string& json) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection->execute(kWriteCacheSql, hash, query, json));
  return ok();
}

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool web_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && ascii::equals_ignoring_case(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

// One page's crawl outcome.
struct CrawlOutcome {
  enum class Kind { kNothing, kText, kFailed, kAbandoned } kind = Kind::kNothing;
  std::string text;
};

// The crawl of the first pages, all under one deadline.
struct Crawl {
  Runtime& runtime;
  const Clock& clock;
  CancelToken stop;  // the deadline or the caller
  std::atomic<bool> deadline_passed{false};
  std::mutex mu;
  std::size_t pending = 0;
  std::vector<CrawlOutcome> outcomes;
  std::function<void(std::vector<CrawlOutcome>)> done;
  TimerId timer = 0;

  Crawl(Runtime& r, const Clock& c) : runtime(r), clock(c) {}

  void complete(std::size_t index, CrawlOutcome outcome, SteadyTime started) {
    const std::int64_t ms = millis(clock.steady_now() - started);
    switch (outcome.kind) {
      case CrawlOutcome::Kind::kText:
        log::info(kOrchestratorLogTarget, "[web_search] crawl {} ms ({} chars)", ms, outcome.text.size());
        break;
      case CrawlOutcome::Kind::kFailed:
        log::info(kOrchestratorLogTarget, "[web_search] crawl failed after {} ms: {}", ms, outcome.text);
        break;
      case CrawlOutcome::Kind::kAbandoned:
        log::warn(kOrchestratorLogTarget,
                  "[web_search] crawl abandoned at the deadline after {} ms - keeping the snippet", ms);
        break;
      case CrawlOutcome::Kind::kNothing:
        break;
    }
    std::function<void(std::vector<CrawlOutcome>)> deliver;
    {
      std::lock_guard lock(mu);
      outcomes[index] = std::move(outcome);
      if (--pending != 0) return;
      deliver = std::move(done);
    }
    if (timer != 0) runtime.cancel_timer(timer);
    deliver(std::move(outcomes));
  }
};

// The downloaded part of a page.
struct PageBytes {
  std::optional<net::HttpResponse> head;
  std::string body;
};

void crawl_page_text(const web_search::WebSearchClient& client, const std::string& url, const CrawlSeam& seam,
                     const std::shared_ptr<Crawl>& crawl, std::size_t index) {
  const SteadyTime started = crawl->clock.steady_now();
  if (!client.scrape_quota->check(started)) {
    crawl->complete(index, {CrawlOutcome::Kind::kFailed, std::string(kScrapeQuotaExhausted)}, started);
    return;
  }
  if (crawl->deadline_passed.load() || crawl->stop.cancelled()) {
    crawl->complete(index, {CrawlOutcome::Kind::kAbandoned, {}}, started);
    return;
  }
  if (!web_address(url)) {
    crawl->complete(index, {CrawlOutcome::Kind::kFailed, "crawl refused: only http and https pages are fetched"},
                    started);
    return;
  }
  net::HttpRequest request = net::get(url, kPageTimeout);
  request.headers.emplace_back("User-Agent", std::string(kCrawlUserAgent));
  request.cancel = crawl->stop;
  request.direct = true;
  request.resolve = seam.resolve;
  request.max_body_bytes = kCrawlMaxPageBytes;
  request.admit_address = [admit = seam.admit](std::string_view address, int port) -> Status {
    if (is_public_address(address) || (admit && admit(address, port))) return ok();
    return fail(fmt::format("crawl refused: {} is not a public address", address));
  };
  auto page = std::make_shared<PageBytes>();
  request.on_chunk = [page](const net::HttpResponse& head, std::string_view chunk) {
    if (!page->head) page->head = head;
    page->body.append(chunk);
    return true;
  };
  client.http_client->send(std::move(request), [crawl, index, page, started](Result<net::HttpResponse> reply) {
    // A page longer than the limit is read as far as the limit.
    const bool cut = !reply && net::failure_kind(reply.error()) == net::FailureKind::kBodyTooLong;
    if (!reply && !cut) {
      if (crawl->deadline_passed.load()) {
        crawl->complete(index, {CrawlOutcome::Kind::kAbandoned, {}}, started);
      } else {
        crawl->complete(index, {CrawlOutcome::Kind::kFailed, reply.error().message}, started);
      }
      return;
    }
    net::HttpResponse head = reply ? std::move(*reply) : page->head.value_or(net::HttpResponse{});
    // Parsing is no work for the network thread.
    const bool posted = crawl->runtime.post([crawl, index, page, started, head = std::move(head)] {
      auto parsed = web_search::HtmlPage::parse(web_search::reply_text(head, page->body));
      if (!parsed) {
        crawl->complete(index, {CrawlOutcome::Kind::kFailed, parsed.error().message}, started);
        return;
      }
      crawl->complete(index, {CrawlOutcome::Kind::kText, parsed->visible_text()}, started);
    });
    (void)posted;
  });
}

// The whole search, from the lock to the answer.
struct Search : std::enable_shared_from_this<Search> {
  Runtime& runtime;
  db::DbPool pool;
  std::string query;
  std::string hash;
  CancelToken cancel;
  WebSearchDone done;
  CrawlSeam seam;
  std::optional<Lease> lease;
  SteadyTime started{};

  Search(Runtime& r, db::DbPool p, std::string q, CancelToken c, WebSearchDone d, CrawlSeam s)
      : runtime(r),
        pool(std::move(p)),
        query(std::move(q)),
        hash(blake3_hex(query)),
        cancel(std::move(c)),
        done(std::move(d)),
        seam(std::move(s)) {}

  // Answers, then lets the next holder of the lock in.
  void finish(Result<std::string> answer) {
    auto deliver = std::move(done);
    if (deliver) deliver(std::move(answer));
    lease.reset();
  }

  bool abandoned() {
    if (!cancel.cancelled()) return false;
    finish(fail(std::string(kSearchCancelled)));
    return true;
  }

  void start(Lease held) {
    lease = std::move(held);
    if (abandoned()) return;
    auto self = shared_from_this();
    runtime.spawn_blocking(
        [p = pool, h = hash] { return read_cached(p, h); },
        [self](Result<std::optional<std::string>> cached) { self->after_cache_read(std::move(cached)); });
  }

  void after_cache_read(Result<std::optional<std::string>> cached) {
    if (abandoned()) return;
    // A failed read counts as a miss.
    if (cached && *cached) {
      log::debug(web_search::kLogTarget, "[web_search] cache hit: {}", query.size());
      finish(std::move(**cached));
      return;
    }
    started = runtime.clock().steady_now();
    auto self = shared_from_this();
    web_search::search_web_providers(lease->client(), query, cancel, [self](Result<Results> found) {
      self->runtime.post([self, found = std::move(found)]() mutable { self->after_providers(std::move(found)); });
    });
  }

  void after_providers(Result<Results> found) {
    if (abandoned()) return;
    if (!found) {
      const std::string& text = found.error().message;
      finish(fail(text.find(web_search::kRateLimitMarker) != std::string::npos ? text : "WEB_SEARCH_ERR: " + text));
      return;
    }
    Results results = std::move(*found);
    log::info(kOrchestratorLogTarget, "[web_search] providers {} ms, {} result(s)",
              millis(runtime.clock().steady_now() - started), results.size());
    if (!results.empty()) {
      std::size_t total = 0;
      for (const auto& r : results) total += r.snippet.size();
      if (total / results.size() > kCrawlThreshold) {
        store(std::move(results), /*cache=*/true);
        return;
      }
    }
    deep_crawl(std::move(results));
  }

  void deep_crawl(Results results) {
    const std::size_t pages = std::min(results.size(), kCrawlPages);
    if (pages == 0) {
      store(std::move(results), true);
      return;
    }
    auto crawl = std::make_shared<Crawl>(runtime, runtime.clock());
    crawl->pending = pages;
    crawl->outcomes.resize(pages);
    auto self = shared_from_this();
    auto shared_results = std::make_shared<Results>(std::move(results));
    const std::uint64_t registration = cancel.on_cancel([stop = crawl->stop] { stop.cancel(); });
    crawl->done = [self, shared_results, registration](std::vector<CrawlOutcome> outcomes) {
      self->cancel.forget(registration);
      self->runtime.post([self, shared_results, outcomes = std::move(outcomes)] {
        bool cache = true;
        Results& enriched = *shared_results;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          switch (outcomes[i].kind) {
            case CrawlOutcome::Kind::kText:
              enriched[i].snippet = std::string(cut_on_char_boundary(outcomes[i].text, kCrawlTextBytes));
              break;
            case CrawlOutcome::Kind::kAbandoned:
              cache = false;
              break;
            default:
              break;
          }
        }
        self->store(std::move(enriched), cache);
      });
    };
    const Duration left = started + kCrawlDeadline - runtime.clock().steady_now();
    if (left <= Duration::zero()) {
      crawl->deadline_passed = true;
    } else {
      crawl->timer = runtime.call_after(left, [crawl] {
        crawl->deadline_passed = true;
        crawl->stop.cancel();
      });
    }
    for (std::size_t i = 0; i < pages; ++i) {
      crawl_page_text(lease->client(), (*shared_results)[i].url, seam, crawl, i);
    }
  }

  void store(Results results, bool cache) {
    if (abandoned()) return;
    if (results.empty()) {
      finish(fail("WEB_SEARCH_ERR: all providers returned no results"));
      return;
    }
    std::string json = json::write(results);
    if (!cache) {
      finish(std::move(json));
      return;
    }
    auto self = shared_from_this();
    runtime.spawn_blocking(
        [self, json]() -> Status {
          if (self->cancel.cancelled()) return fail(std::string(kSearchCancelled));
          return write_cached(self->pool, self->hash, self->query, json);
        },
        [self, json](Status written) mutable {
          // A failed write still answers.
          (void)written;
          if (self->abandoned()) return;
          self->finish(std::move(json));
        });
  }
};

}  // namespace

void cached_web_search(Runtime& runtime, db::DbPool pool, std::shared_ptr<web_search::SharedWebSearchClient> client,
                       std::string query, CancelToken cancel, WebSearchDone done, CrawlSeam seam) {
  auto search = std::make_shared<Search>(runtime, std::move(pool), std::move(query), std::move(cancel), std::move(done),
                                         std::move(seam));
  client->lock(runtime, [search](Lease lease) { search->start(std::move(lease)); });
}

Result<std::string> cached_web_search_blocking(Runtime& runtime, db::DbPool pool,
                                               std::shared_ptr<web_search::SharedWebSearchClient> client,
                                               std::string query, CancelToken cancel, CrawlSeam seam) {
  expect_may_block("the web search");
  // Answers kRuntimeStopped when the runtime drops the search unfinished.
  struct Slot {
    std::promise<Result<std::string>> promise;
    bool set = false;
    ~Slot() {
      if (!set) promise.set_value(fail(kRuntimeStopped));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  cached_web_search(
      runtime, std::move(pool), std::move(client), std::move(query), std::move(cancel),
      [slot](Result<std::string> r) {
        slot->set = true;
        slot->promise.set_value(std::move(r));
      },
      std::move(seam));
  slot.reset();
  return future.get();
}

bool is_public_address(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  in_addr v4{};
  std::uint8_t b[4] = {};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(b, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const std::uint8_t* a = v6.s6_addr;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMappedPrefix, 12) == 0) {
      std::memcpy(b, a + 12, 4);
    } else {
      static constexpr std::uint8_t kZero[16] = {};
      if (std::memcmp(a, kZero, 16) == 0) return false;                // ::
      if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return false;  // ::1
      if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;         // fe80::/10
      if ((a[0] & 0xfe) == 0xfc) return false;                         // fc00::/7
      if (a[0] == 0xff) return false;                                  // ff00::/8
      return true;
    }
  } else {
    return false;
  }
  if (b[0] == 0 || b[0] == 127 || b[0] == 10) return false;  // 0/8, loopback, 10/8
  if (b[0] == 169 && b[1] == 254) return false;              // link-local
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;      // 172.16/12
  if (b[0] == 192 && b[1] == 168) return false;              // 192.168/16
  if (b[0] >= 224 && b[0] <= 239) return false;              // multicast
  return true;
}

std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace kestro::query
