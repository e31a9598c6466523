// The embedding model's tokenizer, read from its JSON tokenizer file: a BERT
// normaliser, the BERT pre-tokeniser, a WordPiece vocabulary with "##"
// continuations and a template post-processor that adds the model's special
// tokens. The file's own truncation and padding settings apply as written.
//
// A Tokenizer is immutable once loaded and may be used from any number of
// threads at once. Loading fails with the reason the file cannot be used;
// encoding fails only for text that is not valid UTF-8 or settings that
// cannot be met.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::vault_engine {

struct TokenizerConfig;

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<std::int64_t> attention_mask;  // 1 for a real token, 0 for padding
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json_text);
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  // Encodes one text with the special tokens of the file's template.
  Result<Encoding> encode(std::string_view text) const;

 private:
  explicit Tokenizer(std::shared_ptr<const TokenizerConfig> config);
  std::shared_ptr<const TokenizerConfig> config_;
};

}  // namespace kestro::vault_engine
