// The workbook reader: Office Open XML workbooks read from their parts
// (sheets in workbook order through the relationships; shared, inline and
// formula strings; booleans; the eight error values; dates told by the
// cell's number format and the 1904 flag), else BIFF workbooks through
// FreeXL, opened on an anonymous memory file so nothing reaches the disk.
#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "extractor/spreadsheet_cells.h"
#include "extractor_formats/office_package.h"
#include "extractor_formats/office_readers.h"
#include "extractor_formats/sheet_text.h"
#include "extractor_formats/xml_pull.h"

namespace kestro::extractor {
namespace {

// Given when neither reader takes the bytes; a workbook that is recognised but yields no rows
// fails with the other message instead.
constexpr std::string_view kUnrecognised = "XLSX/XLS parse error: unrecognised spreadsheet format";
constexpr std::string_view kWorkbookNoText = "Spreadsheet contains no extractable text";

// ---------------------------------------------------------------- text of cells

std::string cell_text(SpreadsheetCell cell) {
  // Wraps the one cell in a span of length one, so a single value gets the same wording as a whole
  // run of cells.
  return std::move(collect_extracted_pieces(std::span<const SpreadsheetCell>(&cell, 1)).front());
}

// The sheets rendered so far, and whether any of them gave a row.
struct SheetRows {
  std::string text;
  bool cut = false;  // the room ran out
};

// Gathers the sheets of either format into one text. The readers call sheet() for each sheet in
// order, stop once full() is true, and end with finish(), which takes the text out of the sink.
struct WorkbookText {
  TextSink sink;
  bool any_row = false;
  bool cut = false;

  // The heading, then the rows `render` gives within the room left.
  template <class Render>
  void sheet(std::string_view name, Render&& render) {
    // When the heading is refused, `render` is not called and the sheet leaves no rows.
    if (!append_sheet_heading(sink, name)) return;
    const SheetRows rows = render(kMaxTextBytes - sink.size());
    // Only rows count here, so a workbook of empty sheets, which yields headings alone, still
    // fails in finish() as having no text.
    any_row = any_row || !rows.text.empty();
    // The rows are cut in their own sink, so this flag has to carry the fact over; the main sink
    // alone might not show it.
    cut = cut || rows.cut;
    sink.append(rows.text);
  }

  bool full() const { return cut || sink.full(); }

  Result<ExtractedText> finish() {
    if (!any_row) return fail(std::string(kWorkbookNoText));
    ExtractedText extracted;
    // Read before take() hands the text away.
    extracted.truncated = full();
    extracted.text = sink.take();
    return extracted;
  }
};

// The rows of a sheet's cells within `room` bytes.
SheetRows render_rows(SparseSheet& cells, std::size_t room) {
  TextSink rows(room);
  cells.render(rows);
  const bool cut = rows.full();
  return {rows.take(), cut};
}

// ---------------------------------------------------------------- number formats

enum class DateKind { kNone, kDateTime, kDuration };

// Built-in number formats that show dates and times (the locale variants
// included); 46 is the elapsed-time [h]:mm:ss.
DateKind builtin_format_kind(std::uint32_t id) {
  if (id == 46) return DateKind::kDuration;
  // 45 and 47 stand singly because 46 between them has already been answered as a duration. Ids
  // outside these ranges, 0 among them, count as plain numbers.
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58) ||
      (id >= 71 && id <= 81)) {
    return DateKind::kDateTime;
  }
  return DateKind::kNone;
}

// A custom format shows a date when a date or time letter stands outside
// quoted text, escapes, fill and padding marks and bracketed colours or
// conditions; an elapsed-time bracket ([h], [mm], [ss]) makes it a duration.
DateKind custom_format_kind(std::string_view code) {
  // One pass over the format code. "[h]:mm" is a duration at once; "[Red]0.00" skips the bracket
  // and finds no date letter; "[$-409]d/m/yy" skips the bracket and then meets the d. A duration
  // bracket wins even after date letters, while a date letter only sets the flag and the scan goes
  // on.
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      // An unclosed quote ends the scan, and what was found before it still counts.
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after the mark is literal or a width or fill character, so it is stepped
      // over: "0\d" shows no date.
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // True when the bracket holds one letter repeated, as in [h] or [mm]; the "ed" in [Red]
      // fails this test.
      if (!inside.empty() && inside.find_first_not_of(inside.front()) == std::string_view::npos &&
          std::strchr("hHmMsS", inside.front()) != nullptr) {
        return DateKind::kDuration;
      }
      // strchr also matches the terminating zero of its list, so a zero byte in the code must be
      // ruled out separately.
      i = close;
    } else if (std::strchr("dDmMyYhHsS", c) != nullptr && c != '\0') {
      date = true;
    }
  }
  return date ? DateKind::kDateTime : DateKind::kNone;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit: "", "-1", "12a" and "4294967296" all give nothing.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The date kind of each cell format (xf) of the styles part, in order.
std::vector<DateKind> read_cell_formats(std::string_view xml) {
  // Filled from the numFmt elements during the same pass that reads the xf elements, so a
  // definition has to come before the xf that uses it, which is the order of the styles schema.
  std::map<std::uint32_t, DateKind> custom;
  std::vector<DateKind> formats;
  // An xf also occurs outside cellXfs, for named styles. Those must not be collected, because a
  // cell's style number counts only the entries of cellXfs.
  std::size_t in_cell_xfs = 0;
  XmlPull reader(xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
    const std::string_view local = reader.local_name();
    if (event == XmlPull::Event::kEnd) {
      if (local == "cellXfs" && in_cell_xfs > 0) --in_cell_xfs;
      continue;
    }
    if (event != XmlPull::Event::kStart && event != XmlPull::Event::kEmpty) continue;
    if (local == "cellXfs" && event == XmlPull::Event::kStart) {
      ++in_cell_xfs;
    } else if (local == "numFmt") {
      const auto id = parse_u32(attribute_value(reader, "numFmtId").value_or(""));
      const auto code = attribute_value(reader, "formatCode");
      if (id && code) custom[*id] = custom_format_kind(*code);
    } else if (local == "xf" && in_cell_xfs > 0) {
      // A missing or malformed id becomes 0, the general format. Each xf must add exactly one
      // entry, or all later style numbers would point at the wrong format.
      const auto id = parse_u32(attribute_value(reader, "numFmtId").value_or("0")).value_or(0);
      const auto it = custom.find(id);
      // A definition in the workbook goes before the built-in meaning of the same id.
      formats.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
    }
  }
  return formats;
}

// ---------------------------------------------------------------- shared strings

// Every shared string in one buffer, with its place and blankness.
struct SharedStrings {
  struct Entry {
    // Places are offsets, not views, because `text` may move in memory while it still grows.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool blank = true;
  };
  std::string text;
  std::vector<Entry> entries;

  std::string_view at(const Entry& e) const { return std::string_view(text).substr(e.offset, e.size); }
};

// The text of <si> items: their <t> texts, phonetic runs left out.
SharedStrings read_shared_strings(std::string_view xml) {
  SharedStrings strings;
  bool in_item = false;
  bool in_text = false;
  std::size_t phonetic = 0;
  std::uint64_t start = 0;
  auto close_item = [&] {
    const std::uint64_t size = strings.text.size() - start;
    strings.entries.push_back({start, size, is_blank_text(std::string_view(strings.text).substr(start))});
  };
  XmlPull reader(xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
    const std::string_view local = reader.local_name();
    switch (event) {
      case XmlPull::Event::kStart:
        if (local == "si") {
          in_item = true;
          start = strings.text.size();
        } else if (local == "rPh") {
          ++phonetic;
        } else if (local == "t") {
          in_text = true;
        }
        break;
      case XmlPull::Event::kEmpty:
        if (local == "si") {
          // An empty <si/> still needs an entry, since cells refer to strings by position.
          start = strings.text.size();
          close_item();
        }
        break;
      case XmlPull::Event::kEnd:
        if (local == "si" && in_item) {
          close_item();
          in_item = false;
        } else if (local == "rPh" && phonetic > 0) {
          --phonetic;
        } else if (local == "t") {
          in_text = false;
        }
        break;
      case XmlPull::Event::kText:
        // All three conditions matter: white space between elements lies outside <t>, and a
        // phonetic run has a <t> of its own that would otherwise be mixed into the string.
        if (in_item && in_text && phonetic == 0) strings.text.append(reader.text());
        break;
      case XmlPull::Event::kDone:
        break;
    }
  }
  return strings;
}

// ---------------------------------------------------------------- sheets

// "B3" as zero-based (row 2, column 1).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  // Letters are read as base 26 with A as 1, so "AA10" gives 1 * 26 + 1 = 27, zero-based column
  // 26, and row 9. Lower case is accepted.
  std::uint64_t column = 0;
  std::size_t i = 0;
  while (i < ref.size() && ascii::is_letter(ref[i])) {
    column = column * 26 + static_cast<std::uint64_t>(ascii::to_upper(ref[i]) - 'A' + 1);
    // Tested at each letter, so a long run of letters cannot overflow the 64-bit value.
    if (column > UINT32_MAX) return std::nullopt;
    ++i;
  }
  const auto row = parse_u32(ref.substr(i));
  // Refuses a reference without letters, without a valid row number, or with row 0, which would
  // wrap when 1 is taken off.
  if (i == 0 || !row || *row == 0) return std::nullopt;
  return std::pair{*row - 1, static_cast<std::uint32_t>(column - 1)};
}

std::optional<CellError> error_value(std::string_view text) {
  static constexpr std::pair<std::string_view, CellError> kErrors[] = {
      {"#DIV/0!", CellError::kDiv0},  {"#N/A", CellError::kNA},
      {"#NAME?", CellError::kName},   {"#NULL!", CellError::kNull},
      {"#NUM!", CellError::kNum},     {"#REF!", CellError::kRef},
      {"#VALUE!", CellError::kValue}, {"#GETTING_DATA", CellError::kGettingData},
  };
  for (const auto& [name, error] : kErrors) {
    if (text == name) return error;
  }
  return std::nullopt;
}

// Holds references only, so the strings and formats must outlive it and the sheets read with it.
struct SheetContext {
  const SharedStrings& strings;
  const std::vector<DateKind>& formats;
  bool is_1904 = false;
};

// One <c> element as it is read.
struct PendingCell {
  // Position, zero-based; it means something only when `placed` is true.
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  bool placed = false;
  std::string type;
  std::uint32_t style = 0;
  std::string value;        // <v>
  std::string inline_text;  // <is>
  bool has_value = false;
  bool has_inline = false;
};

// Called when a <c> closes, once all its text has been gathered. The cell's type decides how the
// raw text is understood; any type not named here is read as a number.
void add_cell(const PendingCell& c, const SheetContext& ctx, SparseSheet& sheet) {
  if (!c.placed) return;
  if (c.type == "inlineStr") {
    if (c.has_inline) sheet.add_copy(c.row, c.column, c.inline_text);
    return;
  }
  // A cell that has only a style, or a formula without a stored result, adds nothing.
  if (!c.has_value) return;
  if (c.type == "s") {
    const auto index = parse_u32(c.value);
    // An index that is malformed or past the table drops the cell.
    if (!index || *index >= ctx.strings.entries.size()) return;
    const auto& entry = ctx.strings.entries[*index];
    // Passes a view into the string table, which read_xlsx keeps until all sheets are rendered.
    // The other branches pass text that is gone after this call, hence add_copy.
    sheet.add_shared(c.row, c.column, ctx.strings.at(entry), entry.blank);
  } else if (c.type == "str" || c.type == "d") {
    // Formula strings and ISO dates are already readable and go in as they stand.
    sheet.add_copy(c.row, c.column, c.value);
  } else if (c.type == "b") {
    sheet.add_copy(c.row, c.column, cell_text(c.value == "1" || c.value == "true"));
  } else if (c.type == "e") {
    if (auto error = error_value(c.value)) {
      sheet.add_copy(c.row, c.column, cell_text(*error));
    } else {
      // An error name outside the table is kept as written.
      sheet.add_copy(c.row, c.column, c.value);
    }
  } else {
    double number = 0;
    const auto result = std::from_chars(c.value.data(), c.value.data() + c.value.size(), number);
    // Text that is not wholly a number is kept instead of dropped, so "12abc" does not become 12.
    if (result.ec != std::errc() || result.ptr != c.value.data() + c.value.size()) {
      sheet.add_copy(c.row, c.column, c.value);
      return;
    }
    // A style number past the table, or a workbook without a styles part, leaves the value a plain
    // number.
    const DateKind kind = c.style < ctx.formats.size() ? ctx.formats[c.style] : DateKind::kNone;
    if (kind == DateKind::kNone) {
      sheet.add_copy(c.row, c.column, cell_text(number));
    } else {
      sheet.add_copy(c.row, c.column, cell_text(DateTimeCell{number, kind == DateKind::kDuration, ctx.is_1904}));
    }
  }
}

// The cells of one worksheet part.
void read_sheet_cells(std::string_view xml, const SheetContext& ctx, SparseSheet& sheet) {
  // Walks the part once, with at most one cell open at a time. Flags tell which element the text
  // events belong to, and the finished cell goes to add_cell at its end tag. The counters are 64
  // bits wide so that the position after the last 32-bit one can still be expressed.
  std::uint64_t next_row = 0;  // the row a <row> without r gets
  std::uint32_t row = 0;
  std::uint64_t next_column = 0;  // the column a <c> without r gets
  std::optional<PendingCell> cell;
  bool in_value = false;
  bool in_inline = false;
  bool in_inline_text = false;
  std::size_t phonetic = 0;

  auto open_cell = [&](const XmlPull& reader) {
    PendingCell c;
    // A valid reference sets both row and column, even against the enclosing <row>. Without one,
    // the cell takes the current row and the next column: after C5, a bare <c> lands in column 3,
    // which is D.
    if (auto ref = attribute_value(reader, "r"); ref && parse_cell_ref(*ref)) {
      std::tie(c.row, c.column) = *parse_cell_ref(*ref);
      c.placed = true;
    } else if (next_column <= UINT32_MAX) {
      c.row = row;
      c.column = static_cast<std::uint32_t>(next_column);
      c.placed = true;
    }
    next_column = std::uint64_t{c.column} + 1;
    // A cell without a type is a number.
    c.type = attribute_value(reader, "t").value_or("n");
    c.style = parse_u32(attribute_value(reader, "s").value_or("0")).value_or(0);
    return c;
  };

  XmlPull reader(xml);
  for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
    const std::string_view local = reader.local_name();
    switch (event) {
      case XmlPull::Event::kStart:
      case XmlPull::Event::kEmpty:
        if (local == "row") {
          const auto r = parse_u32(attribute_value(reader, "r").value_or(""));
          // A missing, malformed or zero r continues from the row before: after r="5" (index 4)
          // the next bare <row> gets index 5.
          const std::uint64_t index = r && *r > 0 ? *r - 1 : next_row;
          row = static_cast<std::uint32_t>(std::min<std::uint64_t>(index, UINT32_MAX));
          next_row = std::uint64_t{row} + 1;
          next_column = 0;
        } else if (local == "c") {
          cell = open_cell(reader);
          // An empty <c/> has no content to add, but it had to be opened so that the next cell
          // without a reference moves on by one column.
          if (event == XmlPull::Event::kEmpty) cell.reset();
        } else if (cell && event == XmlPull::Event::kStart) {
          if (local == "v") {
            in_value = true;
            cell->has_value = true;
          } else if (local == "is") {
            in_inline = true;
            cell->has_inline = true;
          } else if (local == "rPh") {
            // Counted as in the shared strings, to leave phonetic text out of inline strings.
            ++phonetic;
          } else if (local == "t" && in_inline) {
            in_inline_text = true;
          }
        }
        break;
      case XmlPull::Event::kEnd:
        if (local == "c" && cell) {
          add_cell(*cell, ctx, sheet);
          cell.reset();
          // Cleared here as well as at their own end tags, so no state reaches the next cell.
          in_value = in_inline = in_inline_text = false;
          phonetic = 0;
        } else if (local == "v") {
          in_value = false;
        } else if (local == "is") {
          in_inline = false;
        } else if (local == "rPh" && phonetic > 0) {
          --phonetic;
        } else if (local == "t") {
          in_inline_text = false;
        }
        break;
      case XmlPull::Event::kText:
        if (!cell) break;
        // Appended, because the text of one element may arrive in several events.
        if (in_value) cell->value.append(reader.text());
        if (in_inline_text && phonetic == 0) cell->inline_text.append(reader.text());
        break;
      case XmlPull::Event::kDone:
        break;
    }
  }
}

struct SheetEntry {
  std::string name;
  std::string part;
};

// Nothing when the bytes are not an Office Open XML workbook.
std::optional<Result<ExtractedText>> read_xlsx(std::string_view bytes) {
  auto archive = ZipArchive::open(bytes);
  // Nothing is returned only up to the point where the workbook part has been read; after that the
  // answer is final, even if it is a failure, and the BIFF reader is not tried.
  if (!archive) return std::nullopt;
  const std::string workbook_part = office_main_part(*archive, "xl/workbook.xml");
  const auto workbook = read_zip_text(*archive, workbook_part);
  if (!workbook) return std::nullopt;

  std::vector<Relationship> relationships;
  // Without relationships the list stays empty, and no sheet finds its part through it.
  if (auto rels = read_zip_text(*archive, relationships_part_name(workbook_part))) {
    relationships = parse_relationships(*rels);
  }
  bool is_1904 = false;
  std::vector<SheetEntry> sheets;
  {
    XmlPull reader(*workbook);
    for (auto event = reader.next(); event != XmlPull::Event::kDone; event = reader.next()) {
      if (event != XmlPull::Event::kStart && event != XmlPull::Event::kEmpty) continue;
      if (reader.local_name() == "workbookPr") {
        const auto flag = attribute_value(reader, "date1904");
        is_1904 = flag && (*flag == "1" || *flag == "true");
      } else if (reader.local_name() == "sheet") {
        auto name = attribute_value(reader, "name");
        const auto id = attribute_value(reader, "r:id");
        // A sheet needs both a heading and a link to its part.
        if (!name || !id) continue;
        std::string part;
        // The first relationship with the id wins; if there is none, `part` stays empty but the
        // sheet keeps its place in the list.
        for (const auto& rel : relationships) {
          if (rel.id == *id) {
            part = resolve_part_path(part_folder(workbook_part), rel.target);
            break;
          }
        }
        sheets.push_back({std::move(*name), std::move(part)});
      }
    }
  }
  const SharedStrings strings = [&] {
    const auto xml =
        read_zip_text(*archive, related_part(*archive, workbook_part, "/sharedStrings", "xl/sharedStrings.xml"));
    // Without the part the table is empty, and cells that refer to it are dropped by add_cell.
    return xml ? read_shared_strings(*xml) : SharedStrings{};
  }();
  const std::vector<DateKind> formats = [&] {
    const auto xml = read_zip_text(*archive, related_part(*archive, workbook_part, "/styles", "xl/styles.xml"));
    return xml ? read_cell_formats(*xml) : std::vector<DateKind>{};
  }();

  // Kept in step with `sheets`, one entry for each, so that xmls[i] below belongs to sheets[i].
  std::vector<std::string> parts;
  for (const auto& sheet : sheets) parts.push_back(sheet.part);
  auto xmls = read_zip_texts(*archive, parts);
  const SheetContext ctx{strings, formats, is_1904};
  WorkbookText out;
  // Sheets that share one part are read once.
  std::unordered_map<const std::string*, SheetRows> rendered;
  for (std::size_t i = 0; i < sheets.size() && !out.full(); ++i) {
    // Moved out so that the text is freed once its last sheet is done, and so that the use count
    // below covers only this sheet and those still to come.
    const auto xml = std::move(xmls[i]);
    // A sheet whose part cannot be read is passed over without a heading.
    if (!xml) continue;
    out.sheet(sheets[i].name, [&](std::size_t room) {
      // Rows found here are complete: had they been cut when first rendered, `out` would be full
      // and the loop over.
      if (const auto it = rendered.find(xml.get()); it != rendered.end()) return it->second;
      SparseSheet cells;
      read_sheet_cells(*xml, ctx, cells);
      SheetRows rows = render_rows(cells, room);
      // Rows are stored only while a later sheet still holds the same part, which spares the copy
      // in the usual case.
      if (xml.use_count() > 1) rendered.emplace(xml.get(), rows);
      return rows;
    });
  }
  return out.finish();
}

// ---------------------------------------------------------------- BIFF

constexpr unsigned char kOle2Signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// FreeXL's "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" turned back
// into the serial number the workbook stored.
std::optional<double> serial_from_text(std::string_view text, bool is_1904) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double days = 0;
  std::string_view time = text;
  // A hyphen at index 4 tells a date from a bare time, whose text is left whole in `time`.
  if (text.size() >= 10 && text[4] == '-') {
    // sscanf needs a terminated string, which a view does not promise, hence the copy.
    if (std::sscanf(std::string(text.substr(0, 10)).c_str(), "%4u-%2u-%2u", &y, &mo, &d) != 3 || mo < 1 || mo > 12 ||
        d < 1 || d > 31) {
      return std::nullopt;
    }
    const std::int64_t day = days_from_civil(y, mo, d);
    if (is_1904) {
      // In this system 1904-01-01 is day 0.
      days = static_cast<double>(day - days_from_civil(1904, 1, 1));
    } else {
      // The 1900 system counts a 29 February 1900 that never was.
      const std::int64_t base =
          day < days_from_civil(1900, 3, 1) ? days_from_civil(1899, 12, 31) : days_from_civil(1899, 12, 30);
      // 1900-02-28 gives 59 and 1900-03-01 gives 61, which leaves 60 for the day that never was.
      days = static_cast<double>(day - base);
    }
    // Skips the separator at index 10; a date alone has no time part.
    time = text.size() > 11 ? text.substr(11) : std::string_view();
  }
  if (!time.empty()) {
    if (std::sscanf(std::string(time).c_str(), "%2u:%2u:%2u", &h, &mi, &s) != 3) return std::nullopt;
    // The time is a fraction of a day: "12:00:00" adds 0.5.
    days += static_cast<double>(h * 3600 + mi * 60 + s) / 86400.0;
  }
  return days;
}

// Owns the memory file and the FreeXL handle together. The destructor closes whatever was
// obtained, so a failed open() needs no clean-up by the caller. Call open() once per object.
class FreeXl {
 public:
  ~FreeXl() {
    if (handle_) freexl_close(handle_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(std::string_view bytes) {
    fd_ = ::memfd_create("kestro-workbook", MFD_CLOEXEC);
    if (fd_ < 0 || !write_all(fd_, bytes)) return false;
    // Opening through /proc gives FreeXL a file position of its own, starting at 0, so the
    // descriptor need not be rewound after the write.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int r = freexl_open(path.c_str(), &handle_);
    return r == FREEXL_OK && handle_;
  }
  const void* handle() const { return handle_; }

 private:
  int fd_ = -1;
  const void* handle_ = nullptr;
};

std::optional<Result<ExtractedText>> read_biff(std::string_view bytes) {
  // The length is tested first, so the comparison cannot read past short input.
  if (bytes.size() < sizeof(kOle2Signature) || std::memcmp(bytes.data(), kOle2Signature, sizeof(kOle2Signature)) != 0) {
    return std::nullopt;
  }
  FreeXl book;
  if (!book.open(bytes)) return std::nullopt;
  const void* h = book.handle();
  unsigned int sheet_count = 0;
  // This default stands when the date mode cannot be read, which is why that result is ignored.
  unsigned int date_mode = FREEXL_BIFF_DATEMODE_1900;
  if (freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK) return std::nullopt;
  (void)freexl_get_info(h, FREEXL_BIFF_DATEMODE, &date_mode);
  const bool is_1904 = date_mode == FREEXL_BIFF_DATEMODE_1904;

  WorkbookText out;
  // FreeXL takes the sheet index as 16 bits; without the 0xFFFF limit, 65536 would wrap to 0 and
  // sheets would repeat.
  for (unsigned int i = 0; i < sheet_count && i <= 0xFFFF && !out.full(); ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    unsigned int rows = 0;
    unsigned short columns = 0;
    // The sheet must be selected before its dimensions and cells are asked for, as those calls
    // work on the active sheet. If any step fails, the sheet is passed over without a heading.
    if (freexl_get_worksheet_name(h, index, &name) != FREEXL_OK || !name ||
        freexl_select_active_worksheet(h, index) != FREEXL_OK ||
        freexl_worksheet_dimensions(h, &rows, &columns) != FREEXL_OK) {
      continue;
    }
    SparseSheet cells;
    // FreeXL's texts live as long as the sheet stays selected; each text's
    // blankness is worked out once.
    std::unordered_map<const char*, bool> blank;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue value{};
        // One unreadable cell is left out; the rest of the sheet goes on.
        if (freexl_get_cell_value(h, r, c, &value) != FREEXL_OK) continue;
        switch (value.type) {
          case FREEXL_CELL_INT:
            cells.add_copy(r, c, cell_text(std::int64_t{value.value.int_value}));
            break;
          case FREEXL_CELL_DOUBLE:
            cells.add_copy(r, c, cell_text(value.value.double_value));
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            if (value.value.text_value) {
              const std::string_view text(value.value.text_value);
              auto [it, fresh] = blank.try_emplace(value.value.text_value, false);
              if (fresh) it->second = is_blank_text(text);
              cells.add_shared(r, c, text, it->second);
            }
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value) {
              // FreeXL has already turned the serial number into text. Going back to the number
              // gives these cells the same wording as dates in the other format; text that does
              // not parse is added as it is.
              if (auto serial = serial_from_text(value.value.text_value, is_1904)) {
                cells.add_copy(r, c, cell_text(DateTimeCell{*serial, false, is_1904}));
              } else {
                cells.add_copy(r, c, value.value.text_value);
              }
            }
            break;
          default:
            break;
        }
      }
    }
    // Rendering has to happen within this round, because `cells` refers to FreeXL's texts and the
    // next round selects another sheet.
    out.sheet(name, [&](std::size_t room) { return render_rows(cells, room); });
  }
  return out.finish();
}

}  // namespace

Result<ExtractedText> read_workbook_text(std::string_view bytes) {
  // An empty optional means "not this format" and lets the next reader try. A failure inside the
  // optional is returned at once, so a recognised workbook without text is not reported as
  // unrecognised.
  if (auto workbook = read_xlsx(bytes)) return std::move(*workbook);
  if (auto workbook = read_biff(bytes)) return std::move(*workbook);
  return fail(std::string(kUnrecognised));
}

}  // namespace kestro::extractor
