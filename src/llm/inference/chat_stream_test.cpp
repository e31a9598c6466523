/*
 * Feeds hand-written stream bodies to a ChatStreamReader and compares what comes out with literal
 * expectations. read_in_parts() does the work: it cuts a body at given offsets, feeds the parts in
 * order and packs the emitted pieces, the final result and the flags into an Outcome. One test
 * checks that the place of the cuts changes nothing; the other goes through the line rules, one
 * small body per rule.
 */
#include "llm/inference/chat_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::llm {
namespace {

// The defaulted comparison covers the list of pieces as well as the joined text, so a cut that
// split one piece into two would be noticed even though the result stayed the same.
struct Outcome {
  std::vector<std::string> pieces;
  std::string result;  // the text, or the error text
  bool thinking_only = false;
  bool failed = false;
  bool ended = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The cuts are byte offsets into the body in ascending order. With cuts {2, 5} the reader gets
// bytes 0-1, then 2-4, then the rest; two equal cuts feed an empty part between them.
Outcome read_in_parts(const std::string& body, const std::vector<std::size_t>& cuts) {
  ChatStreamReader reader;
  Outcome out;
  auto sink = [&](const std::string& piece) { out.pieces.push_back(piece); };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.feed(std::string_view(body).substr(from, cut - from), sink);
    from = cut;
  }
  reader.feed(std::string_view(body).substr(from), sink);
  out.ended = reader.ended();
  auto end = reader.finish();
  out.failed = !end;
  out.result = end ? end->text : end.error().message;
  out.thinking_only = end && end->thinking_only;
  return out;
}

Outcome read_whole(const std::string& body) { return read_in_parts(body, {}); }

// The blank line that closes the event does not begin with the data prefix, so the reader passes
// over it.
std::string delta(std::string_view inner) {
  return "data: {\"choices\":[{\"delta\":{" + std::string(inner) + "}}]}\n\n";
}

TEST(ChatStreamReader, CuttingTheBodyAtAnyByteOrTwoGivesTheSameEvents) {
  // Multi-byte characters (2, 3 and 4 bytes) and the "data: " prefix are cut
  // at every position; so is each pair of positions.
  const std::string body = ": keep-alive comment\n" + delta(R"("role":"assistant","content":"")") +
                           delta(R"("content":"Grüß")") + delta(R"("content":" — 𝄞")") +
                           delta(R"("reasoning_content":"hmm")") + "data: [DONE]\n" + delta(R"("content":"after")");
  // The uncut run is checked against literals first; otherwise the comparisons below could agree
  // on a wrong outcome.
  const Outcome whole = read_whole(body);
  ASSERT_EQ(whole.pieces, (std::vector<std::string>{"Grüß", " — 𝄞"}));
  EXPECT_EQ(whole.result, "Grüß — 𝄞");
  EXPECT_TRUE(whole.ended);
  for (std::size_t i = 0; i <= body.size(); ++i) {
    ASSERT_EQ(read_in_parts(body, {i}), whole) << "cut at " << i;
    // The second cut starts at the first one and moves on in steps of 7 bytes.
    for (std::size_t j = i; j <= body.size(); j += 7) ASSERT_EQ(read_in_parts(body, {i, j}), whole) << i << "," << j;
  }
}

TEST(ChatStreamReader, LineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> pieces;
    std::string result;
    bool failed = false;
    bool thinking_only = false;
  };
  // Cases that leave out the last two fields expect success and no thinking-only text. In the CRLF
  // case the second line reaches the reader as text plus "\r\r", and both are removed. In the
  // trimming case " [DONE]  " is left behind the six-byte prefix, and only trimming makes it equal
  // to the marker.
  const Case cases[] = {
      {"CRLF line ends are stripped",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: "
       "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\r\n",
       {"a", "b"},
       "ab"},
      {"\"data:[DONE]\" without the blank is not the end", "data:[DONE]\n" + delta(R"("content":"x")"), {"x"}, "x"},
      {"the payload is trimmed, so \"data:  [DONE]  \" ends the stream",
       delta(R"("content":"x")") + "data:  [DONE]  \n" + delta(R"("content":"y")"),
       {"x"},
       "x"},
      {"only lines beginning with exactly \"data: \" count",
       "DATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n data: "
       "{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n" +
           delta(R"("content":"yes")"),
       {"yes"},
       "yes"},
      {"payloads that are not JSON, or lack a level, are skipped",
       "data: {not json\ndata: {\"choices\":{}}\ndata: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":\"x\"}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n" +
           delta(R"("content":"ok")"),
       {"ok"},
       "ok"},
      {"empty content adds and emits nothing", delta(R"("content":"")") + delta(R"("content":"z")"), {"z"}, "z"},
      {"invalid UTF-8 becomes U+FFFD",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n",
       {"a\xEF\xBF\xBD"},
       "a\xEF\xBF\xBD"},
      {"reasoning only gives the thinking-only text",
       delta(R"("reasoning_content":"Let me ")") + delta(R"("reasoning_content":"think.")"),
       {},
       "*(thinking only — increase context or disable thinking mode)*\n\nLet me think.",
       false,
       true},
      {"content wins over reasoning", delta(R"("reasoning_content":"r","content":"c")"), {"c"}, "c"},
      {"a plain JSON object is no stream",
       R"({"choices":[{"message":{"content":"hi"}}]})",
       {},
       std::string(kNoContentText),
       true},
      {"a last line without a line feed is dropped",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
       {},
       std::string(kNoContentText),
       true},
      {"nothing at all", "", {}, std::string(kNoContentText), true},
  };
  for (const auto& c : cases) {
    const Outcome got = read_whole(c.body);
    EXPECT_EQ(got.pieces, c.pieces) << c.name;
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.failed, c.failed) << c.name;
    EXPECT_EQ(got.thinking_only, c.thinking_only) << c.name;
  }
}

}  // namespace
}  // namespace kestro::llm
