// Small rules applied to every element of a list or map: the character fold
// of full-text search words, the learned-facts sections of a prompt, keyword
// scoring of sentences, the pick of the most frequent entry of a count map
// and two size sums over prompt messages.
//
// Pure functions of their input; any thread may call them and none fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/record.h"

namespace kestro::text {

// The parts with `separator` between each two.
std::string join_texts(std::span<const std::string> parts, std::string_view separator);

// Appends one character per input character: letters and digits (see
// unicode.h) unchanged, anything else one blank. Case is kept and runs of
// blanks are not merged, so the output has as many characters as the input.
void fold_normalized_chars(std::string_view text, std::string& out);

// Learned facts by category, categories in ascending byte order.
using CategoryLines = std::map<std::string, std::vector<std::string>>;

// One text per category: "[" + HEADING + "]\n" + the lines joined with "\n",
// the heading being the category upper-cased with every "_" then a blank.
std::vector<std::string> collect_category_sections(const CategoryLines& facts);

struct ScoredSentence {
  std::size_t score = 0;  // keyword entries found, at least 1
  std::size_t index = 0;  // position in the input
  std::string sentence;   // as it came in
  friend bool operator==(const ScoredSentence&, const ScoredSentence&) = default;
};

// Each sentence scored by how many keyword entries occur as byte sequences
// in its lower-cased form (keywords are taken as given: an entry listed twice
// counts twice, an empty one always occurs). Sentences scoring 0 are left
// out; the rest keep sentence order.
std::vector<ScoredSentence> score_keyword_sentences(std::span<const std::string> sentences,
                                                    std::span<const std::string> keywords);

// Text key to count; its iteration order is arbitrary.
using CountMap = std::unordered_map<std::string, std::size_t>;
using CountEntry = std::pair<std::string, std::size_t>;

// The entry with the largest count; among equal counts the one met last in
// the map's own order, so a tie may go either way. Nothing for an empty map.
std::optional<CountEntry> pick_majority_intent(const CountMap& votes);
// The same pick; the map is consumed and only the winner's key is kept.
std::optional<CountEntry> pick_top_keyword(CountMap&& counts);

// start + the size of each message's "content": the byte length of a text
// content, otherwise of its compact JSON ("null", 4 bytes, when missing or
// when the message is not an object).
std::size_t message_content_fold(std::span<const json::Value> messages, std::size_t start);

// start + the byte length of each value's compact JSON text.
std::size_t total_message_json_length(std::span<const json::Value> values, std::size_t start);

}  // namespace kestro::text
