/*
 * Fixes the exact bytes of the replies and the rule by which a reply counts as success. One test
 * feeds raw texts to the reader and checks both the verdict and the value it kept. The other
 * compares the writers' output byte for byte, then passes two written replies back through the
 * reader, so that both ends agree.
 */
#include "peer_sync/sync_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::peer_sync {
namespace {

TEST(SyncReply, OnlyABooleanTrueOkIsASuccess) {
  struct Case {
    std::string bytes;
    bool accepted;
    std::string read_as;  // the value as compact JSON, in the peer's order
  };
  // A refused reply still carries its JSON: [true] reads back as [true], while text after the
  // closing brace makes the whole value null.
  const Case cases[] = {
      {R"({"ok":true,"applied":0})", true, R"({"ok":true,"applied":0})"},
      {R"( {"applied":3,"ok":true} )", true, R"({"applied":3,"ok":true})"},
      {R"({"ok":"true","applied":3})", false, R"({"ok":"true","applied":3})"},
      {R"({"applied":3})", false, R"({"applied":3})"},
      {R"({"ok":false,"reason":"x"})", false, R"({"ok":false,"reason":"x"})"},
      {R"({"ok":1})", false, R"({"ok":1})"},
      {R"([true])", false, R"([true])"},
      {"not json", false, "null"},
      {R"({"ok":true} trailing)", false, "null"},
      {"", false, "null"},
  };
  for (const auto& c : cases) {
    const SyncReply reply = read_sync_reply(c.bytes);
    EXPECT_EQ(reply.accepted, c.accepted) << c.bytes;
    EXPECT_EQ(reply.value.dump(), c.read_as) << c.bytes;
  }
}

TEST(SyncReply, WrittenFormsKeepTheirMemberOrder) {
  EXPECT_EQ(write_sync_response(5), R"({"ok":true,"applied":5})");
  EXPECT_EQ(write_error_reply("applied 2 of 3 changes"), R"({"ok":false,"reason":"applied 2 of 3 changes"})");
  // An empty set counts as fully applied: 0 of 0 is a success.
  EXPECT_EQ(reply_to_change_set(0, 0), R"({"ok":true,"applied":0})");
  EXPECT_EQ(reply_to_change_set(3, 3), R"({"ok":true,"applied":3})");
  EXPECT_EQ(reply_to_change_set(2, 3), R"({"ok":false,"reason":"applied 2 of 3 changes"})");
  EXPECT_TRUE(read_sync_reply(write_sync_response(5)).accepted);
  EXPECT_FALSE(read_sync_reply(reply_to_change_set(2, 3)).accepted);
}

}  // namespace
}  // namespace kestro::peer_sync
