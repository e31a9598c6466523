/*
 * Turns spreadsheet cells into strings, one string per cell and in the same order. The entry point
 * walks the span and hands each cell to a visitor that picks the text by the type the variant
 * holds; doubles, alone or inside a serial date, go through one shared decimal formatter. Nothing
 * is kept between calls.
 */
#include "extractor/spreadsheet_cells.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace kestro::extractor {
namespace {

std::string_view error_name(CellError error) {
  switch (error) {
    case CellError::kDiv0:
      return "Div0";
    case CellError::kNA:
      return "NA";
    case CellError::kName:
      return "Name";
    case CellError::kNull:
      return "Null";
    case CellError::kNum:
      return "Num";
    case CellError::kRef:
      return "Ref";
    case CellError::kValue:
      return "Value";
    case CellError::kGettingData:
      return "GettingData";
  }
  return "Value";
}

// Shortest digits that read back as the same double, in fixed notation:
// a whole number has no fraction part and nothing gets an exponent.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The largest finite double has 309 integer digits; the smallest
  // subnormal needs 1074 fraction digits.
  std::array<char, 1100> buffer{};
  // The longest text is a sign, "0." and at most 1074 digits, 1077 characters in all, so the
  // conversion has room and its error code is not looked at. With 1.5e-7 it writes "0.00000015".
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string cell_text(const SpreadsheetCell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EmptyCell>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, DateTimeIsoCell> || std::is_same_v<T, DurationIsoCell>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return plain_decimal(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTimeCell>) {
          // DateTimeCell{45000.5, false, false} gives "DateTime(serial 45000.5, date-time, 1900
          // date system)".
          return "DateTime(serial " + plain_decimal(v.serial) + ", " + (v.is_duration ? "duration" : "date-time") +
                 ", " + (v.is_1904 ? "1904" : "1900") + " date system)";
        } else {
          // Only CellError is left here, so a type added to the variant needs its own branch
          // above.
          return "#ERR(" + std::string(error_name(v)) + ")";
        }
      },
      cell);
}

}  // namespace

std::vector<std::string> collect_extracted_pieces(std::span<const SpreadsheetCell> cells) {
  std::vector<std::string> pieces;
  pieces.reserve(cells.size());
  // An empty cell still adds an empty string, so piece i belongs to cell i.
  for (const auto& cell : cells) pieces.push_back(cell_text(cell));
  return pieces;
}

}  // namespace kestro::extractor
