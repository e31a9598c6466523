// The two forms in which connector runs meet times: the database's
// "YYYY-MM-DD HH:MM:SS" and RFC 3339. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kestro::connectors {

// "YYYY-MM-DD HH:MM:SS", taken as UTC; the date must exist.
std::optional<std::chrono::sys_seconds> parse_database_time(std::string_view text);

// RFC 3339: 'T', 't' or a blank between date and time, an optional
// fraction (dropped), then "Z" or a numeric offset; converted to UTC.
std::optional<std::chrono::sys_seconds> parse_rfc3339_time(std::string_view text);

}  // namespace kestro::connectors
