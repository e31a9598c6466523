// Spreadsheet cells as the spreadsheet reader delivers them, and the text
// each becomes in extracted document text. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestro::extractor {

// The eight spreadsheet error values.
enum class CellError { kDiv0, kNA, kName, kNull, kNum, kRef, kValue, kGettingData };

struct EmptyCell {
  friend bool operator==(const EmptyCell&, const EmptyCell&) = default;
};
// A date, time or duration stored as a serial number.
struct DateTimeCell {
  double serial = 0.0;
  bool is_duration = false;  // false: a date-time
  bool is_1904 = false;      // the 1904 date system
  friend bool operator==(const DateTimeCell&, const DateTimeCell&) = default;
};
// ISO 8601 texts as stored by the file.
struct DateTimeIsoCell {
  std::string text;
  friend bool operator==(const DateTimeIsoCell&, const DateTimeIsoCell&) = default;
};
struct DurationIsoCell {
  std::string text;
  friend bool operator==(const DurationIsoCell&, const DurationIsoCell&) = default;
};

using SpreadsheetCell = std::variant<EmptyCell, std::string, std::int64_t, double, bool, DateTimeCell, DateTimeIsoCell,
                                     DurationIsoCell, CellError>;

// One text per cell, in cell order: texts as they are, integers in decimal,
// floats in plain shortest decimal without a fraction part for whole numbers
// (3.0 gives "3", never an exponent), "true"/"false", errors as "#ERR(Div0)"
// and so on, and serial date-times as a diagnostic rendering of the raw
// value (not a calendar date).
std::vector<std::string> collect_extracted_pieces(std::span<const SpreadsheetCell> cells);

}  // namespace kestro::extractor
