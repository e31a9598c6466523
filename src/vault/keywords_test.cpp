#include "vault/keywords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::vault {
namespace {

TEST(ExtractKeywords, MostFrequentCountingWord) {
  struct Case {
    std::string text;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"1234 5678 !!! -- 42.0", std::nullopt},   // no letters
      {"cat cat cat dog", std::nullopt},         // 3 bytes are too short
      {"These THESE these", std::nullopt},       // stop word in any case
      {"kiwi", "Kiwi"},                          // 4 bytes suffice
      {"Report REPORT report vault", "Report"},  // counted lower-cased
      {"the vault keeps documents; Documents, DOCUMENTS!", "Documents"},
      {"abcd1abcd2abcd xyzw", "Abcd"},   // digits separate words
      {"éclair éclair tart", "Éclair"},  // non-ASCII letters
      {"straße straße", "Straße"},
      {"ßtest ßtest", "SStest"},  // full upper-case mapping
      {"ÅÄÖÜ åäöü", "Åäöü"},      // 8 UTF-8 bytes, lower-cased
      {"with from about tree", "Tree"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_keywords(c.text), c.label) << c.text;
  }
}

TEST(ExtractKeywords, MalformedBytesSeparateWords) { EXPECT_EQ(extract_keywords("wolf\xffwolf\xfe"), "Wolf"); }

TEST(DocumentLabels, OneLabelPerTextThatYieldsOne) {
  const std::vector<std::string> texts = {"alpha alpha beta", "1 2 3", "Gamma gamma", "cat"};
  EXPECT_THAT(collect_document_labels(texts), ::testing::ElementsAre("Alpha", "Gamma"));
  EXPECT_TRUE(collect_document_labels({}).empty());
}

}  // namespace
}  // namespace kestro::vault
