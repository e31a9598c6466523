#include "text/utf8_text.h"

#include <cstdint>

#include <unicode/utf8.h>

#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::text {
namespace {

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buf, length, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(length));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_char(bytes, pos));
  return out;
}

}  // namespace kestro::text
