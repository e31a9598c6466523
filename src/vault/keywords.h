// Short labels for texts: the most frequent meaningful word of a text, used
// by the topic view. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::vault {

// The text's most frequent keyword with its first character upper-cased:
// words are runs of Unicode alphabetic characters, lower-cased; only words of
// at least 4 UTF-8 bytes that are not stop words count. Nothing when no word
// counts. Among equally frequent words the choice is unspecified.
std::optional<std::string> extract_keywords(std::string_view text);

// The label of each text that yields one, in input order.
std::vector<std::string> collect_document_labels(std::span<const std::string> texts);

}  // namespace kestro::vault
