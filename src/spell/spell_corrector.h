// The spell corrector's word tables and where their words come from.
//
// A SpellCorrector is built whole by build_spell_corrector and never changed
// afterwards, so any thread may read one. The loaders block on the pool (run
// them on the blocking pool) and never fail: a failed query gives no words.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "spell/english_words.h"

namespace kestro::db {
class DbPool;
}

namespace kestro::spell {

// A vault word has at least this many letters.
inline constexpr std::size_t kMinVocabularyWordLength = 4;

class SpellCorrector {
 public:
  using WordSet = std::unordered_set<std::string>;
  using WordsByLength = std::unordered_map<std::size_t, std::vector<std::string>>;

  SpellCorrector(WordSet vocabulary, WordsByLength vocabulary_by_length, WordSet whitelist,
                 std::shared_ptr<const EnglishWords> english = nullptr)
      : vocabulary_(std::move(vocabulary)),
        vocabulary_by_length_(std::move(vocabulary_by_length)),
        whitelist_(std::move(whitelist)),
        english_(std::move(english)) {}

  // The distinct vocabulary words.
  const WordSet& vocabulary() const { return vocabulary_; }
  // Every vocabulary word once, in the list of its length in UTF-8 bytes.
  const WordsByLength& vocabulary_by_length() const { return vocabulary_by_length_; }
  // The distinct whitelisted words (kept apart from the vocabulary).
  const WordSet& whitelist() const { return whitelist_; }
  // The English dictionary, or nothing when none could be loaded.
  const std::shared_ptr<const EnglishWords>& english() const { return english_; }

 private:
  WordSet vocabulary_;
  WordsByLength vocabulary_by_length_;
  WordSet whitelist_;
  std::shared_ptr<const EnglishWords> english_;
};

// The three tables from the two word lists as given: repeats collapse, and
// nothing is lower-cased, trimmed or filtered (the loaders did that); the
// English dictionary, when given, is shared as it is.
SpellCorrector build_spell_corrector(std::vector<std::string> vocabulary_words,
                                     std::vector<std::string> whitelisted_words,
                                     std::shared_ptr<const EnglishWords> english = nullptr);

// The words of at most 5000 chunk texts, in the database's
// own order (chunks of soft-deleted documents included): runs of ASCII
// letters, lower-cased, of at least kMinVocabularyWordLength letters, each
// once, in no particular order.
std::vector<std::string> load_vault_vocabulary(const db::DbPool& pool);

// The user dictionary's whitelisted words as stored.
std::vector<std::string> load_whitelisted_words(const db::DbPool& pool);

// The vocabulary words of one text, appended to `words` (the step of
// load_vault_vocabulary for one chunk).
void collect_vocabulary_words(std::string_view text, std::unordered_set<std::string>& words);

// One question after correction.
struct SpellingResult {
  // The tokens, each unchanged or corrected, joined by single spaces.
  std::string corrected_text;
  // The lower-cased core of every token tested without finding exactly one
  // candidate, in question order, repeats included.
  std::vector<std::string> unrecognised_words;
};

// Repairs single-letter typing errors against the corrector's vocabulary.
// With an empty vocabulary the text comes back byte for byte. Otherwise the
// text is split at white space; each token's core (the token without the
// non-letters at either end) is tested when it has at least four characters,
// all ASCII letters, and is neither a vocabulary word, whitelisted, nor a
// correctly spelt English word (as typed or lower-cased): correct English is
// never rewritten, though it lies one letter from a vault word. A
// core one deletion, insertion or replacement away from exactly one
// vocabulary word becomes that word (lower case) between the token's own
// leading and trailing non-letters. Reads the corrector only; never fails.
SpellingResult correct_query_spelling(const SpellCorrector& corrector, std::string_view text);

}  // namespace kestro::spell
