/*
 * Forwards the vault engine's UTF-8 calls unchanged to the shared base functions, so both follow
 * the same rules.
 */
#include "core/vault-engine/utf8.h"

#include "base/utf8.h"

namespace kestro::vault_engine {

std::optional<std::u32string> decode_utf8(std::string_view in) { return utf8::decode(in); }

void append_utf8(std::string& out, char32_t c) { utf8::append(out, c); }

bool is_valid_utf8(std::string_view in) { return utf8::is_valid(in); }

}  // namespace kestro::vault_engine
