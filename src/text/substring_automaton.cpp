/*
 * Builds a trie of the phrases, then adds failure links breadth first, so that a search reads the
 * text once and never steps back in it. The links say where to go on when a byte has no edge, and
 * the end marks are passed along them. State 0 is the root, the empty path, for both building and
 * searching.
 */
#include "text/substring_automaton.h"

#include <algorithm>
#include <deque>

namespace kestro::text {

std::int32_t SubstringAutomaton::edge(const Node& node, std::uint8_t byte) {
  // The edges are kept sorted by byte, which this binary search relies on; -1 stands for no edge,
  // as 0 is a real node.
  auto it = std::lower_bound(node.next.begin(), node.next.end(), byte,
                             [](const auto& e, std::uint8_t b) { return e.first < b; });
  return it != node.next.end() && it->first == byte ? it->second : -1;
}

std::optional<SubstringAutomaton> SubstringAutomaton::build(std::span<const std::string> phrases) {
  if (phrases.empty()) return std::nullopt;
  SubstringAutomaton a;
  a.nodes_.emplace_back();
  // The trie.
  for (const auto& phrase : phrases) {
    if (phrase.empty()) return std::nullopt;
    std::int32_t state = 0;
    for (const char c : phrase) {
      const auto byte = static_cast<std::uint8_t>(c);
      std::int32_t next = edge(a.nodes_[state], byte);
      if (next < 0) {
        next = static_cast<std::int32_t>(a.nodes_.size());
        a.nodes_.emplace_back();
        // Taken only after the new node is added, because growing the vector may move its nodes
        // and leave an earlier reference dangling.
        auto& edges = a.nodes_[state].next;
        edges.insert(std::lower_bound(edges.begin(), edges.end(), byte,
                                      [](const auto& e, std::uint8_t b) { return e.first < b; }),
                     {byte, next});
      }
      state = next;
    }
    a.nodes_[state].ends_phrase = true;
  }
  // Failure links, breadth first: a node's link is the longest proper suffix
  // of its path that is also a path of the trie.
  std::deque<std::int32_t> queue;
  for (const auto& [byte, child] : a.nodes_[0].next) {
    a.nodes_[child].fail = 0;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const std::int32_t state = queue.front();
    queue.pop_front();
    for (const auto& [byte, child] : a.nodes_[state].next) {
      // The parent's link leads to a shorter path, whose own links are already set in
      // breadth-first order, so stepping from it is valid here.
      a.nodes_[child].fail = a.step(a.nodes_[state].fail, byte);
      // With "abcd" and "bc", the node "abc" links to "bc" and takes over its end mark, so a
      // search need not follow links to notice it.
      a.nodes_[child].ends_phrase = a.nodes_[child].ends_phrase || a.nodes_[a.nodes_[child].fail].ends_phrase;
      queue.push_back(child);
    }
  }
  return a;
}

std::int32_t SubstringAutomaton::step(std::int32_t state, std::uint8_t byte) const {
  for (;;) {
    const std::int32_t next = edge(nodes_[state], byte);
    if (next >= 0) return next;
    // The root links to itself, so without this stop an unknown byte would loop forever.
    if (state == 0) return 0;
    state = nodes_[state].fail;
  }
}

bool SubstringAutomaton::occurs_in(std::string_view text) const {
  std::int32_t state = 0;
  for (const char c : text) {
    state = step(state, static_cast<std::uint8_t>(c));
    if (nodes_[state].ends_phrase) return true;
  }
  return false;
}

}  // namespace kestro::text
