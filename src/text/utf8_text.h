// Well-formedness of UTF-8 text, for names and codes that come from outside
// (file names, typed codes) and must be shown or stored as text. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestro::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by one
// U+FFFD; well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace kestro::text
