/*
 * Checks how requests are read, refused and written. Accepted texts are mostly compared as whole
 * Request values, so a wrong variant fails as surely as a wrong member. Refused texts are compared
 * by their full message with line and column, which pins the point in the input where a check
 * happens as well as its wording. The last test compares written bytes and reads one written
 * request back.
 */
#include "peer_sync/sync_request.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::peer_sync {
namespace {

// Takes a result of any value type, as both Result<Request> and Result<RequestVariant> come here.
// A text accepted by mistake gives "(no error)", which matches no expected message.
std::string request_error_of(const auto& result) {
  return result.has_value() ? std::string("(no error)") : result.error().message;
}

TEST(SyncRequest, TagAnywhereAmongTheMembers) {
  auto file = read_request(R"({"source_path":"/docs/a.pdf","msg_type":"file_request"})");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(*file, Request(FileRequest{"/docs/a.pdf"}));

  auto sync = read_request(R"({"changes":[{"cid":"x"},3],"msg_type":"sync"})");
  ASSERT_TRUE(sync.has_value()) << sync.error().message;
  EXPECT_EQ(json::Value(std::get<SyncRequest>(*sync).changes).dump(), R"([{"cid":"x"},3])");

  const struct {
    std::string_view text;
    Request expected;
  } accepted[] = {
      {R"( {"msg_type":"sync","changes":[],"extra":1} )", SyncRequest{}},
      {R"({"msg_type":"sync","source_path":7,"changes":[]})", SyncRequest{}},
      {R"({"msg_type":"file_request","changes":"x","source_path":"p"})", FileRequest{"p"}},
      {R"({"msg_type":"s\u0079nc","changes":[]})", SyncRequest{}},
      {R"(["file_request","/x"])", FileRequest{"/x"}},
      {R"(["sync",[]])", SyncRequest{}},
  };
  for (const auto& c : accepted) {
    auto read = read_request(c.text);
    EXPECT_TRUE(read.has_value() && *read == c.expected) << c.text << ": " << request_error_of(read);
  }
}

TEST(SyncRequest, Refusals) {
  // The column tells where the reader stood. A repeated "changes" is refused at 41, right after
  // the key and before its value is read; a parked 5 is refused at 31, after the closing brace,
  // since its type is checked once the object has been read.
  const struct {
    std::string_view text;
    std::string_view error;
  } refused[] = {
      {R"({"msg_type":"SYNC","changes":[]})",
       "unknown variant `SYNC`, expected `sync` or `file_request` at line 1 column 18"},
      {R"({"changes":[],"msg_type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 26"},
      {R"({"msg_type":["sync"],"changes":[]})",
       "invalid type: sequence, expected variant identifier at line 1 column 20"},
      {R"({"msg_type":"push","changes":[]})",
       "unknown variant `push`, expected `sync` or `file_request` at line 1 column 18"},
      {R"({"changes":[]})", "missing field `msg_type` at line 1 column 14"},
      {R"({"msg_type":"file_request"})", "missing field `source_path` at line 1 column 27"},
      {R"({"msg_type":"sync","changes":[]} {})", "trailing characters at line 1 column 34"},
      {R"({"changes":5,"msg_type":"sync"})", "invalid type: integer `5`, expected a sequence at line 1 column 31"},
      {R"({"msg_type":"sync","changes":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"msg_type":"file_request","source_path":null})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"msg_type":"sync","msg_type":"sync","changes":[]})", "duplicate field `msg_type` at line 1 column 29"},
      {R"({"changes":[],"msg_type":"sync","changes":[]})", "duplicate field `changes` at line 1 column 41"},
      {"[]", "invalid length 0, expected struct Request with 2 elements at line 1 column 2"},
      {R"(["sync"])", "invalid length 1, expected struct Request with 2 elements at line 1 column 8"},
      {R"(["sync",[],1])", "trailing characters at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {R"({"msg_type":)", "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(request_error_of(read_request(c.text)), c.error) << c.text;
  }
}

TEST(SyncRequest, TagReaderAtEndOfInput) {
  // The tag reader is called on its own here, with no object around it; two blanks leave it at
  // column 2.
  json::Reader reader("  ");
  EXPECT_EQ(request_error_of(read_request_variant(reader)), "EOF while parsing a value at line 1 column 2");
}

TEST(SyncRequest, WrittenWithTheTagFirst) {
  EXPECT_EQ(write_request(SyncRequest{}), R"({"msg_type":"sync","changes":[]})");
  EXPECT_EQ(write_request(FileRequest{"C:\\v\\a \"b\".pdf"}),
            R"({"msg_type":"file_request","source_path":"C:\\v\\a \"b\".pdf"})");
  const Request sync = SyncRequest{json::Array{json::Value("x"), json::Value(2)}};
  EXPECT_EQ(*read_request(write_request(sync)), sync);
}

}  // namespace
}  // namespace kestro::peer_sync
