// The cloud account service and the account web site, faked on loopback
// ports for tests, and a stand-in browser that the sign-in opens.
//
// FakeCloud points "VITE_API_URL" at its service (API base "/api") and
// "KESTRO_SITE_URL" at its site for as long as it lives; the test routes the
// service's answers on service() with paths below "/api". The site answers
// "/account/login?desktop_port=P" with a redirect to the loopback listener
// at P, carrying the one-time token the test set in its query.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/uri_launcher.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

// A three-part token whose middle part is `payload` in base64url, with "="
// padding when `padded`; the other parts are fixed filler.
std::string token_with_payload(std::string_view payload, bool padded = false);
// A token whose payload is {"exp": exp} (and a filler member, so that tokens
// of one expiry told apart by `tag` differ).
std::string access_token_expiring(std::int64_t exp, std::string_view tag = "a");

// The signature (128 hexadecimal digits) of SHA-256(`text`) by the test
// patch-signing key (tests/data/knowledge_patches), and that key's public
// half in hexadecimal.
std::string sign_patch_digest(std::string_view text);
std::string test_patch_key_hex();

class FakeCloud {
 public:
  FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakeHttpServer& service() { return service_; }
  FakeHttpServer& site() { return site_; }
  std::string api_base() const { return service_.url("/api"); }
  std::string site_base() const { return site_.url(); }

  // The query text after "ott=" in the site's redirect (already encoded).
  void set_redirect_ott(std::string encoded);
  // The requests the service received on `path` (below "/api").
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  FakeHttpServer service_;
  FakeHttpServer site_;
  ScopedEnv api_env_;
  ScopedEnv site_env_;
  ScopedEnv vite_site_env_;
  mutable std::mutex mu_;
  std::string ott_ = "one-time";
};

// The port in a login address's "desktop_port=" (0 when there is none).
int desktop_port_of(std::string_view url);

// An opener that acts as a browser: for each address it is given it first
// asks the loopback listener named by "desktop_port" for "/favicon.ico",
// then fetches the address and follows its redirects, on a thread of its
// own, as a browser opens a page while the program goes on.
class StandInBrowser final : public platform::UriLauncher {
 public:
  struct Visit {
    std::string opened;
    std::string favicon_page;  // the listener's answer to "/favicon.ico"
    std::string final_url;     // where the redirects ended
    std::string final_page;
    std::string failure;  // the fetch's error, if any
  };

  ~StandInBrowser() override;
  Status open(std::string_view uri) override;
  // Blocks until the first opened address has been fetched.
  Visit first_visit();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace kestro::testing
