#include "vault/chunker.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "db/sqlite.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "text/unicode.h"

namespace kestro::vault {
namespace {

using ::testing::ElementsAre;

// Tokens "{prefix}{i:04}" for i in [from, to), joined by single blanks.
std::string tokens(char prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out += prefix;
    std::string digits = std::to_string(i);
    out += std::string(4 - digits.size(), '0') + digits;
  }
  return out;
}

// "Word word. " repeated and cut to `size` bytes.
std::string sentences_of(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "Word word. ";
  out.resize(size);
  return out;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TextChunk chunk(std::string content, std::optional<std::uint32_t> page = std::nullopt) {
  return {std::move(content), page};
}

struct ChunkCase {
  std::string name;
  std::string text;
  std::vector<PageStart> pages;
  std::vector<TextChunk> expected;
};

std::vector<ChunkCase> chunk_cases() {
  std::vector<ChunkCase> cases;
  cases.push_back({"empty", "", {}, {}});
  cases.push_back({"white space only", " \n\n\t\r\n \u3000", {}, {}});
  cases.push_back({"three short paragraphs", "One.\n\n  Two  \n\n\nThree\n", {}, {chunk("One.\nTwo\nThree")}});
  cases.push_back(
      {"a CRLF text is one paragraph", "Line one.\r\n\r\nLine two.\r\n", {}, {chunk("Line one.\r\n\r\nLine two.")}});
  {
    const std::string paragraph = sentences_of(2048);
    cases.push_back({"2048 bytes stay one piece", paragraph, {}, {chunk(paragraph)}});
  }
  {
    // At 2049 bytes the paragraph is cut into its sentences, which the chunk
    // joins by line feeds; the last one no longer fits.
    const std::string paragraph = sentences_of(2049);
    const std::string first = repeat("Word word.\n", 185) + "Word word.";
    const std::string carried = first.substr(first.find(' ', first.size() - 200) + 1);
    cases.push_back({"2049 bytes are cut into sentences", paragraph, {}, {chunk(first), chunk(carried + "\nWor")}});
  }
  cases.push_back({"a 5000-byte word", std::string(5000, 'x'), {}, {chunk(std::string(5000, 'x'))}});
  {
    // Byte 1300 of the first paragraph lies in token 216; the tail starts
    // after the blank that follows it.
    const std::string first = tokens('t', 0, 250) + ".";
    const std::string second = tokens('u', 0, 250) + ".";
    cases.push_back({"two 1500-byte paragraphs",
                     first + "\n\n" + second,
                     {{0, 1}, {1502, 2}},
                     {chunk(first, 1), chunk(tokens('t', 217, 250) + ".\n" + second, 2)}});
  }
  {
    // Byte 1300 is the second byte of an "é": the tail starts at the next
    // character and has no blank, so it is 199 bytes carried whole.
    const std::string first = "a" + repeat("é", 749) + "b";
    const std::string second = std::string(1500, 'y');
    cases.push_back({"a tail boundary inside a character",
                     first + "\n\n" + second,
                     {},
                     {chunk(first), chunk(repeat("é", 99) + "b\n" + second)}});
  }
  {
    const std::string first(1500, 'x');
    const std::string second(1500, 'y');
    cases.push_back({"a tail without a blank is carried whole",
                     first + "\n\n" + second,
                     {},
                     {chunk(first), chunk(std::string(200, 'x') + "\n" + second)}});
  }
  return cases;
}

TEST(ChunkText, FollowsParagraphsSentencesAndTheCarriedTail) {
  for (const auto& c : chunk_cases()) {
    EXPECT_EQ(chunk_text(c.text, c.pages), c.expected) << c.name;
  }
  // The fixtures are the sizes the cases say.
  EXPECT_EQ(tokens('t', 0, 250).size() + 1, 1500u);
  EXPECT_EQ(("a" + repeat("é", 749) + "b").size(), 1500u);
}

TEST(ChunkText, DrSmithArrivedGivesTwoSentencesOnTwoLines) {
  const std::string paragraph = sentences_of(2090) + "Dr. Smith arrived.";
  const auto chunks = chunk_text(paragraph, {});
  ASSERT_FALSE(chunks.empty());
  EXPECT_THAT(chunks.back().content, ::testing::EndsWith("Word word.\nDr.\nSmith arrived."));
}

TEST(ChunkText, OnlyAMarkBeforeABlankOrALineFeedEndsASentence) {
  // In a paragraph over the limit a mark followed by a tab, a carriage
  // return, a quotation mark or a bracket ends nothing; of three dots only
  // the third ends a sentence.
  const std::string run = sentences_of(2100);
  const std::string paragraph = "A.\tB!\r\nC?\"D.)E... F " + run;
  const auto chunks = chunk_text(paragraph, {});
  ASSERT_FALSE(chunks.empty());
  EXPECT_THAT(chunks.front().content, ::testing::StartsWith("A.\tB!\r\nC?\"D.)E...\nF Word word.\nWord"));
}

TEST(ChunkText, ACrlfParagraphOverTheLimitIsCutIntoWordRuns) {
  // "\r\n" lines hold no sentence end: the paragraph is one long sentence.
  const std::string paragraph = repeat("Line of text.\r\n", 170);
  const auto chunks = chunk_text(paragraph, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content.find_first_of("\r\n"), std::string::npos);
  EXPECT_THAT(chunks[0].content, ::testing::StartsWith("Line of text. Line of text. Line"));
}

TEST(ChunkText, PagesComeFromTheFirstNewPiece) {
  // Page starts past offset 0: a chunk before the first is on the first page.
  const auto chunks = chunk_text("alpha\n\nbeta", std::vector<PageStart>{{3, 7}, {7, 8}});
  EXPECT_THAT(chunks, ElementsAre(chunk("alpha\nbeta", 7)));
}

TEST(JoinPages, SkipsBlankPagesAndStartsEachPageAfterItsSeparator) {
  const std::vector<std::pair<std::uint32_t, std::string>> pages = {{1, " A\n"}, {2, "  "}, {3, "B"}};
  const ExtractedText joined = join_pages(pages);
  EXPECT_EQ(joined.text, "A\n\nB");
  EXPECT_THAT(joined.page_starts, ElementsAre(PageStart{0, 1}, PageStart{3, 3}));
  EXPECT_FALSE(joined.truncated);
  // A chunk starting at offset 2, inside the separator, is on page 1.
  EXPECT_EQ(page_of_offset(joined.page_starts, 2), 1u);
  EXPECT_THAT(chunk_text(joined.text, joined.page_starts), ElementsAre(chunk("A\nB", 1)));
  EXPECT_EQ(join_pages({}), ExtractedText{});
}

// Where the pages begin inside each chunk: after a page break inside a
// paragraph (a PDF's pages joined by one line feed), after "\n\n" (pages
// joined by join_pages), in a carried tail from an earlier page, and among
// the word runs of an over-long sentence, whose white space is collapsed.
TEST(ChunkPageStarts, EachPageStartsWhereItsTextLiesInTheChunk) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PageStart> pages;
    std::vector<PagedChunk> expected;
  };
  const std::string first = tokens('t', 0, 250) + ".";
  const std::string second = tokens('u', 0, 250) + ".";
  const std::string tail = tokens('t', 217, 250) + ".";
  // One sentence of 400 tokens over two pages, with runs of white space.
  std::string sentence;
  for (int i = 0; i < 400; ++i)
    sentence += (i == 0 ? "" : i == 300 ? "\n" : i % 7 == 0 ? " \t " : " ") + tokens('w', i, i + 1);
  const std::size_t page_two = sentence.find("w0300");
  // The runs: words 0 to 340 (2045 bytes), then the tail of words 308 to
  // 340 and words 341 to 399, all on page 5.
  const std::string runs = tokens('w', 0, 400);
  const std::size_t run_cut = runs.rfind(' ', kChunkLimit);
  const std::size_t tail_from = runs.find(' ', run_cut - kChunkOverlap) + 1;
  const std::string run_tail = runs.substr(tail_from, run_cut - tail_from);
  const std::vector<Case> cases = {
      {"no pages", "One.\n\nTwo.", {}, {{chunk("One.\nTwo."), {}}}},
      {"a PDF's pages in one paragraph",
       "Page one text.\nPage two text.\n",
       {{0, 1}, {15, 2}},
       {{chunk("Page one text.\nPage two text.", 1), {{0, 1}, {15, 2}}}}},
      {"joined pages", "A\n\nB", {{0, 1}, {3, 3}}, {{chunk("A\nB", 1), {{0, 1}, {2, 3}}}}},
      {"one page", "alpha\n\nbeta", {{3, 7}}, {{chunk("alpha\nbeta", 7), {{0, 7}}}}},
      {"a carried tail from the page before",
       first + "\n\n" + second,
       {{0, 1}, {1502, 2}},
       {{chunk(first, 1), {{0, 1}}}, {chunk(tail + "\n" + second, 2), {{0, 1}, {tail.size() + 1, 2}}}}},
      {"word runs of a long sentence",
       sentence,
       {{0, 4}, {page_two, 5}},
       {{chunk(runs.substr(0, run_cut), 4), {{0, 4}, {runs.find("w0300"), 5}}},
        {chunk(run_tail + "\n" + runs.substr(run_cut + 1), 5), {{0, 5}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_text_with_page_starts(c.text, c.pages), c.expected) << c.name;
    // The chunks and their first pages are chunk_text's.
    std::vector<TextChunk> plain;
    for (const PagedChunk& paged : chunk_text_with_page_starts(c.text, c.pages)) plain.push_back(paged.chunk);
    EXPECT_EQ(plain, chunk_text(c.text, c.pages)) << c.name;
  }
}

// Texts of words drawn from ASCII, two- to four-byte characters, long
// words, CRLF and other white space, sentence marks and paragraph breaks.
std::string generated_text(std::mt19937& random) {
  static const std::vector<std::string> parts = {
      "word", "mot", "é", "ñandú", "日本語", "😀",    "Ünïcødé", ".",      "!",      "?",   ". ",
      " ",    " ",   " ", "\n",    "\r\n",   "\n\n", "\t",      "\u00a0", "\u3000", "Dr.", "...",
  };
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> long_word(0, 400);
  std::uniform_int_distribution<std::size_t> length(0, 12000);
  const std::size_t target = length(random);
  std::string text;
  while (text.size() < target) {
    if (long_word(random) == 0) {
      text += " " + repeat("ł", 1200 + (random() % 1800)) + " ";
    } else {
      text += parts[pick(random)];
    }
  }
  return text;
}

// The text's non-blank characters, in order.
std::u32string non_blank(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::next_char(text, pos);
    if (!text::is_white_space(c)) out.push_back(c);
  }
  return out;
}

std::size_t longest_word(std::string_view content) {
  std::size_t longest = 0;
  for (const auto word : text::split_white_space(content)) longest = std::max(longest, word.size());
  return longest;
}

TEST(ChunkText, GeneratedTextsKeepEveryInvariant) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    const std::string text = generated_text(random);
    const auto chunks = chunk_text_with_offsets(text);
    std::u32string seen;
    std::optional<std::size_t> last_offset;
    for (const auto& c : chunks) {
      ASSERT_TRUE(utf8::is_valid(c.text)) << round;
      ASSERT_FALSE(c.text.empty()) << round;
      // Over 2249 bytes only with a word over the limit in it (after at
      // most a carried tail and its line feed).
      const std::size_t word = longest_word(c.text);
      if (word <= kChunkLimit) {
        ASSERT_LE(c.text.size(), kChunkOverlap + 1 + kChunkLimit) << round;
      } else {
        ASSERT_LE(c.text.size(), kChunkOverlap + 1 + word) << round;
      }
      if (last_offset) {
        ASSERT_GT(c.offset, *last_offset) << round;
      }
      ASSERT_LT(c.offset, text.size()) << round;
      last_offset = c.offset;
      seen += non_blank(c.text);
    }
    // Every non-blank character of the text appears in the chunks, in order
    // (the carried tails repeat some).
    const std::u32string wanted = non_blank(text);
    std::size_t matched = 0;
    for (char32_t c : seen) {
      if (matched < wanted.size() && wanted[matched] == c) ++matched;
    }
    ASSERT_EQ(matched, wanted.size()) << round;
  }
}

// Pages whose every word names its page ("p3x17"), joined as a PDF reader
// joins them (one line feed) or as join_pages does ("\n\n"), with long
// sentences among them: in every chunk each word lies on the page it names.
TEST(ChunkPageStarts, GeneratedPagesPlaceEveryWordOnItsPage) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> page_count(1, 9);
  std::uniform_int_distribution<int> word_count(0, 700);
  // Paragraph and sentence ends are rare enough for over-long paragraphs
  // and sentences (cut into sentences and word runs).
  std::uniform_int_distribution<int> gap(0, 300);
  for (int round = 0; round < 200; ++round) {
    const bool joined = round % 2 == 0;
    std::string text;
    std::vector<PageStart> pages;
    const int count = page_count(random);
    for (int page = 1; page <= count; ++page) {
      if (joined && !text.empty()) text += "\n\n";
      pages.push_back({text.size(), static_cast<std::uint32_t>(page)});
      const int words = word_count(random);
      for (int w = 0; w < words; ++w) {
        const int g = gap(random);
        if (w > 0) text += g == 0 ? "\n\n" : g == 1 ? ". " : g < 6 ? " \t\n " : " ";
        text += "p" + std::to_string(page) + "x" + std::to_string(w);
      }
      if (!joined) text += "\n";
    }
    for (const PagedChunk& paged : chunk_text_with_page_starts(text, pages)) {
      const std::string& content = paged.chunk.content;
      ASSERT_FALSE(paged.page_starts.empty()) << round;
      ASSERT_EQ(paged.page_starts.front().offset, 0u) << round;
      std::size_t at = 0;
      while ((at = content.find('p', at)) != std::string::npos) {
        const std::size_t x = content.find('x', at);
        const auto named = static_cast<std::uint32_t>(std::stoul(content.substr(at + 1, x - at - 1)));
        ASSERT_EQ(page_of_offset(paged.page_starts, at), named) << round << " at " << at << " of " << content;
        at = x;
      }
    }
  }
}

TEST(StoreDocumentChunks, InsertsChunksFromIndexZeroAndStopsAtTheFirstFailure) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  db::Connection& db = connection->get();
  ASSERT_TRUE(db.execute("INSERT INTO documents (source_path, filename) VALUES ('/a/b.pdf', 'b.pdf')"));
  const std::int64_t doc = db.last_insert_rowid();

  const std::string first(1500, 'x');
  const ExtractedText two_pages{first + "\n\n" + std::string(1500, 'y'), {{0, 1}, {1502, 2}}, false};
  ASSERT_TRUE(store_document_chunks(db, two_pages, doc));
  auto rows = db.query("SELECT content, chunk_index, page FROM document_chunks WHERE doc_id = ?1 ORDER BY id", doc);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].text("content"), first);
  EXPECT_EQ((*rows)[0].integer("chunk_index"), 0);
  EXPECT_EQ((*rows)[0].optional_integer("page").value(), std::optional<std::int64_t>(1));
  EXPECT_EQ((*rows)[1].integer("chunk_index"), 1);
  EXPECT_EQ((*rows)[1].optional_integer("page").value(), std::optional<std::int64_t>(2));
  // With each chunk, where its pages begin in it: the second starts with a
  // tail of page 1.
  auto starts = db.query("SELECT page_starts FROM document_chunks WHERE doc_id = ?1 ORDER BY id", doc);
  ASSERT_TRUE(starts);
  EXPECT_EQ((*starts)[0].text("page_starts"), "[[0,1]]");
  EXPECT_EQ((*starts)[1].text("page_starts"), "[[0,1],[201,2]]");

  // Without pages the page is NULL; a blank text inserts nothing.
  ASSERT_TRUE(db.execute("DELETE FROM document_chunks"));
  ASSERT_TRUE(store_document_chunks(db, ExtractedText{" \n ", {}, false}, doc));
  ASSERT_TRUE(store_document_chunks(db, ExtractedText{"plain", {}, false}, doc));
  rows = db.query("SELECT chunk_index, page, page_starts FROM document_chunks");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].optional_integer("page").value(), std::optional<std::int64_t>());
  EXPECT_EQ((*rows)[0].optional_text("page_starts").value(), std::optional<std::string>());

  // The second insert fails: its error is the answer and the first stays.
  ASSERT_TRUE(db.execute("DELETE FROM document_chunks"));
  ASSERT_TRUE(
      db.execute_batch("CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON document_chunks "
                       "WHEN NEW.chunk_index = 1 BEGIN SELECT RAISE(ABORT, 'disk quota reached'); END"));
  const auto stored = store_document_chunks(db, two_pages, doc);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "disk quota reached");
  rows = db.query("SELECT chunk_index FROM document_chunks");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].integer("chunk_index"), 0);
}

}  // namespace
}  // namespace kestro::vault
