/*
 * Feeds literal JSON bodies to the five Drive reply readers and compares the records or the exact
 * error texts. Each test first reads bodies that must pass, then most run a table of bodies that
 * must fail. The error texts carry a line and column, so a changed body in a table needs its
 * column counted again. Together the tables pin which keys may be absent or null, that unknown
 * keys are ignored, and that an array can stand for an object.
 */
#include "connector_gdrive/gdrive_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::connector_gdrive {
namespace {

// Gives "<ok>" for a success, so a body that is wrongly accepted shows up as a text mismatch and
// error() is not called on a good result.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// One failing body and the complete message it must give, position included.
struct Case {
  const char* body;
  const char* error;
};

TEST(GdriveReplies, TokenReplies) {
  // An absent key, a null and an array of nulls all read as empty optionals. The array form fills
  // the fields in the order json_fields names them.
  for (const char* body : {"{}", R"({"access_token":null})", R"([null,null,null])"}) {
    auto t = deserialize_token_response(body);
    ASSERT_TRUE(t) << body << ": " << t.error().message;
    EXPECT_FALSE(t->access_token || t->expires_at || t->error) << body;
  }
  // The "scope" key has no field in the record and must not make the reply fail.
  auto t =
      deserialize_token_response(R"({"access_token":"ya29.a0Af","expires_at":1700000000,"scope":"drive.readonly"})");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->access_token, "ya29.a0Af");
  EXPECT_EQ(t->expires_at, 1700000000);
  // Negative times pass, as the reader checks only that the number fits a signed 64-bit integer.
  t = deserialize_token_response(R"({"error":"not signed in","expires_at":-5})");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->error, "not signed in");
  EXPECT_EQ(t->expires_at, -5);

  // The column is where reading stopped, counted from 1. In the first body the number starts at
  // column 15 and its last digit is at 26. 1.7e9 is refused although its value is whole, because
  // an exponent makes it floating point. 9223372036854775808 is one above the largest int64. A
  // repeated key is reported at the end of its second name, column 20, before its value is read. A
  // short array fails at its closing bracket, a long one at the first element too many.
  const Case cases[] = {
      {R"({"expires_at":1700000000.5})",
       "invalid type: floating point `1700000000.5`, expected i64 at line 1 column 26"},
      {R"({"expires_at":"1700000000"})", "invalid type: string \"1700000000\", expected i64 at line 1 column 26"},
      {R"({"expires_at":1.7e9})", "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 19"},
      {R"({"expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"access_token":7})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      {R"({"error":"a","error":"b"})", "duplicate field `error` at line 1 column 20"},
      {R"(["t",5])", "invalid length 2, expected struct TokenResponse with 3 elements at line 1 column 7"},
      {R"(["t",5,null,null])", "trailing characters at line 1 column 13"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({}x)", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_token_response(c.body)), c.error) << c.body;
}

TEST(GdriveReplies, AuthUrlReplies) {
  auto a = deserialize_auth_url_response(R"({"url":"https://accounts.google.com/o/oauth2/v2/auth?x=1"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->url, "https://accounts.google.com/o/oauth2/v2/auth?x=1");
  EXPECT_FALSE(a->error);
  // A reply with an error still reads successfully, so callers must look at the error field as
  // well as at the result.
  a = deserialize_auth_url_response(R"({"error":"Backend not ready","url":null})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(a->url);
  EXPECT_EQ(a->error, "Backend not ready");
  EXPECT_EQ(error_of(deserialize_auth_url_response(R"({"url":["x"]})")),
            "invalid type: sequence, expected a string at line 1 column 7");
}

TEST(GdriveReplies, StatusReplies) {
  // A null for a nested record gives an empty optional, not a record with default values.
  auto s = deserialize_status_response(R"({"data":null,"canConnect":null})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->data);
  EXPECT_FALSE(s->can_connect);

  // The keys "success", "gmail", "scopes" and "error" sit at different depths, which shows that
  // unknown keys are skipped inside nested records too.
  s = deserialize_status_response(
      R"({"success":true,"data":{"drive":{"connected":true,"accountEmail":"a@example.com","scopes":[]},)"
      R"("gmail":{"connected":false}},"canConnect":{"drive":true,"gmail":false},"error":null})");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->data && s->data->drive);
  EXPECT_TRUE(s->data->drive->connected);
  EXPECT_EQ(s->data->drive->account_email, "a@example.com");
  EXPECT_TRUE(s->can_connect->drive);

  s = deserialize_status_response(R"({"data":{"drive":{"connected":false,"accountEmail":null}}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->data->drive->connected);
  EXPECT_FALSE(s->data->drive->account_email);
  EXPECT_FALSE(s->can_connect);

  // The false that the structs give connected and drive does not make those keys optional: absent
  // or null, they fail. A missing field is reported at the closing brace of the object that lacks
  // it, here column 49 for the inner drive object.
  const Case cases[] = {
      {R"({"data":{"drive":{"accountEmail":"a@example.com"}}})", "missing field `connected` at line 1 column 49"},
      {R"({"canConnect":{}})", "missing field `drive` at line 1 column 16"},
      {R"({"canConnect":{"drive":null}})", "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"data":{"drive":{"connected":"yes"}}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"data":{"drive":{"connected":null}}})", "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"data":true})", "invalid type: boolean `true`, expected struct StatusData at line 1 column 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_status_response(c.body)), c.error) << c.body;
}

TEST(GdriveReplies, FolderReplies) {
  // No folder chosen is a success with an empty optional, whether the key is null or absent.
  for (const char* body : {R"({"folder":null})", "{}", R"({"ok":true})"}) {
    auto f = deserialize_folder_response(body);
    ASSERT_TRUE(f) << body << ": " << f.error().message;
    EXPECT_FALSE(f->folder) << body;
  }
  auto f = deserialize_folder_response(R"({"folder":{"id":"x","name":"y"}})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->folder->id, "x");
  // An array of one element stands for the one-field Folder record.
  f = deserialize_folder_response(R"({"folder":["1AbC_-"]})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->folder->id, "1AbC_-");

  // Once the "folder" value is neither null nor absent, it must hold a string id. The array with
  // two elements fails at column 16, where the second one starts.
  const Case cases[] = {
      {R"({"folder":{}})", "missing field `id` at line 1 column 12"},
      {R"({"folder":[]})", "invalid length 0, expected struct Folder with 1 element at line 1 column 12"},
      {R"({"folder":["a","b"]})", "trailing characters at line 1 column 16"},
      {R"({"folder":{"id":null}})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"folder":"root"})", "invalid type: string \"root\", expected struct Folder at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_folder_response(c.body)), c.error) << c.body;
}

TEST(GdriveReplies, FileListPages) {
  auto page = deserialize_file_list_response(R"({"files":[]})");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->files.empty());
  EXPECT_FALSE(page->next_page_token);

  // The page token comes before the files and the second entry has its keys in another order, so
  // reading cannot depend on key order.
  page = deserialize_file_list_response(
      R"({"kind":"drive#fileList","incompleteSearch":false,"nextPageToken":"~!!~AI9FV7T",)"
      R"("files":[{"kind":"drive#file","id":"1a","name":"Report.pdf","mimeType":"application/pdf","size":"1024"},)"
      R"({"mimeType":"application/vnd.google-apps.folder","name":"Sub","id":"2b"}]})");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_EQ(page->files[0].name, "Report.pdf");
  EXPECT_EQ(page->files[0].mime_type, "application/pdf");
  EXPECT_EQ(page->files[1].mime_type, "application/vnd.google-apps.folder");
  EXPECT_EQ(page->next_page_token, "~!!~AI9FV7T");

  // Unlike the page token, "files" must be present and not null; an empty page needs []. One
  // incomplete entry fails the whole page: in the fourth body the first file is complete, yet the
  // error at column 77, the end of the second, is all that comes back.
  const Case cases[] = {
      {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"nextPageToken":"t"})", "missing field `files` at line 1 column 21"},
      {R"({"files":[{"id":"1","name":"a"}]})", "missing field `mimeType` at line 1 column 31"},
      {R"({"files":[{"id":"1","name":"a","mimeType":"text/plain"},{"id":"2","name":"b"}]})",
       "missing field `mimeType` at line 1 column 77"},
      {R"({"files":[7]})", "invalid type: integer `7`, expected struct DriveFile at line 1 column 11"},
      {R"({"files":[],"nextPageToken":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"files":[]}{"files":[]})", "trailing characters at line 1 column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(deserialize_file_list_response(c.body)), c.error) << c.body;
}

}  // namespace
}  // namespace kestro::connector_gdrive
