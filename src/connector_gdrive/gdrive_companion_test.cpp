// The whole Drive path with the real backend companion: the built program
// serves from a private home, its companion signs in against a fake Google
// (consent page, token endpoint and Drive, through the companion's
// KESTRO_GOOGLE_* settings), a stand-in browser follows the sign-in page, and
// a gdrive connector syncs the companion's folder twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"
#include "tests/support/stand_in_browser.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::connector_gdrive {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using testing::FakeResponse;
using testing::RecordedRequest;

// The token endpoint accepts this client id only, and the id token names it as its audience.
constexpr std::string_view kClientId = "kestro-test.apps.googleusercontent.com";
constexpr std::string_view kEmail = "drive.user@example.com";
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";

// Form and query values: '+' is a blank, then percent escapes.
std::map<string, string> form(std::string_view text) {
  std::map<string, string> out;
  while (!text.empty()) {
    // On the last pair find gives npos and substr takes all that is left.
    const std::string_view pair = text.substr(0, text.find('&'));
    const auto eq = pair.find('=');
    string value(pair.substr(eq + 1));
    // Must come before the percent decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". The
    // other way round the escaped plus would turn into a blank too.
    for (char& c : value) c = c == '+' ? ' ' : c;
    out[string(pair.substr(0, eq))] = percent_decode(value);
    // Steps over the pair and its '&'; when the pair was the whole remainder the view becomes
    // empty and the loop ends.
    text = pair.size() < text.size() ? text.substr(pair.size() + 1) : std::string_view();
  }
  return out;
}
std::map<string, string> query_of(const RecordedRequest& r) {
  const auto q = r.target.find('?');
  return q == string::npos ? std::map<string, string>{} : form(std::string_view(r.target).substr(q + 1));
}

// Encodes in the URL alphabet without '=' padding. Bits collect in a register and leave six at a
// time, so "Ma" gives T and W, and the four bits left over, shifted up by two, give E: "TWE".
string base64url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    // Bits already written are pushed out at the top of the unsigned register or masked off by &
    // 63, so it needs no clearing.
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

// One entry in the fake Drive, file or folder; a folder is told by its mime_type, and parent holds
// the id of the folder it lies in.
struct DriveItem {
  string id;
  string name;
  string mime_type;
  string parent;
  string modified;  // RFC 3339, compared as text
  string body;
};

// Google's three services for one account; Drive holds the companion's
// folder once created and the items the test puts in it.
class FakeGoogle {
 public:
  FakeGoogle() {
    server_.route("GET", "/o/oauth2/v2/auth", [](const RecordedRequest& r) {
      // Plays a consent given at once: it redirects to the caller's redirect_uri with a fixed code
      // and hands back the state unchanged, so the companion can match the answer to its own
      // request.
      auto params = query_of(r);
      FakeResponse back = FakeResponse::text("", 302);
      back.headers.emplace_back("location", params["redirect_uri"] + "?code=code-1&state=" + params["state"]);
      return back;
    });
    server_.route("POST", "/token", [](const RecordedRequest& r) {
      auto params = form(r.body);
      if (params["client_id"] != kClientId) return FakeResponse::json(R"({"error":"invalid_client"})", 401);
      if (params["grant_type"] == "authorization_code") {
        // The account's email reaches the companion inside these claims; the test later expects it
        // in the connection status.
        const string claims = R"({"aud":")" + string(kClientId) + R"(","email":")" + string(kEmail) + R"("})";
        // Three parts joined by dots, as in a JWT; the last is a fixed text and not a computed
        // signature.
        const string id_token = base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".sig";
        return FakeResponse::json(R"({"access_token":"acc-1","expires_in":3600,"refresh_token":"ref-1",)"
                                  R"("token_type":"Bearer","id_token":")" +
                                  id_token + R"("})");
      }
      // Any other grant type, such as a refresh, gets a second access token and no new refresh
      // token.
      return FakeResponse::json(R"({"access_token":"acc-2","expires_in":3600,"token_type":"Bearer"})");
    });
    // One route for all methods, as listing and creating share this path; files() tells them
    // apart.
    server_.route("*", "/drive/v3/files", [this](const RecordedRequest& r) { return files(r); });
  }

  string url(std::string_view path = "") const { return server_.url(path); }
  // Adds an item or replaces the one with the same id, and serves its body at the download path,
  // so a second put acts as an edit.
  void put(DriveItem item) {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const DriveItem& old) { return old.id == item.id; });
    // Built before the item is moved into the list below, which would leave its id unusable.
    const string path = "/drive/v3/files/" + item.id;
    server_.route("GET", path, FakeResponse::text(item.body));
    items_.push_back(std::move(item));
  }
  std::size_t folders_created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  // Ids of the items fetched, in order of arrival and with repeats. The prefix is 16 characters
  // long and ends in a slash, so list requests to "/drive/v3/files" are not counted.
  vector<string> downloads() const {
    vector<string> out;
    for (auto& r : server_.requests()) {
      if (r.path.starts_with("/drive/v3/files/")) out.push_back(r.path.substr(16));
    }
    return out;
  }

 private:
  // Answers a POST by creating the companion's folder, and other requests by listing what the q
  // parameter selects. mu_ guards items_ and created_ against the test's own calls.
  FakeResponse files(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST") {
      // The id is fixed, so the test can place items under "kfolder"; the count shows whether the
      // folder was created more than once.
      ++created_;
      items_.push_back({"kfolder", "KESTRO", string(kFolderType), "root", "2020-01-01T00:00:00Z", ""});
      return FakeResponse::json(R"({"id":"kfolder"})");
    }
    const string q = query_of(r)["q"];
    string listed;
    auto add = [&](const DriveItem& item) {
      if (!listed.empty()) listed += ",";
      // Values go into the JSON unescaped, so item names and ids must hold no quotes or
      // backslashes.
      listed += R"({"id":")" + item.id + R"(","name":")" + item.name + R"(","mimeType":")" + item.mime_type + "\"}";
    };
    // The name asked for is not compared: each folder directly under root is listed, which
    // suffices because the test puts only the companion's folder there.
    if (q.starts_with("name = ")) {
      for (auto& item : items_) {
        if (item.mime_type == kFolderType && item.parent == "root") add(item);
      }
      return FakeResponse::json(R"({"files":[)" + listed + "]}");
    }
    // "'F' in parents and trashed = false", optionally followed by a
    // modifiedTime clause that lets every folder through or not.
    const string folder = q.substr(1, q.find('\'', 1) - 1);
    const auto since_at = q.find("modifiedTime > '");
    // Skips the 16 characters of "modifiedTime > '" and takes 20, the length of a time such as
    // 2020-01-01T00:00:00Z. Times of this one form sort as text in time order.
    const string since = since_at == string::npos ? "" : q.substr(since_at + 16, 20);
    const bool folders_pass = q.find("mimeType = '" + string(kFolderType) + "' or") != string::npos;
    for (auto& item : items_) {
      if (item.parent != folder) continue;
      // With a since in 2024, a file of 2020 is left out and one of 2099 listed; an old folder is
      // listed only if the query lets folders through.
      if (!since.empty() && item.modified <= since && !(folders_pass && item.mime_type == kFolderType)) continue;
      add(item);
    }
    return FakeResponse::json(R"({"files":[)" + listed + "]}");
  }

  testing::FakeHttpServer server_;
  mutable std::mutex mu_;
  vector<DriveItem> items_;
  std::size_t created_ = 0;
};

// Signs in, syncs, edits one nested file and syncs again, checking that the second run finds the
// edit and fetches nothing else.
TEST(GdriveCompanionTest, SignInThenTwoSyncsOfTheCompanionsFolder) {
  FakeGoogle google;
  testing::ServedProgram program(
      {.env = {{"BACKEND_URL", "http://127.0.0.1:" + std::to_string(testing::free_port())},
               {"KESTRO_GOOGLE_CLIENT_ID", string(kClientId)},
               {"KESTRO_GOOGLE_CLIENT_SECRET", "client-secret-1"},
               {"KESTRO_GOOGLE_AUTH_URL", google.url("/o/oauth2/v2/auth")},
               {"KESTRO_GOOGLE_TOKEN_URL", google.url("/token")},
               {"KESTRO_GOOGLE_DRIVE_URL", google.url("/")}},
       .home = testing::home_with_stand_in_browser("exec curl --noproxy '*' -s -L -o /dev/null \"$1\"")});
  ASSERT_TRUE(program.serving());
  string last_status;
  // Each look is a whole invoke: a bounded number of them, not a minute's
  // worth of milliseconds.
  auto status_becomes = [&](auto wanted) {
    // Up to 300 looks with 100 ms between them, about 30 s of sleep plus the calls; last_status
    // stays for the failure message.
    for (int i = 0; i < 300; ++i) {
      last_status = program.invoke("gdrive_connection_status", "{}").out;
      if (wanted(last_status)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // Until the companion answers, the output is an error text; a leading "{" shows that a status
  // record came back.
  ASSERT_TRUE(status_becomes([](const string& s) { return s.starts_with("{"); })) << last_status;

  auto connect = program.invoke("gdrive_connect", "{}");
  // "null" says only that the address was handed to the browser. The sign-in goes on by itself, so
  // its end is awaited through the status below.
  ASSERT_EQ(connect.out, "null");
  const string connected = R"({"connected":true,"email":")" + string(kEmail) + R"(","can_connect":true})";
  ASSERT_TRUE(status_becomes([&](const string& s) { return s == connected; })) << last_status;

  ASSERT_EQ(program
                .invoke("connector_create", R"({"params":{"id":"g1","connector_type":"gdrive","display_name":"Drive",)"
                                            R"("credentials_json":null,"root_path":"root"}})")
                .exit_code,
            0);
  const string old_time = "2020-01-01T00:00:00Z";
  const string plain = "text/plain";
  const string words = "a note long enough to be read as text, with more than fifty letters in it";
  // The parent ids build a small tree: top.txt and Sub lie in the companion's folder and deep.txt
  // in Sub, so the sync must go down one level.
  google.put({"top", "top.txt", plain, "kfolder", old_time, "top " + words});
  google.put({"sub", "Sub", string(kFolderType), "kfolder", old_time, ""});
  google.put({"deep", "deep.txt", plain, "sub", old_time, "deep " + words});

  EXPECT_EQ(program.invoke("connector_sync_now", R"({"id":"g1"})").out, R"("COMPLETE")");
  auto pool = program.pool();
  ASSERT_TRUE(pool);
  auto column = [&](const string& sql) { return testing::column_texts(*pool, sql); };
  // The connector was created with "root"; after the sync its row names the companion's folder
  // instead.
  EXPECT_EQ(column("SELECT root_path || ' ' || sync_status FROM connectors"), vector<string>{"kfolder COMPLETE"});
  // Sub yields no document of its own, only the file inside it.
  EXPECT_EQ(column("SELECT external_id FROM vault_documents ORDER BY external_id"), (vector<string>{"deep", "top"}));
  EXPECT_EQ(google.downloads(), (vector<string>{"top", "deep"}));

  // An edit inside the sub-folder, which Drive leaves unmodified itself.
  google.put({"deep", "deep.txt", plain, "sub", "2099-01-01T00:00:00Z", "edited " + words});
  EXPECT_EQ(program.invoke("connector_sync_now", R"({"id":"g1"})").out, R"("COMPLETE")");
  // The list covers both syncs, so the one new entry is the edited file; its date in 2099 lies
  // after the first sync, while top.txt still has its old one.
  EXPECT_EQ(google.downloads(), (vector<string>{"top", "deep", "deep"}));
  EXPECT_EQ(column("SELECT content FROM vault_documents WHERE external_id = 'deep'"),
            vector<string>{"edited " + words});
  // The second sync must find the existing folder again and not create another.
  EXPECT_EQ(google.folders_created(), 1u);

  const string log = program.log_text();
  // Neither the tokens handed out by the fake nor the client secret may show up in the program's
  // log or its error output.
  for (const char* secret : {"acc-1", "acc-2", "ref-1", "client-secret-1"}) {
    EXPECT_EQ(log.find(secret), string::npos) << secret;
    EXPECT_EQ(program.err().find(secret), string::npos) << secret;
  }
}

}  // namespace
}  // namespace kestro::connector_gdrive
