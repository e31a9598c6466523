/*
 * Gathers the corrector's words from the database and arranges them into lookup tables. Both
 * loaders read one text column through query_texts, which turns a failed connection or query into
 * an empty list. Chunk texts then pass through collect_vocabulary_words into one shared set, while
 * whitelisted words go out as stored. build_spell_corrector touches no database and works only on
 * the lists it is handed.
 */
#include "spell/spell_corrector.h"

#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "db/pool.h"

namespace kestro::spell {
namespace {

// The text column of every row of the query; nothing when it fails.
std::vector<std::string> query_texts(const db::DbPool& pool, std::string_view sql, std::string_view column) {
  std::vector<std::string> out;
  auto connection = pool.acquire();
  if (!connection) return out;
  auto rows = connection->get().query(sql);
  if (!rows) return out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // A value that is not text (never written by this program) is passed over.
    if (auto text = row.text(column)) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

SpellCorrector build_spell_corrector(std::vector<std::string> vocabulary_words,
                                     std::vector<std::string> whitelisted_words,
                                     std::shared_ptr<const EnglishWords> english) {
  SpellCorrector::WordSet vocabulary;
  for (auto& word : vocabulary_words) vocabulary.insert(std::move(word));
  SpellCorrector::WordsByLength by_length;
  // Walks the set, not the input list, so a repeated word enters its length list once. This must
  // happen before the set is moved into the corrector below.
  for (const auto& word : vocabulary) by_length[word.size()].push_back(word);
  SpellCorrector::WordSet whitelist;
  for (auto& word : whitelisted_words) whitelist.insert(std::move(word));
  return SpellCorrector(std::move(vocabulary), std::move(by_length), std::move(whitelist), std::move(english));
}

void collect_vocabulary_words(std::string_view text, std::unordered_set<std::string>& words) {
  std::string word;
  // Short pieces are cleared too, or they would run into the next one: "e-mail" gives "mail", not
  // "email".
  auto keep = [&] {
    if (word.size() >= kMinVocabularyWordLength) words.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (ascii::is_letter(c)) {
      word.push_back(ascii::to_lower(c));
    } else {
      keep();
    }
  }
  // A text that ends in a letter has no separator after its last word, so that word is kept here.
  keep();
}

constexpr std::string_view kVocabularyChunksSql = "SELECT content FROM document_chunks LIMIT 5000";

std::vector<std::string> load_vault_vocabulary(const db::DbPool& pool) {
  std::unordered_set<std::string> words;
  for (const auto& content : query_texts(pool, kVocabularyChunksSql, "content")) {
    collect_vocabulary_words(content, words);
  }
  return {words.begin(), words.end()};
}

constexpr std::string_view kWhitelistedWordsSql = "SELECT word FROM user_dictionary WHERE whitelisted = 1";

std::vector<std::string> load_whitelisted_words(const db::DbPool& pool) {
  return query_texts(pool, kWhitelistedWordsSql, "word");
}

}  // namespace kestro::spell
