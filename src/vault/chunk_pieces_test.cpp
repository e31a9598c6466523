/*
 * Checks word splitting, sentence pieces and page lookup at their boundaries, mostly with sizes
 * one byte either side of the 2048-byte limit. Besides the texts, the tests verify offsets by
 * cutting the source at each offset and comparing it with the piece.
 */
#include "vault/chunk_pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::vault {
namespace {

using ::testing::ElementsAre;

// `count` words of nine bytes ("word0000 " style, each 9 bytes) joined by
// single blanks.
std::string nine_byte_words(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back(' ');
    // The index makes each word different, so a piece cut at a wrong offset cannot match by
    // chance.
    std::string word = "w" + std::to_string(i);
    word.resize(9, 'x');
    out += word;
  }
  return out;
}

std::size_t word_count(const std::string& piece) {
  // Counting blanks works because a piece joins its words with exactly one; an empty string would
  // count as one word.
  return static_cast<std::size_t>(std::count(piece.begin(), piece.end(), ' ')) + 1;
}

TEST(SplitWordsIntoChunks, FiveHundredNineByteWordsMakeThreePieces) {
  const std::string sentence = nine_byte_words(500);
  // 500 words of 9 bytes and 499 blanks make 4500 + 499 = 4999.
  ASSERT_EQ(sentence.size(), 4999u);
  const auto pieces = split_words_into_chunks(sentence);
  ASSERT_EQ(pieces.size(), 3u);
  // 204 words take 204 * 9 + 203 = 2039 bytes; a 205th would need 2049.
  EXPECT_EQ(word_count(pieces[0].text), 204u);
  EXPECT_EQ(word_count(pieces[1].text), 204u);
  // Two full pieces use 408 of the 500 words, leaving 92.
  EXPECT_EQ(word_count(pieces[2].text), 92u);
  EXPECT_EQ(pieces[0].text.size(), 2039u);
  EXPECT_EQ(pieces[0].offset, 0u);
  // The first piece ends at 2039 and the blank there belongs to neither piece, so the next word
  // starts at 2040.
  EXPECT_EQ(pieces[1].offset, 2040u);
  EXPECT_EQ(pieces[2].offset, 4080u);
  // This holds only because the source already uses single blanks; other white space would be
  // rewritten in the piece.
  for (const auto& p : pieces) EXPECT_EQ(sentence.substr(p.offset, p.text.size()), p.text);
}

TEST(SplitWordsIntoChunks, WordsAreSplitAtUnicodeWhiteSpaceAndRejoinedByOneBlank) {
  struct Case {
    std::string sentence;
    std::vector<TextPiece> expected;
  };
  const std::string long_word(5000, 'a');
  // In the last row neither neighbour fits beside the long word, so three pieces result. The y
  // lies at 2 + 5000 + 1 = 5003.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\r\u00a0\u3000", {}},
      {"  one\t\ttwo\nthree ", {{2, "one two three"}}},
      {"a\u00a0b", {{0, "a b"}}},                         // no-break space is white space
      {"a\u200bb", {{0, "a\u200bb"}}},                    // zero-width space is not
      {"bad\xff\xfe bytes", {{0, "bad\xff\xfe bytes"}}},  // malformed bytes stay in words
      {long_word, {{0, long_word}}},                      // never cut
      {"x " + long_word + " y", {{0, "x"}, {2, long_word}, {5003, "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence.substr(0, 40));
    EXPECT_EQ(split_words_into_chunks(c.sentence), c.expected);
  }
}

TEST(SentencePieces, ShortSentencesStayWholeLongOnesSplitWithRebasedOffsets) {
  const std::string head = "Heading.\n\n";  // the paragraph starts after it
  const std::string s2048(2048, 'b');       // exactly at the limit: whole
  // 1000 + 2 + 1047 = 2049 bytes, one over the limit. Once the double blank shrinks to one, the
  // words take 2048 and fit into a single piece.
  const std::string s2049 = std::string(1000, 'c') + "  " + std::string(1047, 'd');
  const std::string words = nine_byte_words(500);  // 4999 bytes
  const std::string text = head + "Short one. " + s2048 + " " + s2049 + " " + words;
  const std::size_t p = head.size();
  // Slice starts count from the beginning of the whole text, hence the added p; the expected piece
  // offsets below leave it out.
  const std::vector<SentenceSlice> slices = {
      {p, 10},  // "Short one."
      {p + 11, s2048.size()},
      {p + 12 + s2048.size(), s2049.size()},
      {p + 13 + s2048.size() + s2049.size(), words.size()},
  };
  const auto pieces = collect_sentence_pieces(text, slices, p);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], (TextPiece{0, "Short one."}));
  EXPECT_EQ(pieces[1], (TextPiece{11, s2048}));
  // 2049 bytes go through the word splitter: the double blank becomes one.
  EXPECT_EQ(pieces[2], (TextPiece{12 + s2048.size(), std::string(1000, 'c') + " " + std::string(1047, 'd')}));
  // The 13 is the ten bytes of the first sentence plus the three blanks between the four
  // sentences.
  const std::size_t words_at = 13 + s2048.size() + s2049.size();
  EXPECT_EQ(pieces[3].offset, words_at);
  EXPECT_EQ(pieces[4].offset, words_at + 2040);
  EXPECT_EQ(pieces[5].offset, words_at + 4080);
  for (std::size_t i : {3u, 4u, 5u}) {
    EXPECT_EQ(text.substr(p + pieces[i].offset, pieces[i].text.size()), pieces[i].text);
  }
}

TEST(SentencePieces, SlicesOutsideTheTextAreSkipped) {
  const std::string text = "abc def";
  // Of the seven bytes, {4, 10} starts inside but runs past the end, {9, 0} starts outside
  // although it is empty, and {4, 3} ends exactly at the end and is kept.
  const std::vector<SentenceSlice> slices = {{0, 3}, {4, 10}, {9, 0}, {4, 3}};
  EXPECT_THAT(collect_sentence_pieces(text, slices, 0), ElementsAre(TextPiece{0, "abc"}, TextPiece{4, "def"}));
  // A slice before the paragraph start cannot have a paragraph offset.
  EXPECT_THAT(collect_sentence_pieces(text, slices, 2), ElementsAre(TextPiece{2, "def"}));
}

TEST(ChunkPages, PageOfEachChunkByBisection) {
  const std::vector<PageStart> pages = {{0, 1}, {1000, 2}, {2500, 3}};
  // Offsets 999 and 1000 lie on both sides of a page start, and 4000 lies after the last one,
  // where the last page continues.
  std::vector<TextPiece> chunks = {{0, "a"}, {999, "b"}, {1000, "c"}, {4000, "d"}};
  EXPECT_THAT(assign_chunk_pages(std::move(chunks), pages),
              ElementsAre(TextChunk{"a", 1}, TextChunk{"b", 1}, TextChunk{"c", 2}, TextChunk{"d", 3}));

  // Offset 10 comes before the first start at 50 and still gets page 1 instead of none.
  const std::vector<PageStart> late_first = {{50, 1}, {900, 2}};
  EXPECT_EQ(page_of_offset(late_first, 10), 1u);
  EXPECT_EQ(page_of_offset(late_first, 900), 2u);
  EXPECT_EQ(page_of_offset({}, 10), std::nullopt);

  // Without a page table the chunks keep their text and order, and each has no page.
  std::vector<TextPiece> unpaged = {{0, "x"}, {5, "y"}};
  EXPECT_THAT(assign_chunk_pages(std::move(unpaged), {}),
              ElementsAre(TextChunk{"x", std::nullopt}, TextChunk{"y", std::nullopt}));
}

}  // namespace
}  // namespace kestro::vault
