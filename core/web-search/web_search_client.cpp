/*
 * Sends a search to outside providers and reports the outcome through a callback.
 * search_web_providers first takes a place in the search quota, then asks Brave if the client has
 * a key, or otherwise starts all SearXNG instances and DuckDuckGo Lite together. In that race a
 * shared Race object gathers the outcomes under its mutex, delivers the first non-empty list and
 * cancels the other requests. Each provider request sets its own time limit, body limit and
 * same-origin redirect rule. new_web_search_client fills in the quotas, clock and provider that a
 * search relies on.
 */
#include "core/web-search/web_search_client.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/pause.h"
#include "core/web-search/duckduckgo.h"
#include "core/web-search/web_search_replies.h"
#include "extractor/encoding_labels.h"
#include "text/utf8_text.h"

namespace kestro::web_search {
namespace {

using namespace std::chrono_literals;

// Sent to SearXNG and DuckDuckGo Lite; the Brave request sets no User-Agent header.
constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kDefaultBraveApi = "https://api.search.brave.com";
constexpr std::string_view kDefaultDuckDuckGoLite = "https://lite.duckduckgo.com";
constexpr std::string_view kDefaultSearxngInstances[] = {"https://searx.be",        "https://search.inetol.net",
                                                         "https://priv.au",         "https://searx.tiekoetter.com",
                                                         "https://search.sapti.me", "https://paulgo.io",
                                                         "https://opnxng.com",      "https://searx.oloke.xyz",
                                                         "https://search.rhscz.eu", "https://etsi.me"};

// The keyless providers run side by side, so their limits do not add up. With a key, a 429 from
// Brave is followed by one SearXNG request, so those two can take up to 15 s + 5 s.
constexpr Duration kBraveTimeout = 15s;
constexpr Duration kSearxngTimeout = 5s;
constexpr Duration kDuckDuckGoTimeout = 6s;
constexpr std::size_t kSearxngMaxResults = 5;

// A variable set to an empty text counts as unset. Trailing slashes are removed because the
// request paths begin with one: "host//" becomes "host" and later "host/lite/".
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string out = value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// What a failed request means to a provider: a body past the limit is a
// read failure, anything else a network failure.
bool unreadable_body(const Error& error) { return net::failure_kind(error) == net::FailureKind::kBodyTooLong; }

using Results = std::vector<WebSearchResult>;

// Of all failures only status 429 leads on to another provider; the others end the search with an
// error.
void brave_search(const WebSearchClient& client, const std::string& key, const std::string& query,
                  const CancelToken& cancel, SearchDone done) {
  net::HttpRequest request = net::get(
      fmt::format("{}/res/v1/web/search?q={}&count=5", client.endpoints.brave_api, form_encode(query)), kBraveTimeout);
  request.headers.emplace_back("X-Subscription-Token", key);
  request.headers.emplace_back("Accept", "application/json");
  request.max_body_bytes = kMaxProviderReplyBytes;
  request.same_origin_redirects_only = true;
  request.cancel = cancel;
  // The reply may arrive after this function has returned, so the callback captures copies and not
  // the client reference. The captured pointer keeps the HTTP client alive for the fallback
  // request.
  auto http = client.http_client;
  const std::string fallback_instance = client.default_instance;
  http->send(std::move(request),
             [http, fallback_instance, query, cancel, done = std::move(done)](Result<net::HttpResponse> reply) mutable {
               if (!reply) {
                 done(fail(unreadable_body(reply.error()) ? "Malformed Brave Search JSON response"
                                                          : "Network failure during Brave search"));
                 return;
               }
               // Has to come before the general status check, which would report 429 as an error.
               // done moves on to the fallback search, which then answers in its place.
               if (reply->status == 429) {
                 log::warn(kLogTarget,
                           "[web-search] Brave API rate-limited (server 429) — falling back to SearXNG for this query");
                 search_searxng(*http, fallback_instance, query, cancel, std::move(done));
                 return;
               }
               if (!reply->success()) {
                 done(fail(fmt::format("Brave Search API error: HTTP {}", net::status_with_reason(reply->status))));
                 return;
               }
               auto parsed = deserialize_brave_response(reply->body);
               if (!parsed) {
                 done(fail("Malformed Brave Search JSON response"));
                 return;
               }
               Results results;
               // A reply without a web section gives an empty list, which is delivered as a
               // success here, while the keyless race turns empty lists into an error.
               if (parsed->web) {
                 for (auto& r : parsed->web->results) {
                   results.push_back({std::move(r.title), std::move(r.url), std::move(r.description)});
                 }
               }
               done(std::move(results));
             });
}

// The keyless race: every provider at once, the first non-empty list wins
// and stops the rest.
struct Race {
  std::mutex mu;
  // Providers that have yet to report. Each finish lowers it by one, so it must start at the exact
  // number of searches launched.
  std::size_t running = 0;
  // Set once, under mu, by the call that goes on to deliver; later calls see it and return.
  bool settled = false;
  // The latest provider error, delivered only if the race ends without a non-empty list.
  std::optional<Error> last_error;
  SearchDone done;
  CancelToken providers;  // stops every provider request
  CancelToken caller;
  std::uint64_t caller_registration = 0;

  // Each provider calls this once. With three running, an empty list leaves 2 and returns, an
  // error leaves 1 and is remembered, and a non-empty list then settles the race and is delivered.
  // Were the third list empty too, running would reach 0 and the remembered error would be
  // delivered.
  void finish(Result<Results> result) {
    SearchDone deliver;
    {
      std::lock_guard lock(mu);
      --running;
      if (settled) return;
      if (result && !result->empty()) {
        settled = true;
      } else if (!result) {
        log::debug(kLogTarget, "[web-search] provider error: {}", result.error().message);
        last_error = result.error();
      }
      if (!settled && running > 0) return;
      settled = true;
      // Taken out under the lock but called after its release, so the caller's code never runs
      // while mu is held.
      deliver = std::move(done);
    }
    // The registered callback holds the race and the race holds the caller's token, so forgetting
    // it lets the race be freed while the token lives on. This and the cancel run without mu:
    // should cancelling make another provider report on this thread, its finish can take the lock
    // and return.
    caller.forget(caller_registration);
    providers.cancel();
    if (result && !result->empty()) {
      deliver(std::move(result));
    } else if (last_error) {
      // Read without mu, since no call writes last_error once settled is true.
      deliver(fail(*last_error));
    } else {
      deliver(fail(std::string(kNoProviderResults)));
    }
  }
};

void keyless_search(const WebSearchClient& client, const std::string& query, const CancelToken& cancel,
                    SearchDone done) {
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  race->caller = cancel;
  // One for each instance plus DuckDuckGo Lite, so 11 with the ten default instances. It is set
  // before the first search starts; counting up during the launches could let an early reply bring
  // it to zero and end the race too soon.
  race->running = client.endpoints.searxng_instances.size() + 1;
  auto http = client.http_client;
  // Every provider gets a copy of this callback. The copies share the race and keep the HTTP
  // client alive while any of them remains.
  auto finished = [race, http](Result<Results> result) { race->finish(std::move(result)); };
  // Provider requests listen to the race's own token, so a win can stop them without cancelling
  // the caller's; this passes the caller's cancel on to them. finish reads the registration, so it
  // must be stored before any search starts.
  race->caller_registration = cancel.on_cancel([race] { race->providers.cancel(); });
  for (const std::string& instance : client.endpoints.searxng_instances) {
    search_searxng(*http, instance, query, race->providers, finished);
  }
  search_duckduckgo_lite(*http, client.endpoints.duckduckgo_lite, query, race->providers, finished);
}

}  // namespace

SearchEndpoints search_endpoints_from_env() {
  SearchEndpoints endpoints;
  endpoints.brave_api = env_or("KESTRO_BRAVE_SEARCH_URL", kDefaultBraveApi);
  endpoints.duckduckgo_lite = env_or("KESTRO_DUCKDUCKGO_LITE_URL", kDefaultDuckDuckGoLite);
  if (const char* list = std::getenv("KESTRO_SEARXNG_INSTANCES"); list != nullptr && *list != '\0') {
    std::string_view rest(list);
    // For "a/,,b" the first round adds "a", the second finds an empty entry and skips it, and the
    // third finds no comma, adds "b" and leaves rest empty, which ends the loop.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string one(rest.substr(0, comma));
      while (!one.empty() && one.back() == '/') one.pop_back();
      if (!one.empty()) endpoints.searxng_instances.push_back(std::move(one));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Also reached when the variable held nothing but commas and slashes, so the returned list has
  // at least one instance.
  if (endpoints.searxng_instances.empty()) {
    for (std::string_view one : kDefaultSearxngInstances) endpoints.searxng_instances.emplace_back(one);
  }
  return endpoints;
}

WebSearchClient new_web_search_client(std::optional<std::string> api_key, SearchEndpoints endpoints,
                                      Scheduler& scheduler) {
  WebSearchClient client;
  // Copied before endpoints is moved into the client below. A Brave search that is rate-limited
  // falls back to this instance.
  client.default_instance = endpoints.searxng_instances.empty() ? std::string() : endpoints.searxng_instances.front();
  // The quotas' windows are waits between searches: a whole-program test
  // may shorten them with the test clock scale.
  client.search_quota = std::make_shared<RateQuota>(scaled_pause(api_key ? Duration(3s) : Duration(12s)), 1);
  // Before scaling, two checks pass at once and a third has to wait 6 s. The search quota has a
  // burst of 1, so a second search waits the full 3 s with a key or 12 s without.
  client.scrape_quota = std::make_shared<RateQuota>(scaled_pause(6s), 2);
  if (api_key) {
    client.provider = BraveProvider{std::move(*api_key)};
  } else {
    client.provider = SearxProvider{client.default_instance};
  }
  client.endpoints = std::move(endpoints);
  client.http_client =
      std::make_shared<net::HttpClient>(net::HttpClientOptions{.scheduler = &scheduler, .user_agent = ""});
  // A bare pointer, read at the start of each search, so the scheduler's clock must outlive the
  // client's use.
  client.clock = &scheduler.clock();
  return client;
}

void search_web_providers(const WebSearchClient& client, const std::string& query, const CancelToken& cancel,
                          SearchDone done) {
  // A refused search contacts no provider and calls done before this function returns, so callers
  // must be ready for that. A passing check uses up its place even if the search fails later.
  if (!client.search_quota->check(client.clock->steady_now())) {
    done(fail(std::string(kSearchQuotaExhausted)));
    return;
  }
  if (const auto* brave = std::get_if<BraveProvider>(&client.provider)) {
    brave_search(client, brave->api_key, query, cancel, std::move(done));
  } else {
    keyless_search(client, query, cancel, std::move(done));
  }
}

// Serves both the keyless race and the Brave fallback. instance and query are copied into the
// request's address, so the views need not outlive the call.
void search_searxng(net::HttpClient& http, std::string_view instance, std::string_view query, const CancelToken& cancel,
                    SearchDone done) {
  net::HttpRequest request = net::get(
      fmt::format("{}/search?q={}&format=json&categories=general", instance, form_encode(query)), kSearxngTimeout);
  request.headers.emplace_back("User-Agent", std::string(kBrowserUserAgent));
  request.max_body_bytes = kMaxProviderReplyBytes;
  request.same_origin_redirects_only = true;
  request.cancel = cancel;
  http.send(std::move(request), [done = std::move(done)](Result<net::HttpResponse> reply) {
    if (!reply) {
      done(fail(unreadable_body(reply.error()) ? "Malformed SearXNG JSON response"
                                               : "Network failure during SearXNG search"));
      return;
    }
    if (reply->status == 429) {
      // The figures in this message are fixed text; none of them is taken from the reply.
      done(fail("RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s."));
      return;
    }
    if (!reply->success()) {
      done(fail(fmt::format("SearXNG error: HTTP {}", net::status_with_reason(reply->status))));
      return;
    }
    auto parsed = deserialize_searx_response(reply->body);
    if (!parsed) {
      done(fail("Malformed SearXNG JSON response"));
      return;
    }
    Results results;
    // The request names no count, so the list is cut here to the first five in the order of the
    // reply.
    for (auto& r : parsed->results) {
      if (results.size() == kSearxngMaxResults) break;
      results.push_back({std::move(r.title), std::move(r.url), std::move(r.content)});
    }
    done(std::move(results));
  });
}

void search_duckduckgo_lite(net::HttpClient& http, std::string_view base, std::string_view query,
                            const CancelToken& cancel, SearchDone done) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/lite/", base);
  // The query travels as a form field: "red car" is sent as q=red+car&b=.
  request.body = fmt::format("q={}&b=", form_encode(query));
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("User-Agent", std::string(kBrowserUserAgent));
  request.headers.emplace_back("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  request.timeout = kDuckDuckGoTimeout;
  request.max_body_bytes = kMaxProviderReplyBytes;
  request.same_origin_redirects_only = true;
  request.cancel = cancel;
  http.send(std::move(request), [done = std::move(done)](Result<net::HttpResponse> reply) {
    if (!reply) {
      done(fail(unreadable_body(reply.error()) ? "Failed to read DDG Lite response"
                                               : "Network failure during DuckDuckGo Lite search"));
      return;
    }
    if (!reply->success()) {
      done(fail(fmt::format("DuckDuckGo Lite error: HTTP {}", net::status_with_reason(reply->status))));
      return;
    }
    // The body is converted first because the HTML parser reads its input as UTF-8 whatever the
    // page declares. A page without result rows gives an empty list, which does not win the race.
    done(read_duckduckgo_results(reply_text(*reply, reply->body)));
  });
}

// Only the charset in the content-type header is used, not one declared inside the page. A missing
// or unknown label, or one that names UTF-8, leads to the UTF-8 path at the end.
std::string reply_text(const net::HttpResponse& head, std::string_view body) {
  // The charset parameter of the media type: `text/html; charset="windows-1252"`.
  if (auto type = head.header("content-type")) {
    // The lower-cased copy serves only to find the parameter in any case; the label is cut from
    // the original at the same position, which works because ASCII lowering keeps the length. In
    // the example above at is 11, the label starts at 19, and stripping the quotes leaves
    // windows-1252.
    const std::string lowered = ascii::to_lower(*type);
    if (const std::size_t at = lowered.find("charset="); at != std::string::npos) {
      std::string_view label = std::string_view(*type).substr(at + 8);
      label = label.substr(0, label.find(';'));
      while (!label.empty() && (label.front() == '"' || label.front() == '\'')) label.remove_prefix(1);
      while (!label.empty() && (label.back() == '"' || label.back() == '\'' || label.back() == ' ')) {
        label.remove_suffix(1);
      }
      if (auto encoding = extractor::encoding_for_label(label); encoding && encoding->name != "UTF-8") {
        return extractor::decode_without_bom(*encoding, body);
      }
    }
  }
  // Dropped so that the byte order mark does not become a character at the start of the text.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return text::to_valid_utf8(body);
}

// Works on bytes, not characters: "ä b" in UTF-8 is C3 A4 20 62 and becomes %C3%A4+b.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed, and a negative value would index outside kHex. As unsigned, C3 splits
    // into 12 and 3, giving the digits C and 3.
    const auto byte = static_cast<unsigned char>(ch);
    if (ascii::is_alnum(ch) || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out.push_back(ch);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace kestro::web_search
