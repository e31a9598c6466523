// First byte even: the rest is text for a fixed tokenizer that truncates and
// pads. First byte odd: the rest is a tokenizer file, which, when it loads,
// encodes a fixed text. Either way an encoding's lists agree in length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/vault-engine/tokenizer.h"

namespace {

using kestro::vault_engine::Encoding;
using kestro::vault_engine::Tokenizer;

constexpr std::string_view kFile = R"({
  "truncation": {"direction": "Right", "max_length": 16, "strategy": "LongestFirst", "stride": 0},
  "padding": {"strategy": {"Fixed": 12}, "direction": "Left", "pad_to_multiple_of": 5,
              "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"},
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "normalized": false}, {"id": 1, "content": "[UNK]", "normalized": false},
    {"id": 2, "content": "[CLS]", "normalized": false}, {"id": 3, "content": "[SEP]", "normalized": false},
    {"id": 9, "content": "Ünï", "normalized": true}],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 12,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4, "##a": 5, "b": 6, "##b": 7,
                      "\u4e2d": 8, "ab": 10, "##ab": 11, ",": 12, "i": 13, "##\u0307": 14}}
})";

void check(const Encoding& e) {
  if (e.tokens.size() != e.ids.size() || e.type_ids.size() != e.ids.size() || e.attention_mask.size() != e.ids.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    static const Tokenizer tokenizer = *Tokenizer::from_json(kFile);
    auto e = tokenizer.encode(rest);
    if (e) {
      check(*e);
      // Truncated to 16 with both special tokens kept, padded to 15.
      if (e->ids.size() < 15 || e->ids.size() > 16) std::abort();
    }
  } else if (auto t = Tokenizer::from_json(rest)) {
    if (auto e = t->encode("Ab, \u4e2d AB\u00e9 [SEP] \xc4\xb0")) check(*e);
  }
  return 0;
}
