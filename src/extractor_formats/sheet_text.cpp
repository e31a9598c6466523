/*
 * Writes spreadsheet rows as tab-separated lines into a bounded sink, where a false return means
 * that writing should stop and is passed straight up. SparseSheet gathers cells in any order, and
 * its render() sorts them, settles duplicates, finds the column range and hands each row that is
 * not blank to append_sheet_row().
 */
#include "extractor_formats/sheet_text.h"

#include <algorithm>

#include "text/unicode.h"

namespace kestro::extractor {

bool append_sheet_heading(TextSink& sink, std::string_view name) {
  return sink.append("=== ") && sink.append(name) && sink.append(" ===\n");
}

bool is_blank_text(std::string_view text) { return text::trim_white_space(text).empty(); }

bool append_sheet_row(TextSink& sink, std::span<const CellRun> runs, std::uint64_t first_column,
                      std::uint64_t last_column) {
  if (last_column < first_column) return sink.append("\n");
  std::uint64_t next = first_column;  // the first column not yet written
  // `count` cells of `text` from column `next` on.
  auto cells = [&](std::string_view text, std::uint64_t count) {
    if (count == 0) return true;
    if (next > first_column) {
      if (text.empty()) return sink.append_repeated("\t", count);
      std::string piece = "\t";
      piece.append(text);
      return sink.append_repeated(piece, count);
    }
    if (!sink.append(text)) return false;
    if (count == 1) return true;
    std::string piece = "\t";
    piece.append(text);
    return sink.append_repeated(piece, count - 1);
  };
  for (const auto& run : runs) {
    if (run.count == 0) continue;
    // The count is at least 1 here, so the subtraction cannot wrap.
    const std::uint64_t end = run.column + (run.count - 1);  // inclusive
    if (end < next || run.column > last_column) continue;
    const std::uint64_t from = std::max(run.column, next);
    const std::uint64_t to = std::min(end, last_column);
    if (!cells({}, from - next)) return false;
    // Must move before the text is written, since `next` decides whether a tab leads. With range 2
    // to 5 and "x" twice from column 3, the row is "\tx\tx\t\n".
    next = from;
    if (!cells(run.text, to - from + 1)) return false;
    next = to + 1;
    if (next > last_column) break;
  }
  if (next <= last_column && !cells({}, last_column - next + 1)) return false;
  return sink.append("\n");
}

void SparseSheet::add_copy(std::uint32_t row, std::uint32_t column, std::string_view text) {
  // Keeps an offset, not a pointer, because own_ may move its storage as it grows. The offset is
  // taken before the append.
  Cell cell{row, column, cells_.size(), nullptr, own_.size(), text.size(), is_blank_text(text)};
  own_.append(text);
  cells_.push_back(cell);
}

void SparseSheet::add_shared(std::uint32_t row, std::uint32_t column, std::string_view text, bool blank) {
  cells_.push_back(Cell{row, column, cells_.size(), text.data(), 0, text.size(), blank});
}

std::string_view SparseSheet::text_of(const Cell& cell) const {
  // A shared text with a null data pointer falls through to an empty piece of own_, as its offset
  // and size are 0.
  if (cell.shared) return {cell.shared, cell.size};
  return std::string_view(own_).substr(cell.offset, cell.size);
}

bool SparseSheet::render(TextSink& sink) {
  if (cells_.empty()) return !sink.full();
  std::sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.column != b.column) return a.column < b.column;
    // The order of adding breaks ties, so the last duplicate in the sorted run is the newest.
    return a.order < b.order;
  });
  // The last cell given for a place stands.
  std::vector<Cell> placed;
  placed.reserve(cells_.size());
  for (const auto& cell : cells_) {
    if (!placed.empty() && placed.back().row == cell.row && placed.back().column == cell.column) {
      placed.back() = cell;
    } else {
      placed.push_back(cell);
    }
  }
  // A second render() writes nothing unless cells are added again. own_ stays, as the placed cells
  // still point into it.
  cells_.clear();
  // One column range serves the whole sheet, so columns line up across rows. Added cells with
  // blank text widen it too.
  std::uint32_t first_column = placed.front().column;
  std::uint32_t last_column = placed.front().column;
  for (const auto& cell : placed) {
    first_column = std::min(first_column, cell.column);
    last_column = std::max(last_column, cell.column);
  }
  std::vector<CellRun> runs;
  for (std::size_t begin = 0; begin < placed.size();) {
    std::size_t end = begin;
    bool blank = true;
    for (; end < placed.size() && placed[end].row == placed[begin].row; ++end) blank = blank && placed[end].blank;
    // Blank rows vanish, as do row numbers without cells: rows 1 and 5 may become neighbouring
    // lines.
    if (!blank) {
      runs.clear();
      for (std::size_t i = begin; i < end; ++i) runs.push_back({placed[i].column, 1, text_of(placed[i])});
      if (!append_sheet_row(sink, runs, first_column, last_column)) return false;
    }
    begin = end;
  }
  return true;
}

}  // namespace kestro::extractor
