/*
 * Checks the row mappings and text cuts on rows built by hand, without a database. JSON results
 * are compared as dumped text, which pins key order and value types along with the values. Lenient
 * mappings are fed NULL, missing and wrongly typed columns and must still give one entry per row,
 * while strict ones must fail as a whole. The cut tests place multi-byte characters across the
 * limits, so that counting bytes and counting characters give different results.
 */
#include "chat/chat_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::chat {
namespace {

using db::Null;
using std::int64_t;
using std::string;

// Comparing text also tells true from 1 and null from an empty string.
std::vector<string> dump_all(const std::vector<json::Value>& values) {
  std::vector<string> out;
  for (const auto& v : values) out.push_back(v.dump());
  return out;
}

TEST(ChatRows, SessionEntriesAreSortedAndLenient) {
  // Three rows for three cases: everything readable, NULL in all columns but the count, and values
  // of the wrong type.
  const std::vector<db::Row> rows = {
      {{"session_id", string("s1")},
       {"title", string("Trip")},
       {"msg_count", int64_t{4}},
       {"ts", string("2026-01-02 10:00:00")},
       {"is_pinned", int64_t{1}},
       {"session_type", string("agent")}},
      // No stored name and no first user message: a NULL title. Messages without a
      // session id form "default" in the query but show null here.
      {{"session_id", Null{}},
       {"title", Null{}},
       {"msg_count", int64_t{2}},
       {"ts", Null{}},
       {"is_pinned", Null{}},
       {"session_type", Null{}}},
      // Every column of the wrong type, session_type missing altogether.
      {{"session_id", int64_t{9}},
       {"title", int64_t{1}},
       {"msg_count", string("many")},
       {"ts", 1.5},
       {"is_pinned", string("yes")}},
  };
  // The last two results differ in two places. The NULL row keeps its count of 2 while the text
  // "many" reads as 0, and a NULL session_type gives empty text while a missing one gives "chat".
  EXPECT_EQ(
      dump_all(session_summary_from_row(rows)),
      (std::vector<string>{
          R"({"count":4,"is_pinned":true,"session_id":"s1","session_type":"agent","title":"Trip","ts":"2026-01-02 10:00:00"})",
          R"({"count":2,"is_pinned":false,"session_id":null,"session_type":"","title":"","ts":""})",
          R"({"count":0,"is_pinned":false,"session_id":null,"session_type":"chat","title":"","ts":""})",
      }));
  EXPECT_TRUE(session_summary_from_row({}).empty());
}

TEST(ChatRows, ArchivedEntryIsNeverPinned) {
  // The row carries a set flag, so the expected false cannot come from the data.
  const std::vector<db::Row> rows = {{{"session_id", string("s1")},
                                      {"title", string("Old")},
                                      {"msg_count", int64_t{7}},
                                      {"ts", string("2026-01-01 00:00:00")},
                                      {"is_pinned", int64_t{1}}}};
  EXPECT_EQ(dump_all(archived_session_from_row(rows)),
            (std::vector<string>{
                R"({"count":7,"is_pinned":false,"session_id":"s1","title":"Old","ts":"2026-01-01 00:00:00"})"}));
}

TEST(ChatRows, HistoryMessagesAreStrictWithSortedKeys) {
  // The columns stand in another order than the expected keys, which shows that the output order
  // is not taken from the row.
  const db::Row with_model = {{"role", string("assistant")},
                              {"content", string("hi")},
                              {"model_used", string("qwen")},
                              {"is_archived", int64_t{0}},
                              {"timestamp", string("2026-01-01 12:00:00")}};
  const db::Row without_model = {{"role", string("user")},
                                 {"content", string("hello")},
                                 {"model_used", Null{}},
                                 {"is_archived", int64_t{1}},
                                 {"timestamp", string("2026-01-01 11:59:00")}};
  // The user's earlier message is passed first and must stay first: unlike the turn functions,
  // this mapping keeps the order of its rows.
  auto messages = chat_history_message_from_row({without_model, with_model});
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  EXPECT_EQ(
      dump_all(*messages),
      (std::vector<string>{
          R"({"content":"hello","is_archived":true,"model":null,"role":"user","timestamp":"2026-01-01 11:59:00"})",
          R"({"content":"hi","is_archived":false,"model":"qwen","role":"assistant","timestamp":"2026-01-01 12:00:00"})",
      }));

  // One unreadable column anywhere abandons the whole list.
  const db::Row bad_flag = {{"role", string("assistant")},
                            {"content", string("hi")},
                            {"model_used", Null{}},
                            {"is_archived", string("no")},
                            {"timestamp", string("t")}};
  // The good row comes first, so it has been mapped by the time the bad flag is read, and it must
  // not be returned on its own.
  EXPECT_FALSE(chat_history_message_from_row({with_model, bad_flag}).has_value());
  // Complete except that the time is named `ts`. The strict history mapping needs `timestamp`, so
  // a query feeding it has to use that name.
  const db::Row session_alias = {{"role", string("user")},
                                 {"content", string("x")},
                                 {"model_used", Null{}},
                                 {"is_archived", int64_t{0}},
                                 {"ts", string("t")}};
  EXPECT_FALSE(chat_history_message_from_row({session_alias}).has_value());
}

TEST(ChatRows, SessionMessagesReadTheTsAliasLeniently) {
  // Neither row has a citations_json column, and the second has no `ts` either. A missing column
  // must read like an unreadable one and not drop the row.
  const std::vector<db::Row> rows = {
      {{"role", string("user")},
       {"content", string("x")},
       {"model_used", Null{}},
       {"is_archived", int64_t{0}},
       {"ts", string("2026-01-01 08:00:00")}},
      {{"role", int64_t{1}}, {"content", Null{}}, {"model_used", int64_t{3}}, {"is_archived", string("no")}},
  };
  EXPECT_EQ(dump_all(session_message_from_row(rows)),
            (std::vector<string>{
                R"({"citations":[],"content":"x","is_archived":false,"model":null,"role":"user",)"
                R"("timestamp":"2026-01-01 08:00:00"})",
                R"({"citations":[],"content":"","is_archived":false,"model":null,"role":"","timestamp":""})",
            }));
}

TEST(ChatRows, HistoryRowsComeOutOldestFirst) {
  // Three different roles and contents make any slip in the reversal visible. "system" must pass
  // through both functions unchanged.
  const std::vector<db::Row> newest_first = {
      {{"role", string("assistant")}, {"content", string("C")}},
      {{"role", string("user")}, {"content", string("B")}},
      {{"role", string("system")}, {"content", string("A")}},
  };
  auto turns = collect_history_rows(newest_first);
  ASSERT_TRUE(turns.has_value());
  EXPECT_EQ(*turns, (std::vector<ChatTurn>{{"system", "A"}, {"user", "B"}, {"assistant", "C"}}));
  EXPECT_EQ(chat_message_from_row(newest_first), (std::vector<string>{"system: A", "user: B", "assistant: C"}));

  // The unreadable row is the older one, so it is the first that the backwards walk meets.
  const std::vector<db::Row> one_bad = {{{"role", string("user")}, {"content", string("B")}},
                                        {{"role", string("user")}, {"content", int64_t{5}}}};
  EXPECT_FALSE(collect_history_rows(one_bad).has_value());
  // The transcript is lenient: the unreadable content becomes empty.
  EXPECT_EQ(chat_message_from_row(one_bad), (std::vector<string>{"user: ", "user: B"}));
}

TEST(ChatRows, TranscriptCutsAtTwoHundredBytesOnACharacterBoundary) {
  // Bytes 199 and 200 hold one two-byte character: the cut keeps 199 bytes.
  const string split = string(199, 'a') + "\xC3\xA9" + string(99, 'b');
  // 199 + 2 + 99 bytes. Guards the test data, since the next checks depend on where the two-byte
  // character lies.
  ASSERT_EQ(split.size(), 300u);
  // Byte 200 is the second half of "é", so the cut steps back once to byte 199, where the
  // character starts, and leaves it out.
  EXPECT_EQ(cut_to_bytes(split, 200), string(199, 'a'));
  EXPECT_EQ(chat_message_from_row({{{"role", string("User")}, {"content", split}}}),
            (std::vector<string>{"User: " + string(199, 'a')}));
  // 198 + 2 is exactly 200 bytes, so nothing is cut even though the text ends in a multi-byte
  // character.
  const string exact = string(198, 'a') + "\xC3\xA9";
  EXPECT_EQ(cut_to_bytes(exact, 200), exact);
  // The four-byte character fills bytes 198 to 201. From byte 200 the cut must step back twice,
  // which a single step would get wrong.
  const string four_byte = string(198, 'a') + "\xF0\x9F\x98\x80" + "z";
  EXPECT_EQ(cut_to_bytes(four_byte, 200), string(198, 'a'));
}

TEST(ChatRows, RecentTurnsCutAtTwoHundredCharacters) {
  // The 200 characters expected from this take 400 bytes; a cut by bytes would keep only 100 of
  // them.
  string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // 300 characters, 600 bytes
  string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "\xC3\xA9";
  // Besides the long text, the turns cover a capitalised role and "system", both labelled "User",
  // and a content of exactly 200 characters that must stay whole.
  const std::vector<ChatTurn> turns = {
      {"assistant", wide}, {"Assistant", "upper"}, {"system", "rules"}, {"user", string(200, 'x')}};
  EXPECT_EQ(format_turn_role(turns), (std::vector<string>{"Assistant: " + first_200, "User: upper", "User: rules",
                                                          "User: " + string(200, 'x')}));
}

TEST(ChatRows, BriefingLinesWriteEachMemberAsJson) {
  auto ann = json::parse(R"({"name":"Ann","unread":2,"conversation":"Ann: see you \"soon\""})");
  auto no_unread = json::parse(R"({"name":"Bob","conversation":["x"]})");
  ASSERT_TRUE(ann.has_value() && no_unread.has_value());
  // The bare number 5 has no members, so all three parts read null, yet it still yields a line.
  // Bob's conversation is an array and is written as one, and the quotes inside Ann's text come
  // out escaped.
  EXPECT_EQ(collect_recent_conversations({*ann, *no_unread, json::Value(5)}),
            (std::vector<string>{"Chat: \"Ann\" (2 unread)\n\"Ann: see you \\\"soon\\\"\"",
                                 "Chat: \"Bob\" (null unread)\n[\"x\"]", "Chat: null (null unread)\nnull"}));
}

}  // namespace
}  // namespace kestro::chat
