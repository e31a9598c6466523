/*
 * Tests the tokenizer from JSON file to Encoding, and on to the inputs that model_inputs cuts for
 * the model. Fixture files supply working settings, and tests that need other settings parse a
 * fixture, edit the JSON in memory and pass its dump to Tokenizer::from_json. Most expectations
 * compare tokens joined into one string, which keeps the case tables readable; ids, type ids and
 * attention are checked separately.
 */
#include "core/vault-engine/tokenizer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/vault-engine/embeddings.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::filesystem::path kTokenizerFixtures = KESTRO_VAULT_ENGINE_FIXTURES;

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(kTokenizerFixtures / name);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a tokenizer.
  EXPECT_TRUE(t.has_value()) << name << ": " << t.error().message;
  return std::move(*t);
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Every word is followed by a space, the last one included. The trailing space adds no token, so
// 300 repeats give exactly 300 words.
std::string repeated_words(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out;
}

TEST(Tokenizer, NormalisesSplitsAndPiecesWords) {
  const Tokenizer tokenizer = load("tokenizer-plain.json");
  struct Case {
    std::string text;
    std::string tokens;
  };
  const std::vector<Case> cases = {
      {"H\u00e9llo, WORLD!", "[CLS] hello , world ! [SEP]"},
      {"Caf\u00e9 nai\u0308ve R\u00c9SUM\u00c9", "[CLS] cafe naive resume [SEP]"},
      {"unbelievable tokenizers playing", "[CLS] un ##believ ##able token ##izer ##s play ##ing [SEP]"},
      {"xyzzy playz", "[CLS] [UNK] [UNK] [SEP]"},  // no piece for "##z": the whole word is unknown
      {"don't", "[CLS] don ' t [SEP]"},
      {"$(a)-b", "[CLS] $ ( a ) - b [SEP]"},
      {"\u4e2d\u6587", "[CLS] \u4e2d \u6587 [SEP]"},  // ideographs split without spaces
      {"a\tb\nc\u00a0\u3000world", "[CLS] a b c world [SEP]"},
      {"hel\u200blo wor\x01ld", "[CLS] hello world [SEP]"},  // format and control characters dropped
      {"", "[CLS] [SEP]"},
      {"   ", "[CLS] [SEP]"},
      {"[SEP]hello [CLS]", "[CLS] [SEP] hello [CLS] [SEP]"},  // added tokens matched in the raw text
      {"[sep]", "[CLS] [UNK] [UNK] [UNK] [SEP]"},             // ...exactly: lower case is ordinary text
      {std::string(101, 'a'), "[CLS] [UNK] [SEP]"},           // longer than a word may be
      {std::string(100, 'a'), "[CLS] [UNK] [SEP]"},           // not longer, but no such piece
  };
  for (const auto& c : cases) {
    auto enc = tokenizer.encode(c.text);
    ASSERT_TRUE(enc.has_value()) << c.text;
    EXPECT_EQ(joined(enc->tokens), c.tokens) << c.text;
    EXPECT_EQ(enc->ids.size(), enc->tokens.size());
    // The plain fixture adds no padding, so every position must count as real, including the
    // special tokens.
    EXPECT_EQ(enc->attention_mask, std::vector<std::int64_t>(enc->ids.size(), 1)) << c.text;
  }
  auto enc = tokenizer.encode("hello world");
  ASSERT_TRUE(enc.has_value());
  // The joined strings above show only token text; this pins the numbers: [CLS] is 2, hello 5,
  // world 6 and [SEP] 3.
  EXPECT_THAT(enc->ids, ElementsAre(2, 5, 6, 3));
  EXPECT_THAT(enc->type_ids, ElementsAre(0, 0, 0, 0));
}

TEST(Tokenizer, AddedTokensMatchBeforeOrAfterNormalising) {
  auto file = json::parse(testing::read_file(kTokenizerFixtures / "tokenizer-plain.json"));
  ASSERT_TRUE(file.has_value());
  auto added = [](std::int64_t id, std::string content, bool normalized) {
    json::Value token;
    token.member("id") = id;
    token.member("content") = std::move(content);
    token.member("normalized") = normalized;
    return token;
  };
  // The content has capitals, yet it must match `BROWNFOX` once the text is lower-cased, so the
  // token's content has to be normalised for matching too. The Encoding still reports it as the
  // file spells it.
  file->member("added_tokens").push_back(added(60, "BrownFox", true));
  // The opposite case: only the exact spelling matches, and `xyz` goes through WordPiece as an
  // ordinary word and comes out unknown.
  file->member("added_tokens").push_back(added(61, "XyZ", false));
  auto tokenizer = Tokenizer::from_json(file->dump());
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error().message;
  struct Case {
    std::string text;
    std::string tokens;
  };
  const std::vector<Case> cases = {
      {"the BROWNFOX", "[CLS] the BrownFox [SEP]"},  // matched after lower-casing
      {"XyZ hello", "[CLS] XyZ hello [SEP]"},
      {"xyz", "[CLS] [UNK] [SEP]"},  // as given only
  };
  for (const auto& c : cases) {
    auto enc = tokenizer->encode(c.text);
    ASSERT_TRUE(enc.has_value()) << c.text;
    EXPECT_EQ(joined(enc->tokens), c.tokens) << c.text;
  }
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  const Tokenizer tokenizer = load("tokenizer-plain.json");
  // Four ways to be invalid: a lone lead byte where its continuation bytes are missing, an
  // overlong form of `/`, an encoded surrogate (U+D800), and a four-byte sequence cut after two
  // bytes.
  for (std::string bad :
       {std::string("caf\xe9"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("ab\xf0\x9f")}) {
    auto enc = tokenizer.encode(bad);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message, "the text is not valid UTF-8");
  }
}

// The file's own truncation and padding apply first; then at most 128
// positions go to the model, so a text longer than that loses its separator
// when the file does not truncate.
TEST(Tokenizer, FileSettingsThenTheModelCut) {
  // encoded is the length encode returns and fed the length left by model_inputs. first is the
  // token at position 0 and last the one at fed - 1, so last shows what the model sees at its end.
  struct Case {
    std::string file;
    std::string text;
    std::size_t encoded;
    std::size_t fed;
    std::string first;
    std::string last;
    std::size_t real;  // positions with attention 1
  };
  const std::string long_text = repeated_words("hello", 300);
  // For the plain file, 300 words and 2 special tokens make 302 positions, and the cut at 128
  // leaves `hello` last. The published file truncates to 128 itself and so keeps [SEP]; its short
  // text has 4 real positions and 124 of padding. In the short file `hello` needs 3 positions and
  // is padded on the left to 4.
  const std::vector<Case> cases = {
      {"tokenizer-plain.json", long_text, 302, 128, "[CLS]", "hello", 128},
      {"tokenizer-plain.json", "hello world", 4, 4, "[CLS]", "[SEP]", 4},
      {"tokenizer-published.json", long_text, 128, 128, "[CLS]", "[SEP]", 128},
      {"tokenizer-published.json", "hello world", 128, 128, "[CLS]", "[PAD]", 4},
      {"tokenizer-short.json", "the quick brown fox is over a b", 8, 8, "[CLS]", "[SEP]", 8},
      {"tokenizer-short.json", "hello", 4, 4, "[PAD]", "[SEP]", 3},
  };
  for (const auto& c : cases) {
    const Tokenizer tokenizer = load(c.file);
    auto enc = tokenizer.encode(c.text);
    ASSERT_TRUE(enc.has_value()) << c.file;
    EXPECT_EQ(enc->ids.size(), c.encoded) << c.file << " " << c.text.substr(0, 20);
    const ModelInputs inputs = model_inputs(*enc);
    ASSERT_EQ(inputs.input_ids.size(), c.fed) << c.file;
    EXPECT_EQ(inputs.attention_mask.size(), c.fed);
    EXPECT_EQ(inputs.token_type_ids, std::vector<std::int64_t>(c.fed, 0));
    EXPECT_EQ(enc->tokens.front(), c.first) << c.file;
    EXPECT_EQ(enc->tokens[c.fed - 1], c.last) << c.file;
    std::size_t real = 0;
    // The mask holds only ones and zeros, so its sum is the number of real positions.
    for (auto m : inputs.attention_mask) real += static_cast<std::size_t>(m);
    EXPECT_EQ(real, c.real) << c.file;
  }
  // Left truncation keeps the end of the text.
  auto enc = load("tokenizer-short.json").encode("the quick brown fox is over a b");
  ASSERT_TRUE(enc.has_value());
  // Eight words and two special tokens need 10 positions, but the file allows 8. The two words
  // dropped are the first ones, and [CLS] and [SEP] both survive.
  EXPECT_EQ(joined(enc->tokens), "[CLS] brown fox is over a b [SEP]");
}

TEST(Tokenizer, RefusesFilesItCannotHonour) {
  const std::string published = testing::read_file(kTokenizerFixtures / "tokenizer-published.json");
  auto base = json::parse(published);
  ASSERT_TRUE(base.has_value()) << base.error().message;
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(json::Value&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bpe model", [](json::Value& v) { v.member("model").member("type") = "BPE"; }, "unsupported model type `BPE`"},
      {"unknown token missing", [](json::Value& v) { v.member("model").member("unk_token") = "<unk>"; },
       "the unknown token `<unk>` is not in the vocabulary"},
      {"other normaliser", [](json::Value& v) { v.member("normalizer").member("type") = "NFC"; },
       "unsupported normalizer type `NFC`"},
      {"undefined special token",
       [](json::Value& v) { v.member("post_processor").member("special_tokens") = json::Object{}; },
       "the template's special token `[CLS]` is not defined"},
      {"odd padding", [](json::Value& v) { v.member("padding").member("strategy") = "Longest"; },
       "unknown padding strategy \"Longest\""},
      {"no model", [](json::Value& v) { v.if_object()->erase("model"); }, "missing field `model`"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so a refusal comes from that one change and not from an
    // earlier case.
    json::Value edited = *base;
    c.edit(edited);
    auto t = Tokenizer::from_json(edited.dump());
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_THAT(t.error().message, HasSubstr(c.error)) << c.name;
  }
  // Half the file ends inside the JSON, so this fails in the parser, before any setting is
  // checked, and the message must say where.
  auto broken = Tokenizer::from_json(published.substr(0, published.size() / 2));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, HasSubstr("at line"));

  // A file that truncates below the room its special tokens need fails per text.
  json::Value tight = *base;
  // One position cannot hold both [CLS] and [SEP]. Loading still succeeds, and the error appears
  // only when a text is encoded.
  tight.member("truncation").member("max_length") = 1;
  auto t = Tokenizer::from_json(tight.dump());
  ASSERT_TRUE(t.has_value());
  auto enc = t->encode("hello");
  ASSERT_FALSE(enc.has_value());
  EXPECT_THAT(enc.error().message, HasSubstr("Truncation error"));
}

}  // namespace
}  // namespace kestro::vault_engine
