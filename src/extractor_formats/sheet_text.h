// Spreadsheet sheets as text, shared by the workbook and OpenDocument
// spreadsheet readers: a heading per sheet, a line per row of the used
// range with its cells joined by tabs, all-blank rows dropped.
//
// The used range comes from the cells that hold a value only: a stored
// dimension, styled empty cells and trailing empty repeats never widen it,
// and repeated cells and rows are written as they are rendered, never
// materialised, so every row costs what it writes and the output stops at
// the sink's bound. Any thread; no failures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor_formats/package_parts.h"

namespace kestro::extractor {

// "=== {name} ===\n".
bool append_sheet_heading(TextSink& sink, std::string_view name);

// `count` equal cells from `column` on.
struct CellRun {
  std::uint64_t column = 0;
  std::uint64_t count = 1;
  std::string_view text;
};

// One row of the range [first_column, last_column], then "\n": the cells'
// texts joined by "\t", columns no run covers as empty cells. Runs ascend
// without overlapping; what lies outside the range is left out.
bool append_sheet_row(TextSink& sink, std::span<const CellRun> runs, std::uint64_t first_column,
                      std::uint64_t last_column);

// Whether a cell's text is empty or white space only.
bool is_blank_text(std::string_view text);

// The cells of one sheet given one by one in any order; a later cell at the
// same place replaces an earlier one.
class SparseSheet {
 public:
  // A text copied into the sheet.
  void add_copy(std::uint32_t row, std::uint32_t column, std::string_view text);
  // A text that outlives the sheet (a shared string), with its blankness
  // worked out once by the caller.
  void add_shared(std::uint32_t row, std::uint32_t column, std::string_view text, bool blank);

  // The rows of the used range that are not all blank.
  bool render(TextSink& sink);

 private:
  struct Cell {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint64_t order = 0;
    const char* shared = nullptr;  // else an offset into own_
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool blank = true;
  };
  std::string_view text_of(const Cell& cell) const;

  std::vector<Cell> cells_;
  std::string own_;
};

}  // namespace kestro::extractor
