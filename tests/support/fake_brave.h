// A web-search client whose only working provider is a fake Brave Search on
// loopback, and the replies that fake gives. Header only: the tests that use
// it link the web-search client already.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "core/web-search/shared_client.h"
#include "core/web-search/web_search_client.h"
#include "core/web-search/web_search_result.h"

namespace kestro::testing {

inline constexpr std::string_view kBraveSearchPath = "/res/v1/web/search";

// The Brave reply listing `results` (their snippets as descriptions).
inline std::string brave_reply(const std::vector<web_search::WebSearchResult>& results) {
  json::Array listed;
  for (const auto& r : results) {
    json::Value one;
    one.member("description") = r.snippet;
    one.member("title") = r.title;
    one.member("url") = r.url;
    listed.push_back(std::move(one));
  }
  json::Value reply;
  reply.member("web").member("results") = std::move(listed);
  return reply.dump();
}

// A client with a key on the fake Brave at `brave_url`; SearXNG and
// DuckDuckGo refuse at once.
inline std::shared_ptr<web_search::SharedWebSearchClient> keyed_brave_client(const std::string& brave_url,
                                                                             Scheduler& scheduler) {
  web_search::SearchEndpoints endpoints;
  endpoints.brave_api = brave_url;
  endpoints.searxng_instances = {"http://127.0.0.1:9"};
  endpoints.duckduckgo_lite = "http://127.0.0.1:9";
  return std::make_shared<web_search::SharedWebSearchClient>(
      web_search::new_web_search_client("token", endpoints, scheduler));
}

}  // namespace kestro::testing
