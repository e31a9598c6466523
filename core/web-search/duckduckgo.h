// Results from DuckDuckGo's Lite HTML page: the page parsed with libxml2's
// HTML parser (which never fails on malformed markup and caps nesting, so a
// hostile page cannot exhaust the stack), its result-link and result-snippet
// elements, and the results made of them. Pure functions over the page text;
// any thread may call them. An HtmlElement borrows from its HtmlPage and
// must not outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/web-search/web_search_result.h"

struct _xmlNode;

namespace kestro::web_search {

class HtmlElement {
 public:
  // Every text node inside the element, concatenated in document order.
  std::string text() const;
  // The attribute's value, or nothing when the element lacks it.
  std::optional<std::string> attribute(std::string_view name) const;

 private:
  friend class HtmlPage;
  explicit HtmlElement(const _xmlNode* node) : node_(node) {}
  const _xmlNode* node_;
};

class HtmlPage {
 public:
  // Parses UTF-8 HTML (a charset the page declares is ignored: the text is
  // already decoded). Malformed markup is repaired as browsers do; only a
  // text beyond the parser's 2 GiB limit is refused.
  static Result<HtmlPage> parse(std::string_view html);

  HtmlPage(HtmlPage&&) noexcept;
  HtmlPage& operator=(HtmlPage&&) noexcept;
  ~HtmlPage();

  // The elements named `tag` (lower case) whose class list holds
  // `class_name`, in document order: the selector "tag.class_name".
  std::vector<HtmlElement> select(std::string_view tag, std::string_view class_name) const;

  // The page's visible text: every text node in document order unless its
  // parent element is script, style, nav, footer or header (only the
  // immediate parent counts: text deeper inside such an element, a nav's
  // link texts for one, is kept), each trimmed of Unicode white space, the
  // non-empty ones joined by single spaces.
  std::string visible_text() const;

 private:
  struct Impl;
  explicit HtmlPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The octets of "%" + two hex digits, other characters as they are, read as
// UTF-8 with each ill-formed sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

// One result from a link element ("a.result-link") and the snippet cell
// ("td.result-snippet") paired with it: title and snippet are the trimmed
// texts of the two elements; url is the link's href, or, when the href holds
// "uddg=", the percent-decoded text after the first "uddg=" up to the next
// "&". Nothing when title and snippet are both empty.
std::optional<WebSearchResult> parse_duckduckgo_html(const HtmlElement& link, const HtmlElement& cell);

// Most pairs of a page that are looked at.
inline constexpr std::size_t kDuckDuckGoMaxResults = 5;

// The i-th link paired with the i-th cell for the first five pairs (fewer
// when either list is shorter); pairs that give no result are dropped, not
// replaced by later ones.
std::vector<WebSearchResult> collect_duckduckgo_results(std::span<const HtmlElement> links,
                                                        std::span<const HtmlElement> cells);

// The whole step on a page's text: parse, select both element lists and
// collect the results.
Result<std::vector<WebSearchResult>> read_duckduckgo_results(std::string_view html);

}  // namespace kestro::web_search
