/*
 * Drives the HTML functions with tables of input and expected text, so a new case is one more row.
 * Literal markup goes straight to html_to_text and measure_html_nesting, while stored pages pass
 * through decode_html_bytes, extract_text or the extract_file_text command, which also covers how
 * a page is routed and how it fails. Two tests feed markup that would be costly to parse and check
 * that the nesting limit and the attribute cap take effect first.
 */
#include "extractor_formats/html_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "extractor_formats/extract_text.h"
#include "tests/support/fixtures_test_support.h"

namespace kestro::extractor {
namespace {

// Gives "word0 word1 ... word39", 269 bytes, with no blank before the first word so that it can
// follow a line break directly in the expected texts.
const std::string kPad = [] {
  std::string pad;
  for (int i = 0; i < 40; ++i) pad += (i ? " word" : "word") + std::to_string(i);
  return pad;
}();

TEST(HtmlToText, ElementsAndWhiteSpace) {
  // Four breaks shrink to two newlines, while the empty blocks between a and b add no line at all.
  // In the pre case the blanks inside a line survive but those leading the second line go. The
  // last row's byte FF comes out as EF BF BD, which is U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>Hello <b>world</b></p><p>Next</p>", "Hello world\nNext"},
      {"a<br>b", "a\nb"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1\t2"},
      {"<table><tr><th>h</th></tr><tr><td>c</td></tr></table>", "h\nc"},
      {"<head><title>T</title></head><script>s</script><style>x</style><noscript>n</noscript>"
       "<template>t</template><svg><text>v</text></svg><iframe>i</iframe><object>o</object>shown",
       "shown"},
      {"  lead\t\t&nbsp; text \n\n end", "lead text end"},
      {"a<br><br><br><br>b", "a\n\nb"},
      {"<div>a</div><div></div><p></p><div><div></div></div><div>b</div>", "a\nb"},
      {"<pre>  x   y\n   z</pre>after", "x   y\nz\nafter"},
      {"<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
      {"x<span> </span>y", "x y"},
      {"<p>a</p>\n\n\n<p>b</p>", "a\nb"},
      {"caf\xC3\xA9 &amp; cr\xC3\xA8me", "caf\xC3\xA9 & cr\xC3\xA8me"},
      {"", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(HtmlToText, PagesThroughTheFileCommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"html/para.html", "Hello world\nNext\n" + kPad},
      {"html/para.htm", "Hello world\nNext\n" + kPad},
      {"html/para.xhtml", "Hello world\nNext\n" + kPad},
      {"html/br.html", "a\nb\n" + kPad},
      {"html/cells.html", "1\t2\n" + kPad},
      {"html/hidden.html", "Visible\n" + kPad},
      {"html/blanks.html", "a b c\n" + kPad},
      {"html/four-br.html", "a\n\nb\n" + kPad},
      {"html/empty-blocks.html", "a\nb\n" + kPad},
      {"html/pre.html", "x   y\nz\n" + kPad},
  };
  testing::TempDir home;
  for (const auto& [name, text] : cases) {
    const Answer answer = invoke(home, "extract_file_text", fixture(name));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_EQ(answer.text, text) << name;
  }
  // Named .txt, the page is still read as one.
  EXPECT_EQ(invoke(home, "extract_file_text", fixture("html/para.txt")).text, "Hello world\nNext\n" + kPad);
  const std::string page = fixture_bytes("html/para.html");
  auto direct = extract_text("html", std::string_view(page), 0);
  ASSERT_TRUE(direct);
  // A web page has no page numbering, so the result carries no page starts.
  EXPECT_TRUE(direct->page_starts.empty());
  // A page without text fails as a web page.
  auto empty = extract_text("html", std::string_view("<html><script>x</script></html>"), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Web page contains no extractable text");
}

TEST(DecodeHtmlBytes, Declarations) {
  // The unknown-label page shows that a label naming no known encoding is passed over and the
  // bytes themselves decide.
  const std::pair<std::string, std::string> cases[] = {
      {"html/cp1251.html", "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440"},
      {"html/unknown-label.html", "caf\u00E9"},
      {"html/utf16le.html", "Gr\u00FC\u00DFe"},
      {"html/koi8r.html", "\u0414\u043E\u0431\u0440\u044B\u0439 \u0434\u0435\u043D\u044C"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(html_to_text(decode_html_bytes(fixture_bytes(name))), text) << name;
  }
  // These rows compare decoded bytes, so the markup stays in the expected text. In the first the
  // mark outranks the koi8-r label: C3 A9 is read as UTF-8. The second needs its explicit length 4
  // because of the zero byte inside. A declared utf-8 is obeyed even for a lone E9, giving U+FFFD
  // instead of the windows-1252 letter. In the last row 2,048 blanks push the label out of the
  // searched range, so F0 is read as windows-1252.
  const std::pair<std::string, std::string> bytes_cases[] = {
      {"\xEF\xBB\xBF<meta charset=koi8-r>\xC3\xA9", "<meta charset=koi8-r>\u00E9"},
      {std::string("\xFE\xFF\0x", 4), "x"},
      {"\xFF", "\u00FF"},  // one byte: no BOM test, not UTF-8
      {"<meta charset=utf-8>caf\xE9", "<meta charset=utf-8>caf\uFFFD"},
      {"<meta charset=>caf\xC3\xA9", "<meta charset=>caf\u00E9"},
      {"<meta CHARSET=\"'Windows-1251'\">\xCF", "<meta CHARSET=\"'Windows-1251'\">\u041F"},
      {std::string(2048, ' ') + "charset=koi8-r \xF0", std::string(2048, ' ') + "charset=koi8-r \u00F0"},
  };
  for (const auto& [bytes, text] : bytes_cases) EXPECT_EQ(decode_html_bytes(bytes), text) << bytes;
}

TEST(HtmlToText, DeepNestingIsRefusedBeforeParsing) {
  // 4,000 levels lie just under kMaxHtmlNesting (4,096), so this page must still give its text.
  const std::string ordinary = fixture_bytes("html/deep-4000.html");
  EXPECT_EQ(measure_html_nesting(ordinary), 4000U);
  auto kept = extract_text("html", std::string_view(ordinary), 0);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->text, "deep text " + kPad);

  const std::string hostile = fixture_bytes("html/deep-300000.html");
  EXPECT_EQ(measure_html_nesting(hostile), 300000U);
  // Read after the first extraction, so that its parse is already counted; an unchanged count
  // afterwards proves the refusal came before the parser. The counter is per process, so nothing
  // else may parse HTML in between.
  const auto parses = html_parse_count();
  auto refused = extract_text("html", std::string_view(hostile), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Web page contains no extractable text");
  EXPECT_EQ(html_parse_count(), parses);
}

TEST(HtmlToText, NestingScan) {
  // The result is the greatest depth reached, so closing tags do not lower it. A '>' inside a
  // quoted value does not end the tag, and '<' before a blank or a digit opens none.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"<div><div></div></div>", 2},
      {"<p><p><p><li><li><br><img src=x><hr>", 0},
      {"<div/><div />", 0},
      {"<!-- <div><div> --><div>", 1},
      {"<script>'<div><div><div>'</script><b>", 1},
      {"<a title='<div>'><i>", 2},
      {"<DIV><Div></div>", 2},
      {"< div> 3 < 4 <", 0},
  };
  for (const auto& [html, depth] : cases) EXPECT_EQ(measure_html_nesting(html), depth) << html;
}

// Attributes past the cap are left out before parsing (the parser compares
// each with all the others); the text around the tag stays whole.
TEST(HtmlToText, ElementsWithEndlessAttributes) {
  // Puts the index into the form, so " a{}=\"v\"" gives a0, a1, a2 and so on: every name is
  // distinct. The form is known only at run time, hence fmt::runtime.
  auto attributes = [](int count, std::string_view form) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format(fmt::runtime(form), i);
    return out;
  };
  // 150 attributes exceed the cap of 100, and the unquoted row has 300, two for each index.
  const std::pair<std::string, std::string> cases[] = {
      // Unbounded, this keeps the parser busy for minutes.
      {"<div " + attributes(100000, " a{}=\"v\"") + ">Attributes everywhere.</div>", "Attributes everywhere."},
      // Quoted '>' and '/' in the left-out values, a self-closed tag.
      {"<p>before<br" + attributes(150, " a{}='>/'") + "/>after</p>", "before\nafter"},
      // Unquoted values and names without values.
      {"<p" + attributes(150, " k{0}=v{0} bare{0}") + ">unquoted</p><p>next</p>", "unquoted\nnext"},
      // Raw text is not touched.
      {"<script>" + attributes(150, " <a b{}=c>") + "</script><p>shown</p>", "shown"},
  };
  // Only the first 60 bytes identify a failing case, since one input holds 100,000 attributes.
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html.substr(0, 60);
}

}  // namespace
}  // namespace kestro::extractor
