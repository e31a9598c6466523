// The Drive walk, its tokens and the run's folder step against a fake Drive
// and a fake backend on loopback ports, on the world's manual clock.
#include "connector_gdrive/drive_source.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/local_secret.h"
#include "base/hex.h"
#include "connector_sync/drive_folder.h"
#include "tests/support/connector_sync_world.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/pdf_of_objects.h"
#include "tests/support/temp_dir.h"

namespace kestro::connector_gdrive {
namespace {

using namespace std::chrono_literals;
using std::string;
using std::vector;
using testing::FakeResponse;
using testing::RecordedRequest;

constexpr std::string_view kPlain = "text/plain";
constexpr std::string_view kDoc = "application/vnd.google-apps.document";
constexpr std::string_view kSheet = "application/vnd.google-apps.spreadsheet";
// The big-folder test searches the whole log for this text, so it has to stay distinctive enough
// never to turn up there by chance.
constexpr std::string_view kToken = "ya29.tok-0b1c2d3e4f";

// The fields go into the JSON of page() as they are, so none may contain a double quote or a
// backslash.
struct Item {
  string id;
  string name;
  string mime_type;
};

// Builds the body of one listing reply. Without `next` the nextPageToken key is left out
// altogether, which marks the folder's last page: page({}) gives {"files":[]}, and page({},
// "again") gives {"files":[],"nextPageToken":"again"}.
string page(const vector<Item>& items, const std::optional<string>& next = std::nullopt) {
  string files;
  for (const Item& item : items) {
    if (!files.empty()) files += ",";
    files += fmt::format(R"({{"id":"{}","name":"{}","mimeType":"{}"}})", item.id, item.name, item.mime_type);
  }
  return "{\"files\":[" + files + "]" + (next ? ",\"nextPageToken\":\"" + *next + "\"" : "") + "}";
}

Item folder(const string& id) { return {id, "folder " + id, string(kFolderMimeType)}; }

// The query parameters of a request, in the order sent, decoded.
vector<std::pair<string, string>> params(const RecordedRequest& request) {
  vector<std::pair<string, string>> out;
  const auto q = request.target.find('?');
  if (q == string::npos) return out;
  std::string_view rest = std::string_view(request.target).substr(q + 1);
  while (!rest.empty()) {
    // The split at "&" comes before the decoding, so an encoded "&" inside a value does not cut it
    // in two. For the last pair find returns npos and substr takes all that is left.
    const std::string_view pair = rest.substr(0, rest.find('&'));
    const auto eq = pair.find('=');
    out.emplace_back(string(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    // A pair shorter than the rest was ended by an "&", which is skipped along with it. Otherwise
    // this was the last pair, and the empty view ends the loop.
    rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view();
  }
  return out;
}

// An absent parameter and an empty one both give "". The listing route relies on this: a first
// request carries no pageToken and so finds the page stored under "".
string param(const RecordedRequest& request, const string& name) {
  for (auto& [key, value] : params(request)) {
    if (key == name) return value;
  }
  return "";
}

// The folder id a listing query names (quotes undone).
string queried_folder(const string& q) {
  string id;
  // Starts at 1 to step over the opening quote and stops at the first quote without a backslash
  // before it. After a backslash the next character is taken as it is, so 'it\'s\\x' in parents
  // gives it's\x.
  for (std::size_t i = 1; i < q.size() && q[i] != '\''; ++i) id += q[i] == '\\' ? q[++i] : q[i];
  return id;
}

// Runs the real walk over HTTP against two loopback servers, one for the backend and one for
// Drive, which the code finds through the two environment variables. Tests fill the listings with
// list() and the file bodies with serve(), call walk(), then check the recorded requests, the
// events, the log and the stored rows. Time moves only when a test advances the clock.
class DriveSourceTest : public testing::ConnectorSyncWorld {
 protected:
  DriveSourceTest() {
    // The reply has no expires_at, so the token gets the default lifetime of 3000 s. A walk that
    // does not move the clock therefore needs just one token unless Drive refuses it.
    backend_.route("GET", "/api/google/drive/token",
                   FakeResponse::json(fmt::format(R"({{"access_token":"{}"}})", kToken)));
    // Answers listings by folder and page token. A folder nobody described gets an empty last
    // page, so tests need to list only folders that hold something. Tests that want a held or
    // refused listing set another reply on the same path.
    drive_.route("GET", "/drive/v3/files", [this](const RecordedRequest& request) {
      std::lock_guard lock(mu_);
      auto found = listings_.find({queried_folder(param(request, "q")), param(request, "pageToken")});
      return found == listings_.end() ? FakeResponse::json(page({})) : FakeResponse::json(found->second);
    });
  }

  // `page_token` is the token the request must carry to get this body, "" for a folder's first
  // page. The token of the following page is part of the body itself. The lock is shared with the
  // route's handler, which reads the same map.
  void list(const string& folder_id, const string& page_token, string body) {
    std::lock_guard lock(mu_);
    listings_[{folder_id, page_token}] = std::move(body);
  }
  // `path_id` is matched against the path as sent, so it must be percent-encoded already ("a%2Fb")
  // and may go on past the id ("d1/export"). The query string plays no part in the match.
  void serve(const string& path_id, FakeResponse response) {
    drive_.route("GET", "/drive/v3/files/" + path_id, std::move(response));
  }

  // Each call makes its own token source, so a walk never starts with a token left from an earlier
  // one and token_requests() counts from a known state. The id "c1" returns in the events, the log
  // and the documents' source.
  Result<std::uint64_t> walk(const string& folder_id, const std::optional<string>& since = std::nullopt) {
    DriveTokenSource tokens(app_);
    return sync_gdrive_folder(app_, pool(), "c1", folder_id, tokens, since);
  }

  vector<RecordedRequest> drive_requests(const string& path) const {
    vector<RecordedRequest> out;
    for (auto& r : drive_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Everything that is not a listing, in the order recorded, so this shows the order in which the
  // walk fetches files and repeats an entry for a request sent twice.
  vector<string> content_paths() const {
    vector<string> out;
    for (auto& r : drive_.requests()) {
      if (r.path != "/drive/v3/files") out.push_back(r.path);
    }
    return out;
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (auto& r : backend_.requests()) n += r.path == "/api/google/drive/token" ? 1 : 0;
    return n;
  }
  // One line per document, in the order the rows were inserted, so a comparison checks the storing
  // order as well as the texts.
  vector<string> documents() const {
    return column("SELECT external_id || ' ' || title || ' ' || content FROM vault_documents ORDER BY rowid");
  }
  // The closing quote is part of the search, so a name does not also match a longer one that
  // begins with it.
  std::size_t events_named(const string& name) const {
    std::size_t n = 0;
    for (auto& line : events_->lines()) n += line.find("\"event\":\"" + name + "\"") != string::npos ? 1 : 0;
    return n;
  }

  testing::FakeHttpServer backend_;
  testing::FakeHttpServer drive_;
  // The variables are declared after the servers because their values need the servers' addresses.
  // Members are destroyed in reverse order, so the environment is restored before the servers go
  // away.
  testing::ScopedEnv backend_url_{"BACKEND_URL", backend_.url()};
  // The added "/" makes every walk depend on the trailing slash being dropped. If it stayed, the
  // paths would begin with "//" and match none of the routes.
  testing::ScopedEnv drive_url_{kDriveUrlVar, drive_.url() + "/"};
  std::mutex mu_;
  std::map<std::pair<string, string>, string> listings_;
};

TEST_F(DriveSourceTest, AFolderOfTwoAndAHalfThousandFilesCostsThreeListingsAndOneToken) {
  vector<Item> items;
  for (int i = 0; i < 2500; ++i) {
    const string id = fmt::format("f{:04}", i);
    items.push_back({id, id + ".txt", string(kPlain)});
    serve(id, FakeResponse::text("text of " + id));
  }
  // The reply naming "t1" is answered by a request carrying "t1", and so on: files 0 to 999, 1000
  // to 1999, then 2000 to 2499 with no further token.
  list("F", "", page({items.begin(), items.begin() + 1000}, "t1"));
  list("F", "t1", page({items.begin() + 1000, items.begin() + 2000}, "t2"));
  list("F", "t2", page({items.begin() + 2000, items.end()}));

  ASSERT_EQ(walk("F"), 2500u);

  const auto listings = drive_requests("/drive/v3/files");
  ASSERT_EQ(listings.size(), 3u);
  using Params = vector<std::pair<string, string>>;
  const Params first{{"q", "'F' in parents and trashed = false"},
                     {"fields", "nextPageToken,files(id,name,mimeType)"},
                     {"pageSize", "1000"}};
  EXPECT_EQ(params(listings[0]), first);
  // A follow-up page repeats the query, fields and page size unchanged and adds the token last.
  // Since params() keeps the order sent, the comparison covers the order too.
  for (const auto& [n, token] : {std::pair{1, "t1"}, std::pair{2, "t2"}}) {
    Params with_token = first;
    with_token.emplace_back("pageToken", token);
    EXPECT_EQ(params(listings[n]), with_token);
  }
  EXPECT_EQ(listings[0].header("authorization"), "Bearer " + string(kToken));
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(backend_.requests()[0].header("x-kestro-local"), *backend::local_secret(app_));

  EXPECT_EQ(events_named("connector-sync-progress"), 2500u);
  const auto lines = events_->lines();
  // One start event, 2500 progress events and one complete event make 2502. The start is at index
  // 0, so progress event n is at index n and the last one at 2500.
  ASSERT_EQ(lines.size(), 2502u);
  EXPECT_EQ(lines[2500],
            R"({"event":"connector-sync-progress","payload":{"connector_id":"c1","indexed":2500,"total":2500}})");
  EXPECT_EQ(lines.back(), R"({"event":"connector-sync-complete","payload":{"connector_id":"c1"}})");
  EXPECT_EQ(one("SELECT count(*) FROM vault_documents WHERE source = 'connector:c1'"), "2500");
  EXPECT_EQ(one("SELECT content FROM vault_documents WHERE external_id = 'f1234'"), "text of f1234");
  EXPECT_EQ(log_count("[gdrive] Sync complete for connector c1 — 2500/2500 files indexed"), 1u);
  EXPECT_EQ(log_text().find(kToken), string::npos);
}

// Folders wait on a stack. R leaves A and B waiting, B is taken first because it was listed last,
// its own sub-folder B1 goes on top and comes next, and A comes at the end. R's files are fetched
// in listing order even though the two folders stand between them.
TEST_F(DriveSourceTest, TheRootsFilesComeFirstThenTheLastListedSubFoldersTree) {
  list("R", "", page({{"r1", "r1.txt", string(kPlain)}, folder("A"), folder("B"), {"r2", "r2.md", "text/markdown"}}));
  list("A", "", page({{"a1", "a1.txt", string(kPlain)}}));
  list("B", "", page({{"b1", "b1.txt", string(kPlain)}, folder("B1")}));
  list("B1", "", page({{"b2", "b2.txt", string(kPlain)}}));
  for (const char* id : {"r1", "r2", "a1", "b1", "b2"}) serve(id, FakeResponse::text(string("body ") + id));

  ASSERT_EQ(walk("R"), 5u);
  vector<string> listed;
  for (auto& r : drive_requests("/drive/v3/files")) listed.push_back(queried_folder(param(r, "q")));
  EXPECT_EQ(listed, (vector<string>{"R", "B", "B1", "A"}));
  EXPECT_EQ(content_paths(), (vector<string>{"/drive/v3/files/r1", "/drive/v3/files/r2", "/drive/v3/files/b1",
                                             "/drive/v3/files/b2", "/drive/v3/files/a1"}));
  for (auto& r : drive_requests("/drive/v3/files/r1")) EXPECT_EQ(r.target, "/drive/v3/files/r1?alt=media");
}

TEST_F(DriveSourceTest, EmptyAndUnacceptedFoldersCompleteWithNothing) {
  // text/csv is refused for a stored file, although it is the type Sheets are exported to. Files
  // of refused types are left out of the total as well, hence 0/0 in the log and no progress
  // event.
  list("S", "",
       page({{"c", "data.csv", "text/csv"}, {"g", "Survey", "application/vnd.google-apps.form"}, folder("E")}));
  for (const char* root : {"E", "S"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(walk(root), 0u);
    EXPECT_EQ(events_->lines().back(), R"({"event":"connector-sync-complete","payload":{"connector_id":"c1"}})");
  }
  EXPECT_EQ(content_paths(), vector<string>{});
  EXPECT_EQ(events_named("connector-sync-start"), 2u);
  EXPECT_EQ(events_named("connector-sync-progress"), 0u);
  EXPECT_EQ(log_count("[gdrive] Sync complete for connector c1 — 0/0 files indexed"), 2u);
}

TEST_F(DriveSourceTest, GoogleDocumentsAreExportedAndStoredWithTheExportsText) {
  const string pdf = testing::pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
       "<< /Length 44 >>\nstream\nBT /F1 12 Tf 72 700 Td (Quarterly plan) Tj ET\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  list("F", "", page({{"d1", "Plan 2027", string(kDoc)}, {"s1", "Budget", string(kSheet)}}));
  serve("d1/export", FakeResponse::text(pdf));
  const string sheet_csv = "item,cost\nrent for the office on the river,1000\nelectricity and heating,250\n";
  serve("s1/export", FakeResponse::text(sheet_csv));

  ASSERT_EQ(walk("F"), 2u);
  const auto doc = drive_requests("/drive/v3/files/d1/export");
  const auto sheet = drive_requests("/drive/v3/files/s1/export");
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(sheet.size(), 1u);
  EXPECT_EQ(params(doc[0]), (vector<std::pair<string, string>>{{"mimeType", "application/pdf"}}));
  EXPECT_EQ(params(sheet[0]), (vector<std::pair<string, string>>{{"mimeType", "text/csv"}}));
  EXPECT_EQ(one("SELECT title FROM vault_documents WHERE external_id = 'd1'"), "Plan 2027");
  // Only part of the text is looked for, since the extractor decides on the spacing around it. The
  // sheet's CSV must come through byte for byte.
  EXPECT_NE(one("SELECT content FROM vault_documents WHERE external_id = 'd1'").find("Quarterly plan"), string::npos);
  EXPECT_EQ(one("SELECT content FROM vault_documents WHERE external_id = 's1'"), sheet_csv);
}

TEST_F(DriveSourceTest, ADownloadRefusedOnceIsSentAgainWithAFreshToken) {
  list("F", "", page({{"f1", "a.txt", string(kPlain)}}));
  // The first download gets the 401. The walk must then forget its cached token, since a repeat
  // with the same one would leave token_requests() at 1, and send the same download once more.
  drive_.route_sequence("GET", "/drive/v3/files/f1",
                        {FakeResponse::text("expired", 401), FakeResponse::text("the body of a")});
  ASSERT_EQ(walk("F"), 1u);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(content_paths().size(), 2u);
  EXPECT_EQ(documents(), vector<string>{"f1 a.txt the body of a"});
}

// After the second 401 there is no third attempt. For a single file the expired grant is just a
// warning, and the file still counts in the total (1/2). The same refusal on a listing ends the
// whole run.
TEST_F(DriveSourceTest, AFileRefusedTwiceIsSkippedAndTheWalkGoesOn) {
  list("F", "", page({{"f1", "a.txt", string(kPlain)}, {"f2", "b.txt", string(kPlain)}}));
  serve("f1", FakeResponse::text("no", 401));
  serve("f2", FakeResponse::text("the body of b"));
  ASSERT_EQ(walk("F"), 1u);
  EXPECT_EQ(log_count("[gdrive] Failed to index file a.txt (f1): GDRIVE_AUTH_EXPIRED"), 1u);
  EXPECT_EQ(documents(), vector<string>{"f2 b.txt the body of b"});
  EXPECT_EQ(log_count("— 1/2 files indexed"), 1u);
}

TEST_F(DriveSourceTest, AStalledDownloadFailsAfterSixtySecondsAndTheWalkGoesOn) {
  list("F", "", page({{"f1", "a.txt", string(kPlain)}, {"f2", "b.txt", string(kPlain)}}));
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::text("late");
  held.hold = gate;
  serve("f1", held);
  serve("f2", FakeResponse::text("the body of b"));

  auto running = std::async(std::launch::async, [this] { return walk("F"); });
  // The clock may move only once the download is under way. Advanced earlier, the 60 s would be
  // counted from a later start and the walk would still be waiting after both steps. The token
  // request goes to the other server and is not counted here.
  drive_.wait_for_requests(2);  // the listing and the held download
  clock_.advance(59s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  // The result is taken before the gate opens, so the failure can come only from the clock and not
  // from the late reply.
  ASSERT_EQ(running.get(), 1u);
  gate->release();
  EXPECT_EQ(log_count("[gdrive] Failed to index file a.txt (f1): Drive API request failed: no data received for 60 s"),
            1u);
  EXPECT_EQ(documents(), vector<string>{"f2 b.txt the body of b"});
}

// A listing has 15 s for the whole reply, and its failure ends the walk with an error, while a
// stalled file is merely skipped. No complete event may follow.
TEST_F(DriveSourceTest, AListingPageNotAnsweredInFifteenSecondsEndsTheWalk) {
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::json(page({}));
  held.hold = gate;
  drive_.route("GET", "/drive/v3/files", held);
  auto running = std::async(std::launch::async, [this] { return walk("F"); });
  drive_.wait_for_requests(1);
  clock_.advance(14s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  auto walked = running.get();
  gate->release();
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message.substr(0, 44), "Drive API request failed: request timed out");
  EXPECT_EQ(events_named("connector-sync-complete"), 0u);
}

TEST_F(DriveSourceTest, ListingsStopOnARepeatedPageTokenAndListEachFolderOnce) {
  // A tree that loops back to its top.
  list("R", "", page({folder("A"), {"r1", "r1.txt", string(kPlain)}}));
  // A names both its parent and itself. Both were already listed or queued, so the walk sends two
  // listings, R and A, and stops.
  list("A", "", page({folder("R"), folder("A")}));
  serve("r1", FakeResponse::text("body r1"));
  EXPECT_EQ(walk("R"), 1u);
  EXPECT_EQ(drive_requests("/drive/v3/files").size(), 2u);

  // The first page leads to "again", and the page fetched with "again" names "again" once more.
  // Following it would never end, so the walk fails instead of completing with what it has.
  list("L", "", page({}, "again"));
  list("L", "again", page({}, "again"));
  auto looping = walk("L");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message, kRepeatedPageToken);
}

TEST_F(DriveSourceTest, TokenRepliesAndTheSixtySecondRule) {
  // Read once, before any case moves the clock. The "milliseconds" case has to stay first, because
  // its expiry is counted from this moment. "already expired" works anywhere, as later cases only
  // push its time further into the past.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  struct Case {
    string name;
    FakeResponse reply;
    std::chrono::seconds later;    // before the second fetch
    std::size_t backend_requests;  // after both fetches
    string error;                  // of both fetches; empty: a token
  };
  // With the default 3000 s, 61 s remain after 2939 s and the token is reused; after 2940 s
  // exactly 60 remain, which is not more than 60, so a new one is fetched. A token that arrives
  // expired is still handed out but not kept, and errors are not kept either, hence two requests
  // in those cases.
  const vector<Case> cases = {
      {"milliseconds",
       FakeResponse::json(fmt::format(R"({{"access_token":"t","expires_at":{}}})", (now + 3600) * 1000)), 3500s, 1, ""},
      {"no expiry: reused", FakeResponse::json(R"({"access_token":"t"})"), 2939s, 1, ""},
      {"no expiry: fetched again", FakeResponse::json(R"({"access_token":"t"})"), 2940s, 2, ""},
      {"already expired", FakeResponse::json(fmt::format(R"({{"access_token":"t","expires_at":{}}})", now - 5)), 0s, 2,
       ""},
      {"error only", FakeResponse::json(R"({"error":"x"})"), 0s, 2, "x"},
      {"neither", FakeResponse::json("{}"), 0s, 2, "GDRIVE_AUTH_EXPIRED"},
      {"conflict", FakeResponse::json(R"({"error":"GDRIVE_AUTH_EXPIRED"})", 409), 0s, 2, "GDRIVE_AUTH_EXPIRED"},
      {"server error", FakeResponse::json("{}", 502), 0s, 2, "Token endpoint error: 502 Bad Gateway"},
      {"not json", FakeResponse::text("<html>"), 0s, 2, "Token parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own lets each case count its requests from zero. It takes over BACKEND_URL
    // until the end of the iteration, which works because the address is read at every call.
    testing::FakeHttpServer backend;
    backend.route("GET", "/api/google/drive/token", c.reply);
    testing::ScopedEnv url("BACKEND_URL", backend.url());
    DriveTokenSource tokens(app_);
    auto first = fetch_drive_token(tokens);
    clock_.advance(c.later);
    auto second = fetch_drive_token(tokens);
    EXPECT_EQ(backend.requests().size(), c.backend_requests);
    for (auto* fetched : {&first, &second}) {
      if (c.error.empty()) {
        EXPECT_EQ(fetched->value_or("<error>"), "t");
      } else {
        ASSERT_FALSE(*fetched);
        // Only the beginning is compared, since a parse error goes on with the parser's own text.
        EXPECT_EQ(fetched->error().message.substr(0, c.error.size()), c.error);
      }
    }
  }
}

TEST_F(DriveSourceTest, IdsFromRepliesAreQuotedInQueriesAndEncodedInPaths) {
  // This id holds both characters that need a backslash in a query. In the file's path the slash
  // of "a/b" has to become %2F, or it would name another path segment.
  const string folder_id = R"(it's\x)";
  list(folder_id, "", page({{"a/b", "a.txt", string(kPlain)}}));
  serve("a%2Fb", FakeResponse::text("body"));
  ASSERT_EQ(walk(folder_id, "2026-03-01T00:00:00Z"), 1u);
  const auto listings = drive_requests("/drive/v3/files");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(param(listings[0], "q"),
            R"('it\'s\\x' in parents and trashed = false and )"
            R"((mimeType = 'application/vnd.google-apps.folder' or modifiedTime > '2026-03-01T00:00:00Z'))");
  EXPECT_EQ(content_paths(), vector<string>{"/drive/v3/files/a%2Fb"});
}

TEST(DriveDocumentText, HintsExtractionAndTheFallback) {
  // The limit is more than 50, so 50 letters give the placeholder and one more gives the text. The
  // control bytes in front do not count, but they are kept in the result.
  const string fifty(50, 'x');
  const struct {
    string mime_type;
    string name;
    string bytes;
    string text;
  } cases[] = {
      {"text/markdown", "notes", "# Title\n", "# Title\n"},
      {"text/plain", "short", "hi", "hi"},
      {"application/vnd.google-apps.spreadsheet", "Budget", "a,b\n1,2\n", "a,b\n1,2\n"},
      // An upper-case extension still names the kind.
      {"application/octet-stream", "NOTE.TXT", "ok", "ok"},
      {"application/octet-stream", "binary.bin", "\x01\x02" + fifty, "[binary file: binary.bin]"},
      {"application/octet-stream", "binary.bin", "\x01\x02" + fifty + "y", "\x01\x02" + fifty + "y"},
      // Letters of other scripts and digits count; marks and symbols do not.
      {"application/octet-stream", "g.bin",
       "\x01" + string(25, '7') + string(13, ' ') + "\xce\xb1\xce\xb2" + string(24, 'z'),
       "\x01" + string(25, '7') + string(13, ' ') + "\xce\xb1\xce\xb2" + string(24, 'z')},
      {"application/octet-stream", "s.bin", "\x01" + string(50, '$') + "\xff", "[binary file: s.bin]"},
  };
  // "hi" and "ok" are far below 50 letters and still stored, because the limit applies only after
  // extraction has failed. In the g.bin case 25 digits, two Greek letters and 24 Latin ones make
  // 51, with the 13 spaces left out; the 50 dollar signs of s.bin count as nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive_document_text(c.mime_type, c.name, c.bytes), c.text);
  }
}

TEST(DriveMimeTypes, TheNineAcceptedTypesAndTheirExports) {
  EXPECT_EQ(drive_export_type("application/vnd.google-apps.presentation"), "application/pdf");
  EXPECT_EQ(drive_export_type("application/pdf"), std::nullopt);
  for (const char* accepted : {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                               "application/vnd.ms-excel", "text/plain", "text/markdown", "application/pdf"}) {
    EXPECT_TRUE(is_supported_drive_mime_type(accepted)) << accepted;
  }
  // "Text/plain" is refused because the comparison is exact, capitals included. A folder is not a
  // file to fetch: the walk handles that type separately.
  for (const char* refused : {"text/csv", "application/vnd.google-apps.form", "application/vnd.google-apps.folder",
                              "Text/plain", "application/vnd.google-apps.shortcut"}) {
    EXPECT_FALSE(is_supported_drive_mime_type(refused)) << refused;
  }
}

TEST(DriveAddresses, BackendVerbatimAndTheDriveHostChecked) {
  {
    testing::ScopedEnv unset("BACKEND_URL", std::nullopt);
    EXPECT_EQ(backend_base_url(), "http://localhost:4003");
  }
  testing::ScopedEnv slash("BACKEND_URL", "http://127.0.0.1:4999/");
  EXPECT_EQ(backend_base_url(), "http://127.0.0.1:4999/");

  // All trailing slashes go, unlike for the backend address. The last three are refused for
  // different reasons: plain http to a host that is not loopback, a scheme other than http and
  // https even on loopback, and an address without a host.
  const struct {
    std::optional<string> set;
    string base;  // empty: refused
  } cases[] = {
      {std::nullopt, "https://www.googleapis.com"},
      {"https://drive.example//", "https://drive.example"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://drive.example", ""},
      {"ftp://127.0.0.1", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv drive(kDriveUrlVar, c.set);
    auto base = drive_api_base_url();
    EXPECT_EQ(base.value_or(""), c.base) << c.set.value_or("<unset>");
  }
}

// The run's folder step, through the sync run with the built-in Drive source.
class DriveRunTest : public DriveSourceTest {
 protected:
  // Starts from a connector that has already synced fold1 and holds one document, "old", while the
  // backend still names fold1. Whether "old" survives a run shows if the run kept or dropped the
  // earlier documents.
  DriveRunTest() {
    add("g1", "root_path = 'fold1', last_full_sync_at = '2026-03-01 00:00:00'", "gdrive");
    sql("INSERT INTO vault_documents (source, external_id, title, content) VALUES ('connector:g1', 'old', 'o', 'x')");
    folder_reply(FakeResponse::json(R"({"folder":{"id":"fold1"}})"));
  }
  void folder_reply(FakeResponse reply) { backend_.route("GET", "/api/google/drive/sync-folder", std::move(reply)); }
  std::string_view run() {
    return connector_sync::sync_connector(
        app_, pool(), record("g1"),
        connector_sync::ConnectorSources{.nas_smb = {}, .gdrive = connector_sync::sync_drive_connector});
  }
  string listed_query() const {
    auto listings = drive_requests("/drive/v3/files");
    return listings.empty() ? "<none>" : param(listings[0], "q");
  }
  // There is no WHERE clause, so this counts on g1 being the only connector. Without coalesce a
  // missing error would turn the whole joined text into NULL.
  string status() const { return one("SELECT sync_status || ' ' || coalesce(last_sync_error, '-') FROM connectors"); }
  vector<string> event_names() const {
    vector<string> out;
    // Each line begins with {"event":" which is ten characters long, so the name runs from index
    // 10 to the next quote.
    for (auto& line : events_->lines()) out.push_back(line.substr(10, line.find('"', 10) - 10));
    return out;
  }
};

// The stored time "2026-03-01 00:00:00" reaches Drive as "2026-03-01T00:00:00Z". The listing comes
// back empty and "old" stays: a file missing from a filtered listing is merely unchanged, not
// deleted.
TEST_F(DriveRunTest, TheSameFolderKeepsItsDocumentsAndListsOnlyChangedFiles) {
  EXPECT_EQ(run(), "COMPLETE");
  EXPECT_EQ(column("SELECT external_id FROM vault_documents"), vector<string>{"old"});
  EXPECT_EQ(listed_query(),
            "'fold1' in parents and trashed = false and "
            "(mimeType = 'application/vnd.google-apps.folder' or modifiedTime > '2026-03-01T00:00:00Z')");
  EXPECT_EQ(backend_.requests()[0].header("x-kestro-local"), *backend::local_secret(app_));
  EXPECT_EQ(log_count("now syncs folder"), 0u);
}

TEST_F(DriveRunTest, ANewFolderDropsTheOldDocumentsAndIsReadWhole) {
  folder_reply(FakeResponse::json(R"({"folder":{"id":"fold-2_B"}})"));
  EXPECT_EQ(run(), "COMPLETE");
  EXPECT_EQ(column("SELECT external_id FROM vault_documents"), vector<string>{});
  EXPECT_EQ(one("SELECT root_path FROM connectors"), "fold-2_B");
  EXPECT_EQ(log_count("[gdrive] Connector g1 now syncs folder fold-2_B (was fold1)"), 1u);
  // No time filter here: the last sync time belongs to the old folder, and using it would leave
  // out every older file of the new one.
  EXPECT_EQ(listed_query(), "'fold-2_B' in parents and trashed = false");
}

// Dropping the documents and writing the new root_path must stand or fall together. If only the
// documents went, the next run would have nothing stored for a folder it still takes for the old
// one. The run also stops before it asks Drive for anything.
TEST_F(DriveRunTest, AFolderChangeThatCannotBeWrittenChangesNothing) {
  folder_reply(FakeResponse::json(R"({"folder":{"id":"fold2"}})"));
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF root_path ON connectors BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(run(), "INCOMPLETE");
  EXPECT_EQ(status(), "INCOMPLETE refused");
  EXPECT_EQ(column("SELECT external_id FROM vault_documents"), vector<string>{"old"});
  EXPECT_EQ(one("SELECT root_path FROM connectors"), "fold1");
  EXPECT_EQ(drive_requests("/drive/v3/files").size(), 0u);
}

TEST_F(DriveRunTest, FolderRepliesWithoutAUsableIdNameTheRoot) {
  // 200 characters is the longest id accepted, and the second case using it adds one more to fall
  // back to "root". A slash, an empty id and a letter outside ASCII fall back as well.
  const string longest(200, 'a');
  const struct {
    string body;
    string folder;
  } cases[] = {
      {"{}", "root"},
      {R"({"folder":null})", "root"},
      {R"({"folder":{"id":"a/b"}})", "root"},
      {R"({"folder":{"id":""}})", "root"},
      {R"({"folder":{"id":")" + longest + R"(a"}})", "root"},
      {R"({"folder":{"id":"café"}})", "root"},
      {R"({"folder":{"id":")" + longest + R"("}})", longest},
  };
  for (const auto& c : cases) {
    folder_reply(FakeResponse::json(c.body));
    EXPECT_EQ(connector_sync::fetch_drive_folder(app_).value_or("<error>"), c.folder) << c.body;
  }
  // A folder object without any id is a parse error, whereas an absent or null folder means the
  // root.
  folder_reply(FakeResponse::json(R"({"folder":{}})"));
  EXPECT_EQ(connector_sync::fetch_drive_folder(app_).error().message.substr(0, 25), "Sync folder parse error: ");
}

// The folder is asked for before the start event and before any token, so a failure here produces
// the error event alone and leaves the stored documents as they were.
TEST_F(DriveRunTest, AFolderEndpointErrorFailsBeforeTheStartEvent) {
  folder_reply(FakeResponse::json("{}", 404));
  EXPECT_EQ(run(), "INCOMPLETE");
  EXPECT_EQ(status(), "INCOMPLETE Sync folder endpoint error: 404 Not Found");
  EXPECT_EQ(event_names(), vector<string>{"connector-sync-error"});
  EXPECT_EQ(column("SELECT external_id FROM vault_documents"), vector<string>{"old"});
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(DriveRunTest, AnExpiredGrantFailsTheRunForGood) {
  // A listing refused twice, then a backend that answers 409 at once.
  drive_.route("GET", "/drive/v3/files", FakeResponse::json("{}", 401));
  // The first 401 brings a second token and a second listing, and the second 401 ends the run,
  // hence two of each. The status is FAILED rather than INCOMPLETE, which the other errors of this
  // step give.
  EXPECT_EQ(run(), "FAILED");
  EXPECT_EQ(status(), "FAILED GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(event_names(), (vector<string>{"connector-sync-start", "connector-sync-error"}));
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(drive_requests("/drive/v3/files").size(), 2u);

  // Now the token request itself is refused, so the run never gets as far as a listing. The
  // servers keep counting across both runs, which is why the number of listings is still 2.
  backend_.route("GET", "/api/google/drive/token", FakeResponse::json(R"({"error":"GDRIVE_AUTH_EXPIRED"})", 409));
  EXPECT_EQ(run(), "FAILED");
  EXPECT_EQ(status(), "FAILED GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(drive_requests("/drive/v3/files").size(), 2u);
  EXPECT_EQ(events_named("connector-sync-complete"), 0u);
}

}  // namespace
}  // namespace kestro::connector_gdrive
