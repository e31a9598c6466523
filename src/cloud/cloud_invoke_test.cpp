// The cloud session and sign-in commands in the built program, against the
// fake cloud and the real credential store: run under scripts/with-keyring.sh
// (a private session bus with an unlocked keyring). The browser sign-in goes
// through the desktop's default handler, which a private XDG configuration
// points at a stand-in browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <chrono>
#include "base/json/record.h"

#include "cloud/knowledge_patches.h"
#include "identity/credential_entries.h"
#include "platform/credential_store.h"
#include "platform/linux/file_credential_store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::cloud {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using Answer = std::pair<int, std::string>;

// Each invoke starts the program afresh, so whatever one call leaves for the next has passed
// through the keyring or the files below home_. The fixture opens the same keyring itself, to
// prepare entries and to check what the program stored.
class CloudInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::session_keyring(home_.path());
    ASSERT_TRUE(store_);
    // The session's keyring is shared by the whole test run: start signed out.
    identity::delete_session_tokens(*store_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at its assertion, so the store may be null here.
    if (store_) identity::delete_session_tokens(*store_);
  }

  // `kestro_desktop invoke COMMAND ARGS`: exit code and standard output
  // without its last line feed; standard error is kept in err_.
  Answer invoke(const std::string& command, const std::string& args) {
    auto env = testing::private_home_env(home_.path(), std::nullopt);
    // Points the desktop's handler lookup at the private home, where the browser test writes its
    // mimeapps.list.
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    auto run = testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args}, env);
    // output_ gathers both streams of every run, so a later search for a secret covers the whole
    // test, while err_ holds only the latest run.
    output_ += run.out + run.err;
    err_ = run.err;
    std::string out = run.out;
    // Takes off a single line feed, so a stray second one would still show up in the comparison.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {run.exit_code, out};
  }
  void login_answers(FakeResponse response) { cloud_.service().route("POST", "/api/auth/login", response); }
  // A missing token reads as "(none)", which lets a test compare absence as plain text.
  std::string stored(bool is_refresh) {
    auto token = identity::read_session_token(*store_, is_refresh);
    return token ? *token : "(none)";
  }
  // Every file the program wrote below the private home, joined.
  std::string files_text() const { return testing::files_text(home_.path()); }

  testing::TempDir home_;
  testing::FakeCloud cloud_;
  std::unique_ptr<platform::CredentialStore> store_;
  std::string output_;
  std::string err_;
};

TEST_F(CloudInvokeTest, RenewingWithNothingStoredAnswersNull) {
  EXPECT_EQ(invoke("refresh_cloud_session", "{}"), Answer(0, "null"));
  // Without a stored token the answer is settled locally, so the cloud must not have been asked.
  EXPECT_TRUE(cloud_.service().requests().empty());
}

TEST_F(CloudInvokeTest, PasswordSignInStoresTheTokensAndNeverTheAddressOrPassword) {
  const std::string password = "pw-Qz81vXk";
  // The spaces and capitals in the address show that it is neither trimmed nor lowercased on its
  // way to the service and back.
  const std::string args = R"({"email":" A@Example.test ","password":")" + password + "\"}";
  // This reply spells the tokens with underscores and has no email, so the typed address is
  // answered.
  login_answers(FakeResponse::json(R"({"access_token":"acc-snake","refresh_token":"ref-snake"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"(" A@Example.test ")"));
  EXPECT_EQ(stored(false), "acc-snake");
  EXPECT_EQ(stored(true), "ref-snake");

  // With both spellings present the camel-case one wins: "s" must not be stored, and the email of
  // the reply replaces the typed one.
  login_answers(FakeResponse::json(
      R"({"access_token":"s","accessToken":"acc-A","refresh_token":"s","refreshToken":"ref-A","email":"a@x.test"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"("a@x.test")"));
  EXPECT_EQ(stored(false), "acc-A");
  EXPECT_EQ(stored(true), "ref-A");

  // Signed in as B without a refresh token: A's refresh token is gone.
  login_answers(FakeResponse::json(R"({"accessToken":"acc-B","email":"b@x.test"})"));
  EXPECT_EQ(invoke("cloud_login", args), Answer(0, R"("b@x.test")"));
  EXPECT_EQ(stored(false), "acc-B");
  EXPECT_EQ(stored(true), "(none)");

  // A 200 without an access token is a failure despite its refresh token. A 401 gets a fixed
  // message in place of the service's own, while a 403 passes that message on.
  const std::pair<FakeResponse, const char*> failures[] = {
      {FakeResponse::json(R"({"refreshToken":"r","email":"e"})"),
       "Login succeeded but no token was returned. Please try again."},
      {FakeResponse::json(R"({"message":"Account locked"})", 401), "Incorrect email or password."},
      {FakeResponse::json(R"({"message":"m"})", 403), "m"},
  };
  for (const auto& [reply, message] : failures) {
    login_answers(reply);
    EXPECT_EQ(invoke("cloud_login", args), Answer(1, message));
    // A failed sign-in must leave the earlier session alone: B's access token stays, and the "r"
    // of the first reply is not stored.
    EXPECT_EQ(stored(false), "acc-B");
    EXPECT_EQ(stored(true), "(none)");
  }

  const auto sent = cloud_.requests_to("/auth/login");
  // Three successful sign-ins and three failed ones, each sent once without a retry.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(json::parse(sent[0].body).value(),
            json::parse(R"({"email":" A@Example.test ","password":")" + password + "\"}").value());
  const std::string files = files_text();
  // The searches below prove nothing on an empty set of files, so a log has to be there first.
  ASSERT_NE(files.find("kestro_desktop::main"), std::string::npos) << "no log written";
  EXPECT_EQ(files.find(password), std::string::npos);
  EXPECT_EQ(output_.find(password), std::string::npos);
  for (const char* token : {"acc-A", "ref-A", "acc-B"}) EXPECT_EQ(files.find(token), std::string::npos) << token;
}

TEST_F(CloudInvokeTest, BrowserSignInThroughTheDefaultBrowser) {
  // The desktop's http handler is the stand-in browser.
  const fs::path visits = home_ / "visits";
  fs::create_directories(visits);
  fs::create_directories(home_ / "data/applications");
  fs::create_directories(home_ / "config");
  const fs::path browser = testing::test_data_dir().parent_path() / "support" / "stand_in_browser.py";
  std::ofstream(home_ / "data/applications/kestro-stand-in-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=python3 " << browser.string() << " "
      << visits.string() << " %u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(home_ / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kestro-stand-in-browser.desktop\n";

  // The code comes back percent-encoded. The program has to decode it once, so the exchange below
  // must carry "a+b".
  cloud_.set_redirect_ott("a%2Bb");
  // The characters < and & in the address need escaping in the page shown to the user, but not in
  // the JSON answer or on standard error.
  cloud_.service().route(
      "POST", "/api/auth/ott",
      FakeResponse::json(R"({"token":"acc-web","refreshToken":"ref-web","email":"x<y&z@example.test"})"));
  EXPECT_EQ(invoke("start_desktop_login_flow", "{}"), Answer(0, R"({"email":"x<y&z@example.test"})"));

  // The browser finishes on its own, once the program has answered.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(visits / "visit.json"); })) << err_;
  const json::Value visit = json::parse(testing::read_file(visits / "visit.json")).value();
  ASSERT_TRUE(visit["failure"].is_null()) << visit.dump();
  // The port is known only once the program runs, so it is taken from the opened address and then
  // expected in the callback address and the log line.
  const std::string port = std::to_string(testing::desktop_port_of(*visit["opened"].if_string()));
  EXPECT_EQ(*visit["opened"].if_string(), cloud_.site_base() + "/account/login?desktop_port=" + port);
  // Fetched before the callback, so it shows the page that the loopback server gives while the
  // sign-in is still open.
  EXPECT_NE(visit["favicon_page"].if_string()->find("<title>KESTRO · Waiting for sign-in</title>"), std::string::npos);
  EXPECT_EQ(*visit["final_url"].if_string(), "http://127.0.0.1:" + port + "/auth/callback?ott=a%2Bb");
  const std::string page = *visit["final_page"].if_string();
  EXPECT_NE(page.find("<title>KESTRO · Signed in</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("x&lt;y&amp;z@example.test"), std::string::npos) << page;

  const auto exchanges = cloud_.requests_to("/auth/ott");
  // The browser asked the loopback server for more than one page, yet the code was exchanged a
  // single time.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(json::parse(exchanges[0].body).value(), json::parse(R"({"ott":"a+b","client":"desktop"})").value());
  EXPECT_NE(err_.find("[DESKTOP-AUTH] Loopback :" + port + "  — browser opened for sign-in\n"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("[DESKTOP-AUTH] Signed in as x<y&z@example.test\n"), std::string::npos) << err_;
  EXPECT_EQ(stored(false), "acc-web");
  EXPECT_EQ(stored(true), "ref-web");
  EXPECT_EQ(output_.find("acc-web"), std::string::npos);
}

// The account entries of the shared keyring, cleared around each test.
class AccountInvokeTest : public CloudInvokeTest {
 protected:
  void SetUp() override {
    // Comes first because it opens the store that the clearing needs.
    CloudInvokeTest::SetUp();
    clear_account_entries();
  }
  void TearDown() override {
    // Done before the base class removes the tokens. The keyring outlives this test, so a profile
    // or marker left behind would change the answers of later ones.
    if (store_) clear_account_entries();
    CloudInvokeTest::TearDown();
  }
  void clear_account_entries() {
    platform::keychain_delete(*store_, platform::credential_entry::kAccountProfile);
    platform::keychain_delete(*store_, platform::credential_entry::kAccountDeleted);
  }
  // Stores both tokens. The access token is not near its expiry, so account_status goes straight
  // to /auth/me with it.
  void sign_in() {
    ASSERT_TRUE(identity::write_session_token(*store_, access_token_, false));
    ASSERT_TRUE(identity::write_session_token(*store_, "refresh-Kq3", true));
  }
  // The raw text of an entry, with "(none)" for a missing one, as in stored().
  std::string entry(std::string_view name) { return platform::keychain_get(*store_, name).value_or("(none)"); }
  json::Value status() {
    const auto [code, out] = invoke("account_status", "{}");
    EXPECT_EQ(code, 0) << out;
    // Output that is not JSON becomes null, so the caller's comparison fails with a message
    // instead of the test breaking off here.
    return json::parse(out).value_or(json::Value());
  }
  void me_answers(FakeResponse response) { cloud_.service().route("GET", "/api/auth/me", std::move(response)); }
  // Wall-clock milliseconds, the unit of the marker's "at". Tests read it before and after a call
  // and expect the stamp to lie in between.
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Kept as a member so the same text can be expected in the header and searched for in the files.
  const std::string access_token_ = testing::access_token_expiring(4102444800, "acct");
};

TEST_F(AccountInvokeTest, StatusFollowsTheServiceAndKeepsAProfileCopy) {
  EXPECT_EQ(status(), json::parse(R"({"signedIn":false,"sessionExpired":false,"account":null,)"
                                  R"("accountFresh":false,"accountDeleted":null})")
                          .value());
  // Signed out, the status is put together from the store alone.
  EXPECT_TRUE(cloud_.service().requests().empty());

  sign_in();
  const std::string profile = R"({"email":"me@x.test","plan":"pro"})";
  me_answers(FakeResponse::json(profile));
  EXPECT_EQ(status(), json::parse(R"({"signedIn":true,"sessionExpired":false,"account":)" + profile +
                                  R"(,"accountFresh":true,"accountDeleted":null})")
                          .value());
  // Compared as parsed JSON, since the entry holds the program's own rendering of the profile and
  // not the bytes of the reply.
  EXPECT_EQ(json::parse(entry("account-profile")).value(), json::parse(profile).value());
  EXPECT_EQ(cloud_.requests_to("/auth/me").at(0).header("authorization"), "Bearer " + access_token_);

  {
    // The service cannot be reached: the cached copy, not fresh.
    testing::ScopedEnv down("VITE_API_URL", "http://127.0.0.1:9/api");
    EXPECT_EQ(status(), json::parse(R"({"signedIn":true,"sessionExpired":false,"account":)" + profile +
                                    R"(,"accountFresh":false,"accountDeleted":null})")
                            .value());
  }
  // The body is not JSON and so has no error code, which makes this an expired session and not a
  // deleted account.
  me_answers(FakeResponse::text("no", 401));
  EXPECT_EQ(status(), json::parse(R"({"signedIn":true,"sessionExpired":true,"account":)" + profile +
                                  R"(,"accountFresh":false,"accountDeleted":null})")
                          .value());
  // Expiry alone must not sign the user out.
  EXPECT_EQ(stored(false), access_token_);

  const std::string files = files_text();
  ASSERT_NE(files.find("kestro_desktop::main"), std::string::npos) << "no log written";
  // "plan" is a key of the profile, so finding it would mean that profile text had reached a file
  // in some form.
  for (const char* secret : {"refresh-Kq3", "plan", "me@x.test"}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(files.find(access_token_), std::string::npos);
}

TEST_F(AccountInvokeTest, ADeletedAccountDropsTheSessionAndLeavesAMarker) {
  sign_in();
  // This first round caches the profile, from which the marker takes its address once the account
  // is reported deleted.
  me_answers(FakeResponse::json(R"({"email":"gone@x.test"})"));
  ASSERT_TRUE(status()["accountFresh"] == json::Value(true));

  me_answers(FakeResponse::json(R"({"error":{"code":"ACCOUNT_PENDING_DELETION","purgeAfter":99}})", 401));
  // The time cannot be predicted, so it is bracketed: "at" has to lie between the two readings,
  // and the full comparison below then uses the value found.
  std::int64_t before = now_ms();
  json::Value answer = status();
  std::int64_t after = now_ms();
  const json::Value* marker = answer.find("accountDeleted");
  ASSERT_TRUE(marker != nullptr && marker->is_object()) << answer.dump();
  const std::int64_t at = (*marker)["at"].as_i64().value_or(0);
  EXPECT_TRUE(at >= before && at <= after) << at;
  // pendingUntil is the purgeAfter of the reply, passed on unchanged.
  EXPECT_EQ(answer, json::parse(R"({"signedIn":false,"sessionExpired":false,"account":null,"accountFresh":false,)"
                                R"("accountDeleted":{"email":"gone@x.test","at":)" +
                                std::to_string(at) + R"(,"pendingUntil":99}})")
                        .value());
  EXPECT_EQ(stored(false), "(none)");
  EXPECT_EQ(stored(true), "(none)");
  // The cached profile is gone, so from here on the marker is the only entry that still knows the
  // address.
  EXPECT_EQ(entry("account-profile"), "(none)");

  // Signed in again with an expired token whose renewal is refused: the
  // marker keeps the address it knew.
  ASSERT_TRUE(identity::write_session_token(*store_, testing::access_token_expiring(1000, "old"), false));
  ASSERT_TRUE(identity::write_session_token(*store_, "refresh-Kq3", true));
  cloud_.service().route("POST", "/api/auth/desktop-refresh",
                         FakeResponse::json(R"({"error":{"code":"ACCOUNT_NOT_FOUND"}})", 401));
  before = now_ms();
  answer = status();
  after = now_ms();
  const std::int64_t at2 = answer["accountDeleted"]["at"].as_i64().value_or(0);
  EXPECT_TRUE(at2 >= before && at2 <= after) << answer.dump();
  // The address can only have come from the previous marker. The new one replaces it, so the 99
  // gives way to null: this account is gone, not pending.
  EXPECT_EQ(answer["accountDeleted"],
            json::parse(R"({"email":"gone@x.test","at":)" + std::to_string(at2) + R"(,"pendingUntil":null})").value());
  EXPECT_EQ(answer["signedIn"], json::Value(false));
  EXPECT_EQ(stored(false), "(none)");

  // Fills the token and profile entries, with the marker still there from the step above, so that
  // each "(none)" after the sign-out shows a real removal.
  sign_in();
  ASSERT_TRUE(platform::keychain_set(*store_, platform::credential_entry::kAccountProfile, "{}"));
  ASSERT_TRUE(entry("account-deleted") != "(none)");
  EXPECT_EQ(invoke("account_sign_out", "{}"), Answer(0, "{}"));
  EXPECT_EQ(stored(false), "(none)");
  EXPECT_EQ(stored(true), "(none)");
  EXPECT_EQ(entry("account-profile"), "(none)");
  EXPECT_EQ(entry("account-deleted"), "(none)");
  EXPECT_NE(files_text().find("[account] signed out"), std::string::npos);
}

// A start with a signed-in session fetches the patches; the same list on
// demand. The build's key must be the test key (configure with
// -DKESTRO_PATCH_SIGNING_KEY= the contents of
// tests/data/knowledge_patches/signing_key.pub.hex).
TEST(KnowledgePatchInvokeTest, SignedPatchesAreTakenInAtStartAndOnDemandAndBareListsAreNot) {
  if (std::string_view(KESTRO_PATCH_SIGNING_KEY) != testing::test_patch_key_hex()) {
    GTEST_SKIP() << "the build's patch-signing key is not the test key";
  }
  testing::FakeCloud cloud;
  // The list as it is stored and signed: keys in order and no spaces. The reply carries the same
  // list as {"b":1, "a":"x"} with extra spaces, so the signature only holds if the program brings
  // the list into this form before checking it.
  const std::string stored = R"([{"a":"x","b":1},"two",3])";
  cloud.service().route("GET", "/api/knowledge/patches",
                        FakeResponse::json(R"({"patches":[ {"b":1, "a":"x"}, "two", 3 ],"sig":")" +
                                           testing::sign_patch_digest(stored) + "\"}"));
  auto home = std::make_shared<testing::TempDir>();
  {
    // The token has to be in place before the program starts, because the first sync happens at
    // startup. Here it goes into the file store of the program's data directory and not into the
    // session keyring.
    const fs::path app_dir = home->path() / "data" / "com.kestro.desktop";
    fs::create_directories(app_dir);
    platform::FileCredentialStore store(app_dir);
    ASSERT_TRUE(identity::write_session_token(store, testing::access_token_expiring(4102444800), false));
  }
  testing::ServeOptions options;
  // The program shares ownership of the home, so the directory lasts as long as either of them
  // uses it.
  options.home = home;
  options.env["VITE_API_URL"] = cloud.api_base();
  testing::ServedProgram program(options);
  ASSERT_TRUE(program.serving());
  // The startup sync has no caller to answer to, so its log line is what tells the test that the
  // patches are in.
  EXPECT_TRUE(program.wait_for_log("[cloud] Knowledge patches synced on startup: 3 patches")) << program.log_text();
  EXPECT_EQ(program.invoke("knowledge_patch_list", "{}").out, stored);

  // The answer is the number of patches in the list, not the patches themselves.
  EXPECT_EQ(program.invoke("knowledge_patch_sync", "{}").out, "3");
  // A bare list has no signature to check. It is refused even though it is empty, and the last
  // check shows that the patches stored earlier were not cleared by it.
  cloud.service().route("GET", "/api/knowledge/patches", FakeResponse::json("[]"));
  const auto refused = program.invoke("knowledge_patch_sync", "{}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, kPatchesNotSigned);
  EXPECT_EQ(program.invoke("knowledge_patch_list", "{}").out, stored);
  EXPECT_TRUE(program.wait_for_log("[cloud] Knowledge patches received without signature envelope"));
}

}  // namespace
}  // namespace kestro::cloud
