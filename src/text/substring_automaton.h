// Whether any of a fixed set of phrases occurs in a text: an Aho-Corasick
// automaton over bytes, built once, answering in one pass over the text.
// Matching is byte-exact (case-sensitive, no word boundaries). Immutable
// once built; any thread may search with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::text {

class SubstringAutomaton {
 public:
  // Nothing when there is no phrase or a phrase is empty (it would occur in
  // every text).
  static std::optional<SubstringAutomaton> build(std::span<const std::string> phrases);

  // Whether some phrase occurs anywhere in `text`.
  bool occurs_in(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<std::uint8_t, std::int32_t>> next;  // sorted by byte
    std::int32_t fail = 0;
    bool ends_phrase = false;  // here, or at a suffix of it (through `fail`)
  };
  std::int32_t step(std::int32_t state, std::uint8_t byte) const;
  static std::int32_t edge(const Node& node, std::uint8_t byte);

  std::vector<Node> nodes_;
};

}  // namespace kestro::text
