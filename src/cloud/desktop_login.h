// Browser sign-in. The flow opens a one-request HTTP listener on the
// loopback interface, sends the user's browser to the account site's login
// page with the listener's port, and waits. The site sends the browser back
// to the listener with a one-time token ("ott"); the flow exchanges it at the
// account service for the session tokens, stores them, and the listener
// answers the browser with a page that says how it went.
//
// The listener runs on an OS thread of its own; it accepts the first request
// that carries "ott", whatever else it holds (the account site's protocol has
// no per-flow value to check). It closes when the flow stops waiting, so no
// listener outlives the few minutes of a sign-in the user started.
//
// start_desktop_login_flow blocks for the whole sign-in (the blocking pool or
// an OS thread only). No token reaches a log line, a page or an error text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"

namespace kestro::platform {
class CredentialStore;
class UriLauncher;
}  // namespace kestro::platform
namespace kestro::net {
class HttpServer;
}

namespace kestro::cloud {

inline constexpr std::string_view kAuthTimeout = "AUTH_TIMEOUT";
inline constexpr std::string_view kAuthCancelled = "AUTH_CANCELLED";
inline constexpr std::string_view kLinkExpired =
    "The sign-in link expired or was already used. Return to KESTRO and try again.";
inline constexpr std::string_view kCredentialsNotSaved =
    "Could not save credentials on this computer. Please try again.";
inline constexpr std::string_view kSignInUnfinished =
    "KESTRO did not finish signing in. Return to the app and try again.";

// How long the flow waits for the browser's callback, and how long the
// listener waits for the flow's outcome once it handed the token over.
inline constexpr Duration kCallbackWait = std::chrono::seconds(300);
inline constexpr Duration kOutcomeWait = std::chrono::seconds(30);

// The progress target of the "[DESKTOP-AUTH]" lines.
inline constexpr std::string_view kDesktopAuthTarget = "kestro_desktop::cloud";

// The account web site: "KESTRO_SITE_URL", else "VITE_SITE_URL", else the
// built-in address; used as it is (no slash removed).
std::string account_site_base();
// The host of a site base, for messages; the whole base when it has none.
std::string account_site_host(std::string_view base);

// "&", "<", ">" and the double quote as entities, in that order.
std::string html_escape(std::string_view text);

struct SignInPage {
  enum class State { kWaiting, kSignedIn, kFailed };
  State state = State::kWaiting;
  // Waiting: the account site's host name; signed in: the e-mail address
  // (may be empty); failed: the message.
  std::string detail;
};
// A complete, self-contained HTML document (inline style, no script).
std::string render_sign_in_page(const SignInPage& page);

using ListenerBind = std::function<Result<std::unique_ptr<net::HttpServer>>(Runtime&)>;

struct DesktopLogin {
  // The listener's connections; its scheduler's clock runs every wait and
  // time-out of the flow.
  Runtime& runtime;
  platform::CredentialStore& store;
  platform::UriLauncher& opener;
  // Binds the loopback listener; unset: 127.0.0.1 on a port the system picks.
  ListenerBind bind;
};

// The signed-in account's e-mail address (empty when the service sent none).
// Errors: the listener's bind error, kAuthTimeout, kAuthCancelled, or the
// exchange's message (also shown on the browser's page).
Result<std::string> start_desktop_login_flow(const DesktopLogin& login);

}  // namespace kestro::cloud
