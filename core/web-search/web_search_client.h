// The web-search client and its provider chain. With a Brave Search API key
// a query goes to the Brave Search web API (one SearXNG instance stands in
// when that API answers 429); without one, ten SearXNG instances and
// DuckDuckGo's Lite page are asked at once and the first answer holding a
// result wins. Two quotas bound how often searches and page fetches go out.
//
// Asynchronous: every search runs on the client's HTTP client, and `done`
// runs once, on that client's network thread (or at once on the caller's
// thread when the quota refuses): keep it short and hand heavy work on.
// Cancelling the token abandons the search: every request still running
// stops. Error messages are the texts the user sees; no query and no key is
// logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"
#include "core/web-search/rate_quota.h"
#include "core/web-search/web_search_result.h"
#include "net/http_client.h"

namespace kestro::web_search {

inline constexpr std::string_view kLogTarget = "web_search";

inline constexpr std::string_view kSearchQuotaExhausted =
    "RATE_LIMIT_ERROR: search quota exhausted — retry in a moment";
inline constexpr std::string_view kRateLimitMarker = "RATE_LIMIT_ERROR";
inline constexpr std::string_view kNoProviderResults = "all search providers returned no results";

// The addresses of the services, scheme and host without a trailing slash.
// Settings: the environment variables below, else the defaults listed in
// docs/web-search.md.
struct SearchEndpoints {
  std::string brave_api;        // KESTRO_BRAVE_SEARCH_URL
  std::string duckduckgo_lite;  // KESTRO_DUCKDUCKGO_LITE_URL
  // KESTRO_SEARXNG_INSTANCES, comma-separated: the default instance first,
  // then the others keyless mode asks.
  std::vector<std::string> searxng_instances;
};
SearchEndpoints search_endpoints_from_env();

struct BraveProvider {
  std::string api_key;
};
struct SearxProvider {
  std::string instance;  // the default instance
};
using SearchProvider = std::variant<BraveProvider, SearxProvider>;

// Copies share the HTTP client and both quotas.
struct WebSearchClient {
  SearchProvider provider;
  std::string default_instance;
  SearchEndpoints endpoints;
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<RateQuota> search_quota;
  std::shared_ptr<RateQuota> scrape_quota;
  const Clock* clock = nullptr;  // the quotas' time; the scheduler's clock

  bool keyed() const { return std::holds_alternative<BraveProvider>(provider); }
};

// A key (even an empty one) gives Brave mode with a search every 3 s;
// nothing gives keyless mode with one every 12 s. Page fetches: two at once,
// then one every 6 s. The HTTP client sends no User-Agent of its own and
// runs its time-outs on `scheduler`.
WebSearchClient new_web_search_client(std::optional<std::string> api_key, SearchEndpoints endpoints,
                                      Scheduler& scheduler);

using SearchDone = std::function<void(Result<std::vector<WebSearchResult>>)>;

// The provider chain. The query is sent exactly as given.
void search_web_providers(const WebSearchClient& client, const std::string& query, const CancelToken& cancel,
                          SearchDone done);

// One SearXNG instance: its first five results.
void search_searxng(net::HttpClient& http, std::string_view instance, std::string_view query, const CancelToken& cancel,
                    SearchDone done);
// DuckDuckGo's Lite page: its first five link and snippet pairs.
void search_duckduckgo_lite(net::HttpClient& http, std::string_view base, std::string_view query,
                            const CancelToken& cancel, SearchDone done);

// Largest provider reply read; a longer one is that provider's read failure.
inline constexpr std::size_t kMaxProviderReplyBytes = 8 * 1024 * 1024;

// A reply body as UTF-8 text, decoded by the character set its
// Content-Type declares (UTF-8 when it names none or one not known);
// malformed bytes become U+FFFD.
std::string reply_text(const net::HttpResponse& head, std::string_view body);

// The text form-encoded (application/x-www-form-urlencoded: letters, digits
// and "*-._" as they are, a space as "+", every other byte as %XX).
std::string form_encode(std::string_view text);

}  // namespace kestro::web_search
