/*
 * Drives the chat commands through a command harness with JSON arguments and checks the JSON or
 * error text that comes back. The fixture registers the commands and offers helpers that write
 * rows straight to the database, because the commands themselves cannot choose a message's time.
 * Most tests seed rows, call a command, then compare its answer or count what is left in the
 * tables. Failures are provoked with SQLite triggers that abort a statement or by dropping a
 * table. Several checks count whole tables, so they depend on each test starting with empty ones.
 */
#include "chat/chat_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/command_harness.h"

namespace kestro::chat {
namespace {

// GoogleTest builds a new fixture object for each test, so every test has its own harness.
class ChatCommandsTest : public ::testing::Test {
 protected:
  // Registration sits here and not in a constructor because ASSERT_TRUE needs a function that
  // returns void.
  void SetUp() override { ASSERT_TRUE(register_chat_commands(harness_.commands())); }

  // Gives the answer as text: JSON on success, or the message after "ERR: " on failure.
  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }

  // A message as the query pipeline stores it; `age` is an SQLite date
  // modifier applied to the current time ("-8 days"), `at` an exact time.
  void add(std::optional<std::string> session, const std::string& role, const std::string& content,
           const std::string& age = "+0 seconds") {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO chat_messages (session_id, role, content, created_at) "
                      "VALUES (?1, ?2, ?3, datetime('now', ?4))",
                      session, role, content, age));
  }
  // Use this where the order within one second matters; `add` takes the clock's time, so two calls
  // may or may not share a second.
  void add_at(const std::string& session, const std::string& role, const std::string& content, const std::string& at) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                      session, role, content, at));
  }
  void sql(const std::string& statement) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch(statement)) << statement;
  }
  // A missing row or a value that is no integer gives -1, so it cannot pass for a count of 0. The
  // column is looked up by whatever name the query gave it.
  std::int64_t count(const std::string& query) {
    auto c = harness_.pool().acquire();
    auto row = (*c)->query_one(query);
    return row && *row ? (*row)->integer((*row)->columns().front()).value_or(-1) : -1;
  }
  json::Value sessions(const std::string& args = "{}") { return *json::parse(answer("get_chat_sessions", args)); }
  std::vector<std::string> titles(const std::string& args = "{}") {
    std::vector<std::string> out;
    // Kept in a variable because `if_array` points into the value; looping over a temporary would
    // leave that pointer dangling.
    const json::Value list = sessions(args);
    for (const auto& s : *list.if_array()) out.emplace_back(*s["title"].as_str());
    return out;
  }

  testing::CommandHarness harness_;
};

TEST_F(ChatCommandsTest, SavedMessagesFormTheDefaultSessionWithIdlessAndDefaultRows) {
  EXPECT_EQ(answer("save_message", R"({"role":"user","content":"first"})"), "null");
  EXPECT_EQ(answer("save_message", R"({"role":"assistant","content":"second"})"), "null");
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Both rows were saved without an id, so the listed id is null and not "default".
  EXPECT_TRUE(list[0]["session_id"].is_null());
  EXPECT_EQ(list[0]["count"].as_i64(), 2);
  EXPECT_EQ(list[0]["title"].as_str(), "first");
  EXPECT_EQ(list[0]["session_type"].as_str(), "chat");
  EXPECT_EQ(list[0]["is_pinned"].as_bool(), false);

  // A row stored with the id "default" joins the same session; the latest
  // message's stored id is the one listed.
  add("default", "user", "third", "+1 seconds");
  list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["session_id"].as_str(), "default");
  EXPECT_EQ(list[0]["count"].as_i64(), 3);

  auto loaded = *json::parse(answer("load_session", R"({"sessionId":"default"})"));
  // The id "default" finds the two rows stored with NULL as well as the one stored as 'default'.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0]["content"].as_str(), "first");
  EXPECT_EQ(loaded[1]["role"].as_str(), "assistant");
  EXPECT_TRUE(loaded[1]["model"].is_null());
  EXPECT_EQ(loaded[2]["content"].as_str(), "third");
  // The keys of a message, in byte order; no sources stored, none given.
  EXPECT_EQ(loaded[0].dump().substr(0, 27), R"({"citations":[],"content":")");
}

// Every stored answer keeps its sources, not only the newest; a value that is
// not a JSON array gives none.
TEST_F(ChatCommandsTest, EveryLoadedAnswerCarriesItsStoredSources) {
  // Distinct times fix the order, so the answers can be compared as one list.
  add("s", "user", "q1", "-3 minutes");
  add("s", "assistant", "a1", "-2 minutes");
  add("s", "user", "q2", "-1 minutes");
  add("s", "assistant", "a2");
  add("s", "assistant", "a3", "+1 minutes");
  add("s", "assistant", "a4", "+2 minutes");
  sql(R"(UPDATE chat_messages SET citations_json = '[{"chunk_id":3,"filename":"a.pdf","page":2}]' WHERE content = 'a1')");
  sql(R"(UPDATE chat_messages SET citations_json = '[{"kind":"web_query","query":"q2"}]' WHERE content = 'a2')");
  // Valid JSON but an object, whereas the next value does not parse at all. Both must give an
  // empty list without failing the whole load.
  sql(R"(UPDATE chat_messages SET citations_json = '{"not":"a list"}' WHERE content = 'a3')");
  sql(R"(UPDATE chat_messages SET citations_json = '[unreadable' WHERE content = 'a4')");
  const json::Value loaded = *json::parse(answer("load_session", R"({"sessionId":"s"})"));
  std::vector<std::string> shown;
  for (const auto& m : *loaded.if_array())
    shown.push_back(std::string(*m["content"].as_str()) + " " + m["citations"].dump());
  EXPECT_EQ(shown, (std::vector<std::string>{"q1 []", R"(a1 [{"chunk_id":3,"filename":"a.pdf","page":2}])", "q2 []",
                                             R"(a2 [{"kind":"web_query","query":"q2"}])", "a3 []", "a4 []"}));
}

TEST_F(ChatCommandsTest, PinnedFirstHoweverOldAndAtMostFiftyListed) {
  // s0 is the oldest at 60 minutes and s59 the newest at one minute, so s0 would fall outside the
  // fifty without its pin.
  for (int i = 0; i < 60; ++i) {
    add("s" + std::to_string(i), "user", "q" + std::to_string(i), "-" + std::to_string(60 - i) + " minutes");
  }
  ASSERT_EQ(answer("pin_session", R"({"sessionId":"s0","pinned":true})"), "null");
  auto list = sessions();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["session_id"].as_str(), "s0");
  EXPECT_EQ(list[0]["is_pinned"].as_bool(), true);
  EXPECT_EQ(list[1]["session_id"].as_str(), "s59");
  // The pinned s0 takes the first place, and the other 49 places run from s59 down to s11.
  EXPECT_EQ(list[49]["session_id"].as_str(), "s11");
  // false unpins.
  ASSERT_EQ(answer("pin_session", R"({"sessionId":"s0","pinned":false})"), "null");
  // Without the pin only recency counts, so the newest session leads again.
  EXPECT_EQ(sessions()[0]["session_id"].as_str(), "s59");
}

TEST_F(ChatCommandsTest, TitleIsTheNameOrTheWholeFirstUserMessage) {
  // Long and with a line break, so a title cut to some length or to its first line would be
  // noticed.
  const std::string long_question = std::string(300, 'x') + "\nsecond line";
  add("named", "user", "ignored", "-3 seconds");
  // The earliest message here is not the user's, so the title has to skip it by role.
  add("long", "assistant", "hello", "-3 seconds");
  add("long", "user", long_question, "-2 seconds");
  add("long", "user", "later", "-1 seconds");
  // With no user message the title query finds nothing, and the answer shows an empty title.
  add("answers", "assistant", "only an answer", "-1 seconds");
  // An empty name is still a name: the title becomes "" and not "ignored".
  ASSERT_EQ(answer("rename_session", R"({"sessionId":"named","name":""})"), "null");

  struct Case {
    std::string session;
    std::string title;
  } cases[] = {{"named", ""}, {"long", long_question}, {"answers", ""}};
  auto list = sessions();
  for (const auto& c : cases) {
    // Without this flag a session missing from the list would pass unchecked.
    bool found = false;
    for (const auto& s : *list.if_array()) {
      if (s["session_id"].as_str() != c.session) continue;
      found = true;
      EXPECT_EQ(s["title"].as_str(), c.title) << c.session;
    }
    EXPECT_TRUE(found) << c.session;
  }
  ASSERT_EQ(answer("rename_session", R"({"sessionId":"named","name":"My plans"})"), "null");
  // "named" has the oldest latest message, three seconds back, so it is last in the list.
  EXPECT_EQ(titles().back(), "My plans");
}

TEST_F(ChatCommandsTest, SessionTypeFilterIsCaseInsensitiveAndMissingMetaCountsAsChat) {
  add("plain", "user", "no meta", "-3 seconds");
  add("typed", "user", "chat meta", "-2 seconds");
  add("know", "user", "knowledge meta", "-1 seconds");
  // Stored in mixed case on purpose, so the filter has to lower both sides. "plain" gets no meta
  // row and must still match "CHAT".
  sql("INSERT INTO chat_session_meta (session_id, session_type) VALUES ('typed', 'Chat'), ('know', 'Knowledge')");

  struct Case {
    std::string args;
    std::vector<std::string> titles;
  } cases[] = {
      {"{}", {"knowledge meta", "chat meta", "no meta"}},
      {R"({"sessionType":null})", {"knowledge meta", "chat meta", "no meta"}},
      {R"({"sessionType":""})", {"knowledge meta", "chat meta", "no meta"}},
      {R"({"sessionType":"CHAT"})", {"chat meta", "no meta"}},
      {R"({"sessionType":"knowledge"})", {"knowledge meta"}},
      {R"({"sessionType":"agent"})", {}},
  };
  // Null, an empty string and no argument all mean no filter; an unused type gives an empty list
  // and no error.
  for (const auto& c : cases) EXPECT_EQ(titles(c.args), c.titles) << c.args;
  // The type is answered in lower case although it was stored as 'Knowledge'.
  EXPECT_EQ(sessions(R"({"sessionType":"KNOWLEDGE"})")[0]["session_type"].as_str(), "knowledge");
}

TEST_F(ChatCommandsTest, ArchivingMovesASessionAndTheArchivedListIgnoresThePin) {
  add("keep", "user", "kept", "-2 seconds");
  add("old", "user", "archived one", "-1 seconds");
  // Pinned before it is archived, to show that archiving keeps the stored pin.
  ASSERT_EQ(answer("pin_session", R"({"sessionId":"old","pinned":true})"), "null");
  ASSERT_EQ(answer("archive_session", R"({"sessionId":"old"})"), "null");

  EXPECT_EQ(titles(), std::vector<std::string>{"kept"});
  auto archived = *json::parse(answer("get_archived_sessions"));
  ASSERT_EQ(archived.size(), 1u) << archived.dump();
  EXPECT_EQ(archived[0]["session_id"].as_str(), "old");
  // The archived query does not select the pin, so the answer says false although the meta row
  // still holds it.
  EXPECT_EQ(archived[0]["is_pinned"].as_bool(), false);
  EXPECT_EQ(archived[0].find("session_type"), nullptr);
  // No type was ever given to this session, yet it matches "CHAT", since a session without a
  // stated type counts as chat.
  EXPECT_EQ(answer("get_archived_sessions", R"({"sessionType":"CHAT"})"), answer("get_archived_sessions"));
  EXPECT_EQ(answer("get_archived_sessions", R"({"sessionType":"agent"})"), "[]");

  ASSERT_EQ(answer("unarchive_session", R"({"sessionId":"old"})"), "null");
  auto list = sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["session_id"].as_str(), "old");
  // The pin shows again, so neither archiving nor unarchiving overwrote it.
  EXPECT_EQ(list[0]["is_pinned"].as_bool(), true);
  EXPECT_EQ(answer("get_archived_sessions"), "[]");
}

TEST_F(ChatCommandsTest, MetaRowsWithoutMessagesShowNowhereAndUnarchiveCreatesNone) {
  ASSERT_EQ(answer("rename_session", R"({"sessionId":"ghost","name":"n"})"), "null");
  ASSERT_EQ(answer("pin_session", R"({"sessionId":"ghost2","pinned":true})"), "null");
  ASSERT_EQ(answer("archive_session", R"({"sessionId":"ghost3"})"), "null");
  // Each of the three commands inserts a meta row even for a session that has no messages.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 3);
  // Both lists start from `chat_messages`, so a meta row alone has nothing to join and stays
  // hidden.
  EXPECT_EQ(answer("get_chat_sessions"), "[]");
  EXPECT_EQ(answer("get_archived_sessions"), "[]");

  EXPECT_EQ(answer("unarchive_session", R"({"sessionId":"nobody"})"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta WHERE session_id = 'nobody'"), 0);
}

TEST_F(ChatCommandsTest, HistoryMarksMessagesOlderThanSevenDaysWithoutArchivingSessions) {
  // Eight and six days lie on either side of the seven-day bound, so exactly one message is
  // marked.
  add("s", "user", "eight days", "-8 days");
  add("s", "assistant", "six days", "-6 days");
  add(std::nullopt, "user", "today");
  auto history = *json::parse(answer("get_chat_history"));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["content"].as_str(), "eight days");
  EXPECT_EQ(history[0]["is_archived"].as_bool(), true);
  EXPECT_EQ(history[1]["is_archived"].as_bool(), false);
  EXPECT_EQ(history[2]["is_archived"].as_bool(), false);

  // Another command sees the same flags, so the mark was stored and not just worked out for the
  // history answer.
  auto loaded = *json::parse(answer("load_session", R"({"sessionId":"s"})"));
  EXPECT_EQ(loaded[0]["is_archived"].as_bool(), true);
  EXPECT_EQ(loaded[1]["is_archived"].as_bool(), false);
  // The session stays in the active list and gets no meta row.
  EXPECT_EQ(sessions().size(), 2u);
  // A message's `is_archived` and a session's are columns of different tables; marking the first
  // must not touch the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
}

TEST_F(ChatCommandsTest, HistoryIsReadEvenWhenTheArchivingUpdateFails) {
  // Has to be old enough for the update to match it, as the trigger fires only for a row about to
  // change.
  add("s", "user", "old", "-8 days");
  sql("CREATE TRIGGER no_updates BEFORE UPDATE ON chat_messages BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  auto history = *json::parse(answer("get_chat_history"));
  ASSERT_EQ(history.size(), 1u);
  // Still false, which proves that the update was refused and the history was read all the same.
  EXPECT_EQ(history[0]["is_archived"].as_bool(), false);
}

TEST_F(ChatCommandsTest, MessagesOfTheSameSecondKeepTheirInsertionOrder) {
  const std::string second = "2026-01-02 03:04:05";
  // Sorted by content these would begin with "a answer", so an accidental alphabetical order would
  // show up.
  for (const char* content : {"b question", "a answer", "c follow-up"}) {
    // The third character is 'a' only in "a answer", which makes that one the assistant's message.
    add_at("same", content[2] == 'a' ? "assistant" : "user", content, second);
  }
  const std::string expected_order = R"(["b question","a answer","c follow-up"])";
  for (const auto& [name, args] :
       {std::pair{"load_session", R"({"sessionId":"same"})"}, std::pair{"get_chat_history", "{}"}}) {
    json::Value contents = json::Array();
    const json::Value messages = *json::parse(answer(name, args));
    for (const auto& m : *messages.if_array()) contents.push_back(m["content"]);
    EXPECT_EQ(contents.dump(), expected_order) << name;
  }
  // Two user messages share the second; the one with the lower row id gives the title.
  EXPECT_EQ(titles(), std::vector<std::string>{"b question"});
}

TEST_F(ChatCommandsTest, DeletingTheDefaultSessionRemovesIdlessRowsAndKeepsSummaries) {
  ASSERT_EQ(answer("save_message", R"({"role":"user","content":"idless"})"), "null");
  add("default", "assistant", "stored as default");
  add("other", "user", "stays");
  sql("INSERT INTO chat_summaries (session_id, summary) VALUES ('default', 'sum'), ('other', 'sum2')");
  ASSERT_EQ(answer("rename_session", R"({"sessionId":"default","name":"d"})"), "null");

  EXPECT_EQ(answer("delete_chat_session", R"({"sessionId":"default"})"), "null");
  // Only the message of "other" is left: the row without an id and the one stored as 'default' are
  // both gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 2);

  EXPECT_EQ(answer("clear_chat_history"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  // Clearing everything also leaves the summaries alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_summaries"), 2);
}

TEST_F(ChatCommandsTest, ARefusedMetaDeleteStopsBeforeTheMessages) {
  add("s", "user", "kept");
  // Creates the meta row that the delete must hit; with no row the trigger would not fire and the
  // delete would succeed.
  ASSERT_EQ(answer("pin_session", R"({"sessionId":"s","pinned":true})"), "null");
  sql("CREATE TRIGGER keep_meta BEFORE DELETE ON chat_session_meta BEGIN SELECT RAISE(ABORT, 'meta is kept'); END");
  EXPECT_EQ(answer("delete_chat_session", R"({"sessionId":"s"})"), "ERR: meta is kept");
  EXPECT_EQ(answer("clear_chat_history"), "ERR: meta is kept");
  // The message survived both commands, since each stops at the failed meta delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
}

TEST_F(ChatCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnyStatement) {
  // The number 1 is not accepted as true. Finding the text at position 0 tests only the start of
  // the message, so what follows it may vary.
  const std::string refused = answer("pin_session", R"({"sessionId":"s","pinned":1})");
  EXPECT_EQ(refused.rfind("ERR: invalid args `pinned` for command `pin_session`: invalid type: integer `1`", 0), 0u)
      << refused;
  EXPECT_EQ(answer("load_session", R"({"sessionId":null})").rfind("ERR: invalid args `sessionId`", 0), 0u);
  EXPECT_EQ(answer("save_message", R"({"role":"user"})"),
            "ERR: invalid args `content` for command `save_message`: command save_message missing required key "
            "content");
  // Both tables are still empty, so the refused calls wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_meta"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
}

// One read of a session's latest messages serves every reader: the newest
// six of a wider read are the turns read_recent_turns gives, whatever their
// role; messages of one second keep the order they were written in.
TEST_F(ChatCommandsTest, TheLatestMessagesOfASessionAreOneReadForEveryReader) {
  add_at("s", "user", "one", "2026-01-01 10:00:00");
  add_at("s", "assistant", "two", "2026-01-01 10:00:00");
  add_at("s", "system", "three", "2026-01-01 10:00:02");
  add_at("other", "user", "elsewhere", "2026-01-01 10:00:03");
  add(std::nullopt, "user", "no session");
  // These four share one second, so only their row ids can order them.
  for (const char* content : {"four", "five", "six", "seven"}) add_at("s", "user", content, "2026-01-01 10:00:04");
  // Written last but dated between "two" and "three", which shows that the time counts before the
  // row id.
  add_at("s", "assistant", "eight", "2026-01-01 10:00:01");

  // The limit of 12 exceeds the session's eight messages, so all of them come back.
  auto rows = latest_session_messages(harness_.pool(), "s", 12);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> contents;
  for (const db::Row& row : *rows) contents.push_back(row.text("content").value_or("?"));
  EXPECT_EQ(contents, (std::vector<std::string>{"seven", "six", "five", "four", "three", "eight", "two", "one"}));
  {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(count_session_messages(**c, "s"), 8);
    // An unknown session has a readable count of 0, which differs from the nothing given on
    // failure.
    EXPECT_EQ(count_session_messages(**c, "none"), 0);
  }

  // The newest six, turned to oldest first: "one" and "two" drop out, and "eight" leads because of
  // its early time. The system message stays in.
  const std::vector<ChatTurn> six = {{"assistant", "eight"}, {"system", "three"}, {"user", "four"},
                                     {"user", "five"},       {"user", "six"},     {"user", "seven"}};
  EXPECT_EQ(recent_turns(*rows), six);
  EXPECT_EQ(read_recent_turns(harness_.pool(), "s"), six);
  EXPECT_TRUE(read_recent_turns(harness_.pool(), "none").empty());

  // With the table gone, the same failure shows in three ways: an error from the read, no turns
  // from `read_recent_turns`, and no value from the count.
  sql("DROP TABLE chat_messages");
  EXPECT_FALSE(latest_session_messages(harness_.pool(), "s", 6));
  EXPECT_TRUE(read_recent_turns(harness_.pool(), "s").empty());
  auto c = harness_.pool().acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(count_session_messages(**c, "s"), std::nullopt);
}

TEST_F(ChatCommandsTest, ADatabaseFailureAnswersTheSqlMessageAndNoList) {
  // Only the meta table goes. Both lists join it, so they must report the error and not answer
  // with an incomplete or empty list.
  sql("DROP TABLE chat_session_meta");
  for (const char* name : {"get_chat_sessions", "get_archived_sessions"}) {
    EXPECT_EQ(answer(name), "ERR: no such table: chat_session_meta") << name;
  }
  // A write passes on the same SQL message as the reads do.
  EXPECT_EQ(answer("archive_session", R"({"sessionId":"s"})"), "ERR: no such table: chat_session_meta");
}

}  // namespace
}  // namespace kestro::chat
