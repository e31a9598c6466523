/*
 * Pins the edge cases of path splitting, line trimming and slide name parsing with literal inputs
 * and expected results. The slide test first checks the number parser name by name, then runs the
 * collector over a mixed list to show that it filters with the same rule.
 */
#include "extractor/package_transforms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::extractor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PathSegments, DropEmptySegments) {
  EXPECT_THAT(split_path_segments("/a//b/"), ElementsAre("a", "b"));
  EXPECT_THAT(split_path_segments("word/media"), ElementsAre("word", "media"));
  // Dot segments are ordinary names here; nothing is resolved against a parent.
  EXPECT_THAT(split_path_segments("../x/./y"), ElementsAre("..", "x", ".", "y"));
  EXPECT_THAT(split_path_segments("/"), IsEmpty());
  EXPECT_THAT(split_path_segments(""), IsEmpty());
  EXPECT_THAT(split_path_segments("///"), IsEmpty());
}

TEST(TrimmedLines, CutAtLineFeedsAndTrimTrailingWhiteSpace) {
  // The blank line in the middle is kept as an empty slice, while the final feed adds none.
  EXPECT_THAT(collect_trimmed_lines("x\r\ny  \n\nz\n"), ElementsAre("x", "y", "", "z"));
  EXPECT_THAT(collect_trimmed_lines(""), IsEmpty());
  EXPECT_THAT(collect_trimmed_lines("\n"), ElementsAre(""));
  EXPECT_THAT(collect_trimmed_lines("\n\n"), ElementsAre("", ""));
  // Leading blanks stay. The tab, no-break space and ideographic space go, as does a "\r" that no
  // feed follows.
  EXPECT_THAT(collect_trimmed_lines("  lead\t\u00a0\u3000\nlast\r"), ElementsAre("  lead", "last"));
  EXPECT_THAT(collect_trimmed_lines("a\u200b"), ElementsAre("a\u200b"));  // not white space
  // The blank after the malformed byte is trimmed first; then the byte itself stops the trim and
  // is kept.
  EXPECT_THAT(collect_trimmed_lines("bad\xff "), ElementsAre("bad\xff"));
}

// Leading zeros do not matter to the value, so "slide007" gives 7, and the largest accepted number
// is 4294967295.
TEST(SlideEntries, OnlyNumberedSlidePartsInEntryOrder) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"ppt/slides/slide12.xml", 12},
      {"ppt/slides/slide+7.xml", 7},
      {"ppt/slides/slide007.xml", 7},
      {"ppt/slides/slide4294967295.xml", 4294967295u},
      {"ppt/slides/slide4294967296.xml", std::nullopt},  // one above 32 bits
      {"ppt/slides/slide99999999999999999999.xml", std::nullopt},
      {"ppt/slides/slideLayout1.xml", std::nullopt},
      {"ppt/slides/slide.xml", std::nullopt},   // 20 bytes: nothing between
      {"ppt/slides/slide+.xml", std::nullopt},  // sign without digits
      {"ppt/slides/slide-1.xml", std::nullopt},
      {"ppt/slides/slide1a.xml", std::nullopt},
      {"ppt/slides/slide1.XML", std::nullopt},
      {"ppt/slides/slide1.xml.rels", std::nullopt},
      {"ppt/slides/_rels/slide1.xml.rels", std::nullopt},
      {"ppt/slideLayouts/slideLayout1.xml", std::nullopt},
      {"ppt/slides/slide 1.xml", std::nullopt},
  };
  // The name is streamed so that a failure tells which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(slide_number(c.name), c.number) << c.name;

  // The numbers come as 10, 7, 2 to show that the result is not sorted, and the entry one above 32
  // bits is left out without stopping the rest.
  const std::vector<std::string> names = {"[Content_Types].xml", "ppt/slides/slide10.xml",
                                          "ppt/slides/slide4294967296.xml", "ppt/slides/slide+7.xml",
                                          "ppt/slides/slide2.xml"};
  EXPECT_THAT(collect_slide_entries(names),
              ElementsAre(SlideEntry{10, "ppt/slides/slide10.xml"}, SlideEntry{7, "ppt/slides/slide+7.xml"},
                          SlideEntry{2, "ppt/slides/slide2.xml"}));
}

}  // namespace
}  // namespace kestro::extractor
