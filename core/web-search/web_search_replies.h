// The replies of the web-search services as records: the Brave Search web
// API, a SearXNG instance's JSON output, and `R`, the list of web results in
// the JSON text that the cached web search hands to the prompt's web-results
// context. Only the members named here are read; a reader hands back the
// whole reply or the reader's error, never part of a list. Texts are kept
// as sent; callers clean and cut them. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::web_search {

struct BraveResult {
  std::string title;
  std::string url;
  std::string description;
};
constexpr auto json_fields(json::Tag<BraveResult>) {
  return json::record<BraveResult>("BraveResult", json::field("title", &BraveResult::title),
                                   json::field("url", &BraveResult::url),
                                   json::field("description", &BraveResult::description));
}

struct BraveWebResults {
  std::vector<BraveResult> results;
};
constexpr auto json_fields(json::Tag<BraveWebResults>) {
  return json::record<BraveWebResults>("BraveWebResults", json::field("results", &BraveWebResults::results));
}

// A missing or null `web` is a reply without a web section; the array form
// may leave it off too.
struct BraveResponse {
  std::optional<BraveWebResults> web;
};
constexpr auto json_fields(json::Tag<BraveResponse>) {
  return json::record<BraveResponse>("BraveResponse", json::defaulted("web", &BraveResponse::web));
}

struct SearxResult {
  std::string title;
  std::string url;
  std::string content;  // absent: empty; null is refused
};
constexpr auto json_fields(json::Tag<SearxResult>) {
  return json::record<SearxResult>("SearxResult", json::field("title", &SearxResult::title),
                                   json::field("url", &SearxResult::url),
                                   json::defaulted("content", &SearxResult::content));
}

struct SearxResponse {
  std::vector<SearxResult> results;
};
constexpr auto json_fields(json::Tag<SearxResponse>) {
  return json::record<SearxResponse>("SearxResponse", json::field("results", &SearxResponse::results));
}

// One web result as the web-results context reads it.
struct R {
  std::string title;
  std::string url;
  std::string snippet;
};
constexpr auto json_fields(json::Tag<R>) {
  return json::record<R>("R", json::field("title", &R::title), json::field("url", &R::url),
                         json::field("snippet", &R::snippet));
}

Result<BraveResponse> deserialize_brave_response(std::string_view body);
Result<SearxResponse> deserialize_searx_response(std::string_view body);
// A JSON array of `R` objects.
Result<std::vector<R>> deserialize_web_results(std::string_view text);

}  // namespace kestro::web_search
