/*
 * Checks the helpers shared by the ZIP-and-XML readers by feeding them small literal inputs and
 * comparing exact results. The path and relationship cases cover what a package index may hold,
 * the XML cases cover attribute lookup and the walk over events up to an error, and the slide, row
 * and sink cases cover the text that comes out. The tests share no state and may run in any order.
 */
#include "extractor_formats/package_parts.h"

#include <gtest/gtest.h>

#include "extractor_formats/sheet_text.h"
#include "extractor_formats/xml_pull.h"

namespace kestro::extractor {
namespace {

TEST(PackageParts, ResolvePartPath) {
  struct Case {
    std::string_view base, href, want;
  };
  // Surplus ".." steps stop at the root, so "a" with "../../../b" gives "b", and empty segments
  // vanish, as in "/a//b/" with "c//d".
  const Case cases[] = {
      {"OEBPS/Styles", "../Text/ch1.xhtml#p3", "OEBPS/Text/ch1.xhtml"},
      {"ppt", "/word/document.xml", "word/document.xml"},
      {"OEBPS", "Text/ch%201.xhtml", "OEBPS/Text/ch 1.xhtml"},
      {"ppt/slides", "../notesSlides/./notesSlide1.xml", "ppt/notesSlides/notesSlide1.xml"},
      {"a", "../../../b", "b"},
      {"/a//b/", "c//d", "a/b/c/d"},
      {"", "x%zz%4", "x%zz%4"},                  // not escapes: left as they are
      {"", "caf%C3%A9%FF", "café\xEF\xBF\xBD"},  // a malformed byte becomes U+FFFD
      {"dir", "#only-fragment", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_part_path(c.base, c.href), c.want) << c.base << " " << c.href;
  EXPECT_EQ(relationships_part_name("ppt/presentation.xml"), "ppt/_rels/presentation.xml.rels");
  EXPECT_EQ(relationships_part_name("workbook.xml"), "_rels/workbook.xml.rels");
  EXPECT_EQ(part_folder("ppt/slides/slide1.xml"), "ppt/slides");
  EXPECT_EQ(part_folder("content.opf"), "");
}

TEST(PackageParts, ParseCount) {
  EXPECT_EQ(parse_count("3"), 3u);
  EXPECT_EQ(parse_count("+3"), 3u);
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  // The last value is one more than 64 bits can hold; it must be refused, not wrapped to 0.
  for (std::string_view bad : {"-3", "3a", "", "+", "-", " 3", "18446744073709551616"}) {
    EXPECT_FALSE(parse_count(bad)) << bad;
  }
}

TEST(PackageParts, AppendSection) {
  std::string out;
  std::vector<PageStart> marks;
  append_section(out, marks, " \n\t ", true, 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(marks.empty());
  append_section(out, marks, "  one \n", true, 1);
  append_section(out, marks, "two", false, 2);
  append_section(out, marks, "\tthree", true, 3);
  EXPECT_EQ(out, "one\n\ntwo\n\nthree");
  // Marks hold byte offsets after trimming and after the separator: "one" (3), "\n\n" (2), "two"
  // (3) and "\n\n" (2) put "three" at 10. The second call asked for no mark, so page 2 is absent.
  EXPECT_EQ(marks, (std::vector<PageStart>{{0, 1}, {10, 3}}));
}

TEST(PackageParts, RelationshipsAndAttributes) {
  const auto rels = parse_relationships(
      "<Relationships xmlns='x'><Relationship Id='r1' Target='a.xml' Type='t/slide'/>"
      "<Relationship Id='r2' Target='b&amp;c.xml'></Relationship><Relationship Target='no-id'/>"
      "<Relationship Id='no-target'/><x:Relationship xmlns:x='y' Id='r3' Target='d'/></Relationships>");
  // Entries without an Id or a Target are dropped, a missing Type stays empty, and the prefixed
  // element still counts.
  EXPECT_EQ(rels, (std::vector<Relationship>{{"r1", "a.xml", "t/slide"}, {"r2", "b&c.xml", ""}, {"r3", "d", ""}}));

  XmlPull xml("<a xmlns:r='ns' r:id='x&#65;&lt;' id='plain' text:c='5'/>");
  ASSERT_EQ(xml.next(), XmlPull::Event::kEmpty);
  EXPECT_EQ(attribute_value(xml, "r:id"), "xA<");
  EXPECT_EQ(attribute_value(xml, "id"), "plain");
  EXPECT_EQ(attribute_value(xml, "text:c"), "5");  // an undeclared prefix is still a name
  EXPECT_FALSE(attribute_value(xml, "c"));
  EXPECT_FALSE(attribute_value(xml, "R:id"));
}

TEST(PackageParts, XmlWalkStopsAtTheFirstError) {
  // A declared entity is not substituted. libxml2 parses ahead in pieces of
  // 512 bytes, so what lies just before an error may be lost with it; what
  // came well before it stays.
  std::string doc = "<!DOCTYPE a [<!ENTITY e 'expanded'>]><a>one &e; &amp; <b/>";
  // These elements add about 1,900 bytes, several 512-byte pieces, so a good part of them lies
  // well before the piece with the error.
  for (int i = 0; i < 200; ++i) doc += "<c>" + std::to_string(i) + "</c>";
  doc += "two &undeclared; three</a>";
  XmlPull xml(doc);
  std::string seen;
  int numbers = 0;
  for (auto event = xml.next(); event != XmlPull::Event::kDone; event = xml.next()) {
    if (event == XmlPull::Event::kText && xml.text().find_first_of("0123456789") == 0) {
      ++numbers;
    } else if (event == XmlPull::Event::kText) {
      seen += "[" + std::string(xml.text()) + "]";
    }
    if (event == XmlPull::Event::kEmpty) seen += "<" + std::string(xml.name()) + "/>";
  }
  EXPECT_EQ(seen, "[one ][ & ]<b/>");
  EXPECT_GT(numbers, 100);
  EXPECT_LT(numbers, 200);
  EXPECT_TRUE(xml.failed());
}

TEST(PackageParts, SlideText) {
  EXPECT_EQ(slide_text("<p:sld xmlns:a='a' xmlns:p='p'><a:p><a:r><a:t>Title</a:t></a:r></a:p>"
                       "<a:p><a:r><a:t>a</a:t></a:r><a:br/><a:r><a:t>b</a:t></a:r>"
                       "<a:fld type='slidenum'><a:t>12</a:t></a:fld></a:p><a:p></a:p>"
                       "<a:p><a:r><a:t><![CDATA[cdata]]><!-- c -->&#x263A;</a:t></a:r></a:p></p:sld>"),
            "Title\na\nb\n\xE2\x98\xBA\n");
}

TEST(SheetText, RowsAndSink) {
  TextSink sink;
  const CellRun runs[] = {{1, 1, "b"}, {3, 2, "x"}};
  // Six cells, columns 0 to 5: the run at column 3 repeats "x" twice, and columns 0, 2 and 5 stay
  // empty between their tabs.
  EXPECT_TRUE(append_sheet_row(sink, runs, 0, 5));
  EXPECT_EQ(sink.text(), "\tb\t\tx\tx\t\n");
  TextSink small(7);
  EXPECT_FALSE(small.append_repeated("ab", 5));
  // Three whole copies fill 6 bytes and the seventh takes half of the fourth.
  EXPECT_EQ(small.text(), "abababa");
  EXPECT_TRUE(small.full());
  TextSink utf8(4);
  EXPECT_FALSE(utf8.append("ab\xE2\x98\xBA"));
  EXPECT_EQ(utf8.text(), "ab");  // a cut never splits a character
}

}  // namespace
}  // namespace kestro::extractor
