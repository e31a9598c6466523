// The parts of a JSON tokenizer file that the tokenizer uses, read and checked
// once at load time so that encoding never meets a bad setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace kestro::vault_engine {

struct TokenizerConfig {
  struct AddedToken {
    std::u32string content;
    std::string text;  // the same, as UTF-8
    std::int64_t id = 0;
  };
  struct Normalizer {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
  };
  struct WordPiece {
    std::unordered_map<std::string, std::int64_t> vocab;
    std::string unk_token;
    std::int64_t unk_id = 0;
    std::string continuing_subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
  };
  struct TemplatePiece {
    bool is_sequence = false;
    std::vector<std::int64_t> ids;    // of a special token
    std::vector<std::string> tokens;  // of a special token
    std::int64_t type_id = 0;
  };
  struct Truncation {
    std::size_t max_length = 0;
    bool from_left = false;
    bool only_second = false;
  };
  struct Padding {
    std::optional<std::size_t> fixed_length;  // none: as long as the text
    std::size_t pad_to_multiple_of = 0;
    bool from_left = false;
    std::int64_t pad_id = 0;
    std::int64_t pad_type_id = 0;
    std::string pad_token;
  };

  std::vector<AddedToken> raw_added_tokens;         // matched on the text as given
  std::vector<AddedToken> normalized_added_tokens;  // matched after normalising
  std::optional<Normalizer> normalizer;
  bool bert_pre_tokenizer = false;
  WordPiece model;
  std::vector<TemplatePiece> single_template;  // empty: no special tokens
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::size_t special_token_count() const {
    std::size_t n = 0;
    for (const auto& piece : single_template) n += piece.ids.size();
    return n;
  }
};

Result<TokenizerConfig> parse_tokenizer_config(std::string_view json_text);

}  // namespace kestro::vault_engine
