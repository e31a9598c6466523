/*
 * Checks the rendered sign-in pages as text, then runs the whole flow against a fake account site
 * and service. The blocking flow runs on a thread of its own, so the test thread can play the
 * browser's part or move the manual clock, and its outcome comes back through a future. What the
 * flow did is then read from the pages the browser got, the in-memory credential store and the
 * requests the fake cloud recorded. The flow borrows the fixture and the test's opener, so both
 * have to outlive its future.
 */
#include "cloud/desktop_login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "base/json/record.h"
#include "base/progress.h"
#include "identity/credential_entries.h"
#include "net/http_server.h"
#include "platform/fake/fake_shell_services.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/raw_http_client.h"

namespace kestro::cloud {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The stream was written through the same FILE*, and C wants a flush or a repositioning between
// output and input, so both happen before the first read. fread returns 0 at the end of the file
// or on an error, and either ends the loop.
std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST(SignInPage, EscapingHostsAndTheDocument) {
  // The input already holds "&lt;" and must come out as "&amp;lt;". Replacing "&" first gives
  // that; replacing it last would also escape the ampersands of the new entities, turning "<" into
  // "&amp;lt;". The single quote stays as it is.
  EXPECT_EQ(html_escape(R"(a&lt;<b>"c"')"), "a&amp;lt;&lt;b&gt;&quot;c&quot;'");
  // User info, port, path and query fall away, while an IPv6 host keeps its brackets. The last two
  // bases have no host to extract and come back whole.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://account.kestro.example/sub/", "account.kestro.example"},
      {"http://127.0.0.1:4321", "127.0.0.1"},
      {"https://user:pw@site.test:8443/x?y", "site.test"},
      {"http://[::1]:80/", "[::1]"},
      {"no scheme here", "no scheme here"},
      {"https://", "https://"},
  };
  for (const auto& [base, host] : hosts) EXPECT_EQ(account_site_host(base), host) << base;

  const std::string waiting = render_sign_in_page({SignInPage::State::kWaiting, "site.test"});
  // rfind with position 0 can only match at the very start, so nothing, not even a space, may
  // stand before the doctype.
  EXPECT_EQ(waiting.rfind("<!doctype html>", 0), 0u);
  EXPECT_TRUE(contains(waiting, "<html lang=\"en\">"));
  EXPECT_TRUE(contains(waiting, "<title>KESTRO · Waiting for sign-in</title>"));
  EXPECT_TRUE(contains(waiting, "Finish signing in on site.test, then return to KESTRO."));
  EXPECT_TRUE(contains(waiting, "background:#60a5fa1a;border:1px solid #60a5fa4d"));
  EXPECT_TRUE(contains(waiting, "d=\"M12 7v5l3 2\""));
  EXPECT_FALSE(contains(waiting, "<script"));
  EXPECT_FALSE(contains(waiting, "src="));

  // The address comes from the service's reply, so it has to be escaped inside the markup: "x<y&z"
  // becomes "x&lt;y&amp;z".
  const std::string signed_in = render_sign_in_page({SignInPage::State::kSignedIn, "x<y&z@example.test"});
  EXPECT_TRUE(contains(signed_in, "<title>KESTRO · Signed in</title>"));
  EXPECT_TRUE(contains(signed_in,
                       "KESTRO is now signed in as <strong>x&lt;y&amp;z@example.test</strong>. You can "
                       "close this tab and return to the app."));
  // An empty address selects another sentence; otherwise the page would show an empty <strong>
  // element.
  EXPECT_TRUE(contains(render_sign_in_page({SignInPage::State::kSignedIn, ""}),
                       "<p>KESTRO is ready. You can close this tab and return to the app.</p>"));
  const std::string failed = render_sign_in_page({SignInPage::State::kFailed, "Bad <link>."});
  EXPECT_TRUE(contains(failed, "<title>KESTRO · Sign-in didn't finish</title>"));
  EXPECT_TRUE(contains(failed, "Bad &lt;link&gt;. KESTRO is still signed out."));
  EXPECT_TRUE(contains(failed, "stroke=\"#f87171\""));
}

// The flow on a manual clock against the fake cloud and site; the
// credential store is in memory.
class DesktopLoginTest : public ::testing::Test {
 protected:
  // std::launch::async matters: a deferred task would not run before get(), and a test that waits
  // for the browser's visit first would hang. The future's destructor waits for the flow, so a
  // future declared after its opener ends the flow before the opener goes away. `bind` is copied
  // into the task, `opener` is only referenced.
  std::future<Result<std::string>> start(platform::UriLauncher& opener, ListenerBind bind = {}) {
    return std::async(std::launch::async, [this, &opener, bind] {
      return start_desktop_login_flow(DesktopLogin{runtime_, store_, opener, bind});
    });
  }
  // Call it before start(): once the browser returns, the flow may ask for the exchange at any
  // moment.
  void exchange_answers(FakeResponse response) { cloud_.service().route("POST", "/api/auth/ott", response); }
  std::string stored(bool is_refresh) {
    auto token = identity::read_session_token(store_, is_refresh);
    return token ? *token : "(none)";
  }
  // Folds success and error into one string, so that a single comparison checks both which one
  // came and its text. A sign-in without an address reads "email=".
  static std::string text_of(const Result<std::string>& r) { return r ? "email=" + *r : "ERR: " + r.error().message; }

  // Declared before the runtime, which keeps a pointer to it as its scheduler; members are
  // destroyed in reverse order, so the runtime goes first. Time-outs pass only when a test
  // advances this clock.
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .scheduler = &clock_}};
  testing::FakeCloud cloud_;
  platform::MemoryCredentialStore store_;
};

TEST_F(DesktopLoginTest, TheBrowserWaitsThenComesBackWithTheTokenAndTheAccountIsSignedIn) {
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  progress::StreamScope streams(lines, lines);
  // "%2B" is an encoded plus sign. The callback address carries it unchanged, and the exchange
  // below must send the decoded "a+b"; a token passed on without decoding would arrive as "a%2Bb".
  cloud_.set_redirect_ott("a%2Bb");
  exchange_answers(FakeResponse::json(R"({"token":"acc-1","refreshToken":"ref-1","email":"x<y&z@example.test"})"));
  testing::StandInBrowser browser;
  auto flow = start(browser);
  const auto visit = browser.first_visit();
  // get() waits for the flow's end, so the store, the recorded requests and the printed lines are
  // settled when they are checked below.
  EXPECT_EQ(text_of(flow.get()), "email=x<y&z@example.test");

  EXPECT_EQ(visit.failure, "");
  const int port = testing::desktop_port_of(visit.opened);
  EXPECT_EQ(visit.opened, cloud_.site_base() + "/account/login?desktop_port=" + std::to_string(port));
  // A request without "ott" is answered with the waiting page and does not use up the listener:
  // the callback that follows still signs in.
  EXPECT_TRUE(contains(visit.favicon_page, "<title>KESTRO · Waiting for sign-in</title>"));
  EXPECT_TRUE(contains(visit.favicon_page, "Finish signing in on 127.0.0.1, then return to KESTRO."));
  EXPECT_EQ(visit.final_url, "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?ott=a%2Bb");
  EXPECT_TRUE(contains(visit.final_page, "<title>KESTRO · Signed in</title>"));
  EXPECT_TRUE(contains(visit.final_page, "<strong>x&lt;y&amp;z@example.test</strong>"));

  const auto exchanges = cloud_.requests_to("/auth/ott");
  ASSERT_EQ(exchanges.size(), 1u);
  // Both sides are parsed, so member order and spacing in the request do not matter.
  EXPECT_EQ(json::parse(exchanges[0].body).value(), json::parse(R"({"ott":"a+b","client":"desktop"})").value());
  EXPECT_EQ(stored(false), "acc-1");
  EXPECT_EQ(stored(true), "ref-1");

  const std::string printed = read_all(lines);
  // One search string spans both lines, so nothing may be printed between them. The address
  // appears unescaped here, unlike on the page.
  EXPECT_TRUE(contains(printed, "[DESKTOP-AUTH] Loopback :" + std::to_string(port) +
                                    "  — browser opened for sign-in\n[DESKTOP-AUTH] Signed in as x<y&z@example.test\n"))
      << printed;
  EXPECT_FALSE(contains(printed, "acc-1"));
  std::fclose(lines);
  // The listener ended with its one answer.
  EXPECT_EQ(testing::connect_loopback(port), -1);
}

TEST_F(DesktopLoginTest, WhatTheExchangeAnswersIsShownOnThePageAndReturned) {
  struct Case {
    const char* what;
    FakeResponse reply;
    std::string answer;
    std::string page;
  };
  // The 410 reply carries a token on purpose: the status decides first, and the token must not be
  // stored. In the last case the e-mail is a number, which counts as no address and does not fail
  // the sign-in.
  const Case cases[] = {
      {"410", FakeResponse::json(R"({"token":"t"})", 410),
       "ERR: The sign-in link expired or was already used. Return to KESTRO and try again.",
       "The sign-in link expired or was already used. Return to KESTRO and try again. KESTRO is still signed out."},
      {"401", FakeResponse::json("{}", 401),
       "ERR: The sign-in link expired or was already used. Return to KESTRO and try again.",
       "The sign-in link expired or was already used."},
      {"no token", FakeResponse::json(R"({"email":"e@x.test"})"), "ERR: No token in the response from 127.0.0.1.",
       "No token in the response from 127.0.0.1. KESTRO is still signed out."},
      {"not JSON", FakeResponse::text("<html>"), "ERR: Unexpected response from 127.0.0.1.",
       "Unexpected response from 127.0.0.1. KESTRO is still signed out."},
      {"no e-mail", FakeResponse::json(R"({"token":"t","email":7})"),
       "email=", "KESTRO is ready. You can close this tab and return to the app."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one store, so a token left by one would spoil the "(none)" check of the
    // next.
    identity::delete_session_tokens(store_);
    exchange_answers(c.reply);
    testing::StandInBrowser browser;
    auto flow = start(browser);
    const auto visit = browser.first_visit();
    EXPECT_EQ(text_of(flow.get()), c.answer);
    EXPECT_TRUE(contains(visit.final_page, c.page)) << visit.final_page;
    EXPECT_EQ(stored(false), c.answer == "email=" ? "t" : "(none)");
  }

  // Only the service address is moved to one that refuses connections. The account site still
  // answers, so the browser comes back with a token and it is the exchange that fails.
  testing::ScopedEnv away("VITE_API_URL", testing::refused_url("/api"));
  testing::StandInBrowser browser;
  auto flow = start(browser);
  EXPECT_EQ(text_of(flow.get()), "ERR: KESTRO could not reach 127.0.0.1 to finish signing in.");
  EXPECT_TRUE(contains(browser.first_visit().final_page, "KESTRO could not reach 127.0.0.1 to finish signing in."));
}

TEST_F(DesktopLoginTest, ARefreshTokenThatCannotBeStoredFailsAndLeavesNoneBehind) {
  ASSERT_TRUE(identity::write_session_token(store_, "earlier-refresh", true));
  // Only writes of the refresh entry fail. The access token "acc-2" stays stored although the flow
  // reports an error, and the earlier refresh token must be gone, or it would sit beside an access
  // token of another sign-in.
  store_.fail_entry(platform::MemoryCredentialStore::Operation::kWrite, "refresh-token",
                    platform::platform_failure("locked"));
  exchange_answers(FakeResponse::json(R"({"token":"acc-2","refreshToken":"ref-2"})"));
  testing::StandInBrowser browser;
  auto flow = start(browser);
  EXPECT_EQ(text_of(flow.get()), "ERR: Could not save credentials on this computer. Please try again.");
  EXPECT_EQ(stored(false), "acc-2");
  EXPECT_EQ(stored(true), "(none)");

  // A reply without a refresh token does not leave the earlier one either.
  store_.clear_failures();
  // Puts an earlier token back, since the first half removed it; without one, "(none)" at the end
  // would prove nothing.
  ASSERT_TRUE(identity::write_session_token(store_, "earlier-refresh", true));
  exchange_answers(FakeResponse::json(R"({"token":"acc-3"})"));
  testing::StandInBrowser again;
  auto second = start(again);
  EXPECT_EQ(text_of(second.get()), "email=");
  EXPECT_EQ(stored(false), "acc-3");
  EXPECT_EQ(stored(true), "(none)");
}

TEST_F(DesktopLoginTest, NoCallbackWithinFiveMinutesTimesOutAndClosesTheListener) {
  platform::FakeUriLauncher opener;
  auto flow = start(opener);
  // The timer must be pending before the clock moves. If the clock advanced first, the wait would
  // start from the later time, the 300 seconds below would not reach its end, and get() would
  // block.
  ASSERT_TRUE(testing::eventually([&] { return !opener.opened().empty() && clock_.pending_timers() == 1; }));
  const int port = testing::desktop_port_of(opener.opened().at(0));
  // Checks the limit from both sides: at 299 seconds the flow is still waiting, and one more
  // second ends it.
  clock_.advance(kCallbackWait - 1s);
  EXPECT_EQ(flow.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(text_of(flow.get()), "ERR: AUTH_TIMEOUT");
  EXPECT_EQ(testing::connect_loopback(port), -1);
  EXPECT_TRUE(cloud_.requests_to("/auth/ott").empty());
}

TEST_F(DesktopLoginTest, AListenerThatCannotBeBoundOrThatEndsUnanswered) {
  platform::FakeUriLauncher opener;
  // The bind error comes back word for word, and no browser is opened, because binding comes
  // before opening.
  auto refused = start(
      opener, [](Runtime&) -> Result<std::unique_ptr<net::HttpServer>> { return fail("Address already in use"); });
  EXPECT_EQ(text_of(refused.get()), "ERR: Address already in use");
  EXPECT_TRUE(opener.opened().empty());

  // Hands the flow a listener that is already closed, so no callback can arrive. The manual clock
  // is not advanced, so the answer cannot be a time-out. A failed bind skips close() and passes
  // its error on.
  auto closed = start(opener, [](Runtime& runtime) {
    auto server = net::HttpServer::bind(runtime, "127.0.0.1", 0);
    if (server) (*server)->close();
    return server;
  });
  EXPECT_EQ(text_of(closed.get()), "ERR: AUTH_CANCELLED");
}

}  // namespace
}  // namespace kestro::cloud
