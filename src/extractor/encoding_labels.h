// Character encodings as the web names them: every label of the WHATWG
// Encoding Standard mapped to its encoding, and decoders that turn any bytes
// into UTF-8 text (malformed input becomes U+FFFD; decoding never fails).
// Saved web pages, RTF code pages and mail bodies all decode through here.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::extractor {

// One encoding of the standard, named as the standard names it
// ("windows-1252", "UTF-8", "Shift_JIS" ...).
struct TextEncoding {
  std::string_view name;
  friend bool operator==(const TextEncoding&, const TextEncoding&) = default;
};

// The encoding a label names, matched as the standard says (ASCII white
// space trimmed, ASCII case ignored); nothing for a label it does not know.
std::optional<TextEncoding> encoding_for_label(std::string_view label);

// The bytes decoded with the encoding, without byte-order-mark handling.
std::string decode_without_bom(TextEncoding encoding, std::string_view bytes);

}  // namespace kestro::extractor
