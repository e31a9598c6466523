/*
 * Answers a web search from a database cache or, on a miss, from the search providers, and
 * replaces short snippets with the text of the first pages found. A Search takes the shared
 * client's lease, keeps itself alive through the callbacks of each stage, and releases the lease
 * once finish has delivered the answer. Page downloads report to one Crawl, whose last completion
 * hands the outcomes back to the Search. Downloads may connect only to addresses that the block
 * table judges public or that the caller's seam admits. Cancellation is tested between stages, and
 * a page lost to the deadline keeps the answer out of the cache.
 */
#include "query/orchestrator/cached_web_search.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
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

// Counted from the start of the provider search, not of the crawl: providers that take 2 s leave 4
// s for the pages.
constexpr Duration kCrawlDeadline = 6s;
constexpr Duration kPageTimeout = 15s;
// Compared with the average snippet size in bytes, by whole-number division, so an average of 400
// is the least that skips the crawl.
constexpr std::size_t kCrawlThreshold = 399;
constexpr std::size_t kCrawlPages = 2;
constexpr std::string_view kCrawlUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) KESTRO/1.0";
constexpr std::string_view kSearchCancelled = "web search cancelled";

// The length test makes a stored "[]" or "null" count as a miss, so an empty result is not served
// until its row expires.
constexpr std::string_view kReadCacheSql =
    "SELECT results_json FROM web_search_cache WHERE query_hash = ?1 AND expires_at > datetime('now') "
    "AND length(results_json) > 4";
// A repeated search keeps the query text of the first.
constexpr std::string_view kWriteCacheSql =
    "INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
    "VALUES (?1, ?2, ?3, datetime('now', '+24 hours')) "
    "ON CONFLICT(query_hash) DO UPDATE SET results_json = excluded.results_json, "
    "expires_at = excluded.expires_at, created_at = CURRENT_TIMESTAMP";

// Keeps three results apart: an error when the database fails, an empty optional when no live row
// exists, and the stored JSON otherwise.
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
  // With kText, `text` holds the visible page text; with kFailed it holds the error message, which
  // is logged and does not reach the results.
  enum class Kind { kNothing, kText, kFailed, kAbandoned } kind = Kind::kNothing;
  std::string text;
};

// The crawl of the first pages, all under one deadline.
struct Crawl {
  Runtime& runtime;
  const Clock& clock;
  // Cancelling this token stops the page requests, whichever side asked for it. deadline_passed is
  // kept separately because the token alone cannot tell a timeout from the caller giving up.
  CancelToken stop;  // the deadline or the caller
  std::atomic<bool> deadline_passed{false};
  std::mutex mu;
  // Pages still without an outcome. It is set to the full page count before the first request, so
  // a page that fails at once cannot end the crawl while others have yet to start.
  std::size_t pending = 0;
  std::vector<CrawlOutcome> outcomes;
  std::function<void(std::vector<CrawlOutcome>)> done;
  TimerId timer = 0;

  Crawl(Runtime& r, const Clock& c) : runtime(r), clock(c) {}

  // Must be called once for each page index: a second call for the same page would bring pending
  // to zero too early. May run on different threads, so the outcomes and the count change under
  // the lock.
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
    // The callback is taken under the lock but called after it is released, so it does not run
    // with mu held. Reading outcomes unlocked is fine by then, since the last page has reported
    // and nobody else writes to them.
    std::function<void(std::vector<CrawlOutcome>)> deliver;
    {
      std::lock_guard lock(mu);
      outcomes[index] = std::move(outcome);
      if (--pending != 0) return;
      deliver = std::move(done);
    }
    // Zero means no timer was armed because the time was already used up. The timer is set before
    // any page starts, so it can be read here without the lock.
    if (timer != 0) runtime.cancel_timer(timer);
    deliver(std::move(outcomes));
  }
};

// The downloaded part of a page.
struct PageBytes {
  // Kept from the first chunk, because a download stopped at the size limit ends as an error that
  // carries no response head.
  std::optional<net::HttpResponse> head;
  std::string body;
};

// Starts one page and returns without waiting for the download. Quota, deadline, cancellation and
// scheme are tested before a request is built, and each refusal completes the page on the spot, so
// complete may run inside this call.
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
  // Judges the address it is given rather than the host name in the url, so a harmless-looking
  // name that leads to a private address is refused. The seam's admit can only widen the rule: it
  // is asked when the address is not public, and without it only public addresses pass.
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
      // The timer cancels the running requests, which then arrive here as failures. The flag turns
      // these into kAbandoned, which blocks caching, while an ordinary network error stays
      // kFailed.
      if (crawl->deadline_passed.load()) {
        crawl->complete(index, {CrawlOutcome::Kind::kAbandoned, {}}, started);
      } else {
        crawl->complete(index, {CrawlOutcome::Kind::kFailed, reply.error().message}, started);
      }
      return;
    }
    // After a cut download the head comes from the first chunk, or is an empty response if no
    // chunk was delivered. The body is in page in both cases.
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
  // Declared after query on purpose: members are initialised in declaration order, and this one
  // hashes the query member because the constructor's parameter has been moved from by then.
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
    // The callback runs while the lease is still held. A callback that waited here for another
    // search on the same client would wait for a lease that is released only after it returns.
    auto deliver = std::move(done);
    if (deliver) deliver(std::move(answer));
    lease.reset();
  }

  // Delivers the cancellation answer itself, so a stage that gets true must return at once without
  // calling finish.
  bool abandoned() {
    if (!cancel.cancelled()) return false;
    finish(fail(std::string(kSearchCancelled)));
    return true;
  }

  // Time may have passed while waiting for the lease, so cancellation is tested before the
  // database is touched. The blocking read gets its own copies of the pool and the hash.
  void start(Lease held) {
    lease = std::move(held);
    if (abandoned()) return;
    auto self = shared_from_this();
    runtime.spawn_blocking(
        [p = pool, h = hash] { return read_cached(p, h); },
        [self](Result<std::optional<std::string>> cached) { self->after_cache_read(std::move(cached)); });
  }

  // A hit is delivered as the stored JSON text, without parsing it, and ends the search before any
  // provider is asked.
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
      // Moves the reply from the providers' callback onto the runtime, so that the following
      // stages do not run inside that callback.
      self->runtime.post([self, found = std::move(found)]() mutable { self->after_providers(std::move(found)); });
    });
  }

  void after_providers(Result<Results> found) {
    if (abandoned()) return;
    if (!found) {
      const std::string& text = found.error().message;
      // A message with the rate-limit marker goes out word for word, without the general error
      // prefix that other provider failures get.
      finish(fail(text.find(web_search::kRateLimitMarker) != std::string::npos ? text : "WEB_SEARCH_ERR: " + text));
      return;
    }
    Results results = std::move(*found);
    log::info(kOrchestratorLogTarget, "[web_search] providers {} ms, {} result(s)",
              millis(runtime.clock().steady_now() - started), results.size());
    if (!results.empty()) {
      // Snippets of 300 and 500 bytes average 400, which is above 399, so the results are stored
      // as they are. With 300 and 400 the average is 350 and the pages are crawled.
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
    // No results means no page to wait for, and no completion would ever call done. store turns
    // the empty list into the error answer.
    if (pages == 0) {
      store(std::move(results), true);
      return;
    }
    auto crawl = std::make_shared<Crawl>(runtime, runtime.clock());
    crawl->pending = pages;
    crawl->outcomes.resize(pages);
    auto self = shared_from_this();
    auto shared_results = std::make_shared<Results>(std::move(results));
    // Passes the caller's cancellation on to the page requests. The registration is removed again
    // once the last page has reported.
    const std::uint64_t registration = cancel.on_cancel([stop = crawl->stop] { stop.cancel(); });
    crawl->done = [self, shared_results, registration](std::vector<CrawlOutcome> outcomes) {
      self->cancel.forget(registration);
      // The last completion can come from a network callback or from inside crawl_page_text, so
      // the results are rewritten in a task of their own.
      self->runtime.post([self, shared_results, outcomes = std::move(outcomes)] {
        bool cache = true;
        Results& enriched = *shared_results;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          switch (outcomes[i].kind) {
            case CrawlOutcome::Kind::kText:
              // Outcome i belongs to result i, as both follow the order of the first results.
              // Results without page text keep the provider's snippet.
              enriched[i].snippet = std::string(cut_on_char_boundary(outcomes[i].text, kCrawlTextBytes));
              break;
            case CrawlOutcome::Kind::kAbandoned:
              // One abandoned page is enough to skip the cache, so a later search can try again
              // instead of getting the thin answer for a day. A page that failed for another
              // reason does not prevent caching.
              cache = false;
              break;
            default:
              break;
          }
        }
        self->store(std::move(enriched), cache);
      });
    };
    // If the providers took 6.5 s, this is -0.5 s: no timer is armed, the flag is set at once, and
    // crawl_page_text gives up on the pages before sending a request.
    const Duration left = started + kCrawlDeadline - runtime.clock().steady_now();
    if (left <= Duration::zero()) {
      crawl->deadline_passed = true;
    } else {
      crawl->timer = runtime.call_after(left, [crawl] {
        // The flag is set before the token is cancelled, because the failures caused by cancelling
        // read it to tell a deadline from a network error.
        crawl->deadline_passed = true;
        crawl->stop.cancel();
      });
    }
    for (std::size_t i = 0; i < pages; ++i) {
      crawl_page_text(lease->client(), (*shared_results)[i].url, seam, crawl, i);
    }
  }

  // Last stage for every list of results, crawled or not. An empty list becomes an error here and
  // is not cached.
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
          // Tested again because the task may have waited for a thread; a search cancelled
          // meanwhile writes nothing. The JSON is copied into both functions, since one stores it
          // and the other delivers it.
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

// The lock callback holds the only reference to the Search when this returns or the callback
// starts. From then on each stage passes a shared pointer to the next, so dropping a pending
// callback also destroys the Search and its done function.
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
    // Runs when the last holder lets go of the slot. If the search was dropped without an answer,
    // this is what wakes the waiting caller.
    ~Slot() {
      if (!set) promise.set_value(fail(kRuntimeStopped));
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  cached_web_search(
      runtime, std::move(pool), std::move(client), std::move(query), std::move(cancel),
      [slot](Result<std::string> r) {
        // Set before the promise so that the destructor does not answer a second time, which would
        // throw.
        slot->set = true;
        slot->promise.set_value(std::move(r));
      },
      std::move(seam));
  // Gives up the local reference, leaving the callback as the only owner. If it were kept, a
  // dropped search would not destroy the slot and get() would wait forever. The future stays valid
  // without the slot.
  slot.reset();
  return future.get();
}

namespace {

// An address block and what the crawl does with it.
enum class BlockRule : std::uint8_t {
  kRefuse,         // never connect
  kEmbedsV4At12,   // judged by the IPv4 address in its last four bytes
  kEmbedsV4At2,    // judged by the IPv4 address in bytes 2 to 5 (6to4)
  kGlobalUnicast,  // the only IPv6 block outside which nothing is public
};

struct AddressBlock {
  // The network is kept as text and parsed on each check; bits is the number of leading bits that
  // must agree.
  std::string_view network;
  int bits;
  BlockRule rule;
};

// The special-purpose address registries of IPv4 and IPv6 (and the multicast
// and reserved blocks), first match wins. Addresses that carry an IPv4
// address inside IPv6 are judged by that address; everything else listed is
// refused, and an IPv6 address outside global unicast is never public.
constexpr AddressBlock kAddressBlocks[] = {
    {"0.0.0.0", 8, BlockRule::kRefuse},            // "this network"
    {"10.0.0.0", 8, BlockRule::kRefuse},           // private
    {"100.64.0.0", 10, BlockRule::kRefuse},        // shared address space (carrier NAT)
    {"127.0.0.0", 8, BlockRule::kRefuse},          // loopback
    {"169.254.0.0", 16, BlockRule::kRefuse},       // link-local
    {"172.16.0.0", 12, BlockRule::kRefuse},        // private
    {"192.0.0.0", 24, BlockRule::kRefuse},         // IETF protocol assignments
    {"192.0.2.0", 24, BlockRule::kRefuse},         // documentation
    {"192.31.196.0", 24, BlockRule::kRefuse},      // AS112
    {"192.52.193.0", 24, BlockRule::kRefuse},      // AMT
    {"192.88.99.0", 24, BlockRule::kRefuse},       // 6to4 relay anycast
    {"192.168.0.0", 16, BlockRule::kRefuse},       // private
    {"192.175.48.0", 24, BlockRule::kRefuse},      // AS112 direct delegation
    {"198.18.0.0", 15, BlockRule::kRefuse},        // benchmarking
    {"198.51.100.0", 24, BlockRule::kRefuse},      // documentation
    {"203.0.113.0", 24, BlockRule::kRefuse},       // documentation
    {"224.0.0.0", 4, BlockRule::kRefuse},          // multicast
    {"240.0.0.0", 4, BlockRule::kRefuse},          // reserved, and the broadcast address
    {"::ffff:0:0", 96, BlockRule::kEmbedsV4At12},  // IPv4-mapped
    {"64:ff9b::", 96, BlockRule::kEmbedsV4At12},   // NAT64 well-known prefix
    {"2002::", 16, BlockRule::kEmbedsV4At2},       // 6to4
    {"2001::", 23, BlockRule::kRefuse},            // IETF protocol assignments, Teredo among them
    {"2001:db8::", 32, BlockRule::kRefuse},        // documentation
    {"2620:4f:8000::", 48, BlockRule::kRefuse},    // AS112
    {"3fff::", 20, BlockRule::kRefuse},            // documentation
    {"2000::", 3, BlockRule::kGlobalUnicast},      // the rest of global unicast is public
    // Outside global unicast: ::, ::1, IPv4-compatible ::/96, NAT64 local-use
    // 64:ff9b:1::/48, discard 100::/64, SRv6 5f00::/16, unique-local fc00::/7,
    // site-local fec0::/10, link-local fe80::/10, multicast ff00::/8, ...
};

// An IPv4 address fills the first four bytes and leaves the rest zero; an IPv6 address fills all
// sixteen. Bytes are in network order, so a prefix can be compared from the front.
struct CrawlAddress {
  int family = 0;
  std::uint8_t bytes[16] = {};
};

// The copy supplies the terminating zero inet_pton needs. Host names and shortened IPv4 forms with
// fewer than four parts are not accepted and give nothing.
std::optional<CrawlAddress> parse_crawl_address(std::string_view text) {
  const std::string copy(text);
  CrawlAddress out;
  if (inet_pton(AF_INET, copy.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return out;
}

// Whole bytes are compared first, then the remaining bits under a mask. For the /12 private block
// that is one byte and 4 bits with mask 0xf0: a second byte of 20 gives 16 and matches, while 32
// stays 32 and does not.
bool in_address_block(const CrawlAddress& address, const CrawlAddress& network, int bits) {
  if (address.family != network.family) return false;
  const int whole = bits / 8;
  if (std::memcmp(address.bytes, network.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Besides saving work, this keeps a prefix of all 128 bits from reading past the sixteenth byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

// Blocks are tried in table order, so the wide global-unicast entry has to stay behind the
// narrower IPv6 blocks inside it, or those would never be reached. The call for an embedded
// address goes one level deep, because an IPv4 address cannot match the IPv6 blocks that embed
// one.
bool is_public_crawl_address(const CrawlAddress& address) {
  for (const AddressBlock& block : kAddressBlocks) {
    const std::optional<CrawlAddress> network = parse_crawl_address(block.network);
    if (!network || !in_address_block(address, *network, block.bits)) continue;
    CrawlAddress embedded{.family = AF_INET};
    switch (block.rule) {
      case BlockRule::kRefuse:
        return false;
      case BlockRule::kGlobalUnicast:
        return true;
      case BlockRule::kEmbedsV4At12:
        std::memcpy(embedded.bytes, address.bytes + 12, 4);
        return is_public_crawl_address(embedded);
      case BlockRule::kEmbedsV4At2:
        // A 6to4 address with 7f 00 00 01 in bytes 2 to 5 is judged as IPv4 loopback and refused.
        std::memcpy(embedded.bytes, address.bytes + 2, 4);
        return is_public_crawl_address(embedded);
    }
  }
  // In no listed block, an IPv4 address is public and an IPv6 address is not.
  return address.family == AF_INET;
}

}  // namespace

// Text that is not a numeric address, a host name for instance, counts as not public.
bool is_public_address(std::string_view address) {
  const std::optional<CrawlAddress> parsed = parse_crawl_address(address);
  return parsed && is_public_crawl_address(*parsed);
}

std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a character, so it moves back to that character's first byte. For "aé" (61 C3 A9) and limit 2
  // it moves from A9 to C3 and leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace kestro::query
