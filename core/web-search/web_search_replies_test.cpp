/*
 * Checks how three JSON readers turn search replies into records: Brave's, Searx's and the plain
 * result list. The tests pass literal bodies straight to the parsers, first well-formed ones, then
 * empty lists, then malformed ones. For the malformed bodies the whole error text is compared,
 * column included, so a change to a record's field order or to which fields are required shows up
 * as a changed message.
 */
#include "core/web-search/web_search_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::web_search {
namespace {

// Gives "<ok>" for a reply that parsed, so a malformed body that is accepted shows up as a text
// mismatch instead of a read of an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

TEST(WebSearchReplies, BraveReplies) {
  // The second result lists url before title, so key order must not matter, and members without a
  // check below, such as profile and mixed, must not fail the parse.
  auto brave = deserialize_brave_response(
      R"({"type":"search","query":{"original":"kestro","more_results_available":true},)"
      R"("web":{"type":"search","family_friendly":true,"results":[)"
      R"({"title":"Kestrel","url":"https://example.org/k","description":"A small <strong>falcon</strong>",)"
      R"("profile":{"name":"Example","img":"https://imgs.example/x.png"},"meta_url":{"scheme":"https"},)"
      R"("thumbnail":{"src":"t","original":"o"},"age":"2 days ago","extra_snippets":["a","b"]},)"
      R"({"url":"https://example.org/2","description":"","title":"Second"}]},)"
      R"("mixed":{"main":[{"type":"web","index":0,"all":false}]}})");
  ASSERT_TRUE(brave) << brave.error().message;
  ASSERT_TRUE(brave->web);
  ASSERT_EQ(brave->web->results.size(), 2u);
  EXPECT_EQ(brave->web->results[0].title, "Kestrel");
  EXPECT_EQ(brave->web->results[0].description, "A small <strong>falcon</strong>");
  EXPECT_EQ(brave->web->results[1].url, "https://example.org/2");

  // An absent web and an explicit null both give none. A record may also arrive as an array of its
  // fields in order, so [] leaves web out and [null] sets it to null.
  for (const char* body : {R"({"query":{"original":"x"}})", R"({"web":null})", "[]", "[null]"}) {
    auto none = deserialize_brave_response(body);
    ASSERT_TRUE(none) << body << ": " << none.error().message;
    EXPECT_FALSE(none->web) << body;
  }
  auto empty = deserialize_brave_response(R"({"web":{"results":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->web->results.empty());

  struct Case {
    const char* body;
    const char* error;
  };
  // Columns count the characters consumed so far. In the first body the inner closing brace is
  // character 24, and only there is it certain that results is missing. A map where a list belongs
  // is refused before it is consumed, so the fourth body reports 18, the colon before it. A wrong
  // string is read first and reports its closing quote, 10.
  const Case cases[] = {
      {R"({"web":{"type":"search"}})", "missing field `results` at line 1 column 24"},
      {R"({"web":{"results":[{"title":"a","url":"u","description":"d"},{"title":"b","url":"v"}]}})",
       "missing field `description` at line 1 column 84"},
      {R"({"web":{"results":[{"title":"a","url":"u","description":null}]}})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"web":{"results":{}}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"web":{"results":[["a","u"]]}})",
       "invalid length 2, expected struct BraveResult with 3 elements at line 1 column 28"},
      {R"({"web":[]})", "invalid length 0, expected struct BraveWebResults with 1 element at line 1 column 9"},
      {R"({"web":null,"web":null})", "duplicate field `web` at line 1 column 17"},
      {R"({"web":"x"})", "invalid type: string \"x\", expected struct BraveWebResults at line 1 column 10"},
      {R"({"web":null}])", "trailing characters at line 1 column 13"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_brave_response(c.body)), c.error) << c.body;
  }
}

TEST(WebSearchReplies, SearxReplies) {
  // Three shapes of one record: all fields, content left out, and a bare array of title and url.
  // In the last two, content becomes empty text. The body says number_of_results is 0 although
  // three results follow, so that count must not limit the list.
  auto searx = deserialize_searx_response(
      R"({"query":"kestro","number_of_results":0,"results":[)"
      R"({"url":"https://a.example/","title":"A","content":"first","engine":"duckduckgo",)"
      R"("parsed_url":["https","a.example","/","","",""],"engines":["duckduckgo","brave"],)"
      R"("positions":[1,3],"score":1.5,"category":"general","publishedDate":null},)"
      R"({"url":"https://b.example/","title":"B"},)"
      R"(["C","https://c.example/"]],"answers":[],"suggestions":["x"],"unresponsive_engines":[["e","timeout"]]})");
  ASSERT_TRUE(searx) << searx.error().message;
  ASSERT_EQ(searx->results.size(), 3u);
  EXPECT_EQ(searx->results[0].content, "first");
  EXPECT_EQ(searx->results[1].content, "");
  EXPECT_EQ(searx->results[2].title, "C");
  EXPECT_EQ(searx->results[2].content, "");

  auto empty = deserialize_searx_response(R"({"results":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());

  struct Case {
    const char* body;
    const char* error;
  };
  // Content may be left out but may not be null. In the array form, one element fails at the
  // closing bracket, column 17, while a fourth element fails where it begins, column 26.
  const Case cases[] = {
      {R"({"results":[{"title":"A","url":"u","content":null}]})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"({"results":[{"title":"A","url":7}]})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"({"results":[{"title":"A"}]})", "missing field `url` at line 1 column 25"},
      {R"({"query":"q"})", "missing field `results` at line 1 column 13"},
      {R"({"results":[["A"]]})", "invalid length 1, expected struct SearxResult with 3 elements at line 1 column 17"},
      {R"({"results":[["A","u","c","x"]]})", "trailing characters at line 1 column 26"},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_searx_response(c.body)), c.error) << c.body;
  }
}

TEST(WebSearchReplies, WebResultList) {
  auto list = deserialize_web_results(R"([{"title":"A","url":"https://a.example/","snippet":"s","source":"brave"},)"
                                      R"({"snippet":"t","url":"https://b.example/","title":"B"}])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].title, "B");
  EXPECT_EQ((*list)[1].snippet, "t");

  auto none = deserialize_web_results(" [] ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Unlike content in a Searx result, snippet is required in both the object and the array form.
  // An object in place of the list fails at column 0 because nothing has been consumed yet.
  EXPECT_EQ(error_of(deserialize_web_results(R"([{"title":"A","url":"u","snippet":"s"},{"title":"B","url":"v"}])")),
            "missing field `snippet` at line 1 column 62");
  EXPECT_EQ(error_of(deserialize_web_results(R"([["A","u"]])")),
            "invalid length 2, expected struct R with 3 elements at line 1 column 10");
  EXPECT_EQ(error_of(deserialize_web_results(R"({"title":"A"})")),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(error_of(deserialize_web_results("")), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace kestro::web_search
