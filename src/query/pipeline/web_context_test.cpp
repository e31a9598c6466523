// The web step of a question: the decision, the cached search on a keyed
// client against a fake Brave on loopback (a migrated vault database, a
// manual clock), the results block with its focused texts, and the
// citations.
#include "query/pipeline/web_context.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "base/log.h"
#include "query/context/prompt_context.h"
#include "tests/support/fake_brave.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;

using Results = std::vector<web_search::WebSearchResult>;

FakeResponse brave_answer(const Results& results) { return FakeResponse::json(testing::brave_reply(results)); }

// Snippets this long are not crawled for more text.
std::string long_text(char c) { return std::string(450, c); }

// Keeps each hop as its JSON text, so a test can compare whole lines and notice an added, missing
// or reordered field.
struct HopLog {
  std::vector<std::string> lines;
  std::function<void(observability::ThoughtHop)> recorder() {
    // The recorder points back at this HopLog, which therefore has to stay in place for as long as
    // the recorder may be called.
    return [this](observability::ThoughtHop hop) { lines.push_back(observability::thought_hop_json(hop)); };
  }
};

// A failed hop reports zero output bytes even when a short text did arrive, so only the elapsed
// time varies between cases.
std::string failed_hop(std::int64_t elapsed_ms) {
  return fmt::format(R"({{"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"web_search","success":false,)"
                     R"("output_bytes":0,"elapsed_ms":{}}})",
                     elapsed_ms);
}

// A keyed web-search client on a fake Brave (the other providers refuse at
// once), a migrated vault database and a manual clock.
// A question's keywords as its forms give them.
std::vector<std::string> keywords_of(std::string_view question) {
  // The question is lowered first, so "Moon" and "moon" give the same keyword. Repeated words must
  // survive here: the focusing cases below rely on "tides tides" weighing double.
  return collect_query_keywords(text::to_lower(question));
}

// Member order matters. The pool needs the directory, the runtime keeps a pointer to the clock,
// and the client is built from the fake server's address and the clock, so each is declared after
// what it uses and destroyed before it.
struct World {
  testing::TempDir dir;
  std::shared_ptr<db::DbPool> pool = testing::migrated_test_pool(dir / "vault.db");
  ManualClock clock;
  // Time stands still unless a test advances the clock, which is why elapsed times can be compared
  // exactly, 0 ms in most tests.
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .scheduler = &clock}};
  FakeHttpServer brave;
  std::shared_ptr<web_search::SharedWebSearchClient> client;
  HopLog hops;

  World() : client(testing::keyed_brave_client(brave.url(), clock)) {}

  // Runs the real cached search, so the database cache and the HTTP client both take part. The
  // returned function points at this World and must not outlive it.
  WebSearcher searcher() {
    return [this](std::string query, CancelToken cancel, WebSearchDone done) {
      cached_web_search(runtime, *pool, client, std::move(query), std::move(cancel), std::move(done));
    };
  }

  // The question holds only a span over `keywords`. That works because gather_web_context blocks,
  // so the local vector outlives every use. Fields not named here keep their defaults: Search
  // intent, switch on, nothing from the vault or live data.
  WebContext ask(std::string_view question, const WebSearcher& search) {
    const std::vector<std::string> keywords = keywords_of(question);
    return gather_web_context(runtime, {.effective_query = question, .corrected_query = question, .keywords = keywords},
                              hops.recorder(), search);
  }
  WebContext ask(std::string_view question) { return ask(question, searcher()); }
};

// Calls `done` before the searcher itself returns, so gather_web_context must also cope with an
// answer that arrives while it is still sending. Neither cache nor network is involved.
WebSearcher answering(Result<std::string> outcome) {
  return [outcome](std::string, CancelToken, WebSearchDone done) { done(outcome); };
}

TEST(WebContextTest, TheDecisionSendsOnlyAllowedSearchQuestions) {
  // The two notes are counted in characters and the header in bytes. The header's dash takes three
  // bytes in UTF-8, so its 150 bytes are 148 characters.
  EXPECT_EQ(text::char_count(kWebSwitchedOffText), 289u);
  EXPECT_EQ(text::char_count(kWebSearchFailedText), 349u);
  EXPECT_EQ(kWebResultsHeader.size(), 150u);

  struct Case {
    const char* name;
    WebQuestion question;
    std::string log;  // the "not sent" reason, empty for silence
    bool switched_off_note;
  };
  // Each row blocks the search for one reason, except "chat, off", which has two and shows which
  // wins. Only the switched-off row gives the model a note; "private" and "vault" are logged but
  // add no segment. In "private message" the effective query is harmless and the corrected one is
  // not, so both texts have to be checked.
  const std::vector<Case> cases = {
      {"chat", {.intent = QueryIntent::kChat, .effective_query = "who won the match"}, "", false},
      {"ground truth", {.intent = QueryIntent::kGroundTruth, .effective_query = "who won the match"}, "", false},
      {"own documents", {.effective_query = "who won the match", .vault_reference = true}, "", false},
      {"live data", {.effective_query = "who won the match", .live_data_answered = true}, "", false},
      // Silence wins over the switch for questions that never go out.
      {"chat, off", {.intent = QueryIntent::kChat, .effective_query = "who won", .web_switch = false}, "", false},
      {"off", {.effective_query = "who won the match", .web_switch = false}, "switched_off", true},
      {"private", {.effective_query = "what is my boss's salary"}, "private", false},
      {"private message",
       {.effective_query = "who won the match", .corrected_query = "did we sign the contract"},
       "private",
       false},
      {"vault answered", {.effective_query = "how do tides form", .vault_had_passages = true}, "vault", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HopLog hops;
    bool searched = false;
    log::CaptureScope capture;
    WebQuestion question = c.question;
    // Rows that don't set a corrected query use the effective one, so the privacy check sees the
    // same text twice. "private message" keeps its own.
    if (question.corrected_query.empty()) question.corrected_query = question.effective_query;
    Runtime runtime;
    WebContext web =
        gather_web_context(runtime, question, hops.recorder(), [&](std::string, CancelToken, WebSearchDone done) {
          // Should a search be sent after all, it is still answered: gather_web_context blocks
          // until then, and the test should fail on `searched` rather than hang.
          searched = true;
          done(fail("not expected"));
        });
    EXPECT_FALSE(searched);
    // A question that stays home leaves no trace of a tool call: neither hop is recorded, and
    // web_query stays unset.
    EXPECT_TRUE(hops.lines.empty());
    EXPECT_FALSE(web.web_query);
    EXPECT_TRUE(web.citations.empty());
    const std::string logged = capture.sink().text();
    if (c.log.empty()) {
      EXPECT_EQ(logged.find("[web_search]"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find("[web_search] not sent — " + c.log), std::string::npos) << logged;
    }
    if (c.switched_off_note) {
      ASSERT_TRUE(web.segment);
      EXPECT_EQ(web.segment->name, kWebSearchStatus);
      EXPECT_EQ(web.segment->content, kWebSwitchedOffText);
      EXPECT_EQ(web.segment->priority, 2);
    } else {
      EXPECT_FALSE(web.segment);
    }
  }
}

TEST(WebContextTest, ResultsBecomeTheBlockAndOneCitationPerAddress) {
  World world;
  // Alpha's text has two spaces before it and a newline after it, 453 characters in all, to show
  // trimming. Beta has no address, to show that it stays in the block but gets no citation.
  world.brave.route(
      "GET", std::string(testing::kBraveSearchPath),
      brave_answer({{"Alpha", "https://a.example/", "  " + long_text('a') + "\n"}, {"Beta", "", long_text('b')}}));
  log::CaptureScope capture;
  WebContext web = world.ask("who won the chess olympiad");

  ASSERT_EQ(world.brave.requests().size(), 1u);
  EXPECT_EQ(web.web_query, "who won the chess olympiad");
  ASSERT_TRUE(web.segment);
  EXPECT_EQ(web.segment->name, kWebResults);
  EXPECT_EQ(web.segment->priority, 2);
  // Beta's empty address still takes its line, hence the blank line between its title and its
  // text.
  EXPECT_EQ(web.segment->content, std::string(kWebResultsHeader) + "[1] Alpha\nhttps://a.example/\n" + long_text('a') +
                                      "\n\n[2] Beta\n\n" + long_text('b') + "\n\n");
  EXPECT_EQ(json::Value(web.citations).dump(),
            R"([{"chunk_id":-1,"filename":"Alpha","source_path":"https://a.example/"}])");

  // The results text as the search delivers it, before any trimming. The newline inside Alpha's
  // snippet is the two-character JSON escape here, and the hop and the log count the bytes of this
  // text, not of the block.
  const std::string results = R"([{"title":"Alpha","url":"https://a.example/","snippet":"  )" + long_text('a') +
                              R"(\n"},{"title":"Beta","url":"","snippet":")" + long_text('b') + R"("}])";
  ASSERT_EQ(world.hops.lines.size(), 2u);
  // The hop carries a BLAKE3 hash of the query, so the question's words don't appear in it.
  EXPECT_EQ(world.hops.lines[0], R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"web_search","args_schema_hash":")" +
                                     blake3_hex("who won the chess olympiad") + R"(","requires_confirmation":false})");
  EXPECT_EQ(world.hops.lines[1],
            fmt::format(R"({{"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"web_search","success":true,)"
                        R"("output_bytes":{},"elapsed_ms":0}})",
                        results.size()));
  const std::string logged = capture.sink().text();
  EXPECT_NE(logged.find(fmt::format("[web_search] ok — {} bytes in 0ms", results.size())), std::string::npos) << logged;
  const std::size_t block_chars = text::char_count(web.segment->content);
  // Page text falls from 453 + 450 = 903 characters to 900 once Alpha is trimmed. The token
  // estimate is the block's characters divided by four, rounded down.
  EXPECT_NE(logged.find(fmt::format("[web_results] 2 result(s): page text 903 -> 900 chars; block {} chars (~{} "
                                    "prompt tokens)",
                                    block_chars, block_chars / 4)),
            std::string::npos)
      << logged;
}

TEST(WebContextTest, ACachedTextThatIsNotAListOfResultsIsTheBlockAsItIs) {
  World world;
  // One result lacks "snippet"; the other has an empty title.
  const std::string cached =
      R"([{"title":"No text","url":"https://t.example/"}, {"title":"","url":"https://u.example/","snippet":"x"},)"
      R"( 7, {"url":5}])";
  {
    // The inner scope ends this connection's life before the question needs one from the same
    // pool.
    auto connection = world.pool->acquire();
    ASSERT_TRUE(connection);
    // The row is found by the hash of the exact query text. Its expiry follows the database's own
    // time, not the manual clock, so an hour ahead keeps it valid during the test.
    ASSERT_TRUE((*connection)
                    ->execute("INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
                              "VALUES (?1, ?2, ?3, datetime('now', '+1 hour'))",
                              blake3_hex("tallest tower"), std::string("tallest tower"), cached));
  }
  WebContext web = world.ask("tallest tower");
  // With no request made, the text can only have come from the cache row.
  EXPECT_TRUE(world.brave.requests().empty());
  ASSERT_TRUE(web.segment);
  EXPECT_EQ(web.segment->name, kWebResults);
  // One element without "snippet" is enough to make the strict reading of the list fail, so the
  // whole text goes in without the header.
  EXPECT_EQ(web.segment->content, cached);
  // Citations are read element by element, so the same text still yields two. The empty title
  // falls back to the address; the number 7 and the object with a numeric "url" are passed over.
  EXPECT_EQ(json::Value(web.citations).dump(),
            R"([{"chunk_id":-1,"filename":"No text","source_path":"https://t.example/"},)"
            R"({"chunk_id":-2,"filename":"https://u.example/","source_path":"https://u.example/"}])");

  // Not JSON at all: still the block, no citation.
  EXPECT_TRUE(web_result_citations("<html>").empty());
  EXPECT_EQ(build_web_results_block("<html>", keywords_of("q")), "<html>");
  // A valid array followed by anything but white space is not a JSON document, so it is not
  // treated as a list either.
  EXPECT_EQ(build_web_results_block(R"([{"title":"a","url":"b","snippet":"c"}] x)", keywords_of("q")),
            R"([{"title":"a","url":"b","snippet":"c"}] x)");
}

TEST(WebContextTest, NothingUsableGivesTheFailureNoteAndKeepsTheQuery) {
  struct Case {
    const char* name;
    Result<std::string> outcome;
    std::string log;
  };
  // The first two outcomes are successes, but their 2 and 4 bytes are below kWebResultsMinBytes
  // (5), so they end like an error. Only the log line tells the cases apart.
  const std::vector<Case> cases = {
      {"empty list", std::string("[]"), "[web_search] returned empty results (0ms)"},
      {"four bytes", std::string("[{}]"), "[web_search] returned empty results (0ms)"},
      {"error", fail("WEB_SEARCH_ERR: all providers returned no results"),
       "[web_search] failed (0ms): WEB_SEARCH_ERR: all providers returned no results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    log::CaptureScope capture;
    WebContext web = world.ask("price of gold", answering(c.outcome));
    ASSERT_TRUE(web.segment);
    EXPECT_EQ(web.segment->name, kWebSearchStatus);
    EXPECT_EQ(web.segment->content, kWebSearchFailedText);
    // The query is kept because a search was sent, even though nothing came of it.
    EXPECT_EQ(web.web_query, "price of gold");
    EXPECT_TRUE(web.citations.empty());
    ASSERT_EQ(world.hops.lines.size(), 2u);
    EXPECT_EQ(world.hops.lines[1], failed_hop(0));
    EXPECT_NE(capture.sink().text().find(c.log), std::string::npos) << capture.sink().text();
  }

  // Providers that find nothing, through the real search.
  World world;
  // Brave answers with an empty list and the other providers refuse, so the real search ends
  // without results and must lead to the same note.
  world.brave.route("GET", std::string(testing::kBraveSearchPath), brave_answer({}));
  WebContext web = world.ask("zzqx unknown words");
  ASSERT_TRUE(web.segment);
  EXPECT_EQ(web.segment->content, kWebSearchFailedText);
  EXPECT_EQ(world.hops.lines.back(), failed_hop(0));
}

TEST(WebContextTest, ASearchStillRunningAtEightSecondsIsDropped) {
  World world;
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = brave_answer({{"Late", "https://late.example/", long_text('l')}});
  // The fake server holds its reply until the gate opens, so the search can't finish by itself.
  held.hold = gate;
  world.brave.route("GET", std::string(testing::kBraveSearchPath), held);
  log::CaptureScope capture;

  // The question blocks its thread, so it runs on another one while this thread moves the clock.
  auto asked = std::async(std::launch::async, [&] { return world.ask("latest election results"); });
  // The clock moves only once the request has arrived, so the search is really under way when time
  // starts to pass.
  world.brave.wait_for_requests(1);
  world.clock.advance(kWebSearchLimit - 1ms);
  // At 7,999 ms the caller must still be waiting. The 50 ms are real time, given to a wrongly
  // early return to show itself.
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout);
  world.clock.advance(1s);  // the search would have taken 9 s
  // The call returns while the reply is still held, which shows that the caller doesn't wait for
  // the abandoned search.
  WebContext web = asked.get();
  gate->release();

  ASSERT_TRUE(web.segment);
  EXPECT_EQ(web.segment->content, kWebSearchFailedText);
  EXPECT_EQ(web.web_query, "latest election results");
  EXPECT_TRUE(web.citations.empty());
  ASSERT_EQ(world.hops.lines.size(), 2u);
  // The clock now stands at 8,999 ms, but the hop reports 8,000: the wait ended when the limit
  // fell due.
  EXPECT_EQ(world.hops.lines[1], failed_hop(8000));
  EXPECT_NE(capture.sink().text().find("[web_search] timed out after 8s — proceeding without web results"),
            std::string::npos);
  // The abandoned search wrote nothing to the cache.
  auto connection = world.pool->acquire();
  ASSERT_TRUE(connection);
  auto rows = (*connection)->query("SELECT query_hash FROM web_search_cache");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(WebContextTest, LongResultTextsAreFocusedOnTheQuestionsWords) {
  // 700 characters go in whole; 701 are focused. "é" is one character of two bytes.
  const std::string whole = std::string(698, 'x') + "é.";
  const std::string over = "Tides rise twice daily. " + std::string(677, 'y');
  // `whole` has 701 bytes but 700 characters, so a limit counted in bytes would wrongly focus it.
  // `over` is 24 + 677 = 701 characters.
  ASSERT_EQ(text::char_count(whole), 700u);
  ASSERT_EQ(text::char_count(over), 701u);

  World world;
  world.brave.route("GET", std::string(testing::kBraveSearchPath),
                    brave_answer({{"Whole", "https://w.example/", whole}, {"Over", "https://o.example/", over}}));
  WebContext web = world.ask("what causes tides");
  ASSERT_TRUE(web.segment);
  EXPECT_NE(web.segment->content.find("[1] Whole\nhttps://w.example/\n" + whole + "\n\n"), std::string::npos);
  // The run of 677 letters has none of the question's words, so only the first sentence remains.
  EXPECT_NE(web.segment->content.find("[2] Over\nhttps://o.example/\nTides rise twice daily.\n\n"), std::string::npos)
      << web.segment->content;

  const std::string filler(690, 'f');
  // One sentence of 21 + 700 + 1 = 722 characters: it holds both keywords, yet can never fit.
  const std::string giant = "The moon pulls tides " + std::string(700, 'm') + ".";
  struct Case {
    const char* name;
    std::string snippet;
    std::string query;
    std::optional<std::string> focused;  // none: the first 700 characters
  };
  // In "a long low scorer", the first sentence has 691 characters and scores 1 for "moon". "Tides
  // and the moon." scores 3 and "Tides alone?" 2, so they are taken first; with about 31
  // characters used, 691 more would pass 700. Where nothing scores or fits, the cut is blunt: the
  // first case ends in the middle of a sentence, after 690 filler letters and " The end i".
  const std::vector<Case> cases = {
      {"no keyword in the text", filler + " The end is near.", "why do tides happen", std::nullopt},
      {"only stop words and short ones", "Tides. " + filler + " more", "how do we", std::nullopt},
      // "tides" twice in the query counts twice: the short sentences outscore
      // the long first one, which then no longer fits; what is taken keeps
      // the text's order. "3.5" ends no sentence.
      {"best first, text order kept",
       "Moon facts: 3.5 billion. " + filler + "! Tides and the moon. Tides alone? Moon only", "tides tides moon",
       "Moon facts: 3.5 billion. Tides and the moon. Tides alone? Moon only"},
      {"a long low scorer loses its place", "Moon " + std::string(685, 'f') + ". Tides and the moon. Tides alone?",
       "tides tides moon", "Tides and the moon. Tides alone?"},
      {"a sentence over 700 is skipped", giant + " Small tides. Moon only.", "moon tides", "Small tides. Moon only."},
      {"nothing fits", giant, "moon tides", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Focusing is meant for texts over the limit, so a case that became too short would prove
    // nothing.
    ASSERT_GT(text::char_count(c.snippet), 700u);
    // These snippets are plain ASCII, so cutting at 700 bytes also cuts at 700 characters.
    EXPECT_EQ(focused_snippet(c.snippet, keywords_of(c.query)), c.focused.value_or(c.snippet.substr(0, 700)));
  }
}

TEST(WebContextTest, TheWebQueryEntryComesLast) {
  // The entry is built separately: the citations gather_web_context returns hold addresses only,
  // as the exact list in the results test shows.
  EXPECT_EQ(web_query_citation("who won").dump(), R"({"kind":"web_query","query":"who won"})");
}

}  // namespace
}  // namespace kestro::query
