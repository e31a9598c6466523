// The web-search step of the question path: a 24-hour cache in the vault
// database in front of the provider chain, and a crawl of the first two
// result pages when the providers' snippets are short.
//
// cached_web_search takes the web-search client's lock and holds it until it
// answers (cache read, providers, crawl, cache write), so searches run one at
// a time. It answers the JSON array of results (what the cache stores) or the
// error text for the logs and the user. Cancelling `cancel` abandons the
// search: everything in flight stops and nothing is written.
//
// The crawl fetches only http and https pages on public addresses (checked
// on the address actually connected, redirects included), reads at most
// 4 MiB of a page and keeps at most 2000 bytes of its text. No query and no
// page text reaches the log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "core/web-search/shared_client.h"
#include "db/pool.h"

namespace kestro::query {

inline constexpr std::string_view kOrchestratorLogTarget = "kestro_desktop::orchestrator";
inline constexpr std::string_view kScrapeQuotaExhausted = "scrape quota exhausted — skipping deep-crawl";

// Crawl limits.
inline constexpr std::size_t kCrawlMaxPageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kCrawlTextBytes = 2000;

// What tests open for their loopback fakes; the program passes none.
struct CrawlSeam {
  // Addresses the crawl may connect to although they are not public.
  std::function<bool(std::string_view address, int port)> admit;
  // Host names resolved without the resolver, "host:port:address".
  std::vector<std::string> resolve;
};

using WebSearchDone = std::function<void(Result<std::string>)>;

// `done` runs once, on a task thread of `runtime`.
void cached_web_search(Runtime& runtime, db::DbPool pool, std::shared_ptr<web_search::SharedWebSearchClient> client,
                       std::string query, CancelToken cancel, WebSearchDone done, CrawlSeam seam = {});

// The same, waiting for the answer (blocking threads and OS threads only).
Result<std::string> cached_web_search_blocking(Runtime& runtime, db::DbPool pool,
                                               std::shared_ptr<web_search::SharedWebSearchClient> client,
                                               std::string query, CancelToken cancel = {}, CrawlSeam seam = {});

// Whether the crawl may connect to the numeric address: in no block of the
// IPv4 and IPv6 special-purpose registries (loopback, private, shared,
// link-local, documentation, benchmarking, reserved, multicast, ...), IPv6
// only in global unicast, and an IPv4 address carried inside IPv6
// (IPv4-mapped, NAT64, 6to4) judged as itself.
bool is_public_address(std::string_view address);

// The longest prefix of at most `limit` bytes that ends between characters.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit);

}  // namespace kestro::query
