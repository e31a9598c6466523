#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/log.h"
#include "spell/spell_corrector.h"
#include "text/unicode.h"

namespace kestro::spell {
namespace {

constexpr std::string_view kSpellLogTarget = "kestro_desktop::spell";

// A token cut into the non-letters before its first letter, its core, and
// the non-letters after its last letter. Letters are Unicode letters, so an
// accented first or last letter stays in the core.
struct TokenParts {
  std::string_view prefix;
  std::string_view core;
  std::string_view suffix;
};

TokenParts split_token(std::string_view token) {
  std::size_t core_begin = token.size();
  std::size_t core_end = token.size();
  for (std::size_t pos = 0; pos < token.size();) {
    const std::size_t at = pos;
    if (text::is_letter(text::next_char(token, pos))) {
      if (core_begin == token.size()) core_begin = at;
      core_end = pos;
    }
  }
  if (core_begin == token.size()) return {token, {}, {}};
  return {token.substr(0, core_begin), token.substr(core_begin, core_end - core_begin), token.substr(core_end)};
}

// Whether deleting one character of `longer` gives `shorter` (one byte
// shorter): the first mismatch of `longer` is skipped, a second rejects.
bool one_deletion_apart(std::string_view longer, std::string_view shorter) {
  std::size_t j = 0;
  bool skipped = false;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    if (j < shorter.size() && longer[i] == shorter[j]) {
      ++j;
    } else if (skipped) {
      return false;
    } else {
      skipped = true;
    }
  }
  return true;
}

// Same length, at most one position differs.
bool one_replacement_apart(std::string_view a, std::string_view b) {
  std::size_t differences = 0;
  for (std::size_t i = 0; i < a.size() && differences < 2; ++i) differences += a[i] != b[i] ? 1 : 0;
  return differences < 2;
}

bool is_candidate(std::string_view word, std::string_view lower) {
  if (word.size() == lower.size()) return one_replacement_apart(word, lower);
  if (word.size() == lower.size() + 1) return one_deletion_apart(word, lower);
  if (word.size() + 1 == lower.size()) return one_deletion_apart(lower, word);
  return false;
}

// The one vocabulary word one edit away from `lower`; nothing when there is
// none or more than one (the search stops at the second).
const std::string* single_candidate(const SpellCorrector& corrector, std::string_view lower) {
  const std::string* found = nullptr;
  const std::size_t n = lower.size();
  for (std::size_t length = n - 1; length <= n + 1; ++length) {
    auto list = corrector.vocabulary_by_length().find(length);
    if (list == corrector.vocabulary_by_length().end()) continue;
    for (const auto& word : list->second) {
      if (!is_candidate(word, lower)) continue;
      if (found != nullptr) return nullptr;
      found = &word;
    }
  }
  return found;
}

// A proper noun is known capitalised only, a common word in any case.
bool is_english(const SpellCorrector& corrector, std::string_view core, std::string_view lower) {
  const auto& english = corrector.english();
  return english && (english->knows(core) || english->knows(lower));
}

}  // namespace

SpellingResult correct_query_spelling(const SpellCorrector& corrector, std::string_view text) {
  SpellingResult result;
  if (corrector.vocabulary().empty()) {
    result.corrected_text = std::string(text);
    return result;
  }
  bool first = true;
  for (std::string_view token : text::split_white_space(text)) {
    if (!first) result.corrected_text += ' ';
    first = false;
    const TokenParts parts = split_token(token);
    const std::string lower = ascii::to_lower(parts.core);
    const bool testable = lower.size() >= kMinVocabularyWordLength &&
                          std::all_of(lower.begin(), lower.end(), [](char c) { return ascii::is_letter(c); });
    if (!testable || corrector.vocabulary().contains(lower) || corrector.whitelist().contains(lower) ||
        is_english(corrector, parts.core, lower)) {
      result.corrected_text += token;
      continue;
    }
    if (const std::string* candidate = single_candidate(corrector, lower)) {
      result.corrected_text.append(parts.prefix).append(*candidate).append(parts.suffix);
      // The words are the user's: only their lengths go to the log.
      log::debug(kSpellLogTarget, "[spell] corrected a word of {} letters to one of {} letters", lower.size(),
                 candidate->size());
      continue;
    }
    result.corrected_text += token;
    result.unrecognised_words.push_back(std::move(lower));
  }
  return result;
}

}  // namespace kestro::spell
