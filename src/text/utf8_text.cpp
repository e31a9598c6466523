/*
 * Forwards both calls to the base UTF-8 helpers and adds no rules.
 */
#include "text/utf8_text.h"

#include "base/utf8.h"

namespace kestro::text {

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string to_valid_utf8(std::string_view bytes) { return utf8::to_valid(bytes); }

}  // namespace kestro::text
