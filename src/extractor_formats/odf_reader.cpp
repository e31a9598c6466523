// The OpenDocument readers: text documents and presentations from the
// paragraphs of content.xml (each draw:page a page), and spreadsheets from
// its tables, rows and cells with their repeat counts.
#include <algorithm>
#include <charconv>
#include <vector>

#include "extractor/spreadsheet_cells.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/package_parts.h"
#include "extractor_formats/sheet_text.h"
#include "extractor_formats/text_quality.h"
#include "extractor_formats/xml_pull.h"
#include "extractor_formats/zip_archive.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kOdfName = "OpenDocument file";
constexpr std::string_view kOdsName = "OpenDocument spreadsheet";
constexpr std::string_view kContent = "content.xml";
constexpr std::string_view kNotZip = "the file is not a readable ZIP archive";
// One space element writes at most this many spaces.
constexpr std::uint64_t kMaxSpaces = 100;
// Repeat counts above this cannot change the text: every repeated cell or
// row writes at least one byte and the text stops at its bound first.
constexpr std::uint64_t kMaxRepeat = std::uint64_t{1} << 32;

// The spaces a text:s element stands for.
std::uint64_t space_count(const XmlPull& reader) {
  // A count that cannot be parsed stands for one space; 250 is cut to 100.
  const auto count = parse_count(attribute_value(reader, "text:c").value_or(""));
  return std::min(count.value_or(1), kMaxSpaces);
}

// The result is never below 1, which the table code relies on when it computes column + repeat - 1
// and repeat - 1.
std::uint64_t repeat_count(const XmlPull& reader, std::string_view attribute) {
  const auto count = parse_count(attribute_value(reader, attribute).value_or(""));
  if (!count || *count == 0) return 1;
  return std::min(*count, kMaxRepeat);
}

}  // namespace

// Walks content.xml once and collects one page at a time in buffer, which flush hands on when the
// next page starts or the walk ends. Elements are matched by local name, without their prefix.
Result<ExtractedText> read_odf_text(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(std::string(kOdfName) + " could not be opened: " + std::string(kNotZip));
  const auto xml = read_zip_text(*archive, kContent);
  if (!xml) return fail(std::string(kOdfName) + " has no content.xml");

  // A depth and not a flag, since paragraphs can stand inside one another, for instance in a text
  // box; the end of the inner one must not switch off the rest of the outer.
  std::size_t paragraph_depth = 0;
  // Above zero inside tracked-changes, whose text is not part of the document as it reads now.
  std::size_t tracked_depth = 0;
  // Zero means that no page has started, as in a text document.
  std::uint32_t page = 0;
  std::string buffer;
  std::string text;
  std::vector<PageStart> pages;
  bool truncated = false;
  auto flush = [&] {
    append_section(text, pages, buffer, page > 0, page);
    buffer.clear();
  };
  // Appends to the page buffer while the whole stays within the bound.
  auto add = [&](std::string_view piece, std::size_t repeat = 1) {
    // Two bytes are held back beyond the text gathered so far, and room stops at zero where the
    // subtraction would wrap. With 30 bytes of room and 100 spaces asked for, the sink is limited
    // to 30 and ends up short, so truncated is set and the loop stops. The product cannot
    // overflow, because the one caller that passes a repeat stays within kMaxSpaces.
    const std::size_t used = text.size() + buffer.size() + 2;
    const std::size_t room = used < kMaxTextBytes ? kMaxTextBytes - used : 0;
    TextSink sink(std::min(room, piece.size() * repeat));
    sink.append_repeated(piece, repeat);
    if (sink.size() < piece.size() * repeat) truncated = true;
    buffer.append(sink.text());
  };

  XmlPull reader(*xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone && !truncated; event = reader.next()) {
    const std::string_view local = reader.local_name();
    const bool taking = paragraph_depth > 0 && tracked_depth == 0;
    switch (event) {
      case XmlPull::Event::kStart:
        if (local == "p" || local == "h") {
          // Counted inside tracked changes too, so that starts and ends stay balanced.
          ++paragraph_depth;
        } else if (local == "tracked-changes") {
          ++tracked_depth;
        } else if (local == "page" && tracked_depth == 0) {
          // Flushed before the number rises, so the gathered text is filed under the page it came
          // from.
          flush();
          // Stops at the maximum, since wrapping to zero would mean "no page".
          if (page < UINT32_MAX) ++page;
        }
        break;
      case XmlPull::Event::kEnd:
        if (local == "p" || local == "h") {
          if (paragraph_depth > 0) --paragraph_depth;
          // Every paragraph end outside tracked changes writes its line break, so "a", a tab
          // element and "b" in one paragraph become "a\tb\n".
          if (tracked_depth == 0) add("\n");
        } else if (local == "tracked-changes" && tracked_depth > 0) {
          --tracked_depth;
        }
        break;
      case XmlPull::Event::kEmpty:
        // Spaces, tabs and breaks count only inside a paragraph. An empty paragraph arrives here
        // as well, writes nothing and leaves the depth alone, as no end event follows it.
        if (!taking) break;
        if (local == "s") {
          add(" ", space_count(reader));
        } else if (local == "tab") {
          add("\t");
        } else if (local == "line-break") {
          add("\n");
        }
        break;
      case XmlPull::Event::kText:
        if (taking) add(reader.text());
        break;
      case XmlPull::Event::kDone:
        break;
    }
  }
  // The last page has no later page start to flush it, and neither has a text document.
  flush();
  auto result = assess_text_quality(std::move(text), std::move(pages), kOdfName);
  if (result) result->truncated = truncated;
  return result;
}

namespace {

// One table of a spreadsheet as it is read: the rows that hold a value, as
// runs of equal cells, with their texts in one buffer.
class OdsTable {
 public:
  explicit OdsTable(std::string name) : name_(std::move(name)) {}

  void start_row(std::uint64_t repeat) {
    row_ = Row{next_row_, repeat, {}};
    column_ = 0;
  }
  // Rows without cells only move the row position; nothing is stored, however large the repeat.
  void skip_row(std::uint64_t repeat) { next_row_ += repeat; }
  void end_row() {
    next_row_ += row_.repeat;
    // A row without any value is dropped here but still counted in next_row_.
    if (!row_.runs.empty()) rows_.push_back(std::move(row_));
    row_ = Row{};
  }
  // A cell and its repeats; `value` is nothing for a cell without one.
  void cell(std::uint64_t repeat, const std::optional<std::string>& value) {
    if (value) {
      // The text is stored once for the whole run, by offset and not as a view, because texts_ may
      // move as it grows. A value repeated 3 times from column 2 covers columns 2 to 4, and the
      // next cell starts at 5.
      row_.runs.push_back({column_, repeat, texts_.size(), value->size(), is_blank_text(*value)});
      texts_.append(*value);
      first_column_ = std::min(first_column_, column_);
      last_column_ = std::max(last_column_, column_ + repeat - 1);
    }
    // A cell without a value leaves a gap: it takes up columns but adds no run and does not widen
    // the used range.
    column_ += repeat;
  }
  std::size_t text_bytes() const { return texts_.size(); }

  // The heading and the rows; false once the sink is full.
  bool render(TextSink& sink) const {
    if (!append_sheet_heading(sink, name_)) return false;
    std::vector<CellRun> runs;
    for (const auto& row : rows_) {
      // Rows whose values are all blank are left out, although their columns have already counted
      // towards the range.
      if (std::all_of(row.runs.begin(), row.runs.end(), [](const Run& r) { return r.blank; })) continue;
      runs.clear();
      for (const auto& run : row.runs) {
        runs.push_back({run.column, run.count, std::string_view(texts_).substr(run.offset, run.size)});
      }
      const std::size_t start = sink.size();
      // Each row is written with the column range of the whole table, known only after its last
      // row; this is why rows are held back until the table is complete.
      if (!append_sheet_row(sink, runs, first_column_, last_column_)) return false;
      if (row.repeat > 1) {
        // A copy, since the sink's own text may move while it is appended to. A row repeated 5
        // times is written once and then copied 4 times.
        const std::string line = sink.text().substr(start);
        if (!sink.append_repeated(line, row.repeat - 1)) return false;
      }
    }
    return true;
  }

 private:
  struct Run {
    std::uint64_t column = 0;
    std::uint64_t count = 1;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool blank = true;
  };
  struct Row {
    std::uint64_t index = 0;
    std::uint64_t repeat = 1;
    std::vector<Run> runs;
  };

  std::string name_;
  std::vector<Row> rows_;
  Row row_;
  std::string texts_;
  std::uint64_t next_row_ = 0;
  std::uint64_t column_ = 0;
  // Starts at the maximum so that the first value sets it. It keeps that only in a table without
  // values, which has no rows to render.
  std::uint64_t first_column_ = UINT64_MAX;
  std::uint64_t last_column_ = 0;
};

// The attributes of an open cell that decide its value.
struct OdsCell {
  std::uint64_t repeat = 1;
  std::optional<std::string> type;
  std::optional<std::string> value;         // office:value
  std::optional<std::string> date;          // office:date-value
  std::optional<std::string> time;          // office:time-value
  std::optional<std::string> boolean;       // office:boolean-value
  std::optional<std::string> string_value;  // office:string-value
  std::string text;                         // its paragraphs
  // True even for an empty paragraph, which makes the cell hold an empty text and not nothing.
  bool has_text = false;
  std::size_t paragraphs = 0;
};

// Copies the attributes while the reader stands on the cell's tag; the value is decided at the
// cell's end, when the reader has moved on and the paragraphs are known.
OdsCell open_cell(const XmlPull& reader) {
  OdsCell cell;
  cell.repeat = repeat_count(reader, "table:number-columns-repeated");
  cell.type = attribute_value(reader, "office:value-type");
  cell.value = attribute_value(reader, "office:value");
  cell.date = attribute_value(reader, "office:date-value");
  cell.time = attribute_value(reader, "office:time-value");
  cell.boolean = attribute_value(reader, "office:boolean-value");
  cell.string_value = attribute_value(reader, "office:string-value");
  return cell;
}

// Passes one typed cell through collect_extracted_pieces as a span of length one and takes its
// single result.
std::optional<std::string> piece(SpreadsheetCell cell) {
  return std::move(collect_extracted_pieces(std::span<const SpreadsheetCell>(&cell, 1)).front());
}

// The cell's text, or nothing when it holds no value.
std::optional<std::string> cell_value(const OdsCell& cell) {
  const std::string type = cell.type.value_or("");
  if (type == "float" || type == "percentage" || type == "currency") {
    if (cell.value) {
      double number = 0;
      const auto& v = *cell.value;
      const auto result = std::from_chars(v.data(), v.data() + v.size(), number);
      // The whole value must be a number: "12abc" stops before the end and falls back to the
      // displayed text.
      if (result.ec == std::errc() && result.ptr == v.data() + v.size()) return piece(number);
    }
  } else if (type == "date" && cell.date) {
    return piece(DateTimeIsoCell{*cell.date});
  } else if (type == "time" && cell.time) {
    return piece(DurationIsoCell{*cell.time});
  } else if (type == "boolean" && cell.boolean) {
    return piece(*cell.boolean == "true" || *cell.boolean == "1");
  } else if (type == "string" && cell.string_value) {
    return *cell.string_value;
  }
  // A typed cell without paragraphs gives an empty text; one with neither type nor paragraphs
  // gives nothing and stays a gap.
  if (cell.has_text || !type.empty()) return cell.text;
  return std::nullopt;
}

}  // namespace

// Walks content.xml once, filling one table at a time and writing it when it closes. text_limit
// bounds both the output and the cell texts waiting in the current table.
Result<ExtractedText> read_ods(std::string_view bytes, std::size_t text_limit) {
  const std::string failure = std::string(kOdsName) + " could not be opened: ";
  auto archive = ZipArchive::open(bytes);
  if (!archive) return fail(failure + std::string(kNotZip));
  const auto xml = read_zip_text(*archive, kContent);
  if (!xml) return fail(failure + "the package has no content.xml");

  TextSink out(text_limit);
  std::optional<OdsTable> table;
  // Tables can nest; only rows and cells at depth 1 are read.
  std::size_t table_depth = 0;
  bool in_row = false;
  std::optional<OdsCell> cell;
  std::size_t paragraph_depth = 0;
  bool stopped = false;

  auto finish_table = [&] {
    // The result of render can be ignored, because a full sink ends the walk through out.full().
    if (table) table->render(out);
    table.reset();
  };
  // Needs an open cell. The paragraph depth is cleared with it, so a cell cut off in mid-paragraph
  // leaves nothing behind for the next.
  auto close_cell = [&] {
    if (table) table->cell(cell->repeat, cell_value(*cell));
    cell.reset();
    paragraph_depth = 0;
    // Cell texts are kept until their table is written; they too stay
    // within the bound.
    if (table && table->text_bytes() > text_limit) stopped = true;
  };

  XmlPull reader(*xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone && !stopped && !out.full(); event = reader.next()) {
    const std::string_view local = reader.local_name();
    if (event == XmlPull::Event::kStart || event == XmlPull::Event::kEmpty) {
      const bool empty = event == XmlPull::Event::kEmpty;
      if (local == "table" && !cell) {
        if (++table_depth == 1) {
          table.emplace(attribute_value(reader, "table:name").value_or(""));
          if (empty) {
            // An empty element has no end event, so its depth is taken back at once; the table
            // still goes through render and gets its heading.
            --table_depth;
            finish_table();
          }
        } else if (empty) {
          --table_depth;
        }
      } else if (table_depth == 1 && !cell && local == "table-row") {
        const std::uint64_t repeat = repeat_count(reader, "table:number-rows-repeated");
        if (empty) {
          table->skip_row(repeat);
        } else {
          table->start_row(repeat);
          in_row = true;
        }
      } else if (table_depth == 1 && in_row && !cell && (local == "table-cell" || local == "covered-table-cell")) {
        // Covered cells, hidden beneath a merged one, still occupy columns; passing them over
        // would shift the cells to their right.
        cell = open_cell(reader);
        if (empty) close_cell();
      } else if (cell && (local == "p" || local == "h")) {
        // The break goes before every paragraph but the first, so "a" and "b" give "a\nb" with
        // none at the end.
        if (cell->paragraphs++ > 0) cell->text.push_back('\n');
        cell->has_text = true;
        if (!empty) ++paragraph_depth;
      } else if (cell && paragraph_depth > 0 && empty) {
        if (local == "s") cell->text.append(space_count(reader), ' ');
        if (local == "tab") cell->text.push_back('\t');
        if (local == "line-break") cell->text.push_back('\n');
      }
    } else if (event == XmlPull::Event::kEnd) {
      if (cell && (local == "table-cell" || local == "covered-table-cell") && paragraph_depth == 0) {
        close_cell();
      } else if (cell && (local == "p" || local == "h")) {
        if (paragraph_depth > 0) --paragraph_depth;
      } else if (!cell && in_row && local == "table-row" && table_depth == 1) {
        table->end_row();
        in_row = false;
      } else if (!cell && local == "table" && table_depth > 0) {
        if (--table_depth == 0) finish_table();
      }
    } else if (event == XmlPull::Event::kText) {
      // Text between elements, such as the indentation of the XML, lies outside paragraphs and is
      // ignored.
      if (cell && paragraph_depth > 0) cell->text.append(reader.text());
    }
  }
  // A walk that ended early keeps the table it was reading.
  if (cell) close_cell();
  // Closing runs from the inside out: the cell joins the open row, the row joins the table, and
  // the table is then written. In another order the innermost values would be lost. After a
  // complete walk nothing is open and these steps do nothing.
  if (table && in_row) table->end_row();
  finish_table();
  auto result = assess_text_quality(out.take(), {}, kOdsName);
  if (result) result->truncated = out.full() || stopped;
  return result;
}

}  // namespace kestro::extractor
