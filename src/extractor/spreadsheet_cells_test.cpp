/*
 * Checks the text of cells through the public function alone, since the helpers behind it are
 * local to their file. One test compares a whole list exactly; the other looks for fragments in
 * the serial date texts.
 */
#include "extractor/spreadsheet_cells.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::extractor {
namespace {

TEST(SpreadsheetCells, OneTextPerCellInOrder) {
  struct Case {
    SpreadsheetCell cell;
    std::string text;
  };
  // The numbers sit at the edges of the formatting: 1e21 and 1.5e-7 would show an exponent in
  // general notation, 3.0 must lose its fraction, and 0.30000000000000004 needs all 17 digits to
  // differ from 0.3.
  const std::vector<Case> cases = {
      {EmptyCell{}, ""},
      {std::string("Revenue Q3"), "Revenue Q3"},
      {DateTimeIsoCell{"2024-03-01T10:00:00"}, "2024-03-01T10:00:00"},
      {DurationIsoCell{"PT1H30M"}, "PT1H30M"},
      {std::int64_t{-7}, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.30000000000000004, "0.30000000000000004"},
      {true, "true"},
      {false, "false"},
      {CellError::kDiv0, "#ERR(Div0)"},
      {CellError::kNA, "#ERR(NA)"},
      {CellError::kGettingData, "#ERR(GettingData)"},
  };
  std::vector<SpreadsheetCell> cells;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    cells.push_back(c.cell);
    texts.push_back(c.text);
  }
  // Comparing whole vectors checks count and order along with each text.
  EXPECT_EQ(collect_extracted_pieces(cells), texts);
  EXPECT_TRUE(collect_extracted_pieces({}).empty());
}

TEST(SpreadsheetCells, SerialDateTimesCarryTheirRawValueAndFlags) {
  const std::vector<SpreadsheetCell> cells = {DateTimeCell{45000.5, false, false}, DateTimeCell{1.25, true, true}};
  const auto texts = collect_extracted_pieces(cells);
  ASSERT_EQ(texts.size(), 2u);
  // Substrings leave the wording around the value and flags free to change.
  EXPECT_THAT(texts[0], ::testing::AllOf(::testing::HasSubstr("45000.5"), ::testing::HasSubstr("date-time"),
                                         ::testing::HasSubstr("1900")));
  EXPECT_THAT(texts[1], ::testing::AllOf(::testing::HasSubstr("1.25"), ::testing::HasSubstr("duration"),
                                         ::testing::HasSubstr("1904")));
}

}  // namespace
}  // namespace kestro::extractor
