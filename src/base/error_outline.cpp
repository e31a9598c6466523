/*
 * Shortens an error message to its leading kind and the byte count of the rest, or to a byte count
 * alone when no such kind is found.
 */
#include "base/error_outline.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace kestro::log {
namespace {

// "KIND" or "KIND <status>": an upper-case code, then perhaps a status
// ("400 Bad Request").
bool is_error_kind(std::string_view text) {
  const std::size_t blank = text.find(' ');
  const std::string_view code = text.substr(0, blank);
  if (code.empty()) return false;
  for (const char c : code) {
    if (!ascii::is_upper(c) && !ascii::is_digit(c) && c != '_') return false;
  }
  if (blank == std::string_view::npos) return true;
  const std::string_view status = text.substr(blank + 1);
  // The status has to begin with a digit, so "ERROR 400 Bad" passes while "ERROR some words" is
  // refused and its words stay out of the outline.
  if (status.empty() || !ascii::is_digit(status.front())) return false;
  for (const char c : status) {
    if (!ascii::is_alnum(c) && c != ' ' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string error_outline(std::string_view message) {
  constexpr std::size_t kLongestKind = 64;
  const std::size_t colon = message.find(": ");
  if (colon == std::string_view::npos || colon > kLongestKind || !is_error_kind(message.substr(0, colon))) {
    return fmt::format("({} bytes)", message.size());
  }
  // The 2 is the length of ": ". For "IO: abc" the size is 7 and the colon is at 2, which leaves 3
  // bytes.
  return fmt::format("{}: ({} bytes)", message.substr(0, colon), message.size() - colon - 2);
}

}  // namespace kestro::log
