/*
 * Turns date texts into UTC seconds with a small cursor, DateText, that moves forward only when a
 * piece matches. Both parsers hand their cursor to date_time for the shared part, then read what
 * their own form adds. Each must end at the end of the text, so trailing characters make the whole
 * text invalid, and failure is an empty optional.
 */
#include "connectors/sync_times.h"

namespace kestro::connectors {
namespace {

using Seconds = std::chrono::sys_seconds;

// A reader of fixed-width numbers in a date text.
class DateText {
 public:
  // Keeps a view, not a copy: the caller's text must outlive the reader.
  explicit DateText(std::string_view text) : text_(text) {}

  // `width` ASCII digits.
  bool number(std::size_t width, int& out) {
    // Checked before the loop, so text_[pos_ + i] stays in range. On failure neither the position
    // nor `out` changes.
    if (pos_ + width > text_.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool one_of(std::string_view set, char& out) {
    if (pos_ >= text_.size() || set.find(text_[pos_]) == std::string_view::npos) return false;
    out = text_[pos_++];
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Date and time of day; the date must exist and the time must be valid.
std::optional<Seconds> date_time(DateText& in, std::string_view separators) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char separator = 0;
  if (!in.number(4, y) || !in.literal('-') || !in.number(2, mo) || !in.literal('-') || !in.number(2, d)) {
    return std::nullopt;
  }
  // The separator only has to be one of the allowed set; which one it was is not used.
  if (!in.one_of(separators, separator)) return std::nullopt;
  if (!in.number(2, h) || !in.literal(':') || !in.number(2, mi) || !in.literal(':') || !in.number(2, s)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. Second 60 is
  // refused. The fields hold digits only, so none can be negative.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

}  // namespace

std::optional<Seconds> parse_database_time(std::string_view text) {
  DateText in(text);
  auto time = date_time(in, " ");
  if (!time || !in.at_end()) return std::nullopt;
  return time;
}

// RFC 3339: 'T', 't' or a blank between date and time, an optional
// fraction (dropped), then "Z" or a numeric offset.
std::optional<Seconds> parse_rfc3339_time(std::string_view text) {
  DateText in(text);
  auto time = date_time(in, "Tt ");
  if (!time) return std::nullopt;
  if (in.literal('.')) {
    int digit = 0;
    // A point needs at least one digit after it. The loop then takes the rest and stops at the
    // first other character, which is left for the zone.
    if (!in.number(1, digit)) return std::nullopt;
    while (in.number(1, digit)) {
    }
  }
  char zone = 0;
  if (!in.one_of("Zz+-", zone)) return std::nullopt;
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!in.number(2, oh) || !in.literal(':') || !in.number(2, om) || oh > 23 || om > 59) return std::nullopt;
    // A local time ahead of UTC has its offset subtracted: 2024-05-01T01:30:00+02:00 becomes
    // 2024-04-30 23:30:00.
    const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    *time = zone == '+' ? *time - offset : *time + offset;
  }
  if (!in.at_end()) return std::nullopt;
  return time;
}

}  // namespace kestro::connectors
