/*
 * Tests the page parser, the pairing of links with snippet cells, percent decoding and the JSON
 * form of a result list. All input is built in memory and no request is sent. lite_row and
 * lite_page assemble whole documents for the end-to-end test, while the other HTML tests pass
 * fragments and leave the missing structure to the parser.
 */
#include "core/web-search/duckduckgo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::web_search {
namespace {

using ::testing::ElementsAre;

// One result of the Lite page: a row with the link, a row with the snippet.
std::string lite_row(const std::string& href, const std::string& title, const std::string& snippet) {
  // The arguments go into the markup unescaped, so a caller can pass entities such as &nbsp; but
  // must keep single quotes out of href. The numbering cell, the spacers and the link-text span
  // lack the two result classes, so select has to pass over them.
  return "<tr><td valign='top'>1.&nbsp;</td><td><a rel='nofollow' href='" + href + "' class='result-link'>" + title +
         "</a></td></tr>\n"
         "<tr><td>&nbsp;&nbsp;&nbsp;</td><td class='result-snippet'>" +
         snippet +
         "</td></tr>\n"
         "<tr><td>&nbsp;</td><td><span class='link-text'>example.com</span></td></tr>\n";
}

// The doctype puts a node into the tree that is not an element, and the title and form add others
// around the table, so the walk has more to cross than result rows.
std::string lite_page(const std::string& rows) {
  return "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
         "<html><head><meta http-equiv='content-type' content='text/html; charset=UTF-8'>"
         "<title>q at DuckDuckGo</title></head><body><form action='/lite/' method='post'>"
         "<input name='q' value='q'></form><table border='0'>\n" +
         rows + "</table></body></html>";
}

// Seven links and six snippets; the optional empty pair stands second.
std::string seven_links_six_snippets(bool second_pair_empty) {
  std::string rows;
  // Six full rows, then a lone link below, so the lists differ in length and both are longer than
  // the limit of five.
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    if (i == 2 && second_pair_empty) {
      // White space as the title and a no-break space as the snippet both trim to nothing, so this
      // pair gives no result.
      rows += lite_row("https://example.com/2", " \n ", "&nbsp;");
    } else {
      rows += lite_row("https://example.com/" + n, "Title " + n, "Snippet " + n);
    }
  }
  rows += "<tr><td><a class='result-link' href='https://example.com/7'>Title 7</a></td></tr>";
  return lite_page(rows);
}

std::vector<std::string> titles(const std::vector<WebSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.title);
  return out;
}

// A rejected pair still uses up one of the five places: with the second pair empty, pairs 1 to 5
// are the ones looked at, so four titles come back and Title 6 does not move up.
TEST(DuckDuckGoResults, FirstFivePairsOnlyAndRejectedPairsNotReplaced) {
  auto all = read_duckduckgo_results(seven_links_six_snippets(false));
  ASSERT_TRUE(all);
  EXPECT_THAT(titles(*all), ElementsAre("Title 1", "Title 2", "Title 3", "Title 4", "Title 5"));
  EXPECT_EQ((*all)[2], (WebSearchResult{"Title 3", "https://example.com/3", "Snippet 3"}));

  auto one_rejected = read_duckduckgo_results(seven_links_six_snippets(true));
  ASSERT_TRUE(one_rejected);
  EXPECT_THAT(titles(*one_rejected), ElementsAre("Title 1", "Title 3", "Title 4", "Title 5"));
}

// Link B has no cell at its position and is left out; with no cells at all the list is empty.
TEST(DuckDuckGoResults, PairsByPositionUpToTheShorterList) {
  auto page = HtmlPage::parse(
      "<a class='result-link' href='a'>A</a><a class='result-link' href='b'>B</a>"
      "<table><tr><td class='result-snippet'>only one</td></tr></table>");
  ASSERT_TRUE(page);
  const auto links = page->select("a", "result-link");
  const auto cells = page->select("td", "result-snippet");
  // Confirms that both links were found, so the single result below comes from the pairing and not
  // from a link that select missed.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_THAT(collect_duckduckgo_results(links, cells), ElementsAre(WebSearchResult{"A", "a", "only one"}));
  EXPECT_THAT(collect_duckduckgo_results(links, {}), ElementsAre());
}

// Each case gives one link, one cell and the result expected from them, with nullopt for a pair
// that must be dropped.
TEST(DuckDuckGoParse, TextsHrefAndRedirectTarget) {
  struct Case {
    std::string link;
    std::string cell;
    std::optional<WebSearchResult> result;
  };
  const std::vector<Case> cases = {
      // Text nodes of nested elements are joined, entities decoded, ends trimmed
      // of Unicode white space (the no-break space included).
      {"<a class='result-link' href='https://x.org/'>\n Vault <b>backup</b> &amp; <i>restore</i>&nbsp;</a>",
       "<td class='result-snippet'> How to <b>back up</b><!-- note --> a vault. </td>",
       WebSearchResult{"Vault backup & restore", "https://x.org/", "How to back up a vault."}},
      // The redirect's target: after the first "uddg=" up to the next "&", decoded.
      {"<a class='result-link' "
       "href='//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fa%3Fq%3D%C3%A4&amp;rut=1&amp;uddg=no'>T</a>",
       "<td class='result-snippet'></td>", WebSearchResult{"T", "https://ex.com/a?q=ä", ""}},
      {"<a class='result-link' href='/l/?uddg=https%3A%2F%2Fend.com'>T</a>", "<td class='result-snippet'>s</td>",
       WebSearchResult{"T", "https://end.com", "s"}},
      // No href: the empty address; title or snippet alone suffices.
      {"<a class='result-link'></a>", "<td class='result-snippet'>just text</td>",
       WebSearchResult{"", "", "just text"}},
      // Both empty: no result.
      {"<a class='result-link' href='https://x.org/'> <b> </b></a>", "<td class='result-snippet'>\u3000</td>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The link gets a table cell of its own without the snippet class, so select should find
    // exactly one element of each kind.
    auto page = HtmlPage::parse("<table><tr><td>" + c.link + "</td></tr><tr>" + c.cell + "</tr></table>");
    ASSERT_TRUE(page);
    const auto links = page->select("a", "result-link");
    const auto cells = page->select("td", "result-snippet");
    // These stop the test before links[0] or cells[0] would index an empty list.
    ASSERT_EQ(links.size(), 1u) << c.link;
    ASSERT_EQ(cells.size(), 1u) << c.cell;
    EXPECT_EQ(parse_duckduckgo_html(links[0], cells[0]), c.result) << c.link;
  }
}

// The first link combines upper-case tag and attribute names, a class standing between two others
// and a tab as separator. The second link differs from a match by one trailing letter, the span by
// its tag alone.
TEST(HtmlPageSelect, TagAndWholeClassName) {
  auto page = HtmlPage::parse(
      "<meta charset='iso-8859-1'>"
      "<A CLASS='x result-link\ty' href='1'>Café</A>"
      "<a class='result-linkx' href='2'>no</a>"
      "<span class='result-link'>no</span>"
      "<div><div><a class='result-link' href='3'>deep</a></div></div>");
  ASSERT_TRUE(page);
  const auto links = page->select("a", "result-link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].text(), "Café");  // the declared charset does not re-decode the text
  EXPECT_EQ(links[0].attribute("href"), "1");
  EXPECT_EQ(links[0].attribute("title"), std::nullopt);
  EXPECT_EQ(links[1].text(), "deep");
}

// Broken input must still give a page that can be walked; what select finds in it is left open.
TEST(HtmlPageSelect, EmptyMalformedAndDeepPages) {
  for (std::string_view html : {"", "<<<>>>", "<a class='result-link'", "\xff\xfe<td"}) {
    auto page = HtmlPage::parse(html);
    ASSERT_TRUE(page);
    EXPECT_NO_FATAL_FAILURE((void)page->select("a", "result-link"));
  }
  // Nesting far beyond any real page: parsed without recursion, no crash.
  std::string deep;
  // 200,000 unclosed tags of five characters each make a text of one million bytes, with the link
  // at the innermost level.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "<a class='result-link'>x</a>";
  auto page = HtmlPage::parse(deep);
  ASSERT_TRUE(page);
  // Either none or one is accepted, because the parser caps nesting and may not keep a link this
  // deep.
  EXPECT_LE(page->select("a", "result-link").size(), 1u);
}

// Escapes become bytes first and the bytes are read as UTF-8 afterwards: %FF%41 gives FF 41, where
// FF cannot start a character and is replaced, and 41 is A. Incomplete escapes stay as written,
// and a plus is not turned into a space.
TEST(PercentDecode, OctetsThenLossyUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One expected text is split into two literals because an A directly after \xBD would be read as
  // a further hex digit.
  const std::vector<Case> cases = {
      {"https%3A%2F%2Fa.b%2Fc", "https://a.b/c"},
      {"%c3%a4%C3%A4", "ää"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%FF%41",
       "\xEF\xBF\xBD"
       "A"},
      {"%E2%82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"a+b", "a+b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Non-ASCII text is written as it is and quotes are escaped, and reading the output gives an equal
// list.
TEST(WebSearchResultJson, KeysInOrderAndReadBack) {
  const std::vector<WebSearchResult> list = {{"Ärger", "https://a", "s \"q\""}};
  const std::string text = json::write(list);
  EXPECT_EQ(text, R"([{"title":"Ärger","url":"https://a","snippet":"s \"q\""}])");
  EXPECT_EQ(json::read<std::vector<WebSearchResult>>(text).value(), list);
  EXPECT_EQ(json::write(std::vector<WebSearchResult>{}), "[]");
  // A missing snippet fails the read; it is not filled in with an empty string.
  EXPECT_FALSE(json::read<std::vector<WebSearchResult>>(R"([{"title":"t","url":"u"}])"));
}

}  // namespace
}  // namespace kestro::web_search
