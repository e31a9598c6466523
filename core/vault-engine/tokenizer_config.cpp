/*
 * Loads the settings of a JSON tokenizer file in two stages. The record structs mirror the JSON,
 * with a json_fields overload beside each to bind its members, and json::read fills them from the
 * text. The read_ functions then turn a record's strings into the flags and numbers of
 * TokenizerConfig, refusing names they do not know. parse_tokenizer_config runs both stages and
 * stops at the first failure, so a caller gets either a whole config or one reason. A section the
 * file leaves out keeps the config's own default.
 */
#include "core/vault-engine/tokenizer_config.h"

#include <map>
#include <utility>

#include <fmt/core.h>

#include "base/json/record.h"
#include "core/vault-engine/utf8.h"

namespace kestro::vault_engine {
namespace {

// The tokenizer file as written, member by member. Members the tokenizer
// does not use (decoder, the pair template, ...) are read past.
struct AddedTokenRecord {
  std::int64_t id = 0;
  std::string content;
  bool normalized = false;
};
constexpr auto json_fields(json::Tag<AddedTokenRecord>) {
  return json::record<AddedTokenRecord>("AddedToken", json::field("id", &AddedTokenRecord::id),
                                        json::field("content", &AddedTokenRecord::content),
                                        json::defaulted("normalized", &AddedTokenRecord::normalized));
}

// Only the type is kept, because parse_tokenizer_config does nothing with a pre-tokenizer beyond
// comparing its name and setting a flag.
struct TypeRecord {
  std::string type;
};
constexpr auto json_fields(json::Tag<TypeRecord>) {
  return json::record<TypeRecord>("PreTokenizer", json::field("type", &TypeRecord::type));
}

struct NormalizerRecord {
  std::string type;
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;  // absent or null: follows lowercase
  bool lowercase = true;
};
constexpr auto json_fields(json::Tag<NormalizerRecord>) {
  using R = NormalizerRecord;
  return json::record<R>("Normalizer", json::field("type", &R::type), json::defaulted("clean_text", &R::clean_text),
                         json::defaulted("handle_chinese_chars", &R::handle_chinese_chars),
                         json::field("strip_accents", &R::strip_accents), json::defaulted("lowercase", &R::lowercase));
}

struct TemplateIdRecord {
  std::string id;
  std::int64_t type_id = 0;
};
constexpr auto json_fields(json::Tag<TemplateIdRecord>) {
  return json::record<TemplateIdRecord>("Piece", json::field("id", &TemplateIdRecord::id),
                                        json::defaulted("type_id", &TemplateIdRecord::type_id));
}

// The file writes a piece as an object whose key gives its kind, such as {"Sequence": {"id": "A",
// "type_id": 0}}. Both kinds are optional here, so the record itself accepts both or neither;
// read_template enforces exactly one.
struct TemplatePieceRecord {
  std::optional<TemplateIdRecord> special_token;
  std::optional<TemplateIdRecord> sequence;
};
constexpr auto json_fields(json::Tag<TemplatePieceRecord>) {
  return json::record<TemplatePieceRecord>("Piece", json::field("SpecialToken", &TemplatePieceRecord::special_token),
                                           json::field("Sequence", &TemplatePieceRecord::sequence));
}

// One special token may stand for several vocabulary entries: ids[i] belongs with tokens[i]. The
// reader takes the two lists separately, so read_template has to compare their lengths.
struct SpecialTokenRecord {
  std::string id;
  std::vector<std::int64_t> ids;
  std::vector<std::string> tokens;
};
constexpr auto json_fields(json::Tag<SpecialTokenRecord>) {
  return json::record<SpecialTokenRecord>("SpecialToken", json::field("id", &SpecialTokenRecord::id),
                                          json::field("ids", &SpecialTokenRecord::ids),
                                          json::field("tokens", &SpecialTokenRecord::tokens));
}

struct PostProcessorRecord {
  std::string type;
  // This and special_tokens are defaulted rather than required, so a post-processor of another
  // type that has neither still gets as far as read_template and is refused by its type.
  std::vector<TemplatePieceRecord> single;
  std::map<std::string, SpecialTokenRecord> special_tokens;
};
constexpr auto json_fields(json::Tag<PostProcessorRecord>) {
  using R = PostProcessorRecord;
  return json::record<R>("PostProcessor", json::field("type", &R::type), json::defaulted("single", &R::single),
                         json::defaulted("special_tokens", &R::special_tokens));
}

struct TruncationRecord {
  std::string direction = "Right";
  std::uint64_t max_length = 0;
  std::string strategy = "LongestFirst";
};
constexpr auto json_fields(json::Tag<TruncationRecord>) {
  using R = TruncationRecord;
  return json::record<R>("Truncation", json::defaulted("direction", &R::direction),
                         json::field("max_length", &R::max_length), json::defaulted("strategy", &R::strategy));
}

struct PaddingRecord {
  // Kept as raw JSON because the strategy comes in two shapes, the string "BatchLongest" or an
  // object such as {"Fixed": 128}. read_padding tells them apart.
  json::Value strategy = "BatchLongest";
  std::string direction = "Right";
  std::optional<std::uint64_t> pad_to_multiple_of;
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};
constexpr auto json_fields(json::Tag<PaddingRecord>) {
  using R = PaddingRecord;
  return json::record<R>(
      "Padding", json::defaulted("strategy", &R::strategy), json::defaulted("direction", &R::direction),
      json::field("pad_to_multiple_of", &R::pad_to_multiple_of), json::defaulted("pad_id", &R::pad_id),
      json::defaulted("pad_type_id", &R::pad_type_id), json::defaulted("pad_token", &R::pad_token));
}

struct ModelRecord {
  std::optional<std::string> type;  // older files leave it out
  std::unordered_map<std::string, std::int64_t> vocab;
  std::string unk_token;
  std::string continuing_subword_prefix = "##";
  std::uint64_t max_input_chars_per_word = 100;
};
constexpr auto json_fields(json::Tag<ModelRecord>) {
  using R = ModelRecord;
  return json::record<R>("Model", json::field("type", &R::type), json::field("vocab", &R::vocab),
                         json::field("unk_token", &R::unk_token),
                         json::defaulted("continuing_subword_prefix", &R::continuing_subword_prefix),
                         json::defaulted("max_input_chars_per_word", &R::max_input_chars_per_word));
}

struct TokenizerFileRecord {
  std::vector<AddedTokenRecord> added_tokens;
  std::optional<NormalizerRecord> normalizer;
  std::optional<TypeRecord> pre_tokenizer;
  std::optional<PostProcessorRecord> post_processor;
  std::optional<TruncationRecord> truncation;
  std::optional<PaddingRecord> padding;
  ModelRecord model;
};
constexpr auto json_fields(json::Tag<TokenizerFileRecord>) {
  using R = TokenizerFileRecord;
  return json::record<R>("Tokenizer", json::defaulted("added_tokens", &R::added_tokens),
                         json::field("normalizer", &R::normalizer), json::field("pre_tokenizer", &R::pre_tokenizer),
                         json::field("post_processor", &R::post_processor), json::field("truncation", &R::truncation),
                         json::field("padding", &R::padding), json::field("model", &R::model));
}

// An explicit strip_accents wins over lowercase; otherwise it takes the same value. With lowercase
// true and strip_accents false, accents stay; with lowercase false and strip_accents absent, they
// stay as well.
Result<TokenizerConfig::Normalizer> read_normalizer(const NormalizerRecord& r) {
  if (r.type != "BertNormalizer") return fail(fmt::format("unsupported normalizer type `{}`", r.type));
  return TokenizerConfig::Normalizer{r.clean_text, r.handle_chinese_chars, r.strip_accents.value_or(r.lowercase),
                                     r.lowercase};
}

// Resolves the template for a single text into pieces in file order, copying each special token's
// ids and tokens in so that encoding needs no lookup by name. Sequence pieces leave ids empty,
// which is why special_token_count can add up all pieces and still count special tokens alone.
Result<std::vector<TokenizerConfig::TemplatePiece>> read_template(const PostProcessorRecord& r) {
  if (r.type != "TemplateProcessing") return fail(fmt::format("unsupported post-processor type `{}`", r.type));
  std::vector<TokenizerConfig::TemplatePiece> pieces;
  bool has_sequence = false;
  for (const auto& p : r.single) {
    // Equal answers mean that both kinds are present or neither is; either way the piece has no
    // single meaning. Past this check, a piece without a sequence must have a special token, so
    // the else branch below may dereference it.
    if (p.special_token.has_value() == p.sequence.has_value()) {
      return fail("a template piece must be one of SpecialToken or Sequence");
    }
    TokenizerConfig::TemplatePiece piece;
    if (p.sequence) {
      // A single template has one text to place, and it is named `A`. A piece for `B` would refer
      // to a second text that encode has no parameter for.
      if (p.sequence->id != "A") return fail(fmt::format("the single template names sequence `{}`", p.sequence->id));
      piece.is_sequence = true;
      piece.type_id = p.sequence->type_id;
      has_sequence = true;
    } else {
      // The lookup goes by the key in the special_tokens map; the id inside the record found there
      // is not consulted.
      auto it = r.special_tokens.find(p.special_token->id);
      if (it == r.special_tokens.end()) {
        return fail(fmt::format("the template's special token `{}` is not defined", p.special_token->id));
      }
      if (it->second.ids.size() != it->second.tokens.size()) {
        return fail(fmt::format("the special token `{}` has {} ids and {} tokens", it->first, it->second.ids.size(),
                                it->second.tokens.size()));
      }
      piece.ids = it->second.ids;
      piece.tokens = it->second.tokens;
      piece.type_id = p.special_token->type_id;
    }
    pieces.push_back(std::move(piece));
  }
  // A template of special tokens alone, or an empty one, would drop the text from the result.
  // Refusing it also means an empty single_template in the config can only come from a file with
  // no post-processor.
  if (!has_sequence) return fail("the single template has no sequence");
  return pieces;
}

// max_length is not compared with the number of special tokens here. A limit too small for them
// still loads, and the failure comes from encode.
Result<TokenizerConfig::Truncation> read_truncation(const TruncationRecord& r) {
  TokenizerConfig::Truncation t;
  t.max_length = static_cast<std::size_t>(r.max_length);
  if (r.direction == "Left") {
    t.from_left = true;
  } else if (r.direction != "Right") {
    return fail(fmt::format("unknown truncation direction `{}`", r.direction));
  }
  // With one text, the longest sequence is also the first, so LongestFirst and OnlyFirst need no
  // flag to tell them apart. OnlySecond differs because it aims at a text that is not there.
  if (r.strategy == "OnlySecond") {
    t.only_second = true;
  } else if (r.strategy != "LongestFirst" && r.strategy != "OnlyFirst") {
    return fail(fmt::format("unknown truncation strategy `{}`", r.strategy));
  }
  return t;
}

Result<TokenizerConfig::Padding> read_padding(const PaddingRecord& r) {
  TokenizerConfig::Padding p;
  if (const auto* name = r.strategy.if_string(); name != nullptr && *name == "BatchLongest") {
    // One text is its own longest batch member: only the multiple applies.
  } else if (const json::Value* fixed = r.strategy.find("Fixed"); fixed != nullptr && fixed->as_u64()) {
    // The condition asks whether Fixed holds an unsigned number, not whether it is nonzero.
    // {"Fixed": 128} gives a fixed_length of 128, while a negative or textual value falls through
    // to the error below.
    p.fixed_length = static_cast<std::size_t>(*fixed->as_u64());
  } else {
    // dump prints the value as JSON, so an unknown string appears with its quotes and an unknown
    // object is shown whole.
    return fail(fmt::format("unknown padding strategy {}", r.strategy.dump()));
  }
  if (r.direction == "Left") {
    p.from_left = true;
  } else if (r.direction != "Right") {
    return fail(fmt::format("unknown padding direction `{}`", r.direction));
  }
  // An absent or null multiple becomes 0, the config's value for no rounding.
  p.pad_to_multiple_of = static_cast<std::size_t>(r.pad_to_multiple_of.value_or(0));
  p.pad_id = r.pad_id;
  p.pad_type_id = r.pad_type_id;
  p.pad_token = r.pad_token;
  return p;
}

}  // namespace

// Sections are checked in a set order, so a file with several problems reports the first one met:
// added tokens, normalizer, pre-tokenizer, post-processor, truncation, padding, then model. JSON
// errors and missing required fields come before all of these.
Result<TokenizerConfig> parse_tokenizer_config(std::string_view json_text) {
  KESTRO_TRY(TokenizerFileRecord file, json::read<TokenizerFileRecord>(json_text));
  TokenizerConfig config;

  for (const auto& added : file.added_tokens) {
    std::optional<std::u32string> content = decode_utf8(added.content);
    // Invalid UTF-8 and empty content share this error. A token of no characters has nothing to
    // match in a text, so it must not reach either list.
    if (!content || content->empty()) return fail(fmt::format("added token {} has no content", added.id));
    // The flag decides when a token is looked for: in the text as given, or after normalising.
    // Within each list the order of the file is kept.
    auto& list = added.normalized ? config.normalized_added_tokens : config.raw_added_tokens;
    list.push_back({std::move(*content), added.content, added.id});
  }
  if (file.normalizer) {
    KESTRO_TRY(config.normalizer, read_normalizer(*file.normalizer));
  }
  if (file.pre_tokenizer) {
    if (file.pre_tokenizer->type != "BertPreTokenizer") {
      return fail(fmt::format("unsupported pre-tokenizer type `{}`", file.pre_tokenizer->type));
    }
    config.bert_pre_tokenizer = true;
  }
  if (file.post_processor) {
    KESTRO_TRY(config.single_template, read_template(*file.post_processor));
  }
  if (file.truncation) {
    KESTRO_TRY(config.truncation, read_truncation(*file.truncation));
  }
  if (file.padding) {
    KESTRO_TRY(config.padding, read_padding(*file.padding));
  }

  ModelRecord& model = file.model;
  if (model.type && *model.type != "WordPiece") return fail(fmt::format("unsupported model type `{}`", *model.type));
  // Words with no matching pieces become this token, so it must have an id before any text is
  // encoded. The search has to come before the vocabulary is moved into the config below.
  auto unk = model.vocab.find(model.unk_token);
  if (unk == model.vocab.end()) {
    return fail(fmt::format("the unknown token `{}` is not in the vocabulary", model.unk_token));
  }
  config.model.unk_id = unk->second;
  config.model.unk_token = model.unk_token;
  config.model.continuing_subword_prefix = model.continuing_subword_prefix;
  config.model.max_input_chars_per_word = static_cast<std::size_t>(model.max_input_chars_per_word);
  // Moved rather than copied, since a vocabulary can hold many thousands of strings. From here on
  // model.vocab must not be read.
  config.model.vocab = std::move(model.vocab);
  return config;
}

}  // namespace kestro::vault_engine
