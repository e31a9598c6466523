/*
 * Turns UTF-8 text into token ids, type ids and an attention mask, as directed by a parsed
 * tokenizer configuration. Loading parses the JSON and normalises those added tokens that are
 * matched in normalised text; after that the configuration is shared and constant, so encoding
 * changes no state. Encoding decodes the text to code points, cuts out added tokens before and
 * after normalising, splits the rest into words and matches them against the vocabulary.
 * Truncation follows, then the template with its special tokens, then padding; truncation must
 * come first because it reserves room for what the template adds.
 */
#include "core/vault-engine/tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "core/vault-engine/tokenizer_config.h"
#include "core/vault-engine/utf8.h"

namespace kestro::vault_engine {
namespace {

// ---- character classes (those of the BERT reference tokenizer) -------------

int category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

// What passes here becomes a plain space in normalize and ends a word in bert_pre_tokenize.
bool is_whitespace(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Tab, line feed and carriage return count as white space, not as control.
bool is_control(char32_t c) {
  // Unicode files these three as control characters, so they must be let through before the
  // switch. Otherwise normalize would delete them and "a", tab, "b" would fuse into "ab".
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (category(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// ASCII symbols such as $ + < = > ^ ` | ~ split words too, though Unicode
// files them as symbols rather than punctuation.
bool is_punctuation(char32_t c) {
  // The printable ASCII characters apart from the space, digits and letters. The ranges are needed
  // because '$' (36), for one, has a currency category that the switch below does not list.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (category(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The CJK ideograph blocks; Korean and Japanese kana are not among them.
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ---- normaliser -------------------------------------------------------------

std::u32string nfd(const std::u32string& in) {
  // If ICU reports a failure, the input comes back undecomposed and normalising carries on with
  // it.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return in;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(in.data()), static_cast<int32_t>(in.size()));
  icu::UnicodeString decomposed = normalizer->normalize(text, status);
  if (U_FAILURE(status)) return in;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(decomposed.length()));
  // ICU strings are UTF-16, so the index moves by whole code points; U+20000, for example, takes
  // two units. The length counts units, which makes the reserve above an upper bound.
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(decomposed.char32At(i)));
  }
  return out;
}

// Each character is lower-cased on its own, with its full mapping (so "İ"
// becomes two characters) and without the final-sigma rule.
void append_lower(std::u32string& out, char32_t c) {
  // ASCII needs no ICU string: 'A' (65) plus 32 is 'a' (97).
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless letter.
  icu::UnicodeString one(static_cast<UChar32>(c));
  one.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < one.length(); i = one.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(one.char32At(i)));
  }
}

// Runs the enabled steps in a fixed order, each on the result of the one before. The order shows:
// with accents stripped first, "İ" splits into "I" and a dot, loses the dot and ends as "i"; with
// lower-casing alone it ends as two characters.
std::u32string normalize(const TokenizerConfig::Normalizer& n, std::u32string text) {
  if (n.clean_text) {
    std::u32string cleaned;
    cleaned.reserve(text.size());
    for (char32_t c : text) {
      // Dropped without a space in their place, so the characters on either side become
      // neighbours.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      cleaned.push_back(is_whitespace(c) ? U' ' : c);
    }
    text = std::move(cleaned);
  }
  // The added spaces make each ideograph a word of its own in the pre-tokeniser; doubled spaces
  // between neighbours do no harm there.
  if (n.handle_chinese_chars) {
    std::u32string spaced;
    spaced.reserve(text.size());
    for (char32_t c : text) {
      if (is_chinese(c)) {
        spaced += U' ';
        spaced += c;
        spaced += U' ';
      } else {
        spaced += c;
      }
    }
    text = std::move(spaced);
  }
  // Decomposing first separates a letter from its accent: "É" becomes "E" plus U+0301, and the
  // mark is dropped. Nothing recomposes the text afterwards, so Korean syllables stay split into
  // their letters.
  if (n.strip_accents) {
    std::u32string stripped;
    for (char32_t c : nfd(text)) {
      if (category(c) != U_NON_SPACING_MARK) stripped.push_back(c);
    }
    text = std::move(stripped);
  }
  if (n.lowercase) {
    std::u32string lowered;
    lowered.reserve(text.size());
    for (char32_t c : text) append_lower(lowered, c);
    text = std::move(lowered);
  }
  return text;
}

// ---- pre-tokeniser ----------------------------------------------------------

// White space separates words and is dropped; every punctuation character is
// a word of its own.
std::vector<std::u32string> bert_pre_tokenize(const std::u32string& text) {
  std::vector<std::u32string> words;
  std::u32string current;
  // Skips empty words, so runs of spaces add nothing. The clear after the move puts the string
  // back into a known empty state.
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (char32_t c : text) {
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      // "don't" gives three words: "don", "'" and "t".
      words.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  flush();
  return words;
}

// ---- WordPiece --------------------------------------------------------------

struct Token {
  std::int64_t id;
  std::string text;
};

// Greedy longest match from the left; pieces after the first carry the
// continuation prefix. A word with any unmatched stretch becomes the unknown
// token as a whole.
void word_piece(const TokenizerConfig::WordPiece& model, const std::u32string& word, std::vector<Token>& out) {
  // The limit counts characters, not bytes, and a word exactly at the limit is still matched.
  if (word.size() > model.max_input_chars_per_word) {
    out.push_back({model.unk_id, model.unk_token});
    return;
  }
  // Byte offset of every character boundary, so pieces are cut as UTF-8.
  std::string utf8;
  // For "né" the offsets are 0, 1 and 3, since "é" takes two bytes.
  std::vector<std::size_t> bounds;
  bounds.reserve(word.size() + 1);
  for (char32_t c : word) {
    bounds.push_back(utf8.size());
    append_utf8(utf8, c);
  }
  // The closing offset lets a piece run up to the end of the word.
  bounds.push_back(utf8.size());

  // Collected apart from the output so that a failure later in the word discards the pieces
  // already found.
  std::vector<Token> pieces;
  std::size_t start = 0;
  std::string candidate;
  while (start < word.size()) {
    std::size_t end = word.size();
    const std::int64_t* found = nullptr;
    // Tries the longest stretch first and shortens it from the right. With "play" and "##ing" in
    // the vocabulary and "##" as the prefix, and no longer match, "playing" first matches "play"
    // at end 4, then "##ing" from start 4.
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = model.continuing_subword_prefix;
      candidate.append(utf8, bounds[start], bounds[end] - bounds[start]);
      auto it = model.vocab.find(candidate);
      if (it != model.vocab.end()) {
        found = &it->second;
        break;
      }
      --end;
    }
    if (found == nullptr) {
      out.push_back({model.unk_id, model.unk_token});
      return;
    }
    pieces.push_back({*found, candidate});
    // A match covers at least one character, so the outer loop always advances.
    start = end;
  }
  for (auto& piece : pieces) out.push_back(std::move(piece));
}

// ---- added tokens -----------------------------------------------------------

struct Segment {
  // Left empty for an added token; encode takes the id and text from the entry pointed to instead.
  std::u32string text;
  // Points into the list given to split_added, which must outlive the segment.
  const TokenizerConfig::AddedToken* added = nullptr;  // set when the segment is one added token
};

// Splits the text around the added tokens, taking the leftmost and then the
// longest match.
std::vector<Segment> split_added(const std::vector<TokenizerConfig::AddedToken>& added_tokens,
                                 const std::u32string& text) {
  std::vector<Segment> segments;
  // Start of the plain text not yet emitted; it moves only when an added token is found.
  std::size_t plain_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const TokenizerConfig::AddedToken* best = nullptr;
    for (const auto& added : added_tokens) {
      const auto& content = added.content;
      // An empty entry would match everywhere without advancing and loop for good. The subtraction
      // cannot wrap because i is below the size.
      if (content.empty() || content.size() > text.size() - i) continue;
      if (text.compare(i, content.size(), content) != 0) continue;
      // The strict comparison keeps the earlier entry when two have the same length.
      if (best == nullptr || content.size() > best->content.size()) best = &added;
    }
    if (best == nullptr) {
      ++i;
      continue;
    }
    // "a[SEP]b" with "[SEP]" in the list gives "a", the token and "b"; a token at the very start
    // or right after another leaves no empty segment between.
    if (i > plain_start) segments.push_back({text.substr(plain_start, i - plain_start), nullptr});
    segments.push_back({{}, best});
    i += best->content.size();
    plain_start = i;
  }
  if (plain_start < text.size()) segments.push_back({text.substr(plain_start), nullptr});
  return segments;
}

}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const TokenizerConfig> config) : config_(std::move(config)) {}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  KESTRO_TRY(TokenizerConfig config, parse_tokenizer_config(json_text));
  // Tokens matched in normalised text are normalised themselves, so that
  // "BrownFox" in the file meets "brownfox" in a lower-cased text.
  if (config.normalizer) {
    // Only the content used for matching changes; the text that encode reports stays as the file
    // gave it. This has to happen before the configuration becomes constant below.
    for (auto& added : config.normalized_added_tokens) {
      added.content = normalize(*config.normalizer, added.content);
      // split_added skips empty contents, so such a token could never match; loading fails
      // instead.
      if (added.content.empty()) return fail(fmt::format("added token {} normalises to nothing", added.id));
    }
  }
  return Tokenizer(std::make_shared<const TokenizerConfig>(std::move(config)));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  std::ostringstream content;
  content << in.rdbuf();
  // Catches a failure while reading, as opposed to reaching the end. An empty file passes here and
  // reaches the parser as an empty string.
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return from_json(content.str());
}

Result<Encoding> Tokenizer::encode(std::string_view text) const {
  const TokenizerConfig& config = *config_;
  // Malformed UTF-8 is refused as a whole instead of being patched with replacement characters.
  std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return fail("the text is not valid UTF-8");

  // Added tokens whose file entry says so are matched in the text as given,
  // before normalising; the others in the normalised text.
  std::vector<Token> sequence;
  for (const Segment& raw : split_added(config.raw_added_tokens, *decoded)) {
    if (raw.added != nullptr) {
      sequence.push_back({raw.added->id, raw.added->text});
      continue;
    }
    std::u32string normalized = config.normalizer ? normalize(*config.normalizer, raw.text) : raw.text;
    for (const Segment& segment : split_added(config.normalized_added_tokens, normalized)) {
      if (segment.added != nullptr) {
        sequence.push_back({segment.added->id, segment.added->text});
      } else if (config.bert_pre_tokenizer) {
        for (const auto& word : bert_pre_tokenize(segment.text)) word_piece(config.model, word, sequence);
      } else if (!segment.text.empty()) {
        // Without the pre-tokeniser the whole segment, spaces included, is matched as one word and
        // is subject to the word length limit.
        word_piece(config.model, segment.text, sequence);
      }
    }
  }

  if (config.truncation) {
    const auto& t = *config.truncation;
    if (t.only_second) return fail("Truncation error: Second sequence not provided");
    const std::size_t added = config.special_token_count();
    // Also protects the unsigned subtraction below from wrapping to a huge limit. With a maximum
    // of 8 and 2 special tokens, 6 text tokens remain.
    if (t.max_length < added) {
      return fail(
          fmt::format("Truncation error: max length {} leaves no room for the {} special tokens", t.max_length, added));
    }
    const std::size_t limit = t.max_length - added;
    if (sequence.size() > limit) {
      // Cutting from the left keeps the last tokens of the text; otherwise the first ones are
      // kept.
      if (t.from_left) {
        sequence.erase(sequence.begin(), sequence.end() - static_cast<std::ptrdiff_t>(limit));
      } else {
        sequence.resize(limit);
      }
    }
  }

  Encoding enc;
  // Appends to all four lists together, which keeps them the same length; OnnxSession::run refuses
  // id, mask and type lists that differ in size.
  auto push = [&](std::int64_t id, std::string token, std::int64_t type_id) {
    enc.ids.push_back(id);
    enc.tokens.push_back(std::move(token));
    enc.type_ids.push_back(type_id);
    enc.attention_mask.push_back(1);
  };
  // With no template the text tokens stand alone with type 0, and the loop below has nothing to
  // do.
  if (config.single_template.empty()) {
    for (const auto& token : sequence) push(token.id, token.text, 0);
  }
  for (const auto& piece : config.single_template) {
    if (piece.is_sequence) {
      for (const auto& token : sequence) push(token.id, token.text, piece.type_id);
    } else {
      // One special piece may stand for several ids, each with its token text at the same index.
      for (std::size_t k = 0; k < piece.ids.size(); ++k) push(piece.ids[k], piece.tokens[k], piece.type_id);
    }
  }

  if (config.padding) {
    const auto& p = *config.padding;
    std::size_t target = p.fixed_length.value_or(enc.ids.size());
    // The zero test guards the remainder. For 10 tokens and a multiple of 8, the remainder is 2,
    // so 6 are added to reach 16.
    if (p.pad_to_multiple_of > 0 && target % p.pad_to_multiple_of != 0) {
      target += p.pad_to_multiple_of - target % p.pad_to_multiple_of;
    }
    // Padding never shortens: a sequence already longer than the fixed length stays as it is.
    if (target > enc.ids.size()) {
      const std::size_t count = target - enc.ids.size();
      // Same side and same count for every list, so an index still refers to one token across all
      // four.
      auto pad = [&](auto& list, auto value) {
        if (p.from_left) {
          list.insert(list.begin(), count, value);
        } else {
          list.insert(list.end(), count, value);
        }
      };
      pad(enc.ids, p.pad_id);
      pad(enc.type_ids, p.pad_type_id);
      pad(enc.tokens, p.pad_token);
      // Zero marks the padding as positions to ignore, against the 1 that push gives to real
      // tokens.
      pad(enc.attention_mask, std::int64_t{0});
    }
  }
  return enc;
}

}  // namespace kestro::vault_engine
