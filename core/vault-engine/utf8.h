// Strict UTF-8 decoding for the tokenizer and the model folder: overlong
// forms, surrogates and values past U+10FFFF are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::vault_engine {

std::optional<std::u32string> decode_utf8(std::string_view in);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view in);

}  // namespace kestro::vault_engine
