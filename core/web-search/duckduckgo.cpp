/*
 * Turns the text of a search page into a short list of titles, addresses and snippets. The page is
 * parsed once into a libxml2 tree; select walks that tree and hands out elements that are bare
 * pointers into it, and links and cells are then matched by position. The tree walks share one
 * iterative step, next_in_walk, and differ in the nodes they descend into. The page has to stay
 * alive until the texts have been copied out of its elements.
 */
#include "core/web-search/duckduckgo.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "base/hex.h"
#include "text/unicode.h"

namespace kestro::web_search {
namespace {

// Repairs as browsers do, never prints, never fetches anything, and reads
// the text as the UTF-8 it already is whatever charset the page declares.
constexpr int kParseOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;

constexpr std::string_view kUddg = "uddg=";

// A null pointer gives an empty view, so callers need no check for nodes without a name or
// content. The bytes still belong to libxml2.
std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// The next node of a pre-order walk below `root`, descending only when
// `descend` holds; nullptr when the walk is done. Iterative, so depth costs
// no stack.
const xmlNode* next_in_walk(const xmlNode* node, const xmlNode* root, bool descend) {
  if (descend && node->children != nullptr) return node->children;
  // The climb stops at root before root's own siblings are looked at, so a walk that starts at an
  // element stays inside it.
  while (node != root) {
    if (node->next != nullptr) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// Compares whole names, case-sensitively: for "x result-link y" the loop tests x, then
// result-link, and stops there, while result-linkx is no match.
bool has_class(const xmlNode* node, std::string_view class_name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>("class"));
  if (value == nullptr) return false;
  const std::string_view classes = view(value);
  bool found = false;
  std::size_t pos = 0;
  constexpr std::string_view kAsciiWhiteSpace = " \t\n\f\r";
  while (!found && pos < classes.size()) {
    const std::size_t start = classes.find_first_not_of(kAsciiWhiteSpace, pos);
    if (start == std::string_view::npos) break;
    // The last name has no white space after it; min turns npos into the end of the text, which
    // also ends the loop.
    const std::size_t end = std::min(classes.find_first_of(kAsciiWhiteSpace, start), classes.size());
    found = classes.substr(start, end - start) == class_name;
    pos = end;
  }
  // xmlGetProp returns a copy that the caller must free. classes points into that copy, so nothing
  // may read it after this.
  xmlFree(value);
  return found;
}

}  // namespace

std::string HtmlElement::text() const {
  std::string out;
  const xmlNode* root = node_;
  for (const xmlNode* n = root; n != nullptr; n = next_in_walk(n, root, n->type == XML_ELEMENT_NODE)) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) out += view(n->content);
  }
  return out;
}

std::optional<std::string> HtmlElement::attribute(std::string_view name) const {
  const std::string key(name);
  // Asked first so that an attribute that is present but empty comes back as an empty string, not
  // as nothing.
  if (xmlHasProp(node_, reinterpret_cast<const xmlChar*>(key.c_str())) == nullptr) {
    return std::nullopt;
  }
  xmlChar* value = xmlGetProp(node_, reinterpret_cast<const xmlChar*>(key.c_str()));
  std::string out(view(value));
  xmlFree(value);
  return out;
}

struct HtmlPage::Impl {
  htmlDocPtr doc = nullptr;  // null for an empty text
  ~Impl() {
    if (doc != nullptr) xmlFreeDoc(doc);
  }
};

HtmlPage::HtmlPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr
// needs that to delete it. A moved-from page has a null impl_, which select and visible_text treat
// as an empty page.
HtmlPage::HtmlPage(HtmlPage&&) noexcept = default;
HtmlPage& HtmlPage::operator=(HtmlPage&&) noexcept = default;
HtmlPage::~HtmlPage() = default;

Result<HtmlPage> HtmlPage::parse(std::string_view html) {
  // The library's global state must be set up once before threads use it.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // htmlReadMemory takes the length as an int, so the size is checked before the narrowing cast.
  if (html.size() > static_cast<std::size_t>(INT_MAX)) return fail("HTML page too large");
  auto impl = std::make_unique<Impl>();
  if (!html.empty()) {
    impl->doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", kParseOptions);
  }
  return HtmlPage(std::move(impl));
}

std::vector<HtmlElement> HtmlPage::select(std::string_view tag, std::string_view class_name) const {
  std::vector<HtmlElement> found;
  if (impl_ == nullptr || impl_->doc == nullptr) return found;
  // A libxml2 document starts with the same fields as a node, so the walk can begin at it. It is
  // not an element, which is why the loop lets n == root descend as well.
  const auto* root = reinterpret_cast<const xmlNode*>(impl_->doc);
  // Only elements are descended into: the children of other nodes (entity
  // references, the document type) do not link back to them as parent.
  for (const xmlNode* n = root; n != nullptr; n = next_in_walk(n, root, n == root || n->type == XML_ELEMENT_NODE)) {
    // The HTML parser stores tag names in lower case, so an exact comparison finds <A> too. The
    // class test comes last because it copies the attribute.
    if (n->type == XML_ELEMENT_NODE && view(n->name) == tag && has_class(n, class_name)) {
      found.push_back(HtmlElement(n));
    }
  }
  return found;
}

std::string HtmlPage::visible_text() const {
  static constexpr std::string_view kHidden[] = {"script", "style", "nav", "footer", "header"};
  std::string out;
  if (impl_ == nullptr || impl_->doc == nullptr) return out;
  const auto* root = reinterpret_cast<const xmlNode*>(impl_->doc);
  for (const xmlNode* n = root; n != nullptr; n = next_in_walk(n, root, n == root || n->type == XML_ELEMENT_NODE)) {
    if (n->type != XML_TEXT_NODE && n->type != XML_CDATA_SECTION_NODE) continue;
    const xmlNode* parent = n->parent;
    if (parent != nullptr && parent->type == XML_ELEMENT_NODE &&
        std::find(std::begin(kHidden), std::end(kHidden), view(parent->name)) != std::end(kHidden)) {
      continue;
    }
    const std::string_view piece = text::trim_white_space(view(n->content));
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::string percent_decode(std::string_view text) { return kestro::percent_decode(text, PercentDecoded::kValidUtf8); }

std::optional<WebSearchResult> parse_duckduckgo_html(const HtmlElement& link, const HtmlElement& cell) {
  WebSearchResult result;
  result.title = std::string(text::trim_white_space(link.text()));
  result.snippet = std::string(text::trim_white_space(cell.text()));
  if (result.title.empty() && result.snippet.empty()) return std::nullopt;
  std::string href = link.attribute("href").value_or("");
  // The parser has already turned &amp; into &. In "/l/?uddg=a%2Fb&rut=1" at is 4, begin 9 and end
  // 14, and the five characters between them decode to a/b.
  if (const std::size_t at = href.find(kUddg); at != std::string::npos) {
    const std::size_t begin = at + kUddg.size();
    const std::size_t end = href.find('&', begin);
    result.url = percent_decode(
        std::string_view(href).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  } else {
    result.url = std::move(href);
  }
  return result;
}

std::vector<WebSearchResult> collect_duckduckgo_results(std::span<const HtmlElement> links,
                                                        std::span<const HtmlElement> cells) {
  std::vector<WebSearchResult> results;
  // Seven links and six cells give five pairs, two links and one cell give one, and an empty list
  // gives none.
  const std::size_t pairs = std::min({links.size(), cells.size(), kDuckDuckGoMaxResults});
  for (std::size_t i = 0; i < pairs; ++i) {
    if (auto result = parse_duckduckgo_html(links[i], cells[i])) results.push_back(std::move(*result));
  }
  return results;
}

Result<std::vector<WebSearchResult>> read_duckduckgo_results(std::string_view html) {
  KESTRO_TRY(HtmlPage page, HtmlPage::parse(html));
  // The elements in both lists point into page, while the results hold strings of their own and
  // can outlive it.
  const auto links = page.select("a", "result-link");
  const auto cells = page.select("td", "result-snippet");
  return collect_duckduckgo_results(links, cells);
}

}  // namespace kestro::web_search
