// The one web result record of every search provider. A list of them is
// written as a compact JSON array of {"title","url","snippet"} objects in
// that key order; that text is what the web-search cache stores and what the
// query pipeline and the agent read back.
#pragma once

#include <string>

#include "base/json/record.h"

namespace kestro::web_search {

struct WebSearchResult {
  std::string title;
  std::string url;  // may be empty for a DuckDuckGo entry without a link target
  std::string snippet;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};
constexpr auto json_fields(json::Tag<WebSearchResult>) {
  return json::record<WebSearchResult>("WebSearchResult", json::field("title", &WebSearchResult::title),
                                       json::field("url", &WebSearchResult::url),
                                       json::field("snippet", &WebSearchResult::snippet));
}

}  // namespace kestro::web_search
