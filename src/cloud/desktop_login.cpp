/*
 * Signs the desktop app in through the browser. The flow binds a loopback listener, opens the
 * account site with the listener's port in the address, and waits while a second thread serves
 * requests. The first request with an "ott" is handed to the flow, which trades it for session
 * tokens, stores them, and sends the outcome back so the listener can answer the browser with a
 * matching page. Two channels carry this exchange, one for the token and one for the outcome, and
 * closing or timing out the first ends the wait. The listener thread is joined before the flow
 * returns.
 */
#include "cloud/desktop_login.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json/record.h"
#include "base/progress.h"
#include "cloud/cloud_login.h"
#include "cloud/cloud_session.h"
#include "identity/credential_entries.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/uri_launcher.h"

#ifndef KESTRO_ACCOUNT_SITE_URL
// Used when the build does not define its own value; the environment variables read in
// account_site_base take precedence over either.
#define KESTRO_ACCOUNT_SITE_URL "https://account.kestro.invalid"
#endif

namespace kestro::cloud {
namespace {

constexpr std::string_view kPageType = "text/html; charset=utf-8";

// What the flow tells the listener: the e-mail address, or the message.
using Outcome = Result<std::string>;

// The listener's handover to the flow: the token and where the outcome goes.
struct Handoff {
  std::string ott;
  Channel<Outcome> reply;
};

// The sending end of the one-shot handover, shared by flow and listener;
// whoever takes it out owns it.
class HandoffSlot {
 public:
  explicit HandoffSlot(Channel<Handoff> sender) : sender_(std::move(sender)) {}
  // Empties the slot under the lock, so of several calls the first gets the sender and later ones
  // get nullopt. That is what lets a single token through, and what lets the listener see at its
  // end whether the sender was used.
  std::optional<Channel<Handoff>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sender_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Channel<Handoff>> sender_;
};

// The first "ott" of the target's query, decoded as a form; nullopt when
// there is none or the target is not a path.
std::optional<std::string> ott_of(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  // Plus signs become spaces before percent decoding. In the other order an encoded plus, "%2B",
  // would decode to "+" and then be turned into a space.
  const auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return percent_decode(spaced, PercentDecoded::kValidUtf8);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same query
    // again and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != "ott") continue;
    // A bare "ott" without "=" gives an empty string, not nullopt, so the request still counts as
    // the callback.
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The status is 200 for the failure page too, as the page itself carries the result. `last` tells
// the server whether to end after this answer.
net::ServerResponse page_answer(const SignInPage& page, bool last) {
  return net::ServerResponse{
      .status = 200, .content_type = std::string(kPageType), .body = render_sign_in_page(page), .last = last};
}

// Waits on `channel` until an item comes, it closes, or `limit` passes on
// the scheduler's clock. `timed_out` tells the last two apart.
template <class T>
std::optional<T> receive_within(const Channel<T>& channel, Scheduler& scheduler, Duration limit, bool* timed_out) {
  // Shared with the timer's callback, which holds its own copies of the flag and the channel and
  // so does not depend on this call's locals.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the close, so a receive woken by the close already sees it. An item may
  // arrive just as the timer fires, leaving both an item and a true flag; callers must look at the
  // item first. After a timeout the channel stays closed.
  const TimerId timer = scheduler.call_after(limit, [channel, expired] {
    *expired = true;
    channel.close();
  });
  std::optional<T> item = channel.receive();
  scheduler.cancel(timer);
  if (timed_out != nullptr) *timed_out = *expired;
  return item;
}

// The listener's thread: answers requests without "ott" with the waiting
// page, hands the first "ott" to the flow and answers that request with the
// outcome's page, then ends. A listener that fails ends it too; the handover
// is then closed unsent, which the flow reports as cancelled.
void serve_sign_in_callback(net::HttpServer& listener, HandoffSlot& slot, Scheduler& scheduler,
                            const std::string& host) {
  listener.serve([&](const net::ServerRequest& request) {
    const auto ott = ott_of(request.target);
    // A browser may ask for other things, such as an icon, before the callback comes. These must
    // not use up the handover or end the listener.
    if (!ott) return page_answer(SignInPage{SignInPage::State::kWaiting, host}, false);
    Channel<Outcome> reply;
    bool handed = false;
    // The handover fails if the slot is already empty or the flow has closed its end. The wait for
    // an outcome is then skipped, since nobody would send one.
    if (auto sender = slot.take()) handed = sender->send(Handoff{*ott, reply});
    std::optional<Outcome> outcome;
    if (handed) outcome = receive_within(reply, scheduler, kOutcomeWait, nullptr);
    // The outer optional is empty when no outcome came, through a failed handover or the limit of
    // kOutcomeWait. The check on the inner Result below covers a sign-in that did report back, but
    // with an error.
    if (!outcome) return page_answer(SignInPage{SignInPage::State::kFailed, std::string(kSignInUnfinished)}, true);
    if (!*outcome) return page_answer(SignInPage{SignInPage::State::kFailed, outcome->error().message}, true);
    return page_answer(SignInPage{SignInPage::State::kSignedIn, **outcome}, true);
  });
  // If the sender is still here, no token was handed over, and closing it wakes the flow at once
  // instead of leaving it until its time limit. After a handover the slot is empty and this does
  // nothing.
  if (auto unsent = slot.take()) unsent->close();
}

// Building the body as a JSON value escapes quotes and backslashes in the token, which comes from
// the request's query.
std::string exchange_body(std::string_view ott) {
  json::Object body;
  body.insert_or_assign("ott", json::Value(ott));
  body.insert_or_assign("client", json::Value("desktop"));
  return json::Value(std::move(body)).dump();
}

// Trades the one-time token for the session tokens and stores them.
Outcome exchange_ott(const DesktopLogin& login, std::string_view ott, const std::string& host) {
  // Trailing slashes are dropped so that the path appended below doesn't start with a double one:
  // "x/api//" becomes "x/api".
  std::string api = cloud_api_base_url();
  while (!api.empty() && api.back() == '/') api.pop_back();
  net::HttpClient client(net::HttpClientOptions{.scheduler = &login.runtime.scheduler()});
  auto reply = client.fetch(net::post_json(api + "/auth/ott", exchange_body(ott), kCloudRequestTimeout));
  if (!reply) return fail("KESTRO could not reach " + host + " to finish signing in.");
  // Any reply without a success status gets the same expired-link message; its body is not read.
  if (!reply->success()) return fail(std::string(kLinkExpired));
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail("Unexpected response from " + host + ".");
  const auto* token = (*parsed)["token"].if_string();
  if (token == nullptr) return fail("No token in the response from " + host + ".");
  // The access token is stored first, so a failure on the refresh token below returns an error
  // with the access token already written.
  if (!identity::write_session_token(login.store, *token, false)) return fail(std::string(kCredentialsNotSaved));
  // A refresh token that is missing or not a string is passed on as nullopt and is not an error
  // here.
  std::optional<std::string> refresh;
  if (const auto* text = (*parsed)["refreshToken"].if_string()) refresh = *text;
  if (!store_sign_in_refresh_token(login.store, refresh)) return fail(std::string(kCredentialsNotSaved));
  const auto* email = (*parsed)["email"].if_string();
  // A missing e-mail does not fail the sign-in. The empty string is a success, and page_text then
  // leaves the name out.
  return email != nullptr ? *email : std::string();
}

// The page's pieces by state: title, colour, icon path data.
struct PageLook {
  std::string_view title;
  std::string_view colour;
  std::string_view icon;
};

PageLook look_of(SignInPage::State state) {
  switch (state) {
    case SignInPage::State::kWaiting:
      return {"Waiting for sign-in", "#60a5fa", "M12 7v5l3 2"};
    case SignInPage::State::kSignedIn:
      return {"Signed in", "#4ade80", "M5 12.5l4.5 4.5L19 7.5"};
    case SignInPage::State::kFailed:
      break;
  }
  // The failed state leaves the switch and lands here, as would a state added later without a case
  // of its own.
  return {"Sign-in didn't finish", "#f87171", "M12 7.5v5.5M12 16.5v.01"};
}

std::string page_text(const SignInPage& page) {
  switch (page.state) {
    case SignInPage::State::kWaiting:
      return "Finish signing in on " + page.detail + ", then return to KESTRO.";
    case SignInPage::State::kSignedIn:
      if (page.detail.empty()) return "KESTRO is ready. You can close this tab and return to the app.";
      // The e-mail is placed between tags, so it is escaped first: "a<b" appears as "a&lt;b" in
      // the markup.
      return "KESTRO is now signed in as <strong>" + html_escape(page.detail) +
             "</strong>. You can close this tab and return to the app.";
    case SignInPage::State::kFailed:
      break;
  }
  return html_escape(page.detail) + " KESTRO is still signed out.";
}

// Kept outside the format string and passed as an argument, because fmt would read the braces of
// the CSS as replacement fields. With the style and icons inside the page, it needs nothing more
// from the listener, which may have ended by the time it is drawn.
constexpr std::string_view kPageStyle =
    "html,body{margin:0;height:100%}"
    "body{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;"
    "box-sizing:border-box;background:radial-gradient(ellipse at top, #0d1b3a 0%, #050b18 60%);color:#e2e8f0;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    "main{width:100%;max-width:420px;padding:40px 32px;border-radius:32px;text-align:center;"
    "background:rgba(255,255,255,.03);border:1px solid rgba(255,255,255,.08);"
    "box-shadow:0 25px 50px -12px rgba(0,0,0,.5);box-sizing:border-box}"
    ".brand{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px}"
    ".mark{width:36px;height:36px;border-radius:10px;background:#2563eb;"
    "box-shadow:0 10px 15px -3px rgba(37,99,235,.25);display:flex;align-items:center;justify-content:center}"
    ".word{font-weight:900;font-style:italic;letter-spacing:-.05em;font-size:20px;color:#fff;"
    "text-transform:uppercase}"
    ".status{width:56px;height:56px;border-radius:18px;margin:0 auto 18px;display:flex;align-items:center;"
    "justify-content:center}"
    "h1{font-size:22px;font-weight:900;letter-spacing:-.03em;color:#fff;margin:0 0 10px}"
    "p{font-size:14px;line-height:1.6;color:#94a3b8;margin:0}"
    "p strong{color:#e2e8f0}";

}  // namespace

// KESTRO_SITE_URL wins over VITE_SITE_URL. A variable that is set but empty counts as set and
// gives an empty base.
std::string account_site_base() {
  for (const char* name : {"KESTRO_SITE_URL", "VITE_SITE_URL"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return KESTRO_ACCOUNT_SITE_URL;
}

std::string account_site_host(std::string_view base) {
  const std::size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::string(base);
  std::string_view authority = base.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed host has colons of its own, so it is cut after the bracket and not at the first
  // colon: "[a:b]:80" gives "[a:b]".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host.empty() ? std::string(base) : std::string(host);
}

std::string html_escape(std::string_view text) {
  std::string out(text);
  // The ampersand must come first. Later steps insert ampersands, and escaping those afterwards
  // would turn "&lt;" into "&amp;lt;".
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}};
  for (const auto& [from, to] : steps) {
    std::string next;
    std::size_t start = 0;
    // The search resumes behind the match in the old text, so inserted text is not scanned again.
    // For "a<b" the match is at 1, "a&lt;" is written, start becomes 2, and the append after the
    // loop adds "b".
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, start)) {
      next.append(out, start, at - start).append(to);
      start = at + from.size();
    }
    next.append(out, start);
    out = std::move(next);
  }
  return out;
}

std::string render_sign_in_page(const SignInPage& page) {
  const PageLook look = look_of(page.state);
  // The colour must be a six-digit hex value, because two more digits are appended as opacity: 1a
  // is 26 of 255, about 10%, for the fill, and 4d is 77 of 255, about 30%, for the border. The
  // text argument goes in as markup, so page_text has to return HTML.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<title>KESTRO · {title}</title>\n<style>{style}</style>\n</head>\n<body>\n<main>\n"
      "<div class=\"brand\"><div class=\"mark\"><svg width=\"20\" height=\"20\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"#fff\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
      "<path d=\"M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z\"/></svg></div>"
      "<span class=\"word\">Kestro</span></div>\n"
      "<div class=\"status\" style=\"background:{colour}1a;border:1px solid {colour}4d\">"
      "<svg width=\"28\" height=\"28\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"{colour}\" stroke-width=\"2.5\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"{icon}\"/></svg></div>\n"
      "<h1>{title}</h1>\n<p>{text}</p>\n</main>\n</body>\n</html>\n",
      fmt::arg("title", look.title), fmt::arg("style", kPageStyle), fmt::arg("colour", look.colour),
      fmt::arg("icon", look.icon), fmt::arg("text", page_text(page)));
}

Result<std::string> start_desktop_login_flow(const DesktopLogin& login) {
  Channel<Handoff> handoff;
  auto slot = std::make_shared<HandoffSlot>(handoff);
  // Port 0 lets the system pick a free port. Binding comes before the browser opens, since the
  // address needs the real port and the callback needs a listener there.
  auto bound = login.bind ? login.bind(login.runtime) : net::HttpServer::bind(login.runtime, "127.0.0.1", 0);
  if (!bound) return fail(std::move(bound).error());
  std::shared_ptr<net::HttpServer> listener = std::move(*bound);
  const std::uint16_t port = listener->port();

  const std::string base = account_site_base();
  const std::string host = account_site_host(base);
  // A browser that does not open leaves the user the address on the page.
  (void)login.opener.open(base + "/account/login?desktop_port=" + std::to_string(port));
  progress::line(kDesktopAuthTarget, fmt::format("[DESKTOP-AUTH] Loopback :{}  — browser opened for sign-in", port));

  Scheduler& scheduler = login.runtime.scheduler();
  // The thread shares ownership of the listener and the slot but refers to the scheduler. Every
  // return below joins it first, as destroying a thread that is still joinable would terminate the
  // program.
  std::thread thread([listener, slot, &scheduler, host] { serve_sign_in_callback(*listener, *slot, scheduler, host); });
  bool timed_out = false;
  std::optional<Handoff> got = receive_within(handoff, scheduler, kCallbackWait, &timed_out);
  handoff.close();  // a callback after this finds nobody waiting
  // An empty result with timed_out set means the time limit closed the channel. Without it the
  // listener ended before handing over a token, and the caller gets the cancelled message.
  if (!got) {
    // The flow stops waiting: the listener goes with it.
    listener->close();
    thread.join();
    return fail(std::string(timed_out ? kAuthTimeout : kAuthCancelled));
  }
  // The browser's request stays open during this exchange, as the listener thread is waiting for
  // the outcome. It has to be sent before the join, or the join would last until that wait runs
  // out.
  Outcome outcome = exchange_ott(login, got->ott, host);
  (void)got->reply.send(outcome);
  // The listener answers the browser with the outcome's page and ends.
  thread.join();
  // A failed exchange returns the same error that was sent for the browser's page, so app and page
  // can agree on the reason.
  if (!outcome) return outcome;
  progress::line(kDesktopAuthTarget, "[DESKTOP-AUTH] Signed in as " + *outcome);
  return outcome;
}

}  // namespace kestro::cloud
